"""One show, many boards: a master and three remotes on a bridge (two show
the lights only, one plays the media too).  The show's files start on the
master alone; the master says what each remote lacks, copies it, finds a
changed file and copies it again, resumes a copy whose remote lost its
network, reports a remote whose disk filled up (its old files stay), waits
with a file a remote is playing until the entry ends, and its readiness
warning reaches MQTT.  The Remotes view of the page does the same in a
real browser, and with a token the master copies only to a remote that
proves it holds the same one, signing each upload instead of sending the
token (a capture holds none, a replay stores nothing).  The stage is shared: the tests run in file order."""

import http.client
import json
import os
import re
import subprocess
import time

import pytest

import harness
from test_channelout import lseq_bytes
from test_show_e2e import demo_content
from test_faults import fill

SUBNET = "10.207.0.%d"
REMOTES = {"remote1": 2, "remote2": 3, "remote3": 4}  # remote3 plays media
MQTT_PORT = 18839
JS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "js")


class Stage:
    def __init__(self, net):
        self.net = net
        self.hosts = {}
        for name, n in [("master", 1)] + sorted(REMOTES.items()):
            h = net.add_host(name, addresses=[SUBNET % n + "/24"])
            h.exec(["ip", "addr", "del", SUBNET % n + "/24", "dev", "eth0"])
            h.exec(["ip", "addr", "add", SUBNET % n + "/24", "brd", "+", "dev", "eth0"])
            self.hosts[name] = h
        self.master = self.hosts["master"]
        m = self.master
        m.write_file("sequences/carol.lseq", lseq_bytes(64, 80, 25, media="carol.wav"))
        m.write_file("sequences/sparkle.lseq", lseq_bytes(64, 120, 25))
        m.write_file("sequences/hold.lseq", lseq_bytes(64, 320, 25))  # 8 s, played in the waiting test
        m.write_file("music/carol.wav", os.urandom(300000))
        m.write_file("effects/glow.lseq", lseq_bytes(16, 40, 25))
        m.write_file("playlists/evening.json", {"name": "evening", "mainPlaylist": [
            {"type": "both", "sequenceName": "carol.lseq", "mediaName": "carol.wav"},
            {"type": "sequence", "sequenceName": "sparkle.lseq"},
            {"type": "effect", "effectName": "glow"}]})
        m.write_file("playlists/hold.json", {"name": "hold", "mainPlaylist": [
            {"type": "sequence", "sequenceName": "hold.lseq"}]})
        # The evening show starts in five minutes: the master checks its remotes now.
        self.show_start = int(time.time()) + 300
        m.write_file("config/schedule.json", [demo_content.schedule_entry(
            "evening", self.show_start, self.show_start + 60, repeat=False)])
        # remote2 keeps its sequences on a small disk of its own.
        self.small = os.path.join(self.hosts["remote2"].media, "sequences")
        os.makedirs(self.small, exist_ok=True)
        harness.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs", self.small])
        # The fixture only sees a Stage that was built whole: a failure from here
        # on unmounts the small disk itself, or it would stay mounted under the
        # test's folder.
        try:
            self.hosts["remote2"].write_file("sequences/old.lseq", b"an old sequence of remote2")
            m.write_file("mosquitto.conf", "listener %d 127.0.0.1\nallow_anonymous true\n" % MQTT_PORT)
            m.spawn(["/usr/sbin/mosquitto", "-c", os.path.join(m.media, "mosquitto.conf")])
            for name in sorted(REMOTES):
                self.hosts[name].start_daemon(settings={"HostName": name, "lyrMode": "remote",
                                                        "remotePlaysMedia": "1" if name == "remote3" else "0"})
            self.daemon = m.start_daemon(settings={"HostName": "master", "LockstepEnabled": "1", "ShowCopyKBps": "0",
                                                   "MQTTHost": "localhost", "MQTTPort": str(MQTT_PORT)})
            for h in self.hosts.values():
                h.wait_http()
        except BaseException:
            self.close()
            raise

    def close(self):
        harness.run(["umount", "-l", self.small], check=False)

    def report(self):
        st, doc = self.master.http_json("GET", "/ui/api/remotes/files", timeout=60)
        assert st == 200, doc
        return {r["hostname"]: r for r in doc["remotes"]}

    def copy(self, remote=""):
        st, doc = self.master.http_json("POST", "/ui/api/remotes/copy", body={"remote": remote})
        assert st == 200, doc
        return self.wait_copy()

    def progress(self):
        return self.master.http_json("GET", "/ui/api/remotes/copy")[1]

    def wait_copy(self, timeout=60):
        p = harness.wait_until(lambda: (lambda p: p if p["state"] not in ("comparing", "copying") else None)(
            self.progress()), timeout=timeout, what="the copy to end")
        return {r["hostname"]: r for r in p["remotes"]}

    def same(self, remote, relpath):
        a = os.path.join(self.master.media, relpath)
        b = os.path.join(self.hosts[remote].media, relpath)
        return os.path.exists(b) and open(a, "rb").read() == open(b, "rb").read()

    def leftovers(self, remote):
        out = []
        for folder in ("sequences", "music", "effects", "playlists"):
            d = os.path.join(self.hosts[remote].media, folder)
            out += [folder + "/" + f for f in (os.listdir(d) if os.path.isdir(d) else []) if f.startswith(".")]
        return out

    def one(self):
        """The progress of a copy to one remote (None before it has begun)."""
        remotes = self.progress()["remotes"]
        return remotes[0] if remotes else None

    def warnings(self):
        return self.master.http_json("GET", "/lyrd/status")[1]["warnings"]

    def settings(self, **values):
        st, doc = self.master.http_json("POST", "/ui/api/settings", body={"values": values})
        assert st == 200, doc


