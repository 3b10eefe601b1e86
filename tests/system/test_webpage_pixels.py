"""Outputs and models in pixels, in Debian's chromium driven by
playwright-core inside the daemon's network namespace
(tests/js/pixels_check.mjs running tests/js/walk_pixels.mjs): a 32x8 matrix
and two 170-pixel strings set up without typing a channel number, an
overlap refused on the output that causes it and a mirror let through once
marked, models given the outputs' channels; axe-core on the Outputs and Models views and their screenshots
at phone and desktop width (build/screenshots-pixels/).  The page's own
reading of the channels (www/ui/pixelplan.js) is checked without a
browser, and what the page saved is read back as the daemon uses it."""

import json
import os
import shutil
import subprocess

import pytest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots-pixels")


def report(r, daemon=None):
    harness.assert_checks_passed(r.returncode, r.stdout, r.stderr, daemon)


def test_the_pages_channel_plan_without_a_browser():
    if not shutil.which("node"):
        pytest.skip("node is not installed")
    r = subprocess.run(["unshare", "-n", "node", os.path.join(JS_DIR, "pixelplan_check.mjs")],
                       capture_output=True, text=True, timeout=60)
    report(r)


def test_pixels_set_up_and_an_overlap_refused(net):
    harness.need_browser()
    board = net.add_host("board", addresses=["10.209.0.1/24"])
    d = board.start_daemon()
    shutil.rmtree(SHOTS, ignore_errors=True)
    r = board.exec(["node", os.path.join(JS_DIR, "pixels_check.mjs"), "http://127.0.0.1:%d" % harness.HTTP_PORT, SHOTS],
                   check=False, timeout=300)
    report(r, d)
    for name in ("pixels-outputs-phone", "pixels-overlap-phone", "pixels-models-phone", "outputs-phone",
                 "models-phone", "outputs-desktop", "models-desktop", "overlap-card-phone", "add-controller-phone",
                 "channel-map-phone"):
        assert os.path.getsize(os.path.join(SHOTS, name + ".png")) > 5000, name

    # The files are the ones the daemon has always read: the outputs it
    # sends now are the channels the page worked out.
    outputs = json.loads(board.read_file("config/co-universes.json"))
    assert [o["type"] for o in outputs["channelOutputs"]] == ["universes", "artnet", "artnet"]
    status, _, body = board.http("GET", "/ui/api/outputs")
    assert status == 200, body
    # The left string mirrors the matrix's first universe (marked so on the page).
    assert json.loads(body)["ranges"] == "1-768,1279-1788", body
    assert outputs["channelOutputs"][1]["allowOverlap"] is True
    models = json.loads(board.read_file("config/model-overlays.json"))
    assert [(m["StartChannel"], m["ChannelCount"], m["StringCount"]) for m in models["models"]] == \
        [(1, 768, 8), (769, 510, 1)]
