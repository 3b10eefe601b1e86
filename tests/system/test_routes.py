"""Every route the board registers, walked from its own route listing
(GET /ui/api/routes), as a stranger would try it: no token, a wrong token,
a foreign Origin, a browser without the page's proof, then the right token.
Nothing changes without the token or the page's proof; scripts and the
board's own page still work.  A real Chromium page on another origin tries
every GET a page can make a browser send; a guess equal to the token is
logged like any other guess.  Daemons run in namespace hosts."""

import json
import os
import re
import shutil

import pytest

import harness

HERE = os.path.dirname(os.path.abspath(__file__))
JS_DIR = os.path.join(HERE, "..", "js")
TOKEN = "Yard-R0utes-Token-77"
BEARER = {"Authorization": "Bearer " + TOKEN}
BROWSER = {"User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36",
           "Accept": "image/avif,image/webp,image/*,*/*;q=0.8"}
BOARD = "10.222.0.1"

# The GET forms that act, kept for scripts: one per row whose GETs have a rule.
ACTING_GETS = ["/lyrd/volume?set=7", "/lyrd/lockstepStats?reset=1", "/lyrd/debug/mainLoop?reset=1",
               "/command/Volume%20Set/7", "/overlays/model/none/clear"]


def http(host, method, path, headers=None, source=None, body=None):
    st, _, text = host.http(method, path, body=body, headers=headers, source=source, timeout=20)
    return st, text


def volume(host):
    return json.loads(http(host, "GET", "/lyrd/volume")[1])["volume"]


def media_state(host):
    """Every file of the media folder but the log, with its bytes' size and time."""
    out = {}
    for root, _, files in os.walk(host.media):
        for f in files:
            p = os.path.join(root, f)
            rel = os.path.relpath(p, host.media)
            if rel.startswith(("logs", "tmp")) or rel.endswith(".log"):
                continue
            st = os.stat(p)
            out[rel] = (st.st_size, st.st_mtime_ns)
    return out


def probes(listing):
    """(method, path, row) for every registered route: its own path with each
    method, and below a family route one path more."""
    out = []
    for row in listing:
        path = row["path"]
        paths = [path] + ([path.rstrip("/") + "/probe"] if row["family"] and path != "/" else [])
        for p in paths:
            for method in ("GET", "POST", "PUT", "DELETE"):
                # The event stream never ends: a GET of it is not waited out.
                if not (method == "GET" and p == "/ui/events"):
                    out.append((method, p, row))
    return out


def test_every_route_keeps_its_access(host):
    d = host.start_daemon(settings={"APIToken": TOKEN, "volume": "50"})
    host.wait_http()
    # The listing is a secret read: the token, or nothing.
    assert http(host, "GET", "/ui/api/routes")[0] == 401
    st, text = http(host, "GET", "/ui/api/routes", BEARER)
    assert st == 200, text
    listing = json.loads(text)
    paths = {r["path"] for r in listing}
    # The core API's, the page's, health, metrics and the show copy's are all there.
    assert {"/lyrd", "/command", "/ui", "/ui/api/backup", "/healthz", "/metrics", "/ui/api/showfiles"} <= paths
    assert all(r["get"] in ("open", "secret", "change") and r["write"] in ("change", "login") for r in listing), listing
    before = media_state(host)
    settings_before = host.read_file("settings")

    for method, path, row in probes(listing):
        writes = method != "GET"
        needs = writes or row["get"] in ("secret", "change")
        login = method == "POST" and row["write"] == "login"
        st, _ = http(host, method, path)
        if needs and not login:
            assert st == 401, (method, path, st)
        elif not writes and row["rule"]:
            # Its GETs differ by path (a list is open, an item secret): the
            # state checks below judge them.
            assert st != 403, (method, path, st)
        else:
            assert st not in (401, 403), (method, path, st)
        # A wrong token from another address (its cooldown answers 429).
        st, _ = http(host, method, path, {"Authorization": "Bearer wrong-" + TOKEN}, source="127.0.0.3")
        if needs and not login:
            assert st in (401, 429), (method, path, st)
        # A foreign Origin is refused even with the right token.
        if writes:
            st, _ = http(host, method, path, dict(BEARER, Origin="http://ads.example"))
            assert st == 403, (method, path, st)
    for path in ACTING_GETS:
        assert http(host, "GET", path)[0] == 401, path
        # A browser without the page's proof, with or without a session cookie.
        assert http(host, "GET", path, dict(BROWSER, Cookie="lyrdSession=0123"))[0] == 403, path
        assert http(host, "GET", path, dict(BROWSER, Origin="http://ads.example"))[0] == 403, path
    assert volume(host) == 50
    assert media_state(host) == before
    assert host.read_file("settings") == settings_before

    # The right token: every route answers as itself (no 401, 403 or 421),
    # and the GET forms act for scripts.
    for method, path, row in probes(listing):
        if (method, path) in (("POST", "/ui/api/restore"), ("POST", "/lyrd/probe")):
            continue  # an empty restore, an unknown endpoint: nothing to learn
        st, _ = http(host, method, path, BEARER)
        assert st not in (401, 403, 421, 429), (method, path, st)
    assert http(host, "GET", "/lyrd/volume?set=21", BEARER)[0] == 200
    assert volume(host) == 21
    # A browser with the token as its Authorization header (no page can add one).
    assert http(host, "GET", "/lyrd/volume?set=22", dict(BROWSER, **BEARER))[0] == 200
    assert volume(host) == 22
    assert "403 POST /command from 127.0.0.1 refused: cross-site request" in d.log()