@pytest.fixture(scope="module")
def stage():
    if not harness.can_run():
        pytest.skip("needs root and iproute2 to make network namespaces")
    net = harness.Network()
    s = None
    try:
        s = Stage(net)
        yield s
        net.close_daemons()
        reports = net.sanitizer_reports()
        assert not reports, "sanitizer reports from lyrd:\n" + "\n".join("--- host %s, %s\n%s" % r for r in reports)
    finally:
        if s:
            s.close()
        net.close()


LIGHTS = ["effects/glow.lseq", "sequences/carol.lseq", "sequences/hold.lseq", "sequences/sparkle.lseq"]


def test_files_only_on_the_master_are_copied_until_every_remote_is_ready(stage):
    report = harness.wait_until(lambda: (lambda r: r if len(r) == 3 else None)(stage.report()),
                                what="the master to know its three remotes")
    for name in ("remote1", "remote2"):
        assert sorted(report[name]["missing"]) == LIGHTS, report[name]
        assert report[name]["playsMedia"] is False and report[name]["ready"] is False
    assert sorted(report["remote3"]["missing"]) == sorted(LIGHTS + ["music/carol.wav"])
    assert report["remote3"]["board"]["mode"] == "remote" and report["remote3"]["board"]["version"]
    harness.wait_until(lambda: any("Remote remote1 (10.207.0.2) is not ready for the show" in w
                                   for w in stage.warnings()), what="the readiness warning")
    stage.daemon.wait_for_log("Show check before 'evening' at %s: " % demo_content.hms(stage.show_start))
    assert "remotes are not ready" in stage.daemon.log().split("Show check before 'evening'")[1].split("\n")[0]

    done = stage.copy()
    assert {n: (r["state"], r["files"]["done"], r["errors"]) for n, r in done.items()} == {
        "remote1": ("done", 4, []), "remote2": ("done", 4, []), "remote3": ("done", 5, [])}
    report = stage.report()
    assert all(r["ready"] for r in report.values()), report
    for name in REMOTES:
        for f in LIGHTS:
            assert stage.same(name, f), (name, f)
        assert stage.leftovers(name) == []
    assert stage.same("remote3", "music/carol.wav")
    assert not os.path.exists(os.path.join(stage.hosts["remote1"].media, "music", "carol.wav"))
    assert os.path.exists(os.path.join(stage.small, "old.lseq")), "nothing of a remote's own is removed"
    harness.wait_until(lambda: not any("is not ready" in w for w in stage.warnings()), what="the warnings to go")


def test_a_changed_file_is_found_different_and_copied_again(stage):
    stage.master.write_file("sequences/sparkle.lseq", lseq_bytes(64, 121, 25))
    report = stage.report()
    assert {n: r["different"] for n, r in report.items()} == {n: ["sequences/sparkle.lseq"] for n in REMOTES}
    st, _, body = stage.master.http("POST", "/command", body={"command": "Copy Show To Remotes", "args": ["remote1"]})
    assert st == 200 and "remote1" in body, body
    done = stage.wait_copy()
    assert list(done) == ["remote1"] and done["remote1"]["files"] == {"done": 1, "total": 1}
    report = stage.report()
    assert report["remote1"]["ready"] and not report["remote2"]["ready"] and not report["remote3"]["ready"]
    stage.copy()
    assert all(r["ready"] for r in stage.report().values())
    assert all(stage.same(n, "sequences/sparkle.lseq") for n in REMOTES)


