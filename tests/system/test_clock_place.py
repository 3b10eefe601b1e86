"""The show's clock and place, set from the page's API on a running board:
the board's zone and location take effect at once for the schedule, its
preview and the status; a setting that needs a restart is listed until
POST /lyrd/restart runs the daemon again in place, which then answers with
the new value."""

import datetime
import json
import time
from zoneinfo import ZoneInfo

import harness
from test_readme import sunset

BERLIN = ZoneInfo("Europe/Berlin")
PLAYLIST = {"name": "show", "desc": "", "repeat": 0, "loopCount": 0, "leadIn": [],
            "mainPlaylist": [{"type": "pause", "duration": 2, "enabled": 1, "playOnce": 0}], "leadOut": []}
SCHEDULE = [{"playlist": "show", "day": 7, "startTime": "SunSet", "endTime": "22:00:00",
             "repeat": True, "stopType": 0}]


def get(host, path):
    st, _, body = host.http("GET", path)
    assert st == 200, (path, body)
    return json.loads(body)


def save(host, values):
    st, _, body = host.http("POST", "/ui/api/settings", {"values": values})
    assert st == 200, body
    return json.loads(body)


def berlin_evening(start):
    """The sunset and the 22:00 of the Berlin evening a start falls on."""
    day = datetime.datetime.fromtimestamp(start, BERLIN).date()
    return day, datetime.datetime(day.year, day.month, day.day, 22, 0, tzinfo=BERLIN).timestamp()


def sunset_items(host, lat, lon, until):
    """Polls the board's expansion until every item starts at Berlin's sunset at lat/lon."""
    while True:
        items = get(host, "/lyrd/schedule")["schedule"]["items"]
        bad = []
        for it in items:
            day, end = berlin_evening(it["startTime"])
            if abs(it["startTime"] - sunset(day, lat, lon)) > 120 or it["endTime"] != end:
                bad.append(it)
        if items and not bad:
            return items
        assert time.time() < until, (lat, lon, bad or items)
        time.sleep(0.3)


def test_zone_and_place_take_effect_at_once_and_restart_applies_the_rest(host):
    host.write_file("playlists/show.json", PLAYLIST)
    host.write_file("config/schedule.json", SCHEDULE)
    # The machine's zone is UTC; the board's is set from the page below.
    d = host.start_daemon(env={"TZ": "UTC"})
    host.wait_http()
    st = get(host, "/lyrd/status")
    assert st["board"]["timeZone"] == "UTC" and st["board"]["location"]["set"] is False
    assert st["restartNeeded"] == []

    r = save(host, {"TimeZone": "Europe/Berlin", "Latitude": "52.52", "Longitude": "13.405"})
    assert r["restart"] == [] and r["restartNeeded"] == []
    st = get(host, "/lyrd/status")
    board = st["board"]
    assert board["timeZone"] == "Europe/Berlin"
    now = datetime.datetime.fromtimestamp(board["now"], BERLIN)
    assert board["utcOffset"] == now.utcoffset().total_seconds()
    assert abs(board["location"]["sunset"] - sunset(now.date(), 52.52, 13.405)) < 120
    # The zone's principal place is offered as a default.
    assert abs(board["zonePlace"]["latitude"] - 52.5) < 0.01 and board["zonePlace"]["name"] == "Berlin"

    # Sunset to 22:00 in Berlin, in the board's expansion and in the page's preview.
    sunset_items(host, 52.52, 13.405, time.time() + 20)
    st_, _, body = host.http("POST", "/ui/api/schedule/preview", SCHEDULE)
    assert st_ == 200, body
    preview = json.loads(body)["items"]
    assert preview
    for it in preview:
        day, end = berlin_evening(it["start"])
        assert abs(it["start"] - sunset(day, 52.52, 13.405)) < 120 and it["end"] == end, it
    assert get(host, "/lyrd/status")["scheduler"]["nextPlaylist"]["scheduledStartTime"] == \
        min(i["start"] for i in preview)

    # Another place, without a restart.
    save(host, {"Latitude": "48.137", "Longitude": "11.576"})
    sunset_items(host, 48.137, 11.576, time.time() + 20)
    # A zone this board does not know is refused and changes nothing.
    st_, _, body = host.http("POST", "/ui/api/settings", {"values": {"TimeZone": "Mars/Olympus"}})
    assert st_ == 400 and "TimeZone" in json.loads(body)["errors"], body
    assert get(host, "/lyrd/status")["board"]["timeZone"] == "Europe/Berlin"

    # A setting that needs a restart is saved, listed, and applied by one.
    r = save(host, {"HostName": "yard-two"})
    assert r["restart"] == ["HostName"]
    assert get(host, "/lyrd/status")["restartNeeded"] == ["HostName"]
    assert get(host, "/ui/api/settings")["values"]["HostName"] != "yard-two"
    uptime = get(host, "/lyrd/status")["uptimeTotalSeconds"]
    pid = d.proc.pid
    st_, _, body = host.http("POST", "/lyrd/restart")
    assert st_ == 200 and json.loads(body)["Status"] == "OK", body

    def back():
        try:
            s = get(host, "/lyrd/status")
        except (OSError, AssertionError):
            return None
        return s if s["uptimeTotalSeconds"] < uptime + 1 and s["restartNeeded"] == [] else None
    harness.wait_until(lambda: back() is not None and
                       get(host, "/ui/api/settings")["values"]["HostName"] == "yard-two",
                       timeout=60, what="the daemon answers again with the new HostName", interval=0.3)
    assert d.proc.poll() is None and d.proc.pid == pid  # the same process, run again in place
    assert get(host, "/lyrd/status")["board"]["timeZone"] == "Europe/Berlin"
    sunset_items(host, 48.137, 11.576, time.time() + 20)
    assert "Restarting lyrd daemon" in d.log()
    assert d.stop() == 0
