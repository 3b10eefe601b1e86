"""A fortnight of show nights in a few minutes: faketime moves the daemon's
wall clock (never its monotonic clock) to just before each night's show, a
short sequence plays by the schedule to a reachable E1.31 controller, and a
fault is made on a schedule this test logs: 30 controllers that stop
answering ARP, a configuration file of the wrong shape saved by hand and a
restart, the schedule edited on disk into the wrong shape, a SIGKILL in the
middle of saves, a full disk, the network cable out and back, a step of the
wall clock during the show, the interface renamed, the MQTT broker restarted.

Each night counts the show-seconds that should have played and did not
(target 0), the frames lost at the reachable controller (target 0 but on the
nights the cable is out or the interface renamed), and for each fault the
seconds until it showed on /healthz, in the status warnings and on MQTT, and
until it went once mended (each within 60 s).  A fault the daemon does not
show by design (a SIGKILL: files stay whole; a clock step: the show plays
once) is judged by what it must not do instead.  The table goes to the
test's output.

`make test` plays each fault once (LYRD_FORTNIGHT_NIGHTS unset: 10 nights);
`make soak` plays 14 nights, the faults again on the nights past the first
round."""
import datetime
import json
import os
import signal
import threading
import time
import zoneinfo

import pytest

import broker
import e131
import harness
from test_channelout import lseq_bytes
from test_clock import FakeClock

ZONE = "Europe/Berlin"
NET = "10.236.0."
BOARD, LIGHTS = NET + "1", NET + "2"
DEAD = [NET + str(100 + i) for i in range(30)]
CHANNELS = 64
STEP_MS = 25
FRAMES = 320  # an 8 s show
SHOW_S = FRAMES * STEP_MS / 1000.0
MQTT_PORT = 18830
BASE = "t/lyrd/box"
NOTICE_S = 60  # a fault must show, and go when mended, within this
WINDOW_S = 12  # the schedule's window for the show, from 20:00:00

pytestmark = pytest.mark.skipif(harness.SANITIZED, reason="libfaketime is refused by the sanitizers' runtime")


def epoch(day, h, mi, s):
    return int(datetime.datetime(2027, 1, day, h, mi, s, tzinfo=zoneinfo.ZoneInfo(ZONE)).timestamp())


class Clock(FakeClock):
    def env(self):
        return dict(super().env(), TZ=ZONE)


def fake_mac(address):
    return "02:00:00:00:00:%02x" % int(address.rsplit(".", 1)[1])


def outputs(dead):
    """The reachable controller on universe 1, the dead ones after it."""
    rows = [{"active": 1, "id": 1 + i, "startChannel": 1 + CHANNELS * i, "channelCount": CHANNELS,
             "address": a} for i, a in enumerate([LIGHTS] + dead)]
    return {"channelOutputs": [{"type": "universes", "enabled": 1, "universes": rows}]}


class Lights(e131.Listener):
    """Universe 1 at the reachable controller: the frame numbers that came."""

    def __init__(self, host):
        self.seen = set()
        super().__init__(host, LIGHTS)

    def packet(self, arrival, pkt):
        if len(pkt) > 130 and pkt[21] == 4 and e131.universe_of(pkt) == 1 and not pkt[112] & 0x40:
            self.seen.add(e131.frame_of(pkt))

    def take(self):
        with self.lock:
            seen, self.seen = self.seen, set()
        return seen


class Watch:
    """Polls the player's status through a night: the runs of "playing" it
    saw, the most seconds played, the fewest left, and how long it saw the
    show play (from the first poll that saw it to the first that did not)."""

    def __init__(self, host):
        self.host = host
        self.starts = []
        self.played = 0.0
        self.remaining = None
        self.began = self.ended = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        was = None
        while not self.stopping.is_set():
            try:
                s = self.host.http_json("GET", "/lyrd/status", timeout=3)[1]
            except (OSError, ValueError):
                s = None  # a restart
            if s:
                now = s.get("status_name")
                if now == "playing":
                    cur = s.get("scheduler", {}).get("currentPlaylist", {})
                    if was != "playing":
                        self.starts.append(cur.get("scheduledStartTime"))
                    self.played = max(self.played, float(s.get("seconds_played") or 0))
                    left = float(s.get("seconds_remaining") or 0)
                    self.remaining = left if self.remaining is None else min(self.remaining, left)
                    if self.began is None:
                        self.began = time.monotonic()
                elif was == "playing" and self.ended is None:
                    self.ended = time.monotonic()
                was = now
            self.stopping.wait(0.2)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=10)

    def seconds_lost(self):
        """Show-seconds that should have played and did not.  A slow poll
        can only miss the show's last seconds or see its start late, so
        each measure may fall short, never over: the best one counts."""
        if self.remaining is not None and self.remaining <= 1:
            return 0.0  # seen with (almost) nothing left: it played to its end
        seen = self.ended - self.began if self.ended and self.began else 0.0
        return max(0.0, SHOW_S - 1 - max(self.played, seen))


