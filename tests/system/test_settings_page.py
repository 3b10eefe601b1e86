"""The Settings view with values the board refuses, in Debian's chromium
driven by playwright-core (tests/js/settings_check.mjs) inside the daemon's
network namespace: the page has no value rules of its own, shows the
daemon's reason beside each refused setting, saves nothing until they are
fixed, and a restart setting changed and changed back leaves nothing
waiting for a restart.  The screenshot with the reasons shown lands in
build/screenshots-settings/."""

import os

import pytest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
CHECK_SCRIPT = os.path.join(JS_DIR, "settings_check.mjs")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots-settings")


def need_browser():
    if not os.path.exists("/usr/bin/chromium"):
        pytest.skip("Debian's chromium is not installed (scripts/install-deps)")
    if not os.path.isdir(os.path.join(JS_DIR, "node_modules", "playwright-core")):
        pytest.skip("tests/js/node_modules is missing (scripts/install-deps)")


def test_refused_values_show_the_boards_reasons_and_save_nothing(host):
    need_browser()
    d = host.start_daemon(settings={"HostName": "yard", "HostDescription": "Front yard"})
    os.makedirs(SHOTS, exist_ok=True)
    settings_file = os.path.join(host.media, "settings")
    r = host.exec(["node", CHECK_SCRIPT, "http://127.0.0.1:%d" % harness.HTTP_PORT, settings_file,
                   os.path.join(SHOTS, "settings-refused.png")], check=False, timeout=180)
    lines = [l for l in r.stdout.splitlines() if l.startswith("CHECK")]
    failed = [l for l in lines if " FAIL" in l]
    assert r.returncode == 0 and not failed and lines[-1:] == ["CHECKS DONE 0 failed"], \
        "\n".join(failed + ["(rc %d) every check:" % r.returncode] + lines) + "\n" + r.stderr[-3000:] + "\n" + \
        d.log()[-3000:]
    text = host.read_file("settings")
    assert 'HostDescription = "Porch"' in text and 'HostName = "yard"' in text, text
    for refused in ("Mars/Olympus", "lots", "short", '"95"'):
        assert refused not in text, text
