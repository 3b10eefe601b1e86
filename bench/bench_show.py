#!/usr/bin/env python3
"""The whole show: a master and two remotes in namespace hosts on one bridge
play a scheduled playlist of three paired (sequence + audio) entries, audio
into ALSA's null device.  A fourth host receives the E1.31 output of all
three and timestamps it on one clock.  Reports, for each remote against the
master:

- sequence offset: time between the master and the remote first showing the
  same frame of the same entry (median, p99 of its magnitude), and the share
  of output packets within one frame of the master's;
- media offset: the remote's own media position against the master's sync
  packets, as the remote's media output measures it when it trims its speed
  (median, p99 of its magnitude, from its log);

and for every daemon its CPU share and peak RSS while the show plays, and the
latency of GET /lyrd/status (a new connection each time, twice a second on
each board) while it plays, and the master's main-loop timing
(GET /lyrd/debug/mainLoop while it plays: from 3 s into the first entry to
3 s before the end of the last, so both entry changes are in and none of the
50 ms waits of an idle loop).  Between entries it measures
what an audience notices: in the master's E1.31 output, the time from the
first packet of entry N's last frame to the first packet of entry N+1 (one
frame period when nothing is lost), and in the master's audio, written
through ALSA's file plugin into a pipe this script reads, the silence
between songs: from the moment song N's device closes to the first data of
song N+1.  libVLC writes a song's audio about 100 ms ahead of the time it is
due and closes the device when the last sample is due, so on a sound card
that 100 ms is the song's tail playing out; the raw gap from the last write
of song N to the first of song N+1 is printed beside it.

A second run puts the userspace relay (bench/lossy_relay.py) between the
master and the remotes: sync datagrams cross it with 1 ms +- 0.5 ms delay
and 1 % loss; the receiver hears every board directly.  A third run makes
the remotes rejoin in the middle of an entry: remote1 loses its link for
10 s in the first entry, remote2's daemon is killed and started again in
the second; for each, the time from its first sync packet (its log) to its
output showing the master's frame, and its packets that did not.  Prints
figures only; bounded by the show length.

    sudo python3 bench/bench_show.py
    LYRD_BENCH_SHOW_SECONDS=10 sudo python3 bench/bench_show.py   # shorter entries
    LYRD_BENCH_SHOW_RUNS=clean sudo python3 bench/bench_show.py   # one run: clean, relay or rejoin
    LYRD_BENCH_SHOW_KEEP=/tmp/show sudo python3 bench/bench_show.py   # keep each run's logs and packets
"""

import bisect
import json
import os
import re
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from test_show_e2e import STEP_MS, Stage, frame_differences, frame_offsets, percentile, played  # noqa: E402

SECONDS = max(5, min(60, int(os.environ.get("LYRD_BENCH_SHOW_SECONDS", "20"))))
ENTRIES = 3
LEAD = 12  # seconds from writing the schedule to its start: the daemons start meanwhile
RELAY = {"delay_ms": 1.0, "jitter_ms": 0.5, "loss_percent": 1.0, "ports": (32320,)}
DIFF = re.compile(r"Diff: (-?\d+)\tMaster: ([0-9.]+)\s+Local: ([0-9.]+)")
# A remote's media sync: its own position, the master's report (dated to the
# moment it is compared) and the filtered estimate of the master's position.
FOLLOW = re.compile(r"Media sync: local ([0-9.]+) report ([0-9.]+) estimate ([0-9.]+)")
# Every speed change and jump a remote made: logged once each where the
# filter is (the controllers' own lines come beside them), else only by the
# controllers.
RATE_CHANGE = re.compile(r"Media sync: rate ")
MEDIA_JUMP = re.compile(r"Media sync: seek to ")
OLD_RATE_CHANGE = re.compile(r"libvlc_media_player_set_rate|Fine rate ")
OLD_MEDIA_JUMP = re.compile(r"Very far, jumping to")


def media_corrections(log):
    """(speed changes, jumps) a remote's log shows."""
    if FOLLOW.search(log):
        return len(RATE_CHANGE.findall(log)), len(MEDIA_JUMP.findall(log))
    return len(OLD_RATE_CHANGE.findall(log)), len(OLD_MEDIA_JUMP.findall(log))