class Board:
    """The board under test and what it is watched through."""

    def __init__(self, net):
        self.net = net
        self.host = net.add_host("board", addresses=[BOARD + "/24"])
        self.lights_host = net.add_host("lights", addresses=[LIGHTS + "/24"])
        self.ifname = "eth0"
        self.peer = harness.veth_peer(net, self.host, "eth0")
        self.clock = Clock(self.host)
        self.filler = None
        h = self.host
        harness.run(["mount", "-t", "tmpfs", "-o", "size=40m,mode=0755", "tmpfs", h.media])
        h.write_settings({"MQTTHost": "127.0.0.1", "MQTTPort": str(MQTT_PORT), "MQTTPrefix": "t",
                          "HostName": "box", "HealthMinFreeMB": "8"})
        h.write_file("sequences/night.lseq", lseq_bytes(CHANNELS * (1 + len(DEAD)), FRAMES, STEP_MS))
        h.write_file("playlists/night.json", {"name": "night", "repeat": 0, "mainPlaylist": [
            {"type": "sequence", "sequenceName": "night.lseq"}]})
        h.write_file("playlists/notes.json", {"name": "notes", "n": 0})
        h.write_file("config/schedule.json", self.schedule())
        h.write_file("config/co-universes.json", outputs(DEAD))
        self.answer_for_the_dead()
        self.broker, _ = broker.start(h, MQTT_PORT)
        self.lights = Lights(self.lights_host)
        self.clock.set(epoch(1, 12, 0, 0))
        self.daemon = None
        self.start()

    @staticmethod
    def schedule():
        return [{"playlist": "night", "day": 7, "startTime": "20:00:00", "endTime": "20:00:%02d" % WINDOW_S,
                 "repeat": False, "stopType": 1}]

    def now(self):
        """The board's wall clock (epoch seconds)."""
        with open(self.clock.path) as f:
            return time.time() + int(f.read().strip().rstrip("s"))

    def close(self):
        self.lights.close()
        self.host.stop_daemons()
        harness.run(["umount", "-l", self.host.media], check=False)

    # ---- the daemon
    def start(self):
        connected = self.connections()
        self.daemon = self.host.start_daemon(env=self.clock.env(), timeout=30)
        self.host.wait_http(timeout=30)
        harness.wait_until(lambda: self.connections() > connected, 30, "the board's MQTT connection")

    def restart(self):
        self.daemon.stop()
        self.start()

    def connections(self):
        """How often the daemons so far connected to the broker."""
        return sum(d.log().count("MQTT connected") for d in self.host.daemons)

    # ---- what the board says
    def status(self):
        return self.host.http_json("GET", "/lyrd/status")[1]

    def warnings(self, part):
        return [w for w in self.status().get("warnings", []) if part in w]

    def healthz(self):
        return self.host.http("GET", "/healthz")[2]

    def mqtt(self):
        """The retained warnings and health the board last published."""
        r = self.host.exec(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(MQTT_PORT), "-v", "-C", "2", "-W", "5",
                            "-t", BASE + "/warnings", "-t", BASE + "/health/status"], check=False, timeout=20)
        out = {}
        for line in r.stdout.splitlines():
            topic, _, payload = line.partition(" ")
            out[topic[len(BASE) + 1:]] = payload
        return out

    def mqtt_warnings(self, part):
        try:
            return [w for w in json.loads(self.mqtt().get("warnings", "{}")).get("warnings", []) if part in w]
        except ValueError:
            return []

    # ---- the network
    def neighbours(self, verb):
        """The dead controllers' addresses answered for (permanent entries:
        "replace") or left to ARP, which nobody answers ("del")."""
        batch = "".join("neigh %s %s%s dev %s\n" % (verb, a, " lladdr %s nud permanent" % fake_mac(a)
                                                   if verb == "replace" else "", self.ifname) for a in DEAD)
        path = os.path.join(self.host.root, "neigh.batch")
        with open(path, "w") as f:
            f.write(batch)
        self.host.exec(["ip", "-force", "-batch", path], check=verb == "replace")

    def answer_for_the_dead(self):
        self.neighbours("replace")

    def link(self, up):
        harness.run(["ip", "netns", "exec", self.net.switch, "ip", "link", "set", self.peer, "up" if up else "down"])