def test_the_readiness_warning_reaches_mqtt(stage):
    sub = ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(MQTT_PORT), "-t", "lyrd/master/warnings", "-C", "1",
           "-W", "3"]

    def retained():
        r = stage.master.exec(sub, check=False, timeout=10)
        return json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    # A new sequence in a playlist: the master notices the show changed.
    stage.master.write_file("sequences/star.lseq", lseq_bytes(64, 40, 25))
    stage.master.write_file("playlists/star.json", {"name": "star", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "star.lseq"}]})
    def star(d):
        return d and sum("sequences/star.lseq (missing)" in w for w in d["warnings"]) == 3 and d
    doc = harness.wait_until(lambda: star(retained()), timeout=20, what="a warning for each remote on MQTT")
    assert any(w.startswith("Remote remote2 (10.207.0.3) is not ready for the show: sequences/star.lseq (missing)")
               for w in doc["warnings"]), doc
    r = stage.master.exec(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(MQTT_PORT), "-t",
                           "homeassistant/sensor/+/status/config", "-C", "1", "-W", "3"], check=False, timeout=10)
    assert json.loads(r.stdout)["json_attributes_topic"] == "~/warnings"
    stage.copy()
    harness.wait_until(lambda: (lambda d: d and not any("is not ready" in w for w in d["warnings"]))(retained()),
                       timeout=20, what="the warnings to clear")


def test_a_copy_broken_by_a_lost_network_resumes_and_ends_whole(stage):
    stage.master.write_file("sequences/big.lseq", os.urandom(6 << 20))
    stage.master.write_file("playlists/big.json", {"name": "big", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "big.lseq"}]})
    stage.settings(ShowCopyKBps="1024")
    remote = stage.hosts["remote3"]
    log_at = len(remote.daemons[0].log())
    st, doc = stage.master.http_json("POST", "/ui/api/remotes/copy", body={"remote": "remote3"})
    assert st == 200, doc
    harness.wait_until(lambda: (stage.one() or {"bytes": {"done": 0}})["bytes"]["done"] > 1 << 20,
                       what="a megabyte of the copy")
    remote.exec(["ip", "link", "set", "eth0", "down"])
    try:
        harness.wait_until(lambda: stage.one()["state"] == "retrying", timeout=30, what="the master to notice")
        parts = [f for f in stage.leftovers("remote3") if f.startswith("sequences/.partial-")]
        assert len(parts) == 1 and not os.path.exists(os.path.join(remote.media, "sequences", "big.lseq")), parts
        kept = os.path.getsize(os.path.join(remote.media, parts[0]))
        assert kept > 1 << 20
    finally:
        remote.exec(["ip", "link", "set", "eth0", "up"])
    done = stage.wait_copy(timeout=60)
    assert done["remote3"]["state"] == "done" and done["remote3"]["errors"] == [], done
    assert stage.same("remote3", "sequences/big.lseq")
    assert stage.leftovers("remote3") == []
    resumed = [l for l in remote.daemons[0].log()[log_at:].splitlines() if "Receiving sequences/big.lseq from byte" in l]
    assert len(resumed) >= 2 and not resumed[-1].endswith("from byte 0 of %d" % (6 << 20)), resumed
    stage.settings(ShowCopyKBps="0")


def test_a_remote_whose_disk_fills_reports_it_and_keeps_its_old_files(stage):
    stage.master.write_file("sequences/huge.lseq", os.urandom(30 << 20))
    stage.master.write_file("playlists/huge.json", {"name": "huge", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "huge.lseq"}]})
    before = {f: open(os.path.join(stage.small, f), "rb").read() for f in os.listdir(stage.small)}
    stage.settings(ShowCopyKBps="8192")
    st, doc = stage.master.http_json("POST", "/ui/api/remotes/copy", body={"remote": "remote2"})
    assert st == 200, doc
    # remote1 and remote3 have big.lseq to get too; remote2 gets both: wait for huge.lseq.
    harness.wait_until(lambda: (lambda r: r and r["current"] == "sequences/huge.lseq" and
                                           r["bytes"]["done"] > (6 << 20) + (2 << 20))(stage.one()),
                       what="huge.lseq under way")
    fill(stage.small)
    try:
        done = stage.wait_copy()
    finally:
        os.unlink(os.path.join(stage.small, "filler"))
    errors = done["remote2"]["errors"]
    assert done["remote2"]["state"] == "failed" and len(errors) == 1, done
    assert errors[0].startswith("sequences/huge.lseq: Not enough free space"), errors
    assert {f: open(os.path.join(stage.small, f), "rb").read() for f in before} == before
    assert not os.path.exists(os.path.join(stage.small, "huge.lseq"))
    assert stage.leftovers("remote2") == []
    os.unlink(os.path.join(stage.master.media, "playlists", "huge.json"))
    stage.settings(ShowCopyKBps="0")