def test_an_open_board_takes_acting_gets_from_scripts_and_its_page_only(host):
    host.start_daemon(settings={"volume": "50"})
    host.wait_http()
    for path in ACTING_GETS:
        st = http(host, "GET", path, BROWSER)[0]
        assert st == 403, (path, st)
        nav = {"User-Agent": BROWSER["User-Agent"], "Upgrade-Insecure-Requests": "1",
               "Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}
        assert http(host, "GET", path, nav)[0] == 403, path
    assert volume(host) == 50
    # The page's header; curl as it is; Python as it is.
    assert http(host, "GET", "/lyrd/volume?set=30", dict(BROWSER, **{"X-Lyrd-Page": "1"}))[0] == 200
    assert volume(host) == 30
    r = host.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                   "http://127.0.0.1:%d/command/Volume%%20Set/31" % harness.HTTP_PORT])
    assert r.stdout == "200"
    assert volume(host) == 31
    assert http(host, "GET", "/lyrd/volume?set=32")[0] == 200
    assert volume(host) == 32
    # Reads stay open to everyone, browsers included; without a token the
    # backup and the schedule read too.
    for path in ("/lyrd/status", "/ui/", "/healthz", "/ui/api/schedule", "/lyrd/schedule"):
        assert http(host, "GET", path, BROWSER)[0] == 200, path


def test_reads_mask_or_hold_back_the_schedules_credentials(host):
    schedule = [{"enabled": 1, "day": 7, "startTime": "18:00:00", "endTime": "18:00:00",
                 "command": "URL", "args": ["http://admin:hunter22@10.0.0.9/api?key=abcdef123", "GET", ""],
                 "sequence": 0, "playlist": ""}]
    host.write_file("config/schedule.json", json.dumps(schedule))
    host.start_daemon(settings={"APIToken": TOKEN})
    host.wait_http()
    st, text = http(host, "GET", "/lyrd/schedule")
    assert st == 200
    assert "hunter22" not in text and "abcdef123" not in text, text
    assert http(host, "GET", "/ui/api/schedule")[0] == 401
    assert http(host, "GET", "/ui/api/backup")[0] == 401
    st, text = http(host, "GET", "/ui/api/schedule", BEARER)
    assert st == 200 and "hunter22" in text


def test_a_guess_equal_to_the_token_is_logged_like_any_other(host):
    d = host.start_daemon(settings={"APIToken": TOKEN, "LogLevel_HTTP": "debug"})
    host.wait_http()
    other = TOKEN[:-1] + ("8" if TOKEN[-1] != "8" else "9")
    for i, guess in enumerate((TOKEN, other)):
        source = "127.0.0.%d" % (10 + i)
        http(host, "GET", "/command/" + guess, source=source)
        http(host, "POST", "/lyrd/" + guess, source=source)
        http(host, "GET", "/lyrd/status?key=" + guess, source=source)
        http(host, "GET", "/lyrd/" + guess, {"Host": guess + ".example"}, source=source)
        http(host, "POST", "/command/" + guess, {"Origin": "http://" + guess}, source=source)
    st, text = http(host, "GET", "/ui/api/log")
    assert st == 200
    log = d.log()
    lines = {}
    for i in (10, 11):
        lines[i] = [re.sub(r"^\S+ \S+ ", "", l) for l in log.splitlines() if "127.0.0.%d" % i in l]
        assert len(lines[i]) >= 4, log[-3000:]
    # Neither guess shows, masked or not; the lines differ only in their tags
    # and addresses.
    for text_ in (log, text):
        assert TOKEN not in text_ and other not in text_
        masked = [l for l in text_.splitlines()
                  if "****" in l and re.search(r"/command|/lyrd/|Host|Origin|API Req", l)]
        assert not masked, masked
    assert "API Req: GET /lyrd/~6#" in log, log[-3000:]

    def shape(l):
        l = re.sub(r"^\(\d+\) ", "", l)  # the thread
        return re.sub(r"#[0-9a-f]{8}", "#", re.sub(r"127\.0\.0\.\d+", "ADDR", l))
    assert [shape(l) for l in lines[10]] == [shape(l) for l in lines[11]], (lines[10], lines[11])


@pytest.mark.parametrize("token", ["", TOKEN])
def test_a_page_on_another_origin_cannot_act_by_get(net, token):
    harness.need_browser()
    board = net.add_host("board", addresses=[BOARD + "/24"])
    settings = {"volume": "50"}
    if token:
        settings["APIToken"] = token
    d = board.start_daemon(settings=settings)
    board.wait_http()
    # The other page is served from the board's own address at another
    # port: same-site, so with a token the page's session cookie goes along.
    site = os.path.join(board.root, "site")
    shutil.copytree(os.path.join(JS_DIR, "routes"), site)
    board.spawn(["/usr/bin/python3", "-m", "http.server", "8000", "--bind", BOARD, "--directory", site])
    harness.wait_until(lambda: board.exec(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                           "http://%s:8000/evil.html" % BOARD], check=False).stdout == "200",
                       what="the other page's server")
    r = board.exec(["node", os.path.join(JS_DIR, "routes_check.mjs"), "http://%s:8000/evil.html" % BOARD,
                    "http://%s:%d" % (BOARD, harness.HTTP_PORT), token, "50"], check=False, timeout=180)
    lines = [l for l in r.stdout.splitlines() if l.startswith(("CHECK", "CONSOLE"))]
    assert r.returncode == 0 and lines[-1:] == ["CHECKS DONE 0 failed"], \
        "\n".join(lines) + "\n" + r.stderr[-2000:] + "\n" + d.log()[-3000:]
    assert volume(board) == 33
    log = d.log()
    assert re.search(r"403 GET /command/\S+ from %s refused: browser request" % BOARD, log), log[-3000:]
    assert re.search(r"403 GET /lyrd/\S+ from %s refused: browser request" % BOARD, log), log[-3000:]