# The master's audio goes through ALSA's file plugin into a named pipe; the
# plugin opens the pipe when libVLC opens the device for a song and closes it
# when the song's output stops, so each song is one session of the pipe.
ALSA_PIPE = """pcm.quiet { type null }
pcm.!default { type file; slave.pcm "quiet"; file "%s"; format "raw" }
"""


def result(figure, value, target, compared="-"):
    """One line for the table of `make bench` (see scripts/run-bench)."""
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def status_latency(host):
    """Milliseconds for one GET /lyrd/status on a fresh connection."""
    s = host.socket()
    s.settimeout(5.0)
    t0 = time.monotonic()
    try:
        s.connect(("127.0.0.1", harness.HTTP_PORT))
        s.sendall(b"GET /lyrd/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
    finally:
        s.close()
    return (time.monotonic() - t0) * 1000.0


class Watcher:
    """While the show plays: CPU and RSS of every daemon, and status latency."""

    def __init__(self, stage, polled=None):
        self.stage = stage
        self.boards = stage.boards
        polled = self.boards if polled is None else polled
        self.latency = {n: [] for n in self.boards}
        self.errors = {n: 0 for n in self.boards}
        self.peak = {n: 0 for n in self.boards}
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self._poll, args=(n,), daemon=True) for n in polled]
        self.threads.append(threading.Thread(target=self._memory, daemon=True))

    def start(self):
        self.t0 = time.monotonic()
        self.cpu0 = {n: harness.cpu_ticks(self.stage.daemons[n].pid) for n in self.boards}
        self.loop = {}
        self.reset_loop()
        for t in self.threads:
            t.start()

    # The main-loop statistic covers the show while it plays: an idle loop
    # waits 50 ms between turns, before the first entry and after the last.
    def reset_loop(self):
        self.stage.master.http("GET", "/lyrd/debug/mainLoop?reset=1")

    def snapshot_loop(self):
        try:
            self.loop = json.loads(self.stage.master.http("GET", "/lyrd/debug/mainLoop")[2])
        except (OSError, ValueError):
            self.loop = {}

    def _poll(self, name):
        while not self.stopping.wait(0.5):
            try:
                self.latency[name].append(status_latency(self.stage.hosts[name]))
            except OSError:
                self.errors[name] += 1

    def _memory(self):
        while not self.stopping.wait(1.0):
            for n in self.boards:
                try:
                    self.peak[n] = max(self.peak[n], harness.rss_kb(self.stage.daemons[n].pid))
                except OSError:  # restarted on purpose (the rejoin run)
                    pass

    def stop(self):
        wall = time.monotonic() - self.t0
        hz = os.sysconf("SC_CLK_TCK")
        self.cpu = {}
        for n in self.boards:
            try:
                self.cpu[n] = 100.0 * (harness.cpu_ticks(self.stage.daemons[n].pid) - self.cpu0[n]) / hz / wall
            except OSError:
                self.cpu[n] = float("nan")
        if not self.loop:
            self.snapshot_loop()
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=5)
        self.wall = wall


