"""The newcomer's walk, in Debian's chromium driven by playwright-core
(tests/js/newcomer_check.mjs) inside the board's network namespace: a phone
in New York (390x844) and a board in Berlin, from an empty media folder to
a show scheduled "sunset to 22:00", in order and by clicking.  The zone and
the place are set from the page and in effect without a restart; the song
plays with no usable audio device, which the page and /healthz must say; a
setting that needs a restart is applied with "Restart now"; the Log view
takes 1,000 lines a second; every view at 390x844 and 1366x900 is clean for
axe-core, names the board's zone beside every time, and is photographed
(build/screenshots-newcomer/).

Here, outside the browser: the board's own expansion of the schedule and
the dates the page's preview showed both fall on Berlin's sunset at the
place the page saved, computed independently, and the show the page made is
on disk."""

import datetime
import json
import os
import shutil
import subprocess
import sys
import threading
from zoneinfo import ZoneInfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import demo_content  # noqa: E402
import harness  # noqa: E402
from test_readme import sunset  # noqa: E402
from test_webpage_phone import LogLoad  # noqa: E402
from cmdclient import CommandClient  # noqa: E402

JS_DIR = os.path.join(HERE, "..", "js")
CHECK_SCRIPT = os.path.join(JS_DIR, "newcomer_check.mjs")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots-newcomer")
VIEWS = ("now", "playlists", "schedule", "files", "outputs", "models", "preview", "remotes", "log", "settings")
BERLIN = ZoneInfo("Europe/Berlin")
# A sound card that does not exist: libVLC cannot open an audio output.
ALSA_MISSING = "pcm.!default { type hw card 29 device 0 }\n"
SUN_SLACK_S = 120  # the daemon's sun formula and this one agree within a minute


def show_files(folder):
    """A 20 s sequence whose header names song.wav, and the song."""
    os.makedirs(folder)
    channels, step_ms = 48, 50
    frames = 20000 // step_ms
    seq = bytearray(demo_content.lseq_header(channels, frames, step_ms, "song.wav"))
    for f in range(frames):
        seq += bytes([(f * 7) % 256] * channels)
    for name, data in (("show.lseq", bytes(seq)), ("song.wav", demo_content.tune_wav(20))):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def walk(board, files):
    """Runs the browser walk, making the daemon log as fast as it asks; rc and its output lines."""
    gen = LogLoad(board)
    proc = subprocess.Popen(["ip", "netns", "exec", board.netns, "node", CHECK_SCRIPT,
                             "http://127.0.0.1:%d" % harness.HTTP_PORT, SHOTS, files],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    killer = threading.Timer(480, proc.kill)
    killer.start()
    out = []
    try:
        for line in proc.stdout:
            line = line.rstrip("\n")
            out.append(line)
            if line.startswith("LOAD "):
                rate = int(line.split()[1])
                if rate:
                    # Asked now: the walk has restarted the daemon, which forgets it.
                    c = CommandClient(board)
                    c.wait_ready()
                    assert ",1,Log Level Updated" in c.ask("LogLevel,Command,debug")
                    c.close()
                gen.rate = rate
        err = proc.stderr.read()
        rc = proc.wait()
    finally:
        killer.cancel()
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        gen.close()
    return rc, out, err


def evening(start):
    """The Berlin day a start falls on and that day's 22:00."""
    day = datetime.datetime.fromtimestamp(start, BERLIN).date()
    return day, datetime.datetime(day.year, day.month, day.day, 22, 0, tzinfo=BERLIN).timestamp()


def preview_time(text):
    """A time as the preview showed it (en-US, the board's zone): "Mon, Dec 14, 2026, 16:53:00"."""
    return datetime.datetime.strptime(text.strip(), "%a, %b %d, %Y, %H:%M:%S").replace(tzinfo=BERLIN).timestamp()


def test_newcomers_walk_from_an_empty_board_to_a_show_at_sunset(net, capsys):
    harness.need_browser()
    board = net.add_host("board", addresses=["10.209.0.1/24"])
    files = os.path.join(board.root, "upload")
    show_files(files)
    alsa = os.path.join(board.root, "asound-missing.conf")
    with open(alsa, "w") as f:
        f.write(ALSA_MISSING)
    # The machine's zone is UTC; the board's (Berlin) is set from the page.
    d = board.start_daemon(env={"ALSA_CONFIG_PATH": alsa, "TZ": "UTC"})
    shutil.rmtree(SHOTS, ignore_errors=True)
    rc, out, err = walk(board, files)
    lines = [l for l in out if l.startswith(("CHECK", "WALK"))]
    failed = [l for l in lines if " FAIL" in l]
    # What failed comes first: a long log's summary shows only the start.
    assert rc == 0 and not failed and out[-1:] == ["CHECKS DONE 0 failed"], \
        "\n".join(failed + ["(rc %d) the whole walk:" % rc] + lines) + "\n" + err[-3000:] + "\n" + d.log()[-3000:]
    # The walk's table, shown even when all passed (ctest -V), and kept beside the screenshots.
    table = "\n".join(l[5:] for l in out if l.startswith("WALK "))
    with open(os.path.join(SHOTS, "walk.txt"), "w") as f:
        f.write(table + "\n")
    with capsys.disabled():
        print("\nThe newcomer's walk:\n" + table)
    for view in VIEWS:
        for size in ("390x844", "1366x900"):
            assert os.path.getsize(os.path.join(SHOTS, "%s-%s.png" % (view, size))) > 3000, (view, size)

    # The place the page saved, and "sunset to 22:00" where it puts it:
    # in the page's preview (as shown) and in the board's own expansion.
    lat, lon = (float(x) for x in next(l for l in out if l.startswith("SUN ")).split()[1:3])
    assert abs(lat - 52.5) < 0.2 and abs(lon - 13.4) < 0.2, (lat, lon)
    shown = [l[8:].split("|") for l in out if l.startswith("PREVIEW ")]
    assert len(shown) >= 6
    for start_text, end_text in shown:
        start, end = preview_time(start_text), preview_time(end_text)
        day, ten = evening(start)
        assert abs(start - sunset(day, lat, lon)) < SUN_SLACK_S and end == ten, (start_text, end_text)
    st, _, body = board.http("GET", "/lyrd/schedule")
    items = json.loads(body)["schedule"]["items"]
    assert items
    for it in items:
        day, ten = evening(it["startTime"])
        assert abs(it["startTime"] - sunset(day, lat, lon)) < SUN_SLACK_S and it["endTime"] == ten, it

    # What the page made is on disk.
    schedule = json.loads(board.read_file("config/schedule.json"))
    assert [(e["playlist"], e["startTime"], e["endTime"], e["day"]) for e in schedule] == \
        [("yard", "SunSet", "22:00:00", 7)], schedule
    show = json.loads(board.read_file("playlists/yard.json"))
    assert [(e["type"], e["sequenceName"], e["mediaName"]) for e in show["mainPlaylist"]] == \
        [("both", "show.lseq", "song.wav")]
    settings = board.read_file("settings")
    for line in ('TimeZone = "Europe/Berlin"', 'HostName = "yard-board"'):
        assert line in settings, settings
    with open(os.path.join(files, "song.wav"), "rb") as f:
        assert open(os.path.join(board.media, "music", "song.wav"), "rb").read() == f.read()
    assert d.stop() == 0
