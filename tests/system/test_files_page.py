"""The Files view and the earlier versions in a real browser (Debian's
chromium driven by playwright-core, tests/js/files_check.mjs) inside the
board's network namespace: three files dropped at once land in their own
folders, a file in the wrong folder is refused with where it belongs,
files are renamed and moved (and refused a folder that does not take
them), and a playlist's earlier version shows when, from where and how it
differs before it is restored.  Screenshots in build/screenshots-files/.
What the page reports is then checked on the board's disk."""

import os
import shutil
import subprocess

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
CHECK_SCRIPT = os.path.join(JS_DIR, "files_check.mjs")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots-files")


def test_dropped_files_land_in_their_folders_and_versions_show_their_difference(net):
    harness.need_browser()
    board = net.add_host("board", addresses=["10.209.0.1/24"])
    d = board.start_daemon()
    shutil.rmtree(SHOTS, ignore_errors=True)
    p = subprocess.run(["ip", "netns", "exec", board.netns, "node", CHECK_SCRIPT,
                        "http://127.0.0.1:%d" % harness.HTTP_PORT, SHOTS],
                       capture_output=True, text=True, timeout=300)
    harness.assert_checks_passed(p.returncode, p.stdout, p.stderr, d)

    def folder(name):
        path = os.path.join(board.media, name)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def head(name):
        with open(os.path.join(board.media, name), "rb") as f:
            return f.read(4)

    # Dropped, then the song renamed and the sequence moved to effects.
    assert folder("music") == ["carol.wav"] and head("music/carol.wav") == b"RIFF"
    effects = folder("effects")
    assert len(effects) == 1 and effects[0].endswith(".lseq") and head("effects/" + effects[0]) == b"LSEQ"
    videos = folder("videos")
    assert len(videos) == 1 and videos[0].endswith(".mp4")
    # Nothing refused was kept, not even a temporary file.
    assert folder("sequences") == [], folder("sequences")
    assert not [n for f in ("music", "videos", "effects", "scripts", "images") for n in folder(f) if n.startswith(".")]
    # The versions know where they came from.
    notes = [n for n in folder(os.path.join("history", "playlists", "walk")) if n.endswith(".about")]
    assert "current.about" in notes and len(notes) >= 2, notes
    for view in ("files-dropped", "files-refused", "files-move", "versions"):
        assert os.path.getsize(os.path.join(SHOTS, view + "-390x844.png")) > 3000, view
    for view in ("files", "versions"):
        assert os.path.getsize(os.path.join(SHOTS, view + "-1366x900.png")) > 3000, view
    assert d.stop() == 0