class AudioSink:
    """Reads the master's audio from its pipe: per song (one opening of the
    pipe) when the device was opened, its first and last data and when it
    was closed, on time.monotonic()."""

    def __init__(self, host):
        self.path = os.path.join(host.root, "audio.pipe")
        os.mkfifo(self.path)
        with open(os.path.join(host.root, "asound-null.conf"), "w") as f:
            f.write(ALSA_PIPE % self.path)
        self.songs = []
        self.lock = threading.Lock()
        self.closing = False
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while not self.closing:
            fd = os.open(self.path, os.O_RDONLY)  # waits for the next song
            opened = time.monotonic()
            first = last = None
            size = 0
            while True:
                data = os.read(fd, 65536)
                if not data:
                    break
                last = time.monotonic()
                first = first or last
                size += len(data)
            closed = time.monotonic()
            os.close(fd)
            if size:
                with self.lock:
                    self.songs.append({"opened": opened, "first": first, "last": last, "closed": closed,
                                       "bytes": size})

    def close(self):
        self.closing = True
        try:  # wakes the reader's open
            os.close(os.open(self.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        self.thread.join(timeout=2)

    def silences(self):
        """For each change of song, in ms: the silence (song N's device closed
        to song N+1's first data), its parts (close to the next open, open to
        the first data), and the raw gap between the two songs' data."""
        with self.lock:
            songs = list(self.songs)
        return [{"silence": (b["first"] - a["closed"]) * 1000.0, "raw": (b["first"] - a["last"]) * 1000.0,
                 "closedToOpen": (b["opened"] - a["closed"]) * 1000.0, "openToData": (b["first"] - b["opened"]) * 1000.0}
                for a, b in zip(songs, songs[1:])]


def entry_gaps(packets, universe):
    """Milliseconds from the first packet of an entry's last frame to the first
    packet of the next entry, at every change of entry in one universe's output."""
    gaps = []
    last_frame_at = None
    entry = frame = None
    for t, u, e, f in packets:
        if u != universe or e == 0:
            continue
        if e != entry and entry is not None and last_frame_at is not None:
            gaps.append((t - last_frame_at) * 1000.0)
        if e != entry or f != frame:
            last_frame_at = t
        entry, frame = e, f
    return gaps


# Media reports this close to a song's end are left out (see media_diffs).
TAIL_S = 1.5


def media_diffs(log, length, against="report"):
    """|local - master| in ms from the remote's speed trimming, after the
    first second of each song (the join itself is logged separately), and
    without the master's closing report, which gives the song's whole length
    once its output has ended (libVLC under ALSA's null device ends a song
    about a second early, so that report is a second off by itself), nor
    any from the song's last TAIL_S seconds: there both boards' libVLC
    clocks stand still before that early end, each for its own while, and
    the remote's output may have ended already (it then reads the song's
    whole length).  A sound card plays a song to its end; the null device is
    what ends it early.
    `against`: the master's report as it came, or the remote's filtered
    estimate of the master's position (builds that log both)."""
    out = []
    follow = list(FOLLOW.finditer(log))
    if follow:
        for m in follow:
            local, report, estimate = (float(m.group(i)) for i in (1, 2, 3))
            master = estimate if against == "estimate" else report
            if 1.0 <= local < length - TAIL_S and report < length - TAIL_S:
                out.append(abs(round((local - master) * 1000.0)))
        return out
    if against == "estimate":
        return out
    for m in DIFF.finditer(log):
        if 1.0 <= float(m.group(3)) < length - TAIL_S and float(m.group(2)) < length - TAIL_S:
            out.append(abs(int(m.group(1))))
    return out


def worst_media(log, length, count=3):
    """The `count` largest |local - report| of media_diffs, each with the
    remote's position in its song (seconds), to tell entry starts from
    mid-song outliers."""
    out = []
    for m in FOLLOW.finditer(log):
        local, report = float(m.group(1)), float(m.group(2))
        if 1.0 <= local < length - TAIL_S and report < length - TAIL_S:
            out.append((abs(round((local - report) * 1000.0)), local))
    return sorted(out, reverse=True)[:count]


def middles(runs, margin=1000 // STEP_MS):
    """The runs without their first and last `margin` frames."""
    out = []
    for r in runs:
        last = max(r["seen"])
        out.append({"entry": r["entry"], "seen": {f: t for f, t in r["seen"].items() if margin <= f <= last - margin}})
    return out


def play(remotes=2, relay=None, polled=None, remote_args=("-f", "--log-level", "info;excess:MediaOut"),
         events=(), seconds=SECONDS, media=None):
    """Plays the show once; returns what it saw.  events: (seconds after the
    scheduled start, fn(stage, marks, remote_args)) run meanwhile; fn notes
    times in marks.  media: the boards with the audio files (None: all)."""
    net = harness.Network()
    sink = None
    try:
        stage = Stage(net, entries=ENTRIES, seconds=seconds, repeat=0, remotes=remotes, relay=relay, media=media)
        sink = AudioSink(stage.master)
        start = int(time.time()) + LEAD + remotes // 4
        end = start + ENTRIES * seconds + 15  # the playlist ends on its own before this
        stage.schedule(start, end, stop_type="Graceful", repeat=False)
        stage.start(remote_args=list(remote_args))
        while time.time() < start:
            time.sleep(0.2)
        watcher = Watcher(stage, polled)
        watcher.start()
        marks = {}
        runner = threading.Thread(target=run_events, args=(stage, start, events, marks, remote_args), daemon=True)
        runner.start()
        deadline = time.time() + ENTRIES * seconds + 10
        time.sleep(3)
        watcher.reset_loop()  # the first entry plays by now
        last = "e%d.lseq" % ENTRIES
        while time.time() < deadline:
            st = stage.status_all()
            m = st["master"]
            if m.get("status_name") == "idle":
                break
            if (not watcher.loop and m.get("current_sequence") == last and
                    int(m.get("seconds_remaining", "99") or 99) <= 3):
                watcher.snapshot_loop()  # both entry changes are in, the loop still plays
            time.sleep(0.5)
        runner.join(timeout=30)
        watcher.stop()
        packets = stage.capture.take()
        logs = {n: "".join(d.log() for d in stage.hosts[n].daemons) for n in stage.boards}
        stage.close()
        relay_stats = getattr(stage, "relay_stats", None)
    finally:
        if sink:
            sink.close()
        net.close()
    return {"boards": stage.boards, "packets": packets, "logs": logs, "watcher": watcher, "relay": relay_stats,
            "load": os.getloadavg(), "silences": sink.silences() if sink else [], "marks": marks}


def run_events(stage, start, events, marks, remote_args):
    for at, fn in events:
        while time.time() < start + at:
            time.sleep(0.05)
        fn(stage, marks, remote_args)


# ---- the rejoin run: one remote loses its link for 10 s in the first entry,
# the other restarts in the second.

LINK_DOWN_AT, LINK_DOWN_FOR, RESTART_AT = 2, 10, 3  # seconds into entry 1 / entry 2
REJOIN_SECONDS = max(SECONDS, 20)  # entries long enough to rejoin in


def link_down(stage, marks, remote_args):
    stage.hosts["remote1"].exec(["ip", "link", "set", "eth0", "down"])
    marks["down"] = time.monotonic()


def link_up(stage, marks, remote_args):
    stage.hosts["remote1"].exec(["ip", "link", "set", "eth0", "up"])
    marks["up"] = time.monotonic()


def restart(stage, marks, remote_args):
    h = stage.hosts["remote2"]
    old = stage.daemons["remote2"]
    old.proc.kill()
    old.proc.wait(timeout=5)
    marks["killed"] = time.monotonic()
    stage.daemons["remote2"] = h.start_daemon(
        list(remote_args), settings={"HostName": "remote2", "lyrMode": "remote"},
        env={"ALSA_CONFIG_PATH": os.path.join(h.root, "asound-null.conf")}, wait=False)


REJOIN_EVENTS = [(LINK_DOWN_AT, link_down), (LINK_DOWN_AT + LINK_DOWN_FOR, link_up),
                 (REJOIN_SECONDS + RESTART_AT, restart)]
LOG_TIME = r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3}) .*%s"


def log_monotonic(log, text, after=0.0):
    """time.monotonic() of the first log line holding `text` logged after `after`."""
    shift = time.time() - time.monotonic()
    for m in re.finditer(LOG_TIME % re.escape(text), log, re.M):
        t = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) + int(m.group(2)) / 1000.0 - shift
        if t >= after:
            return t
    return None


