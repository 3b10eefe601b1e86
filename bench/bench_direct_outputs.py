#!/usr/bin/env python3
"""Outputs that drive lights straight from the board, in a private network
namespace host with FIFOs and pseudo-terminals as the devices.

1. SPI pixels: 4 strings of 800 WS2812 pixels (7,290 bytes a frame each)
   from a 40 frames/s sequence, written to 4 FIFOs: frames written per
   second, frames skipped, and the daemon's CPU per frame against a bare
   loop (build/bench/pixel_floor) writing the same bytes to the same FIFOs
   at the same rate in the same run.
2. Serial DMX on a pseudo-terminal: an Open DMX universe (512 slots) fed at
   100 and at 40 frames/s, and an Enttec DMX USB Pro universe at 40: frames
   a second and the jitter of the gaps between frames as they arrive, and
   (under strace -ttt) the break and mark-after-break the kernel gives.

    sudo python3 bench/bench_direct_outputs.py
    LYRD_BENCH_DIRECT_SECONDS=5 sudo python3 bench/bench_direct_outputs.py
"""

import os
import re
import select
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import devices  # noqa: E402
import harness  # noqa: E402
from test_channelout import lseq_bytes  # noqa: E402

SECONDS = max(3, min(60, int(os.environ.get("LYRD_BENCH_DIRECT_SECONDS", "10"))))
STRINGS, PIXELS = 4, 800


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))] if s else float("nan")


def play(host, name, channels, step_ms, seconds):
    host.write_file("sequences/%s.lseq" % name, lseq_bytes(channels, int(seconds * 1000 / step_ms), step_ms))
    host.write_file("playlists/%s.json" % name, {"name": name, "mainPlaylist": [
        {"type": "sequence", "sequenceName": name + ".lseq"}]})
    st, _, body = host.http("POST", "/command", body={"command": "Start Playlist", "args": [name]})
    assert st == 200, body


def device_counts(host):
    _, info = host.http_json("GET", "/ui/api/outputs")
    return sum(d["framesWritten"] for d in info["devices"]), sum(d["framesReplaced"] for d in info["devices"])


def spi_pixels(net):
    host = net.add_host("spi")
    caps = [devices.FifoCapture(os.path.join(host.media, "spi%d.fifo" % i)) for i in range(STRINGS)]
    try:
        host.write_file("config/co-universes.json", {"channelOutputs": [
            {"type": "spi-pixels", "device": c.path, "protocol": "ws2812", "pixelCount": PIXELS,
             "startChannel": 1 + i * PIXELS * 3} for i, c in enumerate(caps)]})
        d = host.start_daemon()
        play(host, "px", STRINGS * PIXELS * 3, 25, SECONDS + 6)
        time.sleep(2)
        w0, r0 = device_counts(host)
        t0, c0 = time.monotonic(), harness.cpu_ticks(d.pid)
        time.sleep(SECONDS)
        w1, r1 = device_counts(host)
        t1, c1 = time.monotonic(), harness.cpu_ticks(d.pid)
        d.stop()
        frames = (w1 - w0) / STRINGS
        cpu_ms = (c1 - c0) * 1000.0 / os.sysconf("SC_CLK_TCK")
        per_frame = cpu_ms / max(1, frames)
        floor = subprocess.run(host.command([os.path.join(harness.BUILD_DIR, "bench", "pixel_floor"), str(PIXELS),
                                             "40", str(SECONDS)] + [c.path for c in caps]),
                               stdout=subprocess.PIPE, text=True, timeout=SECONDS + 30)
        m = re.search(r"frames (\d+) cpu_us (\d+)", floor.stdout)
        floor_ms = int(m.group(2)) / 1000.0 / int(m.group(1)) if m else float("nan")
        print("SPI pixels: %d frames in %.1f s, %d skipped, daemon %.0f ms CPU, floor %.3f ms a frame" %
              (frames, t1 - t0, r1 - r0, cpu_ms, floor_ms))
        result("spi 4x800 WS2812 frames/s", "%.1f" % (frames / (t1 - t0)), "40", "sequence rate 40")
        result("spi 4x800 WS2812 frames skipped", "%d" % (r1 - r0), "0", "-")
        result("spi 4x800 WS2812 CPU per frame", "%.3f ms" % per_frame, "< 2.5 ms (10 % of a 25 ms frame)",
               "bare write loop %.3f ms (%.1fx)" % (floor_ms, per_frame / floor_ms if floor_ms else float("nan")))
    finally:
        host.stop_daemons()
        for c in caps:
            c.close()


