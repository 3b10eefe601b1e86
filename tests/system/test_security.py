"""The board on a home network, tried as an outsider would: a page on
another site in a real browser, foreign Host names, bodies meant to fill the
memory, names that climb out of their folders, and the token in force as
soon as it is saved.  Daemons run in namespace hosts."""

import json
import os
import re
import shutil
import socket
import struct
import threading

import pytest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
TOKEN = "Sh0w-Night-Token-42"
BOARD, LAPTOP = "10.221.0.1", "10.221.0.2"


def request(host, method, path, body=None, headers=None, address="127.0.0.1"):
    return host.request(method, path, body, headers, address)


def volume(host):
    return json.loads(request(host, "GET", "/lyrd/volume")[2])["volume"]


@pytest.fixture
def lan(net):
    board = net.add_host("board", addresses=[BOARD + "/24"])
    laptop = net.add_host("laptop", addresses=[LAPTOP + "/24"])
    quiet_links(laptop)
    return board, laptop


def quiet_links(host):
    """No address of the host's namespace changes while a browser runs there.

    The browser already sees only its own namespace's links, but in it an
    interface's IPv6 link-local address turns from tentative to usable a
    moment after the link comes up (later on a loaded machine), and Chromium
    takes any address change as the network changing: it drops what it is
    loading (net::ERR_NETWORK_CHANGED) and the page stays "Connecting...".
    The tests speak IPv4 only, so the namespace has no IPv6 at all."""
    for key in ("all", "default"):
        host.exec(["sysctl", "-q", "-w", "net.ipv6.conf.%s.disable_ipv6=1" % key])
    harness.wait_until(lambda: "inet6" not in host.exec(["ip", "-6", "addr", "show"]).stdout,
                       what="the laptop's namespace without IPv6 addresses")


@pytest.mark.parametrize("token", ["", TOKEN])
def test_a_page_on_another_site_changes_nothing(lan, token):
    harness.need_browser()
    board, laptop = lan
    settings = {"HostName": "porch", "volume": "50"}
    if token:
        settings["APIToken"] = token
    d = board.start_daemon(settings=settings)
    before = board.read_file("settings")
    site = os.path.join(laptop.root, "site")
    shutil.copytree(os.path.join(JS_DIR, "crosssite"), site)
    laptop.spawn(["/usr/bin/python3", "-m", "http.server", "8000", "--bind", LAPTOP, "--directory", site])
    harness.wait_until(lambda: laptop.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                            "http://%s:8000/evil.html" % LAPTOP], check=False).stdout == "200",
                       what="the other site's server")

    r = laptop.exec(["node", os.path.join(JS_DIR, "crosssite_check.mjs"), "http://%s:8000/evil.html" % LAPTOP,
                     "http://%s:%d" % (BOARD, harness.HTTP_PORT), token], check=False, timeout=120)
    lines = [l for l in r.stdout.splitlines() if l.startswith(("CHECK", "CONSOLE"))]
    assert r.returncode == 0 and lines[-1:] == ["CHECKS DONE 0 failed"], \
        "\n".join(lines) + "\n" + r.stderr[-2000:] + "\n" + d.log()[-3000:]

    # Nothing the other site sent took effect: no script, no run, the
    # volume is the board page's own, the settings as they were (or, on the
    # open board, with the token its own page set).
    assert not os.path.exists(os.path.join(board.media, "scripts", "evil.sh"))
    assert not os.path.exists(os.path.join(board.tmp, "pwned"))
    assert volume(board) == 33
    after = board.read_file("settings")
    if token:
        assert after == before
    else:
        offered = [l.split()[1] for l in r.stdout.splitlines() if l.startswith("TOKEN ")]
        assert after == before + 'APIToken = "%s"\n' % offered[0]
        assert offered[0] not in d.log()
    log = d.log()
    assert len(re.findall(r"403 POST /\S+ from %s refused: cross-site request" % LAPTOP, log)) >= 5, log[-3000:]
    # The path below the route is logged as a tag, never as sent.
    assert re.search(r"403 GET /lyrd/~6#[0-9a-f]{8} from %s refused" % LAPTOP, log), log[-3000:]
    # The forged login never reached the token check (no cooldown for the visitor).
    assert "wrong access token" not in log


