"""Access control of the HTTP API, its listen address and the command
socket's directory, against daemons in namespace hosts."""

import json
import os
import stat
import time

import pytest

import harness

TOKEN = "k9-Xq2-letmein"


def request(host, method, path, body=None, headers=None, address="127.0.0.1"):
    return host.request(method, path, body, headers, address)


def bearer(token=TOKEN):
    return {"Authorization": "Bearer " + token}


# Every kind of request that changes something: POST, PUT, DELETE, the GET
# command resource and the GETs that act.  Each is harmless to repeat.
WRITES = [
    ("POST", "/command", {"command": "Volume Set", "args": ["30"]}),
    ("GET", "/command/Volume%20Set/31", None),
    ("HEAD", "/command/Volume%20Set/32", None),
    ("POST", "/lyrd/volume/33", None),
    ("GET", "/lyrd/volume?set=34", None),
    ("GET", "/lyrd/lockstepStats?reset=1", None),
    ("POST", "/lyrd/schedule", {"command": "reload"}),
    ("POST", "/lyrd/testing", {"enabled": 0}),
    ("PUT", "/overlays/range/5", {"Value": 9}),
    ("DELETE", "/lyrd/e131stats", None),
    ("POST", "/models", {"models": []}),
    ("PUT", "/ui/api/nosuch", "x"),
    # The page: an upload, a settings change, and reading the settings
    # (they hold the token).
    ("POST", "/ui/api/files/sequences/up.lseq", b"LSEQ-not-really"),
    ("POST", "/ui/api/settings", {"values": {"uploadSizeLimitMB": "4096"}}),
    ("GET", "/ui/api/settings", None),
    # Building the show: every change of a show file, and the checks.
    ("PUT", "/ui/api/playlists/porch", {"mainPlaylist": [{"type": "pause", "duration": 1}]}),
    ("DELETE", "/ui/api/playlists/nosuch", None),
    ("POST", "/ui/api/playlists/nosuch/rename", {"to": "other"}),
    ("PUT", "/ui/api/schedule", []),
    ("POST", "/ui/api/schedule/preview", []),
    ("PUT", "/ui/api/config/channelremap.json", {"remaps": []}),
    ("POST", "/ui/api/config/co-universes.json/check", {"channelOutputs": []}),
    ("POST", "/ui/api/history/playlists/porch/1/restore", None),
]

READS = ["/lyrd/status", "/lyrd/version", "/lyrd/lockstepSystems", "/lyrd/lockstepStats", "/player/status",
         "/commands", "/lyrd/volume", "/overlays/models", "/ui/api/auth", "/ui/", "/ui/api/files",
         "/ui/api/playlists", "/lyrd/schedule", "/ui/api/config/co-universes.json",
         "/ui/api/history/playlists/porch"]
# Reads whose answers hold device passwords: the token when one is set.
SECRET_READS = ["/ui/api/schedule", "/ui/api/backup", "/ui/api/playlists/porch", "/ui/api/settings"]


@pytest.fixture
def pair(net):
    hosts = {}
    for i, name in enumerate(["master", "remote"], start=1):
        h = net.add_host(name, addresses=["10.214.0.%d/24" % i])
        h.exec(["ip", "addr", "del", "10.214.0.%d/24" % i, "dev", "eth0"])
        h.exec(["ip", "addr", "add", "10.214.0.%d/24" % i, "brd", "+", "dev", "eth0"])
        hosts[name] = h
    return hosts