class Fault:
    """One fault: make() and mend(), and the texts it shows as (None: not
    shown there, by design)."""

    def __init__(self, name, make, mend, healthz=None, warning=None, mqtt=None, during_show=False, output=False):
        self.name, self.make, self.mend = name, make, mend
        self.healthz, self.warning, self.mqtt = healthz, warning, mqtt
        self.during_show = during_show
        # An output's fault is seen only while frames go (the output thread
        # stops between shows): it is watched for from the show's start, and
        # once mended, the person who mended it runs the channel tester to
        # see the lights come back (which is what clears it).
        self.output = output


def faults(b):
    """The fortnight's faults, in the order they come."""
    h = b.host
    saved = {}

    def dead_make():
        b.neighbours("del")

    def dead_mend():
        b.answer_for_the_dead()

    def shape_make():
        h.write_file("config/co-universes.json", [outputs(DEAD)])
        b.restart()
        assert b.warnings("config/co-universes.json"), b.status().get("warnings")
        # The last good outputs are in use (and the show below reaches the lights).
        text = h.http("GET", "/metrics")[2]
        rows = [l for l in text.splitlines() if l.startswith("lyrd_output_frames_total{")]
        assert len(rows) == 1, rows

    def shape_mend():
        h.write_file("config/co-universes.json", outputs(DEAD))
        b.restart()

    def schedule_make():
        h.write_file("config/schedule.json", {"playlist": "night"})

    def schedule_mend():
        h.write_file("config/schedule.json", Board.schedule())

    def kill_make():
        """SIGKILL while the page saves a playlist and the settings in a loop;
        a cold start, and each file is a version that was saved."""
        versions = {h.read_file("playlists/notes.json")}
        stop = threading.Event()

        def saves():
            n = 0
            while not stop.is_set():
                n += 1
                body = json.dumps({"name": "notes", "n": n, "text": "x" * (n * 37 % 4000)})
                versions.add(body)
                try:
                    h.http("POST", "/ui/api/files/playlists/notes.json", body=body, timeout=3)
                    h.http("POST", "/ui/api/settings", body={"values": {"HostDescription": "d%d" % n}}, timeout=3)
                except OSError:
                    time.sleep(0.01)
        t = threading.Thread(target=saves, daemon=True)
        t.start()
        harness.wait_until(lambda: len(versions) > 20, 30, "saves under way")
        b.daemon.signal(signal.SIGKILL)
        b.daemon.wait_exit()
        stop.set()
        t.join(timeout=10)
        b.start()
        assert h.read_file("playlists/notes.json") in versions, "a playlist saved when the kill came is cut"
        text = h.read_file("settings")
        assert 'HostName = "box"' in text and 'MQTTPort = "%d"' % MQTT_PORT in text, text
        left = [n for _, _, files in os.walk(h.media) for n in files if ".tmp" in n]
        assert not left, left
        saved["kill"] = len(versions)

    def disk_make():
        b.filler = fill(h.media)
        # A person's save on the full disk: refused, and said.
        st, _, body = h.http("POST", "/lyrd/volume/55")
        assert st == 507, (st, body)

    def disk_mend():
        os.unlink(b.filler)
        assert h.http("POST", "/lyrd/volume/56")[0] == 200

    def cable_make():
        b.link(False)

    def cable_mend():
        b.link(True)

    def rename_make():
        h.exec(["ip", "link", "set", b.ifname, "down"])
        new = "lan0" if b.ifname == "eth0" else "eth0"
        h.exec(["ip", "link", "set", b.ifname, "name", new])
        b.ifname = new

    def rename_mend():
        h.exec(["ip", "link", "set", b.ifname, "up"])
        # The link's down took the permanent neighbour entries with it.
        b.answer_for_the_dead()

    def step_make():
        """The wall clock steps 20 s back in the middle of the show (a time
        server correcting it): the show plays on, once, to its end."""
        harness.wait_until(lambda: b.status().get("status_name") == "playing", 30, "the show")
        b.clock.set(b.now() - 20)

    def broker_make():
        b.broker.kill()
        b.broker.wait(timeout=10)
        saved["connections"] = b.connections()

    def broker_mend():
        """The broker back: the board connects again, and its warning about
        the broker goes (Home Assistant cannot be told while it is away)."""
        b.broker, _ = broker.start(h, MQTT_PORT)
        harness.wait_until(lambda: b.connections() > saved["connections"], NOTICE_S, "the board to reconnect")

    dead = "gets no packets through"
    reachable = "E1.31 to %s (" % LIGHTS
    return [
        Fault("30 controllers stop answering ARP", dead_make, dead_mend, healthz="E1.31 to " + DEAD[0],
              warning=dead, mqtt=dead, output=True),
        Fault("config/co-universes.json saved by hand in the wrong shape, restart", shape_make, shape_mend,
              warning="config/co-universes.json", mqtt="config/co-universes.json"),
        Fault("SIGKILL during saves, cold start", kill_make, lambda: None),
        Fault("full disk", disk_make, disk_mend, healthz="disk nearly full", warning="could not be saved",
              mqtt="could not be saved"),
        Fault("network cable out, back after the show", cable_make, cable_mend, healthz=reachable,
              warning=reachable, mqtt=reachable, output=True),
        Fault("wall clock steps 20 s back during the show", step_make, lambda: None, during_show=True),
        Fault("interface renamed (down, new name, up after the show)", rename_make, rename_mend,
              healthz=reachable, warning=reachable, mqtt=reachable, output=True),
        Fault("MQTT broker stopped, started again after the show", broker_make, broker_mend,
              healthz="MQTT broker", warning="MQTT broker"),
        Fault("config/schedule.json edited on disk into the wrong shape (the last good one plays)",
              schedule_make, schedule_mend, warning="config/schedule.json", mqtt="config/schedule.json"),
    ]


