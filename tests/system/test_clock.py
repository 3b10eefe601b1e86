"""A clock the schedule can trust.  Debian's faketime (libfaketime) moves
the daemon's wall clock (never its monotonic clock) through a fall-back night
and back, and over a spring-forward night: the schedule acts once, a show
in the hour that does not exist keeps its length, a pause is not cut short
by the step.  A clock before the build date, and one the kernel calls
unsynchronised, hold scheduled shows, with the reason in the status and in
/healthz, until the clock is set.  A yard without internet: a battery clock
that set the time at boot (a fake sysfs folder) is trusted, and a person can
set the clock from the page (behind the token; the setter writes to a file
of ours, never the machine's clock)."""
import datetime
import json
import os
import time
import zoneinfo

import pytest

import harness

LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
UNTRUSTED = ("The clock is not synchronised to network time, no hardware clock set it at boot, and it was not set "
             "by hand: give the board a time server, a battery clock, or set it from the page")
ZONE = "America/New_York"


def epoch(y, mo, d, h, mi, s, fold=0):
    return int(datetime.datetime(y, mo, d, h, mi, s, fold=fold, tzinfo=zoneinfo.ZoneInfo(ZONE)).timestamp())


class FakeClock:
    """The daemon's wall clock, set by writing an offset to real time."""

    def __init__(self, host):
        if not os.path.exists(LIBFAKETIME):
            pytest.skip("Debian's faketime is not installed")
        self.path = os.path.join(host.root, "faketime")

    def set(self, when):
        with open(self.path + ".new", "w") as f:
            f.write("%+ds\n" % int(when - time.time()))
        os.replace(self.path + ".new", self.path)

    def env(self):
        return {"LD_PRELOAD": LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE": self.path, "FAKETIME_NO_CACHE": "1",
                "FAKETIME_DONT_FAKE_MONOTONIC": "1", "TZ": ZONE}


def board_epoch(host):
    """The daemon's own idea of now, from its status ("Sun Nov 07 01:30:03 EST 2027")."""
    text = status(host)["time"]
    parts = text.split()
    naive = datetime.datetime.strptime(" ".join(parts[:4] + parts[5:]), "%a %b %d %H:%M:%S %Y")
    local = naive.replace(tzinfo=zoneinfo.ZoneInfo(ZONE))
    for fold in (0, 1):
        t = local.replace(fold=fold)
        if t.tzname() == parts[4]:
            return int(t.timestamp())
    return int(local.timestamp())


def marks(host):
    try:
        with open(os.path.join(host.tmp, "marks")) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def start(host, clock, schedule):
    host.write_file("scripts/mark.sh", "#!/bin/sh\necho \"$1\" >> /tmp/marks\n", mode=0o755)
    host.write_file("playlists/pause.json", {"name": "pause", "mainPlaylist": [{"type": "pause", "duration": 40}]})
    host.write_file("config/schedule.json", schedule)
    d = host.start_daemon(["-f"], env=clock.env())
    host.wait_http()
    return d


def status(host):
    return host.http_json("GET", "/lyrd/status")[1]


def wait_past(host, when, what):
    """Until the daemon's clock reads later than `when` (epoch seconds)."""
    harness.wait_until(lambda: board_epoch(host) > when, 30, what)


def healthz_when(host, start):
    """/healthz once the main loop turns (the HTTP API answers a little before)."""
    def read():
        st, _, reason = host.http("GET", "/healthz")
        return (st, reason.strip()) if reason.startswith(start) else None
    return harness.wait_until(read, 10, "/healthz to say " + start)