def test_writes_need_the_token_reads_and_a_remote_do_not(pair):
    master, remote = pair["master"], pair["remote"]
    d = master.start_daemon(settings={"HostName": "master", "LockstepEnabled": "1", "APIToken": TOKEN})
    master.wait_http()
    remote.start_daemon(settings={"HostName": "remote", "lyrMode": "remote"})
    remote.wait_http()

    for method, path, body in WRITES:
        st, hdr, text = request(master, method, path, body)
        assert st == 401, (method, path, st, text)
        assert hdr.get("WWW-Authenticate") == 'Bearer realm="lyrd"'
    # Nothing of it happened.
    assert master.http_json("GET", "/lyrd/volume")[1]["volume"] not in (30, 31, 32, 33, 34)
    assert not os.path.exists(os.path.join(master.media, "sequences", "up.lseq"))
    assert "4096" not in master.read_file("settings")
    assert not os.path.exists(os.path.join(master.media, "playlists", "porch.json"))
    assert not os.path.exists(os.path.join(master.media, "config", "schedule.json"))

    for method, path, body in WRITES:
        st, _, text = request(master, method, path, body, bearer())
        assert st not in (401, 429), (method, path, st, text)
    assert master.http_json("GET", "/lyrd/volume")[1]["volume"] == 34
    assert os.path.exists(os.path.join(master.media, "sequences", "up.lseq"))
    assert 'uploadSizeLimitMB = "4096"' in master.read_file("settings")
    assert os.path.exists(os.path.join(master.media, "playlists", "porch.json"))

    for path in READS:
        st, _, text = request(master, "GET", path)
        assert st == 200, (path, st, text)
    for path in SECRET_READS:
        st, _, text = request(master, "GET", path)
        assert st == 401, (path, st, text)
    st, _, text = request(master, "GET", "/ui/api/auth")
    assert json.loads(text) == {"required": True, "authorized": False}

    # The boards still find each other, and the remote reads the master's
    # status and system list without a token.
    assert harness.poll(lambda: "remote" in [s["hostname"] for s in
                                         json.loads(request(master, "GET", "/lyrd/lockstepSystems")[2])["systems"]])
    for path in ("/lyrd/status", "/lyrd/lockstepSystems"):
        st, _, _ = request(remote, "GET", path, address="10.214.0.1")
        assert st == 200
    st, _, _ = request(remote, "POST", "/command", {"command": "Stop Now"}, address="10.214.0.1")
    assert st == 401

    # The page's login: the cookie it sets (a session, not the token) opens
    # writes until the page logs out.
    st, hdr, _ = request(master, "POST", "/ui/api/login", {"token": TOKEN})
    assert st == 200
    cookie = hdr["Set-Cookie"]
    assert cookie.startswith("lyrdSession=") and "HttpOnly" in cookie and "SameSite=Strict" in cookie
    assert "Path=/" in cookie and TOKEN not in cookie
    sent = {"Cookie": cookie.split(";")[0]}
    assert json.loads(request(master, "GET", "/ui/api/auth", headers=sent)[2])["authorized"] is True
    assert request(master, "POST", "/command", {"command": "Volume Set", "args": ["40"]}, sent)[0] == 200

    # A wrong token: 401, then that address waits 3 s (429 at once for any
    # token, the right one too, so a guesser cannot tell it); the session
    # still passes, and another address is not held up.
    st, _, _ = request(master, "POST", "/command", {"command": "Stop Now"}, bearer("guess"))
    wrong_at = time.monotonic()
    assert st == 401
    st, hdr, _ = request(master, "POST", "/command", {"command": "Stop Now"}, bearer("guess2"))
    if time.monotonic() - wrong_at < 2.5:
        assert st == 429
        assert 1 <= int(hdr["Retry-After"]) <= 3
    st = request(master, "POST", "/command", {"command": "Stop Now"}, bearer())[0]
    if time.monotonic() - wrong_at < 2.5:
        assert st == 429
    assert request(master, "POST", "/command", {"command": "Stop Now"}, sent)[0] == 200
    st, _, _ = request(remote, "POST", "/command", {"command": "Stop Now"}, bearer(), address="10.214.0.1")
    assert st == 200
    assert request(master, "GET", "/lyrd/status")[0] == 200
    d.wait_for_log("wrong access token; that address waits 3 s")
    # Once the wait is over the right token passes again.
    while request(master, "POST", "/command", {"command": "Stop Now"}, bearer())[0] == 429:
        assert time.monotonic() - wrong_at < 10
        time.sleep(0.2)
    assert request(master, "POST", "/ui/api/logout", headers=sent)[0] == 200
    assert request(master, "POST", "/command", {"command": "Stop Now"}, sent)[0] == 401

    # Shutting down is a write like any other.
    assert request(master, "POST", "/lyrd/shutdown")[0] == 401
    assert d.running()
    assert request(master, "POST", "/lyrd/shutdown", headers=bearer())[0] == 200
    assert d.wait_exit() == 0


