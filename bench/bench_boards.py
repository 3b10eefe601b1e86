"""The boards' builds here under qemu-user against this machine's, in the same
run: the idle daemon's memory and CPU (arm64 and armhf), and the frame
pacing benchmark (bench_channelout_pacing) on arm64.  qemu's own cost is not
a board's: these say how far the emulated daemon is from this machine's, as
a check that the boards' tests under qemu mean something, not how a board
performs.

Needs the boards' trees (make boards); a missing one is left out.  Builds
the pacing benchmark in build-arm64 itself."""
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402

ROOT = os.path.abspath(harness.SOURCE_DIR)
NATIVE = os.path.abspath(harness.BUILD_DIR)
PACING_SECONDS = 20
IDLE_SECONDS = 30


def result(figure, value, target, peer):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, peer), flush=True)


def board_trees():
    trees = {}
    for arch in ("arm64", "armhf"):
        tree = os.path.join(ROOT, "build-" + arch)
        if os.path.exists(os.path.join(tree, "src", "lyrd")) and harness.build_emulator(tree):
            trees[arch] = tree
        else:
            print("bench_boards: no %s tree with a daemon (make boards); left out" % arch)
    return trees


def idle(net, name, build_dir):
    """(RSS kB, CPU % of one core) of a daemon with nothing to do."""
    host = net.add_host(name, build_dir=build_dir)
    d = host.start_daemon(["-f"])
    host.wait_http(timeout=15 * host.slowdown)
    time.sleep(2)
    hz = os.sysconf("SC_CLK_TCK")
    c0, t0 = harness.cpu_ticks(d.pid), time.monotonic()
    time.sleep(IDLE_SECONDS)
    cpu = (harness.cpu_ticks(d.pid) - c0) / hz / (time.monotonic() - t0) * 100.0
    rss = harness.rss_kb(d.pid)
    d.stop(timeout=30)
    return rss, cpu


def pacing(binary, emulator):
    """The BENCH_RESULT rows of one pacing run: {figure: value}."""
    r = subprocess.run(emulator + [binary, str(PACING_SECONDS)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=PACING_SECONDS * 10)
    rows = {}
    for line in r.stdout.splitlines():
        parts = line.split("\t")
        if parts[0] == "BENCH_RESULT" and len(parts) >= 3:
            rows[parts[1]] = parts[2]
    if r.returncode != 0 or not rows:
        print(r.stdout[-2000:])
    return rows


def main():
    trees = board_trees()
    if not trees:
        return 0
    net = harness.Network()
    try:
        base_rss, base_cpu = idle(net, "amd64", NATIVE)
        result("idle daemon RSS (amd64)", "%d kB" % base_rss, "-", "this machine's build")
        result("idle daemon CPU (amd64)", "%.2f %%" % base_cpu, "-", "this machine's build")
        for arch, tree in trees.items():
            rss, cpu = idle(net, arch, tree)
            result("idle daemon RSS (%s under qemu)" % arch, "%d kB (%.1fx)" % (rss, rss / max(base_rss, 1)),
                   "-", "amd64 daemon, same run")
            # Clock ticks are 10 ms: the amd64 figure may be 0.
            result("idle daemon CPU (%s under qemu)" % arch, "%.2f %%" % cpu, "-",
                   "amd64 daemon, same run: %.2f %%" % base_cpu)
    finally:
        net.close()

    if "arm64" in trees:
        tree = trees["arm64"]
        subprocess.run(["cmake", "-S", ROOT, "-B", tree, "-DLYRD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", tree, "--target", "bench_channelout_pacing"], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", NATIVE, "--target", "bench_channelout_pacing"], check=True,
                       stdout=subprocess.DEVNULL)
        native = pacing(os.path.join(NATIVE, "bench", "bench_channelout_pacing"), [])
        emulated = pacing(os.path.join(tree, "bench", "bench_channelout_pacing"), harness.build_emulator(tree))
        for figure, value in emulated.items():
            result(figure + " (arm64 under qemu)", value, "-", "amd64: %s" % native.get(figure, "?"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