def test_only_the_boards_own_names_are_answered(lan):
    board, _ = lan
    board.start_daemon(settings={"HostName": "porch", "APIAllowedHosts": "lights.example.org, show.lan"})
    url = "http://%s:%d/lyrd/status" % (BOARD, harness.HTTP_PORT)

    def curl(host_header, *extra):
        r = board.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Host: " + host_header]
                       + list(extra) + [url], check=False)
        return r.stdout

    for own in (BOARD, "%s:32322" % BOARD, "localhost", "porch", "porch.local:32322", "lights.example.org",
                "SHOW.LAN"):
        assert curl(own) == "200", own
    # A name that only resolves to the board (DNS rebinding) is refused,
    # reads and writes alike, before anything runs.
    for foreign in ("evil.example", "porch.evil.example", "%s.nip.io" % BOARD):
        assert curl(foreign) == "421", foreign
        assert curl(foreign, "-X", "POST", "--data", '{"command": "Volume Set", "args": ["3"]}') == "421"
    assert volume(board) != 3

    # Every answer tells a browser how to treat it.
    _, headers, _ = request(board, "GET", "/ui/")
    assert headers["X-Content-Type-Options"] == "nosniff"
    assert headers["Referrer-Policy"] == "same-origin"
    csp = headers["Content-Security-Policy"]
    for part in ("default-src 'self'", "script-src 'self'", "frame-ancestors 'none'", "connect-src 'self'",
                 "img-src 'self' data: blob:"):
        assert part in csp
    assert "unsafe-eval" not in csp and "script-src 'self' 'unsafe-inline'" not in csp


def test_the_token_is_in_force_at_once_and_only_it_removes_itself(host):
    d = host.start_daemon(settings={"HostName": "porch"})
    assert request(host, "POST", "/ui/api/settings", {"values": {"APIToken": "short"}})[0] == 400
    st, _, body = request(host, "POST", "/ui/api/settings", {"values": {"APIToken": TOKEN}})
    assert st == 200 and "APIToken" not in json.loads(body)["restart"]
    # The very next write needs it; the page's settings read back only "(set)".
    assert request(host, "POST", "/command", {"command": "Volume Set", "args": ["11"]})[0] == 401
    bearer = {"Authorization": "Bearer " + TOKEN}
    st, _, body = request(host, "GET", "/ui/api/settings", headers=bearer)
    assert st == 200 and json.loads(body)["values"]["APIToken"] == "(set)" and TOKEN not in body
    # Removing it needs it.
    assert request(host, "POST", "/ui/api/settings", {"values": {"APIToken": ""}})[0] == 401
    assert 'APIToken = "%s"' % TOKEN in host.read_file("settings")
    assert request(host, "POST", "/ui/api/settings", {"values": {"APIToken": ""}}, bearer)[0] == 200
    assert request(host, "POST", "/command", {"command": "Volume Set", "args": ["12"]})[0] == 200
    # The settings file was rewritten for the owner and its group only.
    assert oct(os.stat(os.path.join(host.media, "settings")).st_mode & 0o777) == "0o640"
    assert TOKEN not in d.log()


def test_names_from_the_network_stay_in_their_folders(host):
    host.write_file("outside.json", {"name": "outside", "mainPlaylist": [{"type": "pause", "duration": 30}]})
    host.write_file("playlists/inside.json", {"name": "inside", "mainPlaylist": [{"type": "pause", "duration": 30}]})
    host.write_file("sequences/../elsewhere.lseq", "not a sequence")
    d = host.start_daemon()
    for name in ("../outside", "inside/../../outside", host.media + "/outside"):
        st, _, body = request(host, "POST", "/command", {"command": "Start Playlist", "args": [name, "false"]})
        assert request(host, "GET", "/lyrd/status")[2].count('"status_name":"idle"') == 1, (name, body)
    d.wait_for_log("Refusing playlist name '../outside'")
    for name in ("../elsewhere.lseq", "/etc/passwd"):
        request(host, "POST", "/command", {"command": "Start Playlist", "args": [name, "false"]})
        assert '"status_name":"idle"' in request(host, "GET", "/lyrd/status")[2], name
    d.wait_for_log("Refusing sequence name '../elsewhere.lseq'")
    # Its own playlists still play.
    assert request(host, "POST", "/command", {"command": "Start Playlist", "args": ["inside", "false"]})[0] == 200
    harness.wait_until(lambda: '"status_name":"playing"' in request(host, "GET", "/lyrd/status")[2],
                       what="the playlist inside its folder to play")


def _sync_packet(kind, payload):
    return b"LYRD" + bytes([kind]) + struct.pack("<H", len(payload)) + payload


def test_sync_command_packets_run_only_playback_with_a_token(lan):
    """Other boards' command packets carry no token: with one set they run
    only playback, never a script or a setting."""
    board, laptop = lan
    board.write_file("scripts/ran.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../ran-by-sync\"\n", mode=0o755)
    d = board.start_daemon(settings={"HostName": "porch", "APIToken": TOKEN})
    sock = laptop.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def named(command, *args):
        body = bytes([len(args)]) + b"\0" + command.encode() + b"\0" + b"".join(a.encode() + b"\0" for a in args)
        sock.sendto(_sync_packet(6, body), (BOARD, 32320))

    named("Run Script", "ran.sh")
    sock.sendto(_sync_packet(0, b"SetSetting,APIToken,\0"), (BOARD, 32320))
    d.wait_for_log("Sync command 'Run Script' ignored: with an API token set")
    d.wait_for_log("Sync command packet 'SetSetting,APIToken,' ignored")
    named("Volume Set", "27")
    harness.wait_until(lambda: volume(board) == 27, what="the allowed command to run")
    sock.sendto(_sync_packet(0, b"v,28\0"), (BOARD, 32320))
    harness.wait_until(lambda: volume(board) == 28, what="the allowed text command to run")
    sock.close()
    assert not os.path.exists(os.path.join(board.media, "ran-by-sync"))
    # The token is still the one in force.
    assert request(board, "POST", "/command", {"command": "Volume Set", "args": ["3"]})[0] == 401