def rejoin(packets, universe, since, until, run=10):
    """From `since` to `until`: when the remote's output first showed the
    master's entry and frame (within one) on `run` packets in a row, and how
    many of its packets did not, and when its first packet came."""
    master = [(t, e, f) for t, u, e, f in packets if u == 1 and e != 0]
    times = [t for t, _, _ in master]
    ok_from, streak, wrong, total, seen = None, 0, 0, 0, None
    for t, u, e, f in packets:
        if u != universe or e == 0 or not since <= t <= until:
            continue
        seen = seen or t
        i = bisect.bisect_right(times, t) - 1
        if i < 0:
            continue
        _, me, mf = master[i]
        total += 1
        good = me == e and abs(f - mf) <= 1
        wrong += not good
        streak = streak + 1 if good else 0
        if streak == run and ok_from is None:
            ok_from = t
    return ok_from, wrong, total, seen


def report_rejoin(label, show):
    marks, packets, logs = show["marks"], show["packets"], show["logs"]
    cases = []
    if "up" in marks:
        first = log_monotonic(logs["remote1"], "Sync from", marks["up"])
        cases.append(("after a %d s link loss" % LINK_DOWN_FOR, 2, "remote1", marks["up"], first,
                      marks["up"] + REJOIN_SECONDS - LINK_DOWN_AT - LINK_DOWN_FOR - 3))
    if "killed" in marks:
        first = log_monotonic(logs["remote2"], "Sync from", marks["killed"])
        cases.append(("after a restart", 3, "remote2", marks["killed"], first,
                      marks["killed"] + REJOIN_SECONDS - RESTART_AT - 3))
    for what, universe, name, since, first, until in cases:
        origin = "from its first sync packet (its log)"
        if first is None:  # a daemon that does not log it: count from the event
            first, origin = since, "from the event (no sync logged)"
        ok_from, wrong, total, seen = rejoin(packets, universe, since, until)
        if ok_from is None:
            result("%s %s: rejoin %s" % (label, name, what), "never on the master's frame", "< 1 s")
            continue
        took = max(0.0, ok_from - first) * 1000.0
        print("%s %s %s: first sync packet %.2f s after the event, first output packet %.0f ms after it, on the "
              "master's frame %.0f ms after it; %d of %d packets off the master's frame up to %.1f s after the event" % (
                  label, name, what, first - since, (seen - first) * 1000.0, took, wrong, total, until - since))
        result("%s %s: rejoin %s" % (label, name, what), "%.0f ms, %d of %d packets wrong" % (took, wrong, total),
               "< 1 s", origin)