def status(host):
    return host.http_json("GET", "/lyrd/status")[1]


def test_a_file_a_remote_plays_is_replaced_when_its_entry_ends(stage):
    stage.copy()
    r1 = stage.hosts["remote1"]
    st, _, body = stage.master.http("POST", "/command", body={"command": "Start Playlist", "args": ["hold"]})
    assert st == 200, body
    harness.wait_until(lambda: status(r1)["current_sequence"] == "hold.lseq", what="remote1 to play hold.lseq")
    new = lseq_bytes(64, 321, 25)
    stage.master.write_file("sequences/.hold.tmp", new)
    os.rename(os.path.join(stage.master.media, "sequences", ".hold.tmp"),
              os.path.join(stage.master.media, "sequences", "hold.lseq"))
    st, doc = stage.master.http_json("POST", "/ui/api/remotes/copy", body={"remote": "remote1"})
    assert st == 200, doc
    p = harness.wait_until(lambda: (lambda r: r if r and r["state"] == "waiting" else None)(stage.one()),
                           what="the copy to wait for the entry")
    assert "sequences/hold.lseq is playing" in p["waiting"]
    assert not stage.same("remote1", "sequences/hold.lseq")
    done = stage.wait_copy(timeout=30)
    assert done["remote1"]["state"] == "done", done
    assert status(r1)["current_sequence"] == ""
    assert stage.same("remote1", "sequences/hold.lseq")


def test_the_remotes_view_copies_the_show_to_one_remote(stage):
    if not os.path.exists("/usr/bin/chromium") or not os.path.isdir(os.path.join(JS_DIR, "node_modules", "playwright-core")):
        pytest.skip("chromium or tests/js/node_modules is missing (scripts/install-deps)")
    stage.master.write_file("sequences/page.lseq", lseq_bytes(64, 40, 25))
    stage.master.write_file("playlists/page.json", {"name": "page", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "page.lseq"}]})
    harness.wait_until(lambda: all("sequences/page.lseq" in r["missing"] for r in stage.report().values()),
                       what="page.lseq to be missing everywhere")
    shot = os.path.join(harness.BUILD_DIR, "screenshots", "remotes.png")
    os.makedirs(os.path.dirname(shot), exist_ok=True)
    r = stage.master.exec(["node", os.path.join(JS_DIR, "remotes_check.mjs"), "http://127.0.0.1:32322", shot,
                           SUBNET % REMOTES["remote3"], "3"], check=False, timeout=120)
    lines = [l for l in r.stdout.splitlines() if l.startswith("CHECK")]
    assert r.returncode == 0 and lines[-1:] == ["CHECKS DONE 0 failed"], "\n".join(lines) + r.stderr[-2000:]
    assert stage.same("remote3", "sequences/page.lseq")


def test_a_remote_with_another_token_never_gets_the_masters(stage):
    # A token takes effect when the daemon starts.
    r1 = stage.hosts["remote1"]
    r1.daemons[-1].stop()
    r1.start_daemon(settings={"HostName": "remote1", "lyrMode": "remote", "remotePlaysMedia": "0",
                              "APIToken": "remote1-own-token"})
    assert stage.daemon.stop() == 0
    assert "Caught signal 15" in stage.daemon.log()
    stage.daemon = stage.master.start_daemon(settings={"HostName": "master", "LockstepEnabled": "1",
                                                       "APIToken": "the-show-token"})
    harness.wait_until(lambda: {"remote1", "remote3"} <= set(stage.report()), what="the master to know them again")
    auth = {"Authorization": "Bearer the-show-token"}
    stage.master.write_file("sequences/token.lseq", lseq_bytes(64, 40, 25))
    stage.master.write_file("playlists/token.json", {"name": "token", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "token.lseq"}]})
    st, _, body = stage.master.http("POST", "/ui/api/remotes/copy", body={"remote": "remote1"}, headers=auth)
    assert st == 200, body
    done = stage.wait_copy()
    assert done["remote1"]["state"] == "failed", done
    assert "does not hold this board's API token" in done["remote1"]["errors"][0]
    assert "wrong access token" not in r1.daemons[-1].log(), "the master's token went to the remote"
    # A remote without a token gets none of the show: the master's own
    # downloads of those files need the token.
    st, _, body = stage.master.http("POST", "/ui/api/remotes/copy", body={"remote": "remote3"}, headers=auth)
    assert st == 200, body
    done = stage.wait_copy()
    assert done["remote3"]["state"] == "failed" and "has no API token" in done["remote3"]["errors"][0], done
    assert not os.path.exists(os.path.join(stage.hosts["remote3"].media, "sequences", "token.lseq"))


