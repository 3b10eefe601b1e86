"""A few show nights in a couple of minutes: faketime moves the daemon's wall
clock (never its monotonic clock) to just before each night's show, and a
fault is made by hand on a schedule this test logs: a configuration file of
the wrong shape and a restart, a schedule edited on disk into the wrong
shape, a SIGKILL and a start from cold.  Each night's show must play (no
show-minute lost), each fault must be on the status warnings at once and go
when mended."""
import datetime
import json
import os
import signal
import time
import zoneinfo

import pytest

import harness
from test_clock import LIBFAKETIME, FakeClock

ZONE = "Europe/Berlin"
SHOW = {"name": "night", "repeat": 1, "mainPlaylist": [{"type": "pause", "duration": 5}]}
SCHEDULE = [{"playlist": "night", "day": 7, "startTime": "20:00:00", "endTime": "20:00:15", "repeat": True,
             "stopType": 1}]
OUTPUTS = {"channelOutputs": [{"type": "universes", "enabled": 1, "universes": [
    {"active": 1, "id": 1, "startChannel": 1, "channelCount": 30, "address": "127.0.0.1"}]}]}


def epoch(day, h, mi, s):
    return int(datetime.datetime(2027, 1, day, h, mi, s, tzinfo=zoneinfo.ZoneInfo(ZONE)).timestamp())


class Clock(FakeClock):
    def env(self):
        return dict(super().env(), TZ=ZONE)


def status(host):
    return host.http_json("GET", "/lyrd/status")[1]


def warnings(host, part):
    return [w for w in status(host).get("warnings", []) if part in w]


def output_rows(host):
    st, _, text = host.http("GET", "/metrics")
    return len([l for l in text.splitlines() if l.startswith("lyrd_output_frames_total{")])


def test_four_nights_with_a_fault_each_lose_no_show(host):
    if not os.path.exists(LIBFAKETIME):
        pytest.skip("Debian's faketime is not installed")
    clock = Clock(host)
    host.write_file("playlists/night.json", SHOW)
    host.write_file("config/schedule.json", SCHEDULE)
    host.write_file("config/co-universes.json", OUTPUTS)
    clock.set(epoch(10, 19, 59, 50))
    d = host.start_daemon(env=clock.env())
    host.wait_http()
    journal = []
    played = []

    def night(day, fault=None):
        """Moves to just before the day's show, makes the fault, watches the show."""
        nonlocal d
        clock.set(epoch(day, 19, 59, 52))
        t0 = time.monotonic()
        if fault:
            d = fault(d)
            journal.append((day, fault.__name__, round(time.monotonic() - t0, 1)))
        harness.wait_until(lambda: status(host)["status_name"] == "playing", 30, "the show of day %d" % day)
        cur = status(host)["scheduler"]["currentPlaylist"]
        assert cur["scheduledStartTime"] == epoch(day, 20, 0, 0), cur
        played.append(day)
        harness.wait_until(lambda: status(host)["status_name"] == "idle", 40, "the end of day %d's show" % day)

    def wrong_shape_outputs_and_restart(d):
        host.write_file("config/co-universes.json", [OUTPUTS])
        d.stop()
        d = host.start_daemon(env=clock.env())
        assert warnings(host, "config/co-universes.json"), status(host)["warnings"]
        assert output_rows(host) == 1, "the last good outputs are in use"
        return d

    def schedule_edited_into_the_wrong_shape(d):
        host.write_file("config/schedule.json", {"playlist": "night"})
        harness.wait_until(lambda: warnings(host, "config/schedule.json"), 10, "the schedule's warning")
        return d

    def sigkill_and_cold_start(d):
        d.signal(signal.SIGKILL)
        d.wait_exit()
        return host.start_daemon(env=clock.env())

    night(10)
    night(11, wrong_shape_outputs_and_restart)
    night(12, schedule_edited_into_the_wrong_shape)
    night(13, sigkill_and_cold_start)

    # Mended by hand: the warnings go.
    host.write_file("config/schedule.json", SCHEDULE)
    harness.wait_until(lambda: not warnings(host, "config/schedule.json"), 10, "the schedule's warning to go")
    host.write_file("config/co-universes.json", OUTPUTS)
    d.stop()
    d = host.start_daemon(env=clock.env())
    assert not warnings(host, "config/co-universes.json")
    print("nights played: %s; faults (day, fault, seconds to make): %s" % (played, json.dumps(journal)))
    assert played == [10, 11, 12, 13]
    d.stop()