def _flood(host, path, count, size, headers=""):
    """count requests of size bytes each, sent at once from inside host."""
    errors = []

    def one():
        try:
            s = host.connect(timeout=60)
            s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
                       % (path, size, headers)).encode())
            chunk = b"{" * (1 << 20)
            try:
                for _ in range(size // len(chunk)):
                    s.sendall(chunk)
            except OSError:
                pass  # refused before the body was read
            s.settimeout(60)
            while s.recv(65536):
                pass
            s.close()
        except OSError as exc:
            errors.append(exc)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return errors


def test_floods_of_large_bodies_leave_no_lasting_memory(host):
    d = host.start_daemon(settings={"APIToken": TOKEN})
    host.wait_http()
    for _ in range(3):  # the page and the API once, so their buffers exist before the baseline
        request(host, "GET", "/ui/")
        request(host, "POST", "/ui/api/login", {"token": "wrong-token"})
    base = harness.rss_kb(d.pid)
    _flood(host, "/ui/api/login", 5, 8 << 20)
    after_login = harness.rss_kb(d.pid)
    # The wrong logins above hold this address back for 3 s, the right token too.
    assert harness.poll(lambda: json.loads(request(host, "GET", "/ui/api/auth",
                                                   headers={"Authorization": "Bearer " + TOKEN})[2])["authorized"],
                        timeout=10)
    # With the token the bodies are taken (up to 4 MiB each, 32 MiB of them
    # at a time from one address) and parsed; without it they are refused
    # unread, and so is a larger one.
    _flood(host, "/command", 12, 3 << 20, "Authorization: Bearer %s\r\n" % TOKEN)
    _flood(host, "/command", 2, 8 << 20, "Authorization: Bearer %s\r\n" % TOKEN)
    after_bodies = harness.rss_kb(d.pid)
    print("RSS kB: start %d, after 5 x 8 MB logins %d, after 12 x 3 MB bodies %d" % (base, after_login, after_bodies))
    # Under AddressSanitizer freed memory sits in a quarantine, so RSS
    # measures that instead; the leak checker covers that build.
    if not harness.SANITIZED:
        assert after_login - base < 20 * 1024
        assert after_bodies - base < 20 * 1024
    log = d.log()
    assert "request body over 4096 bytes refused" in log
    assert "Error parsing JSON string in LoadJsonFromString(): 3145728 bytes, nested deeper than 64 levels" in log
    assert "POST /command: request body over 4194304 bytes refused" in log
    # Each of the twelve 3 MiB bodies was either parsed or, while 32 MiB from
    # this address were in flight, refused by that budget: none hung or went
    # unanswered.  How many were in flight at once is the machine's timing;
    # the budget's bound itself is judged byte for byte in the HTTP unit tests.
    parsed = log.count("Error parsing JSON string in LoadJsonFromString(): 3145728 bytes")
    refused = log.count("too many request bodies in flight from there, refused")
    assert parsed + refused == 12 and parsed >= 8, (parsed, refused)
    # The bodies never reached the log, and the log's lines stay short.
    assert "{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{" not in log
    assert max(len(l) for l in log.splitlines()) < 5000
    # A right token still gets in at once.
    assert request(host, "POST", "/command", {"command": "Volume Set", "args": ["9"]},
                   {"Authorization": "Bearer " + TOKEN})[0] == 200


def test_the_service_unit_keeps_its_exposure_low(tmp_path):
    """The unit as make install and the package write it, analysed offline
    (nothing is installed): 1.9 or better."""
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed")
    with open(os.path.join(harness.SOURCE_DIR, "systemd", "lyrd.service.in")) as f:
        text = f.read().replace("@LYRD_PREFIX@", "/opt/lyrd").replace("@LYRD_MEDIA_DIR@", "/home/lyr/media")
    unit = tmp_path / "lyrd.service"
    unit.write_text(text)
    r = harness.run(["systemd-analyze", "security", "--offline=true", "--no-pager", str(unit)], check=False,
                    timeout=120)
    m = re.search(r"Overall exposure level for lyrd\.service: ([0-9.]+)", r.stdout)
    assert m, r.stdout + r.stderr
    assert float(m.group(1)) <= 1.9, r.stdout
    for line in ("UMask=0027", "RuntimeDirectoryMode=1770", "IPAddressDeny=any"):
        assert line in text.splitlines()