def test_a_copy_carries_no_token_and_a_replay_stores_nothing(stage):
    """With the show's token on both, the uploads are signed: a capture of
    the copy holds no token, and the same request sent again (a replay from
    another device within the minute) or altered is refused and stores
    nothing."""
    r3 = stage.hosts["remote3"]
    r3.daemons[-1].stop()
    r3.start_daemon(settings={"HostName": "remote3", "lyrMode": "remote", "remotePlaysMedia": "1",
                              "APIToken": "the-show-token"})
    harness.wait_until(lambda: "remote3" in stage.report(), what="the master to know remote3 again")
    auth = {"Authorization": "Bearer the-show-token"}
    stage.master.write_file("sequences/signed.lseq", lseq_bytes(64, 40, 25))
    stage.master.write_file("playlists/signed.json", {"name": "signed", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "signed.lseq"}]})
    pcap = os.path.join(stage.master.root, "copy.pcap")
    err = open(pcap + ".err", "w+")
    cap = subprocess.Popen(stage.master.command(["dumpcap", "-q", "-P", "-i", "eth0", "-f", "tcp port 32322",
                                                 "-w", pcap]), stdout=subprocess.DEVNULL, stderr=err)
    stage.master.procs.append(cap)
    harness.wait_until(lambda: os.path.exists(pcap) and os.path.getsize(pcap) >= 24, 60, "dumpcap to capture")
    st, _, body = stage.master.http("POST", "/ui/api/remotes/copy", body={"remote": "remote3"}, headers=auth)
    assert st == 200, body
    done = stage.wait_copy()
    assert done["remote3"]["state"] == "done", done
    assert stage.same("remote3", "sequences/signed.lseq")
    time.sleep(1)  # the last packets reach the file
    cap.terminate()
    cap.wait(timeout=10)
    raw = open(pcap, "rb").read()
    assert b"POST /ui/api/files/" in raw, "the capture holds no upload"
    assert b"the-show-token" not in raw and b"Bearer" not in raw, "the token crossed the network"

    # Replayed from another device: the same request line, headers and body.
    m = re.search(rb"POST (/ui/api/files/sequences/signed\.lseq\?[^ ]+) HTTP/1\.1\r\n(.*?)\r\n\r\n", raw, re.S)
    assert m, "no upload of signed.lseq in the capture"
    target, headers = m.group(1).decode(), m.group(2).decode()
    signature = [h.split(":", 1)[1].strip() for h in headers.split("\r\n") if h.lower().startswith("x-lyrd-copy:")]
    assert signature, headers
    stored = os.path.join(r3.media, "sequences", "signed.lseq")
    os.unlink(stored)
    data = open(os.path.join(stage.master.media, "sequences", "signed.lseq"), "rb").read()
    intruder = stage.hosts["remote2"]

    def send(path):
        c = http.client.HTTPConnection(SUBNET % REMOTES["remote3"], harness.HTTP_PORT, timeout=20)
        c.sock = intruder.connect(address=SUBNET % REMOTES["remote3"])
        c.request("POST", path, body=data, headers={"X-Lyrd-Copy": signature[0],
                                                     "Content-Type": "application/octet-stream"})
        r = c.getresponse()
        text = r.read().decode()
        c.close()
        return r.status, text

    st, text = send(target)
    assert st == 401 and "replay" in text, text
    st, text = send(target.replace("signed.lseq", "other.lseq"))
    assert st == 401 and "does not match" in text, text
    assert not os.path.exists(stored) and stage.leftovers("remote3") == []
    assert not os.path.exists(os.path.join(r3.media, "sequences", "other.lseq"))