def remote_figures(show, universe, name):
    """Sequence and media figures of one remote against the master."""
    packets = show["packets"]
    master_runs = played(packets, 1)
    runs = played(packets, universe)
    offsets = [abs(o) * 1000.0 for o in frame_offsets(master_runs, runs)]
    steady = [abs(o) * 1000.0 for o in frame_offsets(middles(master_runs), runs)]
    diffs, changes = frame_differences(packets, 1, universe)
    return {"entries": [r["entry"] for r in runs], "offsets": offsets, "steady": steady, "diffs": diffs,
            "changes": changes, "media": media_diffs(show["logs"][name], SECONDS),
            "media_filtered": media_diffs(show["logs"][name], SECONDS, "estimate"),
            "corrections": media_corrections(show["logs"][name]),
            "worst": worst_media(show["logs"][name], SECONDS)}


def offset_target(label):
    """The sequence offset a remote should hold: a clean link, or through the lossy relay."""
    return "< 3 ms" if "relay" in label else "< 1 ms"


def media_target(label):
    return "< 15 ms" if "relay" in label else "< 10 ms"


def report_remote(label, name, f):
    print("%s %s: entries %s" % (label, name, f["entries"]))
    offsets, steady, diffs = f["offsets"], f["steady"], f["diffs"]
    within = 100.0 * sum(abs(d) <= 1 for d in diffs) / len(diffs) if diffs else 0.0
    if offsets:
        print("  sequence offset vs master: median %.2f ms, p99 %.2f ms, max %.2f ms over %d frames" % (
            statistics.median(offsets), percentile(offsets, 99), max(offsets), len(offsets)))
        result("%s %s: sequence offset p99" % (label, name), "%.2f ms (median %.2f)" % (
            percentile(offsets, 99), statistics.median(offsets)), offset_target(label),
            "master's E1.31, same receiver")
        if steady:
            print("  the same without each entry's first and last second: median %.2f ms, p99 %.2f ms, "
                  "max %.2f ms over %d frames" % (statistics.median(steady), percentile(steady, 99), max(steady),
                                                  len(steady)))
            result("%s %s: sequence offset p99 mid-entry" % (label, name), "%.2f ms (median %.2f)" % (
                percentile(steady, 99), statistics.median(steady)), offset_target(label), "all frames: above")
    else:
        result("%s %s: sequence offset p99" % (label, name), "no common frames", "< 5 ms")
    print("  packets within a frame of the master's: %.2f %% of %d (%d in entry changes)" % (
        within, len(diffs), f["changes"]))
    result("%s %s: packets within a frame" % (label, name), "%.2f %% of %d" % (within, len(diffs)), ">= 99.9 %",
           "master's frame at the same moment")
    media = f["media"]
    if media:
        print("  media offset vs master's sync: median %.1f ms, p99 %.1f ms over %d reports" % (
            statistics.median(media), percentile(media, 99), len(media)))
        if f["worst"]:
            print("  largest media offsets: %s" % ", ".join("%d ms at %.1f s into the song" % w for w in f["worst"]))
        result("%s %s: media offset p99" % (label, name), "%.1f ms (median %.1f)" % (
            percentile(media, 99), statistics.median(media)), media_target(label), "master's media sync packets")
    else:
        result("%s %s: media offset p99" % (label, name), "no reports", "< 30 ms")
    filtered = f["media_filtered"]
    if filtered:
        print("  media offset vs the remote's filtered estimate of the master: median %.1f ms, p99 %.1f ms" % (
            statistics.median(filtered), percentile(filtered, 99)))
        result("%s %s: media offset p99, filtered master" % (label, name), "%.1f ms (median %.1f)" % (
            percentile(filtered, 99), statistics.median(filtered)), media_target(label), "above: each report as it came")
    # Every rate change stretches the audio for a while; every jump is heard
    # as a skip.
    rates, jumps = f["corrections"]
    print("  media rate changes %d, jumps %d over %d entries" % (rates, jumps, ENTRIES))
    result("%s %s: media rate changes" % (label, name), "%d" % rates, "-",
           "%d entries, each a stretch of the audio" % ENTRIES)
    result("%s %s: media jumps" % (label, name), "%d" % jumps, "= 0", "%d entries, each heard as a skip" % ENTRIES)


