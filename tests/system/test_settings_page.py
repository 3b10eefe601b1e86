"""The Settings view with values the board refuses, in Debian's chromium
driven by playwright-core (tests/js/settings_check.mjs) inside the daemon's
network namespace: the page has no value rules of its own, shows the
daemon's reason beside each refused setting, saves nothing until they are
fixed, and a restart setting changed and changed back leaves nothing
waiting for a restart.  The screenshot with the reasons shown lands in
build/screenshots-settings/."""

import os

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
CHECK_SCRIPT = os.path.join(JS_DIR, "settings_check.mjs")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots-settings")


def test_refused_values_show_the_boards_reasons_and_save_nothing(host):
    harness.need_browser()
    d = host.start_daemon(settings={"HostName": "yard", "HostDescription": "Front yard"})
    os.makedirs(SHOTS, exist_ok=True)
    settings_file = os.path.join(host.media, "settings")
    r = host.exec(["node", CHECK_SCRIPT, "http://127.0.0.1:%d" % harness.HTTP_PORT, settings_file,
                   os.path.join(SHOTS, "settings-refused.png")], check=False, timeout=180)
    harness.assert_checks_passed(r.returncode, r.stdout, r.stderr, d)
    text = host.read_file("settings")
    assert 'HostDescription = "Porch"' in text and 'HostName = "yard"' in text, text
    for refused in ("Mars/Olympus", "lots", "short", '"95"'):
        assert refused not in text, text