def refused(host, address):
    try:
        request(host, "GET", "/lyrd/status", address=address)
    except ConnectionRefusedError:
        return True
    return False


def test_listen_address_and_interface_are_honoured(net):
    h = net.add_host("solo", addresses=["10.215.0.1/24"])
    # One address: that address answers, loopback does not.  No token: the
    # API is open as before, and says so.
    d = h.start_daemon(settings={"APIListenAddress": "10.215.0.1"})
    assert harness.poll(lambda: request(h, "GET", "/lyrd/status", address="10.215.0.1")[0] == 200)
    assert refused(h, "127.0.0.1")
    assert json.loads(request(h, "GET", "/ui/api/auth", address="10.215.0.1")[2]) == {
        "required": False, "authorized": True}
    assert request(h, "POST", "/command", {"command": "Volume Set", "args": ["20"]}, address="10.215.0.1")[0] == 200
    d.stop()

    # An interface: its address answers, loopback does not.
    d = h.start_daemon(settings={"APIListenAddress": "eth0"})
    assert harness.poll(lambda: request(h, "GET", "/lyrd/status", address="10.215.0.1")[0] == 200)
    assert refused(h, "127.0.0.1")
    d.stop()

    # A name that is neither: loopback only, and the log says why.
    d = h.start_daemon(settings={"APIListenAddress": "eht0"})
    assert harness.poll(lambda: request(h, "GET", "/lyrd/status")[0] == 200)
    assert refused(h, "10.215.0.1")
    d.wait_for_log("listening on 127.0.0.1 only")
    d.stop()


# Sends "s" to the command socket as another account and prints the reply
# or the error; the reply socket is bound where that account may.
ASK = r"""
import os, socket, sys
server, reply_dir = sys.argv[1], sys.argv[2]
me = os.path.join(reply_dir, "client-%d.sock" % os.getuid())
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.settimeout(5)
try:
    s.bind(me)
    os.chmod(me, 0o660)
    s.sendto(b"s", server)
    print("REPLY " + s.recv(4096).decode())
except OSError as e:
    print("ERROR %s" % e.strerror)
finally:
    if os.path.exists(me):
        os.unlink(me)
"""


def ask_as(user_args, server, reply_dir):
    r = harness.run(["setpriv"] + user_args + ["/usr/bin/python3", "-c", ASK, server, reply_dir], check=False)
    return r.stdout.strip()


def test_command_socket_is_for_the_daemons_group_only(host):
    run_dir = os.path.join(host.run_dir, "lyrd")
    os.makedirs(run_dir)
    os.chmod(run_dir, 0o777)  # world-writable, not sticky: anyone could replace the socket
    d = host.start_daemon()
    d.wait_for_log("fixed (mode 1770")
    assert stat.S_IMODE(os.stat(run_dir).st_mode) == 0o1770
    sock = os.path.join(run_dir, "LYRD")
    assert stat.S_ISSOCK(os.lstat(sock).st_mode)
    assert stat.S_IMODE(os.lstat(sock).st_mode) == 0o660
    d.wait_for_log("Command socket /run/lyrd/LYRD: local only, mode 0660, directory mode 1770, group root")
    # Another account does not reach it; a member of the daemon's group does
    # (here the daemon runs as root: its group is root's).
    outside = os.path.join(host.root, "nobody")
    os.makedirs(outside, mode=0o777)
    os.chmod(outside, 0o777)
    nobody = ["--reuid=65534", "--regid=65534", "--clear-groups"]
    assert ask_as(nobody, sock, outside) == "ERROR Permission denied"
    member = ["--reuid=65534", "--regid=65534", "--groups=0"]
    assert ask_as(member, sock, run_dir).startswith("REPLY 2,0,")
    d.stop()

    # A directory that is a link elsewhere is refused.
    for name in os.listdir(run_dir):
        os.unlink(os.path.join(run_dir, name))
    os.rmdir(run_dir)
    elsewhere = os.path.join(host.run_dir, "elsewhere")
    os.makedirs(elsewhere)
    os.symlink(elsewhere, run_dir)
    d = host.start_daemon(wait=False)
    assert d.wait_exit() == 1
    assert "is a symbolic link; refusing to use it" in d.log()