def test_fall_back_and_a_step_back_act_once_and_a_pause_outlives_the_step(host):
    clock = FakeClock(host)
    first = epoch(2027, 11, 7, 1, 29, 45)  # EDT; 01:30 happens again an hour later (EST)
    clock.set(first)
    start(host, clock, [
        {"command": "Run Script", "args": ["mark.sh", "fall"], "startTime": "01:30:00"},
        {"playlist": "pause", "startTime": "01:29:50", "endTime": "03:00:00"}])
    harness.wait_until(lambda: status(host)["status_name"] == "playing", 20, "the scheduled pause to start")
    harness.wait_until(lambda: marks(host) == ["fall"], 20, "the 01:30 command")

    # An hour forward (a clock step), to just before the second 01:30.
    clock.set(epoch(2027, 11, 7, 1, 29, 58, fold=1))
    wait_past(host, epoch(2027, 11, 7, 1, 30, 3, fold=1), "the second 01:30")
    s = status(host)
    assert s["status_name"] == "playing", "the pause was cut short by the step"
    assert 0 < int(s["seconds_remaining"]) <= 40, s
    # And back to before the first 01:30.
    clock.set(epoch(2027, 11, 7, 1, 29, 58))
    wait_past(host, epoch(2027, 11, 7, 1, 30, 3), "the first 01:30 again")
    time.sleep(0.5)  # a script started now would have written by then
    assert marks(host) == ["fall"]


def test_spring_forward_a_show_in_the_skipped_hour_starts_at_the_jump_and_keeps_its_length(host):
    clock = FakeClock(host)
    clock.set(epoch(2027, 3, 14, 1, 59, 50))  # EST; 02:00 becomes 03:00 EDT
    start(host, clock, [
        {"command": "Run Script", "args": ["mark.sh", "spring"], "startTime": "02:30:00"},
        {"playlist": "pause", "startTime": "02:15:00", "endTime": "02:45:00"}])
    harness.wait_until(lambda: status(host)["status_name"] == "playing", 30, "the show at the jump")
    cur = status(host)["scheduler"]["currentPlaylist"]
    jump = epoch(2027, 3, 14, 3, 0, 0)
    assert cur["scheduledStartTime"] == jump
    assert cur["scheduledEndTime"] - cur["scheduledStartTime"] == 30 * 60, cur
    harness.wait_until(lambda: marks(host) == ["spring"], 20, "the 02:30 command at the jump")
    wait_past(host, jump + 5, "a few seconds after the jump")
    assert marks(host) == ["spring"]


def test_a_clock_before_the_build_holds_the_schedule_until_it_is_set(host):
    clock = FakeClock(host)
    clock.set(epoch(2001, 1, 1, 20, 0, 0))
    d = start(host, clock, [{"playlist": "pause", "startTime": "00:00:00", "endTime": "24:00:00"}])
    s = status(host)
    assert s["clock"]["plausible"] is False and s["clock"]["trusted"] is False
    assert s["clock"]["reason"].startswith("The clock reads 2001-01-02 01:00 UTC, before this software was built")
    assert s["clock"]["hold"].startswith("Scheduled shows are held until the clock can be trusted")
    assert any("before this software was built" in w for w in s["warnings"]), s["warnings"]
    harness.wait_until(lambda: status(host)["scheduler"].get("hold"), 10, "the scheduler to hold")
    assert status(host)["status_name"] == "idle"
    st, reason = healthz_when(host, "clock not")
    assert st == 503 and reason.startswith("clock not synchronised while a schedule is active: The clock reads 2001"), reason

    clock.set(time.time())  # network time arrives: a step to now
    harness.wait_until(lambda: status(host)["status_name"] == "playing", 20, "the held show to start")
    s = status(host)
    assert s["clock"]["trusted"] is True and "hold" not in s["scheduler"]
    assert not any("before this software was built" in w for w in s["warnings"])
    assert host.http("GET", "/healthz")[0] == 200
    d.stop()


def test_an_unsynchronised_clock_holds_the_schedule_and_says_why(host):
    host.write_file("playlists/pause.json", {"name": "pause", "mainPlaylist": [{"type": "pause", "duration": 40}]})
    host.write_file("config/schedule.json", [{"playlist": "pause", "startTime": "00:00:00", "endTime": "24:00:00"}])
    state = host.write_file("clock-state", "unsynchronized\n")
    host.start_daemon(["-f"], env={"LYRD_CLOCK_STATE_FILE": state})
    host.wait_http()
    harness.wait_until(lambda: status(host)["scheduler"].get("hold"), 10, "the scheduler to hold")
    s = status(host)
    assert s["clock"]["synchronized"] is False and s["status_name"] == "idle"
    assert UNTRUSTED + "; scheduled shows wait until it is" in s["warnings"]
    assert healthz_when(host, "clock not") == (503, "clock not synchronised while a schedule is active: " + UNTRUSTED)


