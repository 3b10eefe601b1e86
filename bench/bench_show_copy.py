#!/usr/bin/env python3
"""Copying the show to the remotes, measured two ways.

1. Bulk: 1 GB of show files (eight media files of one playlist) from a master
   to three remotes on one bridge, uncapped ("ShowCopyKBps" 0): wall time, the
   master's CPU share and peak RSS while it copies, against plain curl uploads
   of the same files to the same remotes in the same run (the floor: one curl
   at a time, as the copy sends one file at a time).  The master's first
   check of its remotes after start, which hashes the 1 GB once, is timed on
   its own.
2. Beside a show: the whole show of bench_show.py (a master and two remotes,
   three paired entries) played twice, once alone and once with a copy of
   300 MB running beside it under the default cap, twice each in turn.  For
   each remote its sequence offset p99 (all frames, and mid-entry), and for
   every board its E1.31 frame interval (how far the time between two
   frames strays from the frame period: p95, and the share within 2 ms),
   with the copy against without it: the copy should keep them within 10 %;
   the two runs without a copy show how far they move by themselves.

Prints figures only; bounded by the sizes and the show's length.

    sudo python3 bench/bench_show_copy.py
    LYRD_BENCH_COPY_MB=256 sudo python3 bench/bench_show_copy.py   # less than 1 GB
    LYRD_BENCH_COPY_PARTS=bulk sudo python3 bench/bench_show_copy.py  # or "show"
"""

import hashlib
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
from bench_show import ENTRIES, LEAD, SECONDS, Watcher, remote_figures, result  # noqa: E402
from test_show_e2e import STEP_MS, Stage, percentile  # noqa: E402

TOTAL_MB = max(64, int(os.environ.get("LYRD_BENCH_COPY_MB", "1024")))
FILES = 8
SUBNET = "10.211.0.%d"
SHOW_EXTRA_MB = 300  # copied beside the show: longer than the show at the default cap
ROUNDS = 2


def sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def big_file(path, size):
    """Incompressible bytes, written in blocks (no 128 MB string in memory)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 8 << 20)
            f.write(os.urandom(n))
            left -= n


class Sampler:
    """CPU ticks and peak RSS of one process while something runs."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self.stop.wait(0.1):
            self.peak = max(self.peak, harness.rss_kb(self.pid))

    def __enter__(self):
        self.t0, self.ticks0 = time.monotonic(), harness.cpu_ticks(self.pid)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.wall = time.monotonic() - self.t0
        self.cpu = 100.0 * (harness.cpu_ticks(self.pid) - self.ticks0) / os.sysconf("SC_CLK_TCK") / self.wall
        self.stop.set()
        self.thread.join(timeout=2)


