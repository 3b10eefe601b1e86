"""The web page as a phone lives with it, in Debian's chromium driven by
playwright-core (tests/js/pagelog_check.mjs) inside the daemon's network
namespace: the Log view while the daemon logs 100 and 1,000 lines a second
(the page keeps answering clicks, keeps at most its cap of line elements;
the renderer's CPU and memory are reported), the log filters, every view
one tap away and clean for axe-core at 390x844 and 1366x900 (screenshots of
each in build/screenshots-phone/), the playlist editor's bar, and the
token: shown once with a copy button, the login's cooldown counted down,
and a lost one cleared at the board with `lyrd --reset-token`.

The lost-token way back is also tested without a browser: with the daemon
stopped, and through the command socket."""

import json
import os
import shutil
import socket
import subprocess
import threading
import time

import harness
from cmdclient import CommandClient

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
CHECK_SCRIPT = os.path.join(JS_DIR, "pagelog_check.mjs")
SHOTS = os.path.join(harness.BUILD_DIR, "screenshots-phone")
VIEWS = ("now", "playlists", "schedule", "files", "outputs", "models", "preview", "remotes", "log", "settings")
TOKEN = "k3ep-Th1s-s3cret-lost"


class LogLoad:
    """Makes the daemon log `rate` lines a second: datagrams to its command
    socket that each log two lines of the Command subsystem (one error or
    one debug, and the debug line of the socket's reply).  Sent from an
    unnamed socket, so the daemon sends no replies to wait on."""

    LINES_PER_DATAGRAM = 2

    def __init__(self, host):
        self.path = os.path.join(host.run_dir, "lyrd", "LYRD")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setblocking(False)
        self.rate = 0
        self.sent = self.dropped = 0
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        tick = 0.01
        owed = 0.0
        n = 0
        while not self.stop:
            owed += self.rate / self.LINES_PER_DATAGRAM * tick
            while owed >= 1:
                owed -= 1
                n += 1
                # An error line and a debug line, in turn: the level filter has both.
                text = b"StartSequence" if n % 2 else b"StopSequence"
                try:
                    self.sock.sendto(text, self.path)
                    self.sent += 1
                except (BlockingIOError, FileNotFoundError, ConnectionRefusedError):
                    self.dropped += 1
            if not self.rate:
                owed = 0.0
            time.sleep(tick)

    def close(self):
        self.stop = True
        self.thread.join(5)
        self.sock.close()


def run_page_check(board, seconds):
    """Runs the browser script against the board, making the daemon log as
    fast as the script asks; its output lines."""
    c = CommandClient(board)
    c.wait_ready()
    assert ",1,Log Level Updated" in c.ask("LogLevel,Command,debug")
    c.close()
    gen = LogLoad(board)
    proc = subprocess.Popen(["ip", "netns", "exec", board.netns, "node", CHECK_SCRIPT,
                             "http://127.0.0.1:%d" % harness.HTTP_PORT, SHOTS, str(seconds)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    killer = threading.Timer(420, proc.kill)
    killer.start()
    out = []
    try:
        for line in proc.stdout:
            line = line.rstrip("\n")
            out.append(line)
            if line.startswith("LOAD "):
                gen.rate = int(line.split()[1])
        err = proc.stderr.read()
        rc = proc.wait()
    finally:
        killer.cancel()
        gen.close()
    return rc, out, err, gen


def test_log_views_token_and_phone_layout(net):
    harness.need_browser()
    board = net.add_host("board", addresses=["10.208.0.1/24"])
    d = board.start_daemon()
    shutil.rmtree(SHOTS, ignore_errors=True)
    rc, out, err, gen = run_page_check(board, 8)
    lines = [l for l in out if l.startswith(("CHECK", "MARK", "RESULT"))]
    failed = [l for l in lines if " FAIL" in l]
    assert rc == 0 and not failed and out[-1:] == ["CHECKS DONE 0 failed"], \
        "\n".join(failed + ["(rc %d) the whole walk:" % rc] + lines) + "\n" + err[-3000:] + "\n" + d.log()[-2000:]
    print("\n".join(l for l in lines if l.startswith(("MARK", "RESULT"))))
    print("log datagrams sent %d, dropped (socket full) %d" % (gen.sent, gen.dropped))
    for view in VIEWS:
        for size in ("390x844", "1366x900"):
            assert os.path.getsize(os.path.join(SHOTS, "%s-%s.png" % (view, size))) > 3000, (view, size)
    for name in ("log-filtered", "playlist-editor", "token", "login-countdown"):
        assert os.path.getsize(os.path.join(SHOTS, name + "-390x844.png")) > 3000, name

    # The page set a token and logged in with it; someone at the board who
    # lost it clears it with the daemon running: in force at once.
    assert 'APIToken = ""' not in board.read_file("settings")
    assert json.loads(board.http("GET", "/ui/api/auth")[2])["required"] is True
    r = board.run_lyrd(["--reset-token"])
    assert r.returncode == 0 and "The access token is cleared" in r.stdout, r.stdout + r.stderr
    assert json.loads(board.http("GET", "/ui/api/auth")[2]) == {"required": False, "authorized": True}
    assert 'APIToken = ""' in board.read_file("settings")
    d.wait_for_log("The access token was cleared at the board")
    assert d.stop() == 0


def test_lost_token_cleared_with_the_daemon_stopped(host):
    host.write_settings({"HostDescription": "Front yard", "APIToken": TOKEN, "uploadSizeLimitMB": "64"})
    r = host.run_lyrd(["--reset-token"])
    assert r.returncode == 0 and "lyrd is not running" in r.stdout, r.stdout + r.stderr
    text = host.read_file("settings")
    # Written whole: the other settings kept, the token gone.
    assert TOKEN not in text
    assert 'HostDescription = "Front yard"' in text and 'uploadSizeLimitMB = "64"' in text
    assert not [n for n in os.listdir(host.media) if n.startswith("settings") and n != "settings"]
    host.start_daemon()
    assert json.loads(host.http("GET", "/ui/api/auth")[2]) == {"required": False, "authorized": True}
    status, _, _ = host.http("POST", "/lyrd/volume/30")
    assert status == 200


def test_lost_token_cleared_through_the_command_socket(host):
    host.write_settings({"APIToken": TOKEN})
    d = host.start_daemon()
    status, _, _ = host.http("POST", "/lyrd/volume/30")
    assert status == 401
    c = CommandClient(host)
    c.wait_ready()
    reply = c.ask("ResetToken")
    assert ",1,Token Reset" in reply, reply
    # Again, with none left: still answered, said so in the log.
    assert ",1,Token Reset" in c.ask("ResetToken")
    c.close()
    status, _, _ = host.http("POST", "/lyrd/volume/30")
    assert status == 200
    assert TOKEN not in host.read_file("settings")
    d.wait_for_log("it had no access token")
    assert TOKEN not in d.log()
    assert d.stop() == 0