def report_boards(label, show, names):
    w = show["watcher"]
    for name in names:
        lat = w.latency[name]
        print("%s %s: CPU %.2f %% of one core, peak RSS %.1f MB; status latency p50 %.2f ms, p99 %.2f ms "
              "(%d requests, %d errors)" % (label, name, w.cpu[name], w.peak[name] / 1024.0,
                                             statistics.median(lat) if lat else 0, percentile(lat, 99) if lat else 0,
                                             len(lat), w.errors[name]))
        peer = "master %.2f %%" % w.cpu["master"] if name != "master" else "-"
        result("%s %s: CPU while playing" % (label, name), "%.2f %% of one core" % w.cpu[name], "-", peer)
        peer = "master %.1f MB" % (w.peak["master"] / 1024.0) if name != "master" else "-"
        result("%s %s: peak RSS while playing" % (label, name), "%.1f MB" % (w.peak[name] / 1024.0), "-", peer)
        if lat:
            result("%s %s: GET /lyrd/status p99" % (label, name), "%.2f ms (p50 %.2f)" % (
                percentile(lat, 99), statistics.median(lat)), "< 5 ms", "%d requests" % len(lat))
    report_loop(label, w.loop)


def report_loop(label, loop):
    gap = loop.get("gap") if isinstance(loop, dict) else None
    if not gap:
        result("%s master: main-loop gap" % label, "not read", "p99 < 20 ms, max < 50 ms")
        return
    print("%s master main loop over %.1f s: gap p50 %.2f, p99 %.2f, max %.2f ms (%d iterations, %d over 20 ms); "
          "work p99 %.2f, max %.2f ms" % (label, loop.get("seconds", 0), gap["p50Ms"], gap["p99Ms"], gap["maxMs"],
                                           gap["count"], gap["over20Ms"], loop["work"]["p99Ms"],
                                           loop["work"]["maxMs"]))
    result("%s master: main-loop gap p99 / max" % label, "%.2f / %.2f ms" % (gap["p99Ms"], gap["maxMs"]),
           "< 20 / < 50 ms", "%d iterations" % gap["count"])


