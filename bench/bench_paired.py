#!/usr/bin/env python3
"""A playlist of paired entries (sequence + audio) played back to back on
one board in a private namespace: ENTRIES entries of SECONDS seconds at 40
frames/s, the audio (a WAV) through libVLC into ALSA's null device, the
sequence sent as E1.31 to loopback (universe 1: 512 slots, universe 2: 88).

Figures:
- packets per second per universe while the sequences play, against the
  sequence's frame rate (target: within 1 %);
- the gap from the last frame of one entry to the first frame of the next,
  beyond the one frame period that is expected (target: under one frame);
- the main loop's longest gap between iterations while the entries play
  (GET /lyrd/debug/mainLoop): an idle-length wait (50 ms) between entries
  shows here.

Frame f of every sequence carries f in its first four slots, so the wire
says where each entry ends and the next begins.  The output also says how
many distinct frames each entry showed and how many packets came less than
5 ms after the one before: ALSA's null device takes audio faster than it
plays, the sequence follows the media clock, and an entry shows fewer frames
than it has; packets sent close together then carry new frames, not repeats.

    sudo python3 bench/bench_paired.py
    LYRD_BENCH_PAIRED_ENTRIES=8 sudo python3 bench/bench_paired.py
"""

import json
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import e131  # noqa: E402
import harness  # noqa: E402
from test_media_sync import alsa_env  # noqa: E402
from test_packet_rate import write_paired_show  # noqa: E402

STEP_MS = 25
SECONDS = 3
ENTRIES = max(2, min(20, int(os.environ.get("LYRD_BENCH_PAIRED_ENTRIES", "4"))))


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


class Universe1(e131.Listener):
    """Arrival time and frame number of every data packet on universe 1."""

    def __init__(self, host):
        self.got = []
        super().__init__(host, "127.0.0.1")

    def packet(self, arrival, pkt):
        if len(pkt) > 130 and pkt[21] == 4 and e131.universe_of(pkt) == 1 and not pkt[112] & 0x40:
            data = bytes(pkt[126:])
            if any(data):
                self.got.append((arrival, struct.unpack(">I", data[0:4])[0]))

    def packets(self):
        with self.lock:
            return list(self.got)


def entry_gaps(packets):
    """For each change of entry (the frame number falls back), the time from
    the first packet of the old entry's last frame to the first packet of
    the new entry's first frame."""
    gaps = []
    for i in range(1, len(packets)):
        t, f = packets[i]
        pf = packets[i - 1][1]
        if f < pf:
            j = i - 1
            while j > 0 and packets[j - 1][1] == pf:
                j -= 1
            gaps.append(t - packets[j][0])
    return gaps


def run(host):
    write_paired_show(host, ENTRIES)
    rx = Universe1(host)
    host.start_daemon(env=alsa_env(host))
    host.wait_http()
    time.sleep(0.5)  # the start-up blanking
    # The loop is counted from the moment the playlist is asked to start:
    # an idle-length wait before the first entry is taken up counts too.
    host.http("GET", "/lyrd/debug/mainLoop?reset=1", timeout=5.0)
    asked = time.monotonic()
    st, _, body = host.http("POST", "/command", body={"command": "Start Playlist", "args": ["paired"]})
    if st != 200:
        raise RuntimeError("the playlist did not start: %s" % body)
    start = time.monotonic()
    harness.wait_until(lambda: rx.packets(), 15, "the first sequence frame")
    first_frame = rx.packets()[0][0] - asked
    # Read the loop as soon as the last entry has begun, before it ends (the
    # idle wait after the playlist is expected).  The wire says when: audio
    # into the null device may run faster than the wall clock.
    harness.wait_until(lambda: len(entry_gaps(rx.packets())) >= ENTRIES - 1, ENTRIES * SECONDS + 30,
                       "the last entry to begin")
    loop = json.loads(host.http("GET", "/lyrd/debug/mainLoop", timeout=5.0)[2])

    def ended():
        status = host.http_json("GET", "/lyrd/status")[1]
        return time.monotonic() - start > ENTRIES * SECONDS and status.get("status_name") == "idle"
    harness.wait_until(ended, ENTRIES * SECONDS + 30, "the playlist to end")
    time.sleep(0.3)
    packets = rx.packets()
    rx.close()
    return packets, loop, first_frame


def main():
    if not harness.can_run():
        print("bench_paired: needs root and iproute2; skipped")
        result("paired entries", "skipped (needs root)", "-")
        return
    net = harness.Network()
    try:
        packets, loop, first_frame = run(net.add_host("a"))
    finally:
        net.close()
    rate_target = 1000.0 / STEP_MS
    span = packets[-1][0] - packets[0][0]
    rate = (len(packets) - 1) / span if span > 0 else 0.0
    gaps = [g * 1000.0 for g in entry_gaps(packets)]
    extra = [max(0.0, g - STEP_MS) for g in gaps]
    gap = loop["gap"]
    per_entry, seen = [], set()
    for i, (_, f) in enumerate(packets):
        if i and f < packets[i - 1][1]:
            per_entry.append(len(seen))
            seen = set()
        seen.add(f)
    per_entry.append(len(seen))
    print("distinct frames seen per entry (of %d): %s" % (SECONDS * 1000 // STEP_MS, per_entry))
    quick = [i for i in range(1, len(packets)) if packets[i][0] - packets[i - 1][0] < 0.005]
    repeats = [i for i in range(1, len(packets)) if packets[i][1] == packets[i - 1][1]]
    print("packets < 5 ms after the one before: %d; packets repeating the frame before: %d (%s)" % (
        len(quick), len(repeats), ", ".join("%d@%.3f" % (packets[i][1], packets[i][0] - packets[0][0])
                                           for i in repeats[:20])))
    print("%d packets on universe 1 in %.2f s; entry changes: %s ms; main loop: %d iterations, gap p99 %.2f, "
          "max %.2f ms (%d over 50 ms); work p99 %.2f, max %.2f ms" % (
              len(packets), span, ", ".join("%.1f" % g for g in gaps), gap["count"], gap["p99Ms"], gap["maxMs"],
              gap["over50Ms"], loop["work"]["p99Ms"], loop["work"]["maxMs"]))
    result("paired sequence + audio: packets per second per universe", "%.2f" % rate,
           "%.2f (+-1 %%)" % rate_target, "%d packets in %.2f s" % (len(packets), span))
    result("paired sequence + audio: packets per second per universe off the frame rate",
           "%.2f %%" % (100.0 * abs(rate - rate_target) / rate_target), "< 1 %",
           "%.2f against %.2f frames/s" % (rate, rate_target))
    if extra:
        result("paired entries: time from one entry's last frame to the next's first, beyond one frame, max",
               "%.1f ms" % max(extra), "< %d ms" % STEP_MS, "%d entry changes" % len(extra))
    result("paired entries: start command to the first frame on the wire", "%.1f ms" % (first_frame * 1000.0),
           "-", "includes the HTTP request")
    result("paired entries: main loop gap max while they play", "%.2f ms" % gap["maxMs"], "< 50 ms",
           "p99 %.2f ms, %d iterations, %d over 50 ms" % (gap["p99Ms"], gap["count"], gap["over50Ms"]))


if __name__ == "__main__":
    main()