def fill(directory):
    """Fills the file system of `directory` to the last byte; the filler's path."""
    path = os.path.join(directory, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        for size in (1 << 16, 1 << 12, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)
    return path


def seconds_until(cond, t0, what, board):
    """Seconds from t0 until cond() holds (at most NOTICE_S)."""
    try:
        harness.wait_until(cond, NOTICE_S, what, interval=0.2)
    except AssertionError as e:
        raise AssertionError("%s; /healthz: %s; warnings: %s; MQTT: %s" % (
            e, board.healthz(), board.status().get("warnings"), board.mqtt())) from None
    return round(time.monotonic() - t0, 1)


def shows(b, fault, present):
    """Seconds until the fault shows (present) or goes, on each of /healthz,
    the warnings and MQTT; "-" where it is not shown by design."""
    t0 = time.monotonic()
    out = []
    for text, read in ((fault.healthz, lambda t: t in b.healthz()),
                       (fault.warning, lambda t: bool(b.warnings(t))),
                       (fault.mqtt, lambda t: bool(b.mqtt_warnings(t)) or t in b.mqtt().get("health/status", ""))):
        if text is None:
            out.append("-")
            continue
        out.append(seconds_until(lambda: read(text) == present, t0, "%r to %s (%s)" % (
            text, "show" if present else "go", fault.name), b))
    return out


def nights_to_play():
    n = int(os.environ.get("LYRD_FORTNIGHT_NIGHTS", "0"))
    return n if n > 0 else None


def test_a_fortnight_of_faults_loses_no_show(net, capsys):
    b = Board(net)
    try:
        fortnight(b, capsys)
    finally:
        b.close()


def fortnight(b, capsys):
    plan = faults(b)
    n = nights_to_play() or len(plan) + 1
    # The first night is a clean one; then a fault a night, round again.
    schedule = [None] + [plan[i % len(plan)] for i in range(n - 1)]
    if n > len(plan) + 2:
        # The longer run leaves a quiet night after each round of faults.
        schedule[len(plan) + 1] = None
    rows, problems = [], []
    with capsys.disabled():
        print("\nthe fortnight's schedule of faults:")
        for night, fault in enumerate(schedule, start=1):
            print("  night %d (January %d): %s" % (night, 1 + night, fault.name if fault else "none"), flush=True)
    for night, fault in enumerate(schedule, start=1):
        day = 1 + night  # January 2027, a night a day
        # The fault is made a while before the show, so the time it takes
        # (restarts, saves) never eats into it.
        b.clock.set(epoch(day, 19, 55, 0))
        appeared = went = ["-"] * 3
        if fault and not fault.during_show:
            fault.make()
            if not fault.output:
                appeared = shows(b, fault, True)
        b.lights.take()
        skipped_before = frames_skipped(b)
        watch = Watch(b.host)
        try:
            b.clock.set(epoch(day, 19, 59, 56))
            harness.wait_until(lambda: watch.starts, 40, "night %d's show to start" % night)
            if fault and fault.during_show:
                fault.make()
            if fault and fault.output:
                appeared = shows(b, fault, True)
            # Past the window's end: a show that would start twice has done so.
            end = epoch(day, 20, 0, WINDOW_S) + 1
            harness.wait_until(lambda: b.now() > end and b.status().get("status_name") == "idle",
                               SHOW_S + WINDOW_S + 60, "the end of night %d's show" % night)
        finally:
            watch.stop()
        # Counted before the mend, which may restart the daemon.
        seen = b.lights.take()
        lost = len(set(range(FRAMES)) - seen)
        skipped = frames_skipped(b) - skipped_before
        if fault:
            mended = fault.mend()
            if fault.output:
                channel_tester(b, "Test Start", ["RGBFill", "1-%d" % (CHANNELS * (1 + len(DEAD))), "#102030"])
            went = mended or shows(b, fault, False)
            if fault.output:
                channel_tester(b, "Test Stop", [])
        show_lost = watch.seconds_lost()
        rows.append((night, fault.name if fault else "(none)", show_lost, lost, skipped, appeared, went,
                     watch.starts))
        if watch.starts != [epoch(day, 20, 0, 0)]:
            problems.append("night %d: the show started %s, not once at 20:00" % (night, watch.starts))
        # Frames the output thread itself counts as skipped are excused:
        # libfaketime rewrites its absolute monotonic deadlines by the fake
        # offset (clock_nanosleep then fails with EINVAL), so under the fake
        # clock it spins instead of sleeping, and the kernel's real-time
        # throttling stalls it about once a second.
        allowed = fault is not None and fault.name.startswith(("network cable", "interface renamed"))
        if not allowed and lost > skipped:
            problems.append("night %d: %d frames lost at the reachable controller (%d counted as skipped by "
                            "the output thread on a busy machine): %s" % (
                                night, lost, skipped, sorted(set(range(FRAMES)) - seen)[:20]))
    with capsys.disabled():
        print_table(rows)
    assert not problems, problems
    assert sum(r[2] for r in rows) == 0, "show-seconds lost"
    assert b.healthz().startswith("ok"), b.healthz()


def channel_tester(b, command, args):
    st, _, body = b.host.http("POST", "/command", body={"command": command, "args": args})
    assert st == 200, body


def frames_skipped(b):
    text = b.host.http("GET", "/metrics")[2]
    return int(harness.metric_sample(text, "lyrd_output_frames_skipped_total") or 0)


def print_table(rows):
    print("\nnight | fault | show-s lost | frames lost (skipped by a late output thread) | "
          "s to show on healthz/warnings/MQTT | s to go | starts")
    for night, name, show_lost, lost, skipped, appeared, went, starts in rows:
        print("%5d | %s | %.1f | %d (%d) | %s | %s | %d" % (
            night, name, show_lost, lost, skipped, "/".join(map(str, appeared)), "/".join(map(str, went)),
            len(starts)), flush=True)
    print("BENCH_RESULT\tfortnight: show-minutes lost over %d nights\t%.2f\t0" % (
        len(rows), sum(r[2] for r in rows) / 60.0), flush=True)
    print("BENCH_RESULT\tfortnight: frames lost at the reachable controller (not counting the nights the cable "
          "is out, nor frames the output thread itself counted as skipped for waking late)\t%d\t0" % sum(
              max(0, r[3] - r[4]) for r in rows if not r[1].startswith(("network cable", "interface renamed"))),
          flush=True)