def report_between_entries(label, show):
    """The master's E1.31 gap and audio silence at each change of entry."""
    gaps = entry_gaps(show["packets"], 1)
    if gaps:
        print("%s master: E1.31 gap between entries %s ms (frame period %d ms)" % (
            label, ", ".join("%.1f" % g for g in gaps), STEP_MS))
        result("%s master: E1.31 gap between entries, max" % label, "%.1f ms (%.1f beyond the frame period)" % (
            max(gaps), max(gaps) - STEP_MS), "<= %d ms beyond" % STEP_MS, "its own frame period, %d changes" % len(gaps))
    else:
        result("%s master: E1.31 gap between entries, max" % label, "no change seen", "<= %d ms beyond" % STEP_MS)
    silences = show["silences"]
    if silences:
        for s in silences:
            print("%s master: audio silence between songs %.1f ms: %.1f from the device's close to the next open, "
                  "%.1f from the open to the first data (from the last data written: %.1f ms)" % (
                      label, s["silence"], s["closedToOpen"], s["openToData"], s["raw"]))
        result("%s master: audio silence between songs, max" % label, "%.1f ms (%.1f from the last write)" % (
            max(s["silence"] for s in silences), max(s["raw"] for s in silences)), "< 50 ms",
            "file sink: device closed to next data, %d changes" % len(silences))
    else:
        result("%s master: audio silence between songs, max" % label, "no change heard", "< 50 ms")


def report_relay(label, stats):
    if not stats:
        return
    for key, c in stats.get("impaired", {}).items():
        print("%s relay %s: %d received, %d dropped (%.2f %%), %d forwarded, delay mean %.2f ms, p99 %.2f, "
              "max %.2f" % (label, key, c["received"], c["dropped"], 100.0 * c["dropped"] / max(1, c["received"]),
                            c["forwarded"], c.get("delayMeanMs", 0), c.get("delayP99Ms", 0),
                            c.get("delayMaxMs", 0)))
        result("%s relay %s: dropped / delay mean" % (label, key), "%.2f %% / %.2f ms" % (
            100.0 * c["dropped"] / max(1, c["received"]), c.get("delayMeanMs", 0)), "1 % / 1 ms",
            "%d datagrams" % c["received"])


def keep(label, show):
    """With LYRD_BENCH_SHOW_KEEP set, the run's daemon logs and E1.31 packets
    (arrival, universe, entry, frame) go to that folder for a closer look."""
    folder = os.environ.get("LYRD_BENCH_SHOW_KEEP")
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    tag = label.replace(" ", "-")
    for name, log in show["logs"].items():
        with open(os.path.join(folder, "%s-%s.log" % (tag, name)), "w") as f:
            f.write(log)
    with open(os.path.join(folder, "%s-packets.json" % tag), "w") as f:
        json.dump(show["packets"], f)


def show_header(label, show):
    packets = show["packets"]
    master_runs = played(packets, 1)
    print("%s: %d entries of %d s, %d E1.31 packets received, played for %.1f s; load average %.2f %.2f %.2f" % (
        label, ENTRIES, SECONDS, len(packets), show["watcher"].wall, *show["load"]))
    print("%s: master played entries %s" % (label, [r["entry"] for r in master_runs]))


def main():
    if not harness.can_run():
        print("bench_show: needs root and iproute2; skipped")
        result("whole show", "skipped (needs root)", "-")
        return
    runs = os.environ.get("LYRD_BENCH_SHOW_RUNS", "clean,relay,rejoin").split(",")
    for kind in runs:
        if kind == "rejoin":
            show = play(polled=["master"], events=REJOIN_EVENTS, seconds=REJOIN_SECONDS)
            keep("show with rejoins", show)
            show_header("show with rejoins", show)
            report_rejoin("show with rejoins", show)
            continue
        label = "show" if kind == "clean" else "show via relay"
        show = play(relay=RELAY if kind == "relay" else None)
        keep(label, show)
        show_header(label, show)
        for universe, name in enumerate(show["boards"][1:], start=2):
            report_remote(label, name, remote_figures(show, universe, name))
        report_boards(label, show, show["boards"])
        report_between_entries(label, show)
        report_relay(label, show["relay"])
    print("(frame period %d ms)" % STEP_MS)


if __name__ == "__main__":
    main()
