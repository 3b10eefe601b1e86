"""Logs that never fill the card: the package's logrotate file (checked by
Debian's logrotate itself) rotates the same file at the same size into the
same names the daemon uses, and under the service manager the journal gets
every line with its priority."""
import json
import os
import shutil
import subprocess

import pytest

import harness

LOGROTATE_IN = os.path.join(harness.SOURCE_DIR, "packaging", "deb", "lyrd.logrotate.in")
SETTINGS_JSON = os.path.join(harness.SOURCE_DIR, "www", "settings.json")


def test_the_logrotate_file_agrees_with_the_daemon_and_rotates_its_log(tmp_path):
    if not shutil.which("logrotate"):
        pytest.skip("logrotate is not installed")
    described = json.load(open(SETTINGS_JSON))["settings"]
    size_mb, keep = described["LogMaxSizeMB"]["default"], described["LogKeepFiles"]["default"]
    text = open(LOGROTATE_IN).read()
    assert "\tsize %sM\n" % size_mb in text and "\trotate %s\n" % keep in text
    # Run it for real on a media directory of our own (without the account
    # switch, which needs the package's user).
    media = tmp_path / "media"
    (media / "logs").mkdir(parents=True)
    conf = tmp_path / "lyrd.logrotate"
    conf.write_text("".join(l + "\n" for l in text.replace("@LYRD_MEDIA_DIR@", str(media)).splitlines()
                            if not l.strip().startswith(("su ", "create "))))
    log = media / "logs" / "lyrd.log"
    for round_ in range(int(keep) + 1):
        log.write_bytes(b"x" * ((int(size_mb) << 20) + 1))
        r = subprocess.run(["logrotate", "-s", str(tmp_path / "state"), str(conf)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
    names = sorted(os.listdir(media / "logs"))
    assert names == ["lyrd.log.%d" % i for i in range(1, int(keep) + 1)], names


def test_under_the_service_manager_lines_carry_the_journal_priority(host):
    out = os.path.join(host.root, "lyrd-0.out")
    open(out, "w").close()
    st = os.stat(out)
    d = host.start_daemon(["-f"], env={"JOURNAL_STREAM": "%d:%d" % (st.st_dev, st.st_ino)})
    lines = d.log().splitlines()
    started = [l for l in lines if "Starting main processing loop" in l]
    assert started and started[0].startswith("<6>"), lines[:5]
    logged = [l for l in lines if "] " in l and ".cpp:" in l]
    assert logged and all(l[:3] in ("<3>", "<4>", "<6>", "<7>") for l in logged), logged[:5]