def wait_copy(master, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        p = master.http_json("GET", "/ui/api/remotes/copy")[1]
        if p["state"] not in ("comparing", "copying"):
            return p
        time.sleep(0.2)
    raise AssertionError("the copy did not end in %d s" % timeout)


def bulk():
    net = harness.Network()
    try:
        hosts = {}
        for n, name in enumerate(["master", "remote1", "remote2", "remote3"], start=1):
            h = net.add_host(name, addresses=[SUBNET % n + "/24"])
            h.exec(["ip", "addr", "del", SUBNET % n + "/24", "dev", "eth0"])
            h.exec(["ip", "addr", "add", SUBNET % n + "/24", "brd", "+", "dev", "eth0"])
            hosts[name] = h
        master = hosts["master"]
        size = (TOTAL_MB << 20) // FILES
        names = ["bulk%d.wav" % i for i in range(FILES)]
        for name in names:
            big_file(os.path.join(master.media, "music", name), size)
        master.write_file("playlists/bulk.json", {"name": "bulk", "mainPlaylist": [
            {"type": "media", "mediaName": n} for n in names]})
        for name in ("remote1", "remote2", "remote3"):
            hosts[name].start_daemon(settings={"HostName": name, "lyrMode": "remote"})
        d = master.start_daemon(settings={"HostName": "master", "LockstepEnabled": "1", "ShowCopyKBps": "0"})
        t0 = time.monotonic()
        for h in hosts.values():
            h.wait_http()
        while True:
            doc = master.http_json("GET", "/ui/api/remotes/files", timeout=300)[1]
            if len(doc["remotes"]) == 3:
                break
            time.sleep(0.2)
        first = time.monotonic() - t0
        want = {n: sha(os.path.join(master.media, "music", n)) for n in names}

        def clear_remotes():
            for r in ("remote1", "remote2", "remote3"):
                for n in names:
                    path = os.path.join(hosts[r].media, "music", n)
                    if os.path.exists(path):
                        assert sha(path) == want[n], (r, n)
                        os.unlink(path)
            # Both runs start with nothing left to write back to the disk.
            os.sync()

        def floor():
            """The same files to the same remotes by curl, one at a time."""
            t = time.monotonic()
            for r in ("remote1", "remote2", "remote3"):
                for n in names:
                    out = master.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-T",
                                       os.path.join(master.media, "music", n), "-X", "POST",
                                       "http://%s:32322/ui/api/files/music/%s" % (hosts[r].addresses[0], n)],
                                      timeout=600).stdout
                    assert out == "200", out
            return time.monotonic() - t

        def copy():
            with Sampler(d.pid) as s:
                st, doc = master.http_json("POST", "/ui/api/remotes/copy", body={"remote": ""})
                assert st == 200, doc
                p = wait_copy(master, 1800)
            assert p["state"] == "done", p
            return s

        # In turn, twice: the machine's own ups and downs show between the rounds.
        floors, copies = [], []
        idle = harness.rss_kb(d.pid)
        for _ in range(2):
            clear_remotes()
            floors.append(floor())
            clear_remotes()
            copies.append(copy())
        clear_remotes()
    finally:
        net.close()
    total = 3 * FILES * size / float(1 << 20)
    rate = lambda t: "%.1f s (%.0f MB/s)" % (t, total / t)  # noqa: E731
    cpu = max(s.cpu for s in copies)
    peak = max(s.peak for s in copies)
    print("bulk: %d MB to 3 remotes: copy %s, curl %s; master CPU %.1f %%, peak RSS %.1f MB (idle %.1f MB); "
          "first check after start %.1f s" % (total, ", ".join(rate(s.wall) for s in copies),
                                              ", ".join(rate(t) for t in floors), cpu, peak / 1024.0, idle / 1024.0,
                                              first))
    label = "copy %d MB to 3 remotes" % (total / 3)
    result(label + ": time", ", ".join(rate(s.wall) for s in copies), "<= 1.5x curl",
           "plain curl uploads, one at a time: " + ", ".join(rate(t) for t in floors))
    result(label + ": master CPU", "%.1f %% of one core" % cpu, "-", "-")
    result(label + ": master peak RSS", "%.1f MB" % (peak / 1024.0), "< idle + 16 MB",
           "idle before the copy: %.1f MB" % (idle / 1024.0))
    result("first check of 3 remotes after start", "%.1f s" % first, "-",
           "hashes %d MB on the master once" % (total / 3))


def frame_jitter(packets, universe):
    """|time between a frame and the next - the frame period| in ms, for every
    pair of successive frames of an entry (first packet of each frame)."""
    out, last = [], None
    for t, u, e, f in packets:
        if u != universe or e == 0 or (last and (e, f) == last[1:]):
            continue
        if last and e == last[1] and f == last[2] + 1:
            out.append(abs((t - last[0]) * 1000.0 - STEP_MS))
        last = (t, e, f)
    return out


