"""Configuration files of the wrong shape, and files edited on disk.

A file of the wrong shape ([{...}] where an object belongs) used to be
taken as good by a second reader that did not check it: the warning went
within the same start, the last good copy was overwritten, and the next
start had no outputs, inputs or remaps and no warning.  Here each file is
broken by hand and the board restarted twice: what it loads and the warning
both stay.  The schedule file, edited on disk, is read again within seconds.
"""

import json
import os
import re
import sys
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

GOOD = {
    "co-universes.json": {"channelOutputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 1, "startChannel": 1, "channelCount": 30, "address": "127.0.0.1"},
        {"active": 1, "id": 2, "startChannel": 31, "channelCount": 30, "address": "127.0.0.1"}]}]},
    "ci-universes.json": {"channelInputs": [{"enabled": 1, "interface": "lo", "universes": [
        {"active": 1, "protocol": "e131", "id": 7, "startChannel": 1, "channelCount": 30}]}]},
    "channelremap.json": [{"source": 1, "destination": 101, "count": 3, "loops": 1, "active": 1}],
}
WRONG = {
    "co-universes.json": [{"channelOutputs": []}],
    "ci-universes.json": [{"channelInputs": []}],
    "channelremap.json": {"source": 1, "destination": 101, "count": 3},
}
# Settings that make every reader of the outputs file run at start (the
# sync discovery reads it for the controllers' addresses).
SETTINGS = {"LockstepHTTPSubnets": "127.0.0.1"}


def status_warnings(host):
    st, s = host.http_json("GET", "/lyrd/status")
    assert st == 200
    return s.get("warnings", [])


def warned(host, name):
    return [w for w in status_warnings(host) if ("config/" + name) in w]


def metric_rows(host, family):
    st, _, text = host.http("GET", "/metrics")
    assert st == 200
    return [l for l in text.splitlines() if l.startswith(family + "{")]


def what_loaded(host, daemon, name):
    """The outputs, inputs or remaps in use, as the board reports them."""
    if name == "co-universes.json":
        return len(metric_rows(host, "lyrd_output_frames_total"))
    if name == "ci-universes.json":
        m = re.findall(r"Channel inputs: (\d+) universes", daemon.log())
        return int(m[-1]) if m else 0
    m = re.findall(r"Channel remaps: (\d+) loaded", daemon.log())
    return int(m[-1]) if m else 0


@pytest.mark.parametrize("name", sorted(GOOD))
def test_a_wrong_shape_file_keeps_its_last_good_version_and_warning_over_two_restarts(host, name):
    host.write_file("config/" + name, json.dumps(GOOD[name]))
    d = host.start_daemon(settings=SETTINGS)
    harness.wait_until(lambda: what_loaded(host, d, name) > 0, 15, "the good %s to load" % name)
    want = what_loaded(host, d, name)
    copy = host.read_file("config/.lastgood/" + name)
    d.stop()

    host.write_file("config/" + name, json.dumps(WRONG[name]))
    for start in range(2):
        d = host.start_daemon(settings=SETTINGS)
        harness.wait_until(lambda: warned(host, name), 15, "the warning about %s" % name)
        # Every reader has had its turn (the sync discovery runs at start).
        time.sleep(3)
        assert what_loaded(host, d, name) == want, (start, d.log()[-3000:])
        w = warned(host, name)
        assert w and "the last good version is in use" in w[0], (start, status_warnings(host))
        assert host.read_file("config/.lastgood/" + name) == copy, start
        d.stop()

    # Mended by hand: taken, and the warning is gone.
    host.write_file("config/" + name, json.dumps(GOOD[name]))
    d = host.start_daemon(settings=SETTINGS)
    harness.wait_until(lambda: what_loaded(host, d, name) == want, 15, "the mended %s to load" % name)
    assert not warned(host, name)


def test_the_page_refuses_a_wrong_shape_with_the_loaders_reason(host):
    host.start_daemon()
    for name, doc in WRONG.items():
        st, body = host.http_json("POST", "/ui/api/config/%s/check" % name, doc)
        text = json.dumps(body)
        assert "must" in text and ("list" in text or "object" in text), (name, st, body)


def schedule_entries(host):
    st, doc = host.http_json("GET", "/lyrd/schedule")
    assert st == 200
    return doc["schedule"]["entries"]


def test_the_schedule_file_edited_on_disk_is_read_again_within_seconds(host):
    """Changed from 1 to 3 entries on disk, it used to stay at 1 until the
    date changed (70 s and more)."""
    show = {"name": "show", "mainPlaylist": [{"type": "pause", "duration": 1}]}
    host.write_file("playlists/show.json", show)

    def entry(hour):
        return {"playlist": "show", "day": 7, "startTime": "%02d:00:00" % hour, "endTime": "%02d:30:00" % hour,
                "enabled": 1}
    host.write_file("config/schedule.json", [entry(20)])
    host.start_daemon()
    assert len(schedule_entries(host)) == 1
    t = time.monotonic()
    host.write_file("config/schedule.json", [entry(20), entry(21), entry(22)])
    harness.wait_until(lambda: len(schedule_entries(host)) == 3, 10, "the edited schedule to be read")
    print("edited schedule in use after %.1f s" % (time.monotonic() - t))

    # An edit that does not parse keeps the schedule in use and says why.
    host.write_file("config/schedule.json", '[{"playlist": "show", ')
    harness.wait_until(lambda: [w for w in status_warnings(host) if w.startswith("config/schedule.json")], 10,
                       "the warning about the broken edit")
    assert len(schedule_entries(host)) == 3
    host.write_file("config/schedule.json", [entry(20), entry(21)])
    harness.wait_until(lambda: len(schedule_entries(host)) == 2, 10, "the mended schedule")
    assert not [w for w in status_warnings(host) if w.startswith("config/schedule.json")]