def arrivals(port, frame_bytes, seconds):
    """Times at which each whole frame had arrived on the port's master side,
    read at real-time priority so the reader's own delays stay out of it."""
    times, got = [], 0
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    try:
        return _arrivals(port, frame_bytes, seconds, times, got)
    finally:
        os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))


def _arrivals(port, frame_bytes, seconds, times, got):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([port.master], [], [], 0.05)
        if not r:
            continue
        try:
            got += len(os.read(port.master, 1 << 16))
        except BlockingIOError:
            continue
        now = time.monotonic()
        while got >= frame_bytes:
            got -= frame_bytes
            times.append(now)
    return times


def serial_run(net, name, protocol, step_ms, trace=False):
    host = net.add_host(name)
    port = devices.PtyPort()
    try:
        host.write_file("config/co-universes.json", {"channelOutputs": [
            {"type": "serial-dmx", "device": port.path, "protocol": protocol, "channelCount": 512}]})
        d = host.start_daemon(wait=False)
        if protocol == "enttec-pro":
            port.read(5, timeout=15)
            port.write(bytes([0x7E, 10, 4, 0, 1, 0, 0, 0, 0xE7]))
        d.wait_ready()
        play(host, name, 512, step_ms, SECONDS + 6)
        time.sleep(1)
        port.drain()
        strace = None
        if trace:
            out = os.path.join(host.root, "strace.out")
            strace = subprocess.Popen(["chrt", "-f", "10", "strace", "-f", "-ttt", "-e", "trace=ioctl,write", "-o", out, "-p",
                                       str(d.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times = arrivals(port, 518 if protocol == "enttec-pro" else 513, SECONDS)
        if strace:
            strace.terminate()
            strace.wait(timeout=10)
            breaks, marks = [], []
            last = {}
            with open(out) as f:
                for line in f:
                    m = re.match(r"^\d+\s+(\d+\.\d+) (ioctl|write)\(\d+, (TIOCSBRK|TIOCCBRK|\")", line)
                    if not m:
                        continue
                    t, what = float(m.group(1)), m.group(3)
                    if what == "TIOCCBRK" and "TIOCSBRK" in last:
                        breaks.append((t - last.pop("TIOCSBRK")) * 1e6)
                    elif what == '"' and "TIOCCBRK" in last:
                        marks.append((t - last.pop("TIOCCBRK")) * 1e6)
                    last[what] = t
            result("open-dmx break (strace)", "p50 %.0f us, max %.0f us" % (statistics.median(breaks), max(breaks)),
                   ">= 92 us", "asked for 100 us")
            result("open-dmx mark after break (strace)", "p50 %.0f us, max %.0f us" %
                   (statistics.median(marks), max(marks)), ">= 12 us", "asked for 16 us")
        if protocol == "open-dmx" and not trace:
            _, info = host.http_json("GET", "/ui/api/outputs")
            dev = info["devices"][0]
            offered = 1000.0 / step_ms
            result("open-dmx break at %.0f frames/s (daemon's clock)" % offered,
                   "mean %d us, longest %d us" % (dev["breakUS"]["mean"], dev["breakUS"]["longest"]), ">= 92 us",
                   "asked for 100 us")
            result("open-dmx mark after break at %.0f frames/s (daemon's clock)" % offered,
                   "mean %d us, longest %d us" % (dev["markUS"]["mean"], dev["markUS"]["longest"]), ">= 12 us",
                   "asked for 16 us")
        d.stop()
        gaps = [(b - a) * 1000 for a, b in zip(times, times[1:])]
        rate = (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else 0
        offered = 1000.0 / step_ms
        want = min(offered, 44) if protocol != "enttec-pro" else offered
        result("%s at %.0f frames/s offered: frames/s" % (protocol, offered), "%.1f" % rate,
               "%s" % ("<= 44" if offered > 44 else "%.0f" % want), "sequence %.0f frames/s" % offered)
        if gaps:
            mean = statistics.mean(gaps)
            result("%s at %.0f frames/s offered: gap jitter" % (protocol, offered),
                   "p99 |gap - mean| %.2f ms" % percentile([abs(g - mean) for g in gaps], 99), "< 2 ms",
                   "mean gap %.2f ms" % mean)
    finally:
        host.stop_daemons()
        port.close()


def main():
    if not harness.can_run():
        print("needs root and iproute2 for network namespaces")
        return 1
    net = harness.Network()
    try:
        spi_pixels(net)
        serial_run(net, "dmx100", "open-dmx", 10)
        serial_run(net, "dmx40", "open-dmx", 25)
        serial_run(net, "strace", "open-dmx", 25, trace=True)
        serial_run(net, "pro40", "enttec-pro", 25)
    finally:
        net.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