def play(copy):
    net = harness.Network()
    try:
        stage = Stage(net, entries=ENTRIES, seconds=SECONDS, repeat=0, remotes=2)
        if copy:
            names = ["extra%d.wav" % i for i in range(3)]
            for n in names:
                big_file(os.path.join(stage.master.media, "music", n), (SHOW_EXTRA_MB << 20) // len(names))
            stage.master.write_file("playlists/extra.json", {"name": "extra", "mainPlaylist": [
                {"type": "media", "mediaName": n} for n in names]})
        start = int(time.time()) + LEAD + 10
        stage.schedule(start, start + ENTRIES * SECONDS + 15, stop_type="Graceful", repeat=False)
        stage.start(remote_args=["-f", "--log-level", "info;excess:MediaOut"])
        if copy:
            # Compared (and hashed) before the show, so the copy starts at once.
            while len(stage.master.http_json("GET", "/ui/api/remotes/files", timeout=120)[1]["remotes"]) < 2:
                time.sleep(0.2)
        while time.time() < start:
            time.sleep(0.2)
        watcher = Watcher(stage)
        watcher.start()
        if copy:
            st, doc = stage.master.http_json("POST", "/ui/api/remotes/copy", body={"remote": ""})
            assert st == 200, doc
        time.sleep(3)
        deadline = time.time() + ENTRIES * SECONDS + 10
        while time.time() < deadline and stage.status_all()["master"].get("status_name") != "idle":
            time.sleep(0.5)
        watcher.stop()
        progress = stage.master.http_json("GET", "/ui/api/remotes/copy")[1]
        packets = stage.capture.take()
        logs = {n: stage.daemons[n].log() for n in stage.boards}
        stage.close()
    finally:
        net.close()
    return {"boards": stage.boards, "packets": packets, "logs": logs, "watcher": watcher, "copy": progress}


def figures(show):
    """Per remote: sequence offset p99 (all frames, and mid-entry); per board:
    the E1.31 frame interval's p95 distance from the period and the share of
    intervals within 2 ms of it."""
    out = {}
    for universe, name in enumerate(show["boards"][1:], start=2):
        f = remote_figures(show, universe, name)
        out[name + " offset"] = percentile(f["offsets"], 99) if f["offsets"] else float("nan")
        out[name + " offset mid-entry"] = percentile(f["steady"], 99) if f["steady"] else float("nan")
    for universe, name in enumerate(show["boards"], start=1):
        j = frame_jitter(show["packets"], universe)
        out[name + " interval p95"] = percentile(j, 95) if j else float("nan")
        out[name + " intervals within 2 ms"] = 100.0 * sum(x <= 2.0 for x in j) / len(j) if j else float("nan")
    return out


def beside_show():
    """The show alone and with a copy, twice each in turn: the two runs
    without a copy show how much the figures move by themselves."""
    runs = {"alone": [], "copy": []}
    copied = []
    for _ in range(ROUNDS):
        for kind in ("alone", "copy"):
            show = play(kind == "copy")
            runs[kind].append(figures(show))
            if kind == "copy":
                copied.append(sum(r["bytes"]["done"] for r in show["copy"]["remotes"]) / float(1 << 20))
                cap = show["copy"]["maxBytesPerSecond"] // 1024
    print("beside the show: %s MB copied while it played (cap %d KB/s)" % (
        ", ".join("%.1f" % c for c in copied), cap))
    result("copied while the show played", "%s MB" % ", ".join("%.0f" % c for c in copied), "-",
           "cap %d KB/s, %d s of show" % (cap, ENTRIES * SECONDS))
    for key in runs["alone"][0]:
        unit = " %" if key.endswith("within 2 ms") else " ms"
        w = [r[key] for r in runs["copy"]]
        wo = [r[key] for r in runs["alone"]]
        text = lambda v: ", ".join("%.2f%s" % (x, unit) for x in v)  # noqa: E731
        print("%s: with a copy %s; without %s" % (key, text(w), text(wo)))
        result("with a copy: " + key, text(w), "within 10 % of without", "without a copy: " + text(wo))


def main():
    if not harness.can_run():
        print("bench_show_copy: needs root and iproute2; skipped")
        result("show copy", "skipped (needs root)", "-")
        return
    parts = os.environ.get("LYRD_BENCH_COPY_PARTS", "bulk,show").split(",")
    if "bulk" in parts:
        bulk()
    if "show" in parts:
        beside_show()


if __name__ == "__main__":
    main()
