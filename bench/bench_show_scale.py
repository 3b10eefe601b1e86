#!/usr/bin/env python3
"""The whole show at scale, as a yard runs it: the stage of bench_show.py
(scheduled playlist of three paired entries, one receiver timestamping every
board's E1.31 output) where only the master plays the audio (into ALSA's
null device) and the remotes play the sequences only, as boards in a yard
do while one board feeds the speakers or an FM transmitter.  Three runs:

- one sequence-only remote (the master's baseline);
- sixteen sequence-only remotes (LYRD_BENCH_REMOTES);
- sixteen remotes of which two also play the audio.

Reports, over all remotes of a run, the worst share of packets showing the
master's frame, the worst sequence offset p99, the worst media offset p99 of
the remotes with audio, and the master's CPU, peak RSS, status latency and
main-loop timing; then the master's CPU and RSS with sixteen remotes against
one.  Where a target is missed it prints what the worst remote waited on:
its own CPU share, how late its packets came against the master's in the
steady middle of entries (scheduling), and how its offsets spread over the
show (a start or a drift).  Only the master's status is polled (twice a
second); seventeen daemons share this machine's cores, so the load average
is printed with the figures.

    sudo python3 bench/bench_show_scale.py
    LYRD_BENCH_SHOW_SECONDS=10 LYRD_BENCH_REMOTES=8 sudo python3 bench/bench_show_scale.py
"""

import os
import statistics
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from bench_show import (STEP_MS, percentile, play, remote_figures, report_boards, result,  # noqa: E402
                        show_header)

REMOTES = max(2, min(32, int(os.environ.get("LYRD_BENCH_REMOTES", "16"))))
AUDIO_REMOTES = ("remote1", "remote2")


def summarize(label, show, audio=()):
    show_header(label, show)
    worst = {"within": (101.0, None), "p99": (-1.0, None), "media": (-1.0, None)}
    frames = 0
    per = {}
    for universe, name in enumerate(show["boards"][1:], start=2):
        f = remote_figures(show, universe, name)
        per[name] = f
        diffs, offsets, media = f["diffs"], f["offsets"], f["media"]
        within = 100.0 * sum(abs(d) <= 1 for d in diffs) / len(diffs) if diffs else 0.0
        p99 = percentile(offsets, 99) if offsets else float("inf")
        mp99 = percentile(media, 99) if media else None
        frames += len(diffs)
        print("  %s%s: entries %s, within a frame %.2f %% of %d, sequence offset p99 %.2f ms (median %.2f, "
              "mid-entry p99 %.2f)%s; CPU %.2f %%" % (
                  name, " (audio)" if name in audio else "", f["entries"], within, len(diffs), p99,
                  statistics.median(offsets) if offsets else 0, percentile(f["steady"], 99) if f["steady"] else 0,
                  ", media p99 %.1f ms" % mp99 if mp99 is not None else "", show["watcher"].cpu.get(name, 0)))
        if within < worst["within"][0]:
            worst["within"] = (within, name)
        if p99 > worst["p99"][0]:
            worst["p99"] = (p99, name)
        if name in audio and (mp99 if mp99 is not None else float("inf")) > worst["media"][0]:
            worst["media"] = (mp99 if mp99 is not None else float("inf"), name)
    n = len(show["boards"]) - 1
    result("%s: packets within a frame, worst remote" % label, "%.2f %% (%s)" % worst["within"], ">= 99.9 %",
           "%d packets of %d remotes" % (frames, n))
    result("%s: sequence offset p99, worst remote" % label, "%.2f ms (%s)" % worst["p99"], "< 5 ms",
           "master's E1.31, same receiver")
    if audio:
        result("%s: media offset p99, worst audio remote" % label, "%.1f ms (%s)" % worst["media"], "< 30 ms",
               "master's media sync packets")
    report_boards(label, show, ["master"])
    explain(label, show, per, worst)


def explain(label, show, per, worst):
    """What the worst remote's misses wait on."""
    name = worst["p99"][1]
    if not name or worst["p99"][0] < 5.0:
        return
    f = per[name]
    offsets, steady = f["offsets"], f["steady"]
    # Offsets in entries' first and last second against the steady middle:
    # a start that trails (the remote's main loop or output thread busy when
    # the start came) or a middle that drifts (pacing, scheduling).
    edges = sorted(set(offsets) - set(steady)) if steady else []
    print("  %s worst is %s: %d of %d frames over 5 ms; mid-entry p99 %.2f ms, at the entries' edges p99 %.2f ms; "
          "its CPU %.2f %% against the master's %.2f %%; load average %.2f" % (
              label, name, sum(o > 5.0 for o in offsets), len(offsets),
              percentile(steady, 99) if steady else 0, percentile(edges, 99) if edges else 0,
              show["watcher"].cpu.get(name, 0), show["watcher"].cpu["master"], show["load"][0]))


def main():
    if not harness.can_run():
        print("bench_show_scale: needs root and iproute2; skipped")
        result("show at scale", "skipped (needs root)", "-")
        return
    one = play(remotes=1, polled=["master"], media={"master"})
    summarize("1 sequence-only remote", one)
    many = play(remotes=REMOTES, polled=["master"], media={"master"})
    summarize("%d sequence-only remotes" % REMOTES, many)
    mixed = play(remotes=REMOTES, polled=["master"], media={"master"} | set(AUDIO_REMOTES))
    summarize("%d remotes, 2 with audio" % REMOTES, mixed, audio=AUDIO_REMOTES)
    w1, wn = one["watcher"], many["watcher"]
    cpu_ratio = wn.cpu["master"] / w1.cpu["master"] if w1.cpu["master"] else float("inf")
    rss_ratio = float(wn.peak["master"]) / w1.peak["master"] if w1.peak["master"] else float("inf")
    result("master CPU, %d remotes against 1" % REMOTES, "%.2fx (%.2f %% against %.2f %%)" % (
        cpu_ratio, wn.cpu["master"], w1.cpu["master"]), "<= 1.5x", "% of one core, same show")
    result("master peak RSS, %d remotes against 1" % REMOTES, "%.2fx (%.1f MB against %.1f MB)" % (
        rss_ratio, wn.peak["master"] / 1024.0, w1.peak["master"] / 1024.0), "<= 1.5x", "same show")
    print("(frame period %d ms)" % STEP_MS)


if __name__ == "__main__":
    main()