def fake_sysfs(host, hctosys):
    """A sysfs folder whose rtc0 says whether it set the clock at boot (None: no hardware clock)."""
    root = os.path.join(host.root, "fake-sys")
    rtc = os.path.join(root, "class", "rtc", "rtc0")
    os.makedirs(rtc, exist_ok=True)
    if hctosys is not None:
        with open(os.path.join(rtc, "hctosys"), "w") as f:
            f.write("%d\n" % hctosys)
    return root


def test_a_hardware_clock_that_set_the_time_at_boot_starts_the_show_without_network_time(host):
    clock = FakeClock(host)
    clock.set(time.time() + 3 * 86400)  # the battery clock's time, whatever the machine says
    env = clock.env()
    env.update({"LYRD_CLOCK_STATE_FILE": host.write_file("clock-state", "unsynchronized\n"),
                "LYRD_SYSFS_ROOT": fake_sysfs(host, 1)})
    host.write_file("playlists/pause.json", {"name": "pause", "mainPlaylist": [{"type": "pause", "duration": 40}]})
    host.write_file("config/schedule.json", [{"playlist": "pause", "startTime": "00:00:00", "endTime": "24:00:00"}])
    host.start_daemon(["-f"], env=env)
    host.wait_http()
    harness.wait_until(lambda: status(host)["status_name"] == "playing", 20, "the scheduled show to start")
    c = status(host)["clock"]
    assert (c["synchronized"], c["trusted"], c["source"]) == (False, True, "rtc"), c
    assert c["sourceText"] == "set from the hardware clock at boot"
    st, reason = healthz_when(host, "ok")
    assert st == 200 and reason.endswith("clock trusted: set from the hardware clock at boot"), reason


def test_without_a_hardware_clock_network_time_or_master_the_show_holds_until_set_from_the_page(host):
    clock = FakeClock(host)
    clock.set(time.time())
    set_file = os.path.join(host.root, "clock-set")
    env = clock.env()
    env.update({"LYRD_CLOCK_STATE_FILE": host.write_file("clock-state", "unsynchronized\n"),
                "LYRD_SYSFS_ROOT": fake_sysfs(host, 0), "LYRD_CLOCK_SET_FILE": set_file})
    host.write_file("playlists/pause.json", {"name": "pause", "mainPlaylist": [{"type": "pause", "duration": 40}]})
    host.write_file("config/schedule.json", [{"playlist": "pause", "startTime": "00:00:00", "endTime": "24:00:00"}])
    host.start_daemon(["-f"], env=env, settings={"APIToken": "yard-token"})
    host.wait_http()
    harness.wait_until(lambda: status(host)["scheduler"].get("hold"), 10, "the scheduler to hold")
    s = status(host)
    assert s["status_name"] == "idle" and s["clock"]["source"] == "" and s["clock"]["reason"] == UNTRUSTED, s["clock"]
    assert healthz_when(host, "clock not") == (503, "clock not synchronised while a schedule is active: " + UNTRUSTED)

    now_ms = int(time.time() * 1000)
    st, _, _ = host.http("POST", "/lyrd/clock", body={"epochMS": now_ms})
    assert st == 401, "setting the clock needs the token"
    auth = {"Authorization": "Bearer yard-token"}
    for bad in ({"epochMS": 1000}, {"epochMS": "soon"}, {"when": now_ms}, "x" * 400):
        st, _, body = host.http("POST", "/lyrd/clock", body=bad, headers=auth)
        assert st in (400, 413), (bad, st, body)
    assert not os.path.exists(set_file), "a refused time set nothing"
    st, _, body = host.http("POST", "/lyrd/clock", body={"epochMS": now_ms}, headers=auth)
    assert st == 200, body
    assert json.loads(body)["source"] == "manual", body
    with open(set_file) as f:
        assert f.read().split() == [str(now_ms)]
    harness.wait_until(lambda: status(host)["status_name"] == "playing", 20, "the held show to start")
    assert status(host)["clock"]["sourceText"] == "set by hand from the page"
    assert healthz_when(host, "ok")[1].endswith("clock trusted: set by hand from the page")
