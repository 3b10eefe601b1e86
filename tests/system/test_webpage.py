"""The board's web page in a real browser: Debian's chromium driven by
playwright-core (tests/js/webpage_check.mjs), run inside the daemon's
network namespace.  One browser start covers the whole walk: from an empty
media directory to a scheduled show seen starting on time, in the live
preview and at an E1.31 receiver in another namespace.  Screenshots of every
view at phone and desktop width land in the build tree (screenshots/)."""

import gzip
import json
import os
import shutil
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
import demo_content  # noqa: E402
import e131  # noqa: E402
import harness  # noqa: E402

JS_DIR = os.path.join(HERE, "..", "js")
CHECK_SCRIPT = os.path.join(JS_DIR, "webpage_check.mjs")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots")
CHANNELS = 64
STEP_MS = 25
PALETTE = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0)]
ALSA_NULL = "pcm.!default { type null }\n"
BOARD, RECEIVER = "10.207.0.1", "10.207.0.2"
VIEWS = ("now", "playlists", "schedule", "files", "outputs", "models", "preview", "remotes", "log", "settings")


def yard_lseq(seconds=20):
    """Solid colours, each for half a second, round the palette; its "mf"
    header names yard.wav."""
    frames = seconds * 1000 // STEP_MS
    out = bytearray(demo_content.lseq_header(CHANNELS, frames, STEP_MS, "yard.wav"))
    for f in range(frames):
        colour = PALETTE[(f * STEP_MS // 500) % len(PALETTE)]
        out += bytes(colour * (CHANNELS // 3)) + bytes(CHANNELS % 3)
    return bytes(out)


class Receiver(e131.Listener):
    """The first three channels of every universe-1 packet."""

    def __init__(self, host):
        self.colours = []
        super().__init__(host, RECEIVER)

    def packet(self, now, pkt):
        if len(pkt) >= 129 and e131.universe_of(pkt) == 1:
            self.colours.append(tuple(pkt[126:129]))


def test_show_built_in_a_real_browser(net):
    harness.need_browser()
    board = net.add_host("board", addresses=[BOARD + "/24"])
    rx = net.add_host("rx", addresses=[RECEIVER + "/24"])
    files = os.path.join(board.root, "upload")
    os.makedirs(files)
    for name, data in (("yard.lseq", yard_lseq()), ("yard.wav", demo_content.tune_wav(20)),
                       ("big.lseq", bytes(3 << 20))):
        with open(os.path.join(files, name), "wb") as f:
            f.write(data)
    alsa = os.path.join(board.root, "asound-null.conf")
    with open(alsa, "w") as f:
        f.write(ALSA_NULL)
    receiver = Receiver(rx)
    try:
        d = board.start_daemon(env={"ALSA_CONFIG_PATH": alsa})
        for folder in ("playlists", "sequences", "music", "config"):
            path = os.path.join(board.media, folder)
            assert not os.path.isdir(path) or not os.listdir(path), "the media directory is not empty"
        # The board in Berlin; the browser is in New York (webpage_check.mjs).
        st, _, body = board.http("POST", "/ui/api/settings", {"values": {"TimeZone": "Europe/Berlin"}})
        assert st == 200, body
        shutil.rmtree(SHOTS, ignore_errors=True)
        r = board.exec(["node", CHECK_SCRIPT, "http://127.0.0.1:%d" % harness.HTTP_PORT, SHOTS, files, RECEIVER,
                        str(d.pid)], check=False, timeout=240)
    finally:
        receiver.close()
    lines = [l for l in r.stdout.splitlines() if l.startswith(("CHECK", "MARK"))]
    failed = [l for l in lines if " FAIL" in l]
    # What failed comes first: a long log's summary shows only the start.
    assert r.returncode == 0 and not failed and lines[-1:] == ["CHECKS DONE 0 failed"], \
        "\n".join(failed + ["(rc %d) the whole walk:" % r.returncode] + lines) + "\n" + r.stderr[-3000:] + "\n" + \
        d.log()[-3000:]
    print("\n".join(l for l in lines if l.startswith("MARK")))
    for view in VIEWS:
        assert os.path.getsize(os.path.join(SHOTS, view + "-desktop.png")) > 5000, view
    for name in ("now-phone", "playlists-phone", "schedule-phone", "outputs-phone", "models-phone", "preview-phone",
                 "settings-phone", "playlist-error-phone", "daemon-gone"):
        assert os.path.getsize(os.path.join(SHOTS, name + ".png")) > 5000, name

    # The receiver saw the tester's red and then the show's other colours.
    seen = set(receiver.colours)
    assert (255, 0, 0) in seen and {(0, 255, 0), (0, 0, 255)} <= seen, sorted(seen)[:10]

    # What the page made is on disk, and nothing else: the uploads whole,
    # the show's files, their earlier versions.
    with open(os.path.join(files, "yard.lseq"), "rb") as f:
        assert open(os.path.join(board.media, "sequences", "yard.lseq"), "rb").read() == f.read()
    assert os.listdir(os.path.join(board.media, "sequences")) == ["yard.lseq"]
    assert os.listdir(os.path.join(board.media, "music")) == ["yard.wav"]
    show = json.loads(board.read_file("playlists/yard.json"))
    assert [e["type"] for e in show["mainPlaylist"]] == ["both", "pause"]
    schedule = json.loads(board.read_file("config/schedule.json"))
    assert schedule[0]["playlist"] == "yard" and schedule[0]["day"] == 7
    outputs = json.loads(board.read_file("config/co-universes.json"))
    assert outputs["channelOutputs"][0]["universes"][0]["address"] == RECEIVER
    assert len(os.listdir(os.path.join(board.media, "history", "playlists", "yard"))) >= 2
    assert 'HostDescription = "Front yard"' in board.read_file("settings")


def test_page_files_are_served_small_compressed_and_revalidated(host):
    host.start_daemon()
    status, _, _ = host.http("GET", "/")
    assert status == 302
    total = 0
    for name, ctype in (("index.html", "text/html"), ("app.js", "text/javascript"), ("api.js", "text/javascript"),
                        ("dom.js", "text/javascript"), ("forms.js", "text/javascript"),
                        ("playlists.js", "text/javascript"), ("schedule.js", "text/javascript"),
                        ("config.js", "text/javascript"), ("models.js", "text/javascript"),
                        ("preview.js", "text/javascript"), ("settings.js", "text/javascript"),
                        ("entries.json", "application/json"), ("manifest.webmanifest", "application/manifest+json"),
                        ("style.css", "text/css"), ("icon.svg", "image/svg+xml"), ("icon-192.png", "image/png"),
                        ("icon-512.png", "image/png")):
        conn = harness.http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=10)
        conn.sock = host.connect()
        conn.request("GET", "/ui/" + name, headers={"Accept-Encoding": "gzip"})
        resp = conn.getresponse()
        body = resp.read()
        assert resp.status == 200, name
        assert resp.getheader("Content-Type").startswith(ctype), name
        etag = resp.getheader("ETag")
        if len(body) > 1000 and not ctype.startswith("image/png"):
            assert resp.getheader("Content-Encoding") == "gzip", name
            gzip.decompress(body)
        total += len(body)
        conn.request("GET", "/ui/" + name, headers={"If-None-Match": etag})
        again = conn.getresponse()
        again.read()
        assert again.status == 304, name
        conn.close()
    assert total < 200 * 1024
    # The page's paths sit beside the API, which answers as before.
    status, _, body = host.http("GET", "/lyrd/nosuch")
    assert status == 404 and "endpoint lyrd/nosuch does not exist" in body
