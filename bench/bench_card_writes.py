#!/usr/bin/env python3
"""What the daemon writes to the card, per hour: bytes the kernel counts
for the daemon process (write_bytes of /proc/<pid>/io) over a window, idle,
playing a show (a looping 512-channel sequence sent as E1.31) and recording
live input (512 channels every 25 ms: the recording's own frames are most
of it).  Target while playing: under 1 MB per hour (no status file is
rewritten every second; the log lines of the show are all there is).
The daemon runs in the foreground, so its log lines, which it writes to
the harness's output file, are counted too: the figure includes the log.

    LYRD_BENCH_WRITE_SECONDS=60 (default) per window"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from test_channelout import lseq_bytes, outputs_config  # noqa: E402

SECONDS = float(os.environ.get("LYRD_BENCH_WRITE_SECONDS", "60"))


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def written(pid):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def per_hour(pid, seconds):
    """Bytes written in `seconds`, scaled to an hour."""
    before = written(pid)
    time.sleep(seconds)
    return (written(pid) - before) * 3600.0 / seconds


def mb(n):
    return "%.2f MB/h" % (n / 1e6)


def main():
    net = harness.Network()
    try:
        board = net.add_host("board")
        board.write_file("sequences/loop.lseq", lseq_bytes(512, 400, 25))  # 10 s, looped
        board.write_file("playlists/show.json", {"name": "show", "repeat": 1, "mainPlaylist": [
            {"type": "sequence", "sequenceName": "loop.lseq"}]})
        board.write_file("config/co-universes.json", outputs_config([(1, 1, 512)]))
        board.write_file("config/ci-universes.json", {"channelInputs": [{"enabled": 1, "universes": [
            {"active": 1, "protocol": "sacn", "id": 2, "startChannel": 1, "channelCount": 512}]}]})
        d = board.start_daemon(["-f"])
        board.wait_http()
        time.sleep(2)  # start-up writes (last good copies, the runtime file) are not the idle rate
        idle = per_hour(d.pid, SECONDS)
        st, _, body = board.http("POST", "/command", body={"command": "Start Playlist", "args": ["show", "1"]})
        assert st == 200, body
        harness.wait_until(lambda: board.http_json("GET", "/lyrd/status")[1]["status_name"] == "playing", 10,
                           "the show to play")
        playing = per_hour(d.pid, SECONDS)
        board.http("POST", "/command", body={"command": "Stop Now", "args": []})
        st, body = board.http_json("POST", "/recording/start", body={"name": "take", "interval": 25})
        assert st == 200, body
        recording = per_hour(d.pid, SECONDS)
        board.http("POST", "/recording/stop")
        d.stop()
    finally:
        net.close()
    frames = 3600 * 1000 / 25 * 512 / 1e6
    result("written per hour, idle", mb(idle), "< 1 MB/h", "-")
    result("written per hour, playing a show", mb(playing), "< 1 MB/h", "idle: " + mb(idle))
    result("written per hour, recording 512 channels at 25 ms", mb(recording), "-",
           "the frames alone: %.1f MB/h" % frames)
    return 0 if playing < 1e6 else 1


if __name__ == "__main__":
    sys.exit(main())
