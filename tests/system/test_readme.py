"""The README's user section, run as written: each fenced example is marked
with an HTML comment (`<!-- example: KIND [ARG] -->`) and played against real
daemons in private namespaces.  Settings blocks become the settings file,
JSON blocks are installed at the path their marker names and must load
without a complaint and act (outputs send, the playlist plays, the schedule
lists its sunset start), curl lines run inside the namespace, command-socket
lines go to the daemon's socket, mosquitto lines talk through a real broker,
install lines install into a staging root."""

import datetime
import glob
import json
import math
import os
import re
import shlex
import shutil
import socket
import struct
import subprocess
import time
import wave

import pytest

import e131
import harness
from cmdclient import CommandClient
from test_channelout import lseq_bytes
from test_media import ALSA_NULL

SOURCE_DIR = os.path.abspath(harness.SOURCE_DIR)
BUILD_DIR = os.path.abspath(harness.BUILD_DIR)
README = os.path.join(SOURCE_DIR, "README.md")
STEP_MS = 25

MARKED = re.compile(r"<!-- example: (\S+)(?: (\S+))? -->\n```(\w*)\n(.*?)\n```\n", re.S)

# Every example the user section holds, and so every one this file runs.
EXPECTED = {
    ("install", None), ("install-custom", None), ("install-package", None), ("install-board", None),
    ("settings", "board"), ("settings", "master"), ("settings", "remote"), ("settings", "mqtt"),
    ("media-file", "config/co-universes.json"), ("media-file", "playlists/evening.json"),
    ("media-file", "config/schedule.json"), ("media-file", "config/ci-universes.json"),
    ("curl", None), ("command-socket", None), ("mqtt", None),
    ("media-file", "playlists/doorbell.json"), ("curl", "effects"),
    ("webpage", None), ("show-api", None),
    ("homeassistant", None), ("settings", "secure"), ("curl-secure", None), ("mqtt-secure", None),
    ("media-file", "playlists/gate.json"),
    ("controllers", "config/co-universes.json"), ("controllers", "config/channelremap.json"),
    ("controllers", "playlists/arches.json"), ("curl-remap", None),
    ("recording", None), ("direct", "config/co-universes.json"), ("curl-devices", None),
    ("unattended", None), ("prometheus", None), ("backup-schedule", None), ("network", "config/co-universes.json"),
    ("settings", "copy-master"), ("settings", "copy-remote"), ("curl-copy", None),
    ("copy-schedule", "config/schedule.json"), ("curl-clock", None), ("reset-token", None),
    ("curl-files", None),
}

# Words of a log line that reports something wrong with what was loaded.
COMPLAINT = re.compile(r"error|invalid|ignor|skipp|unknown|fail|could not|can ?not|bad |not an? |"
                       r"deprecated|warn|refus|missing", re.I)


def user_section():
    with open(README) as f:
        text = f.read()
    start = text.index("## Using lyrd\n")
    end = text.find("\n## ", start + 1)
    return text[start:] if end < 0 else text[start:end + 1]


def examples():
    return {(kind, arg): body for kind, arg, _, body in MARKED.findall(user_section())}


def example(kind, arg=None):
    return examples()[(kind, arg or "")]


def lines(kind, arg=None):
    return [l for l in example(kind, arg).splitlines() if l.strip()]


# ---- media for the playlist example -------------------------------------------------------

def playlist_media(host, playlist):
    """Writes every sequence and audio file the playlist names: short, real files."""
    doc = json.loads(playlist)
    for section in ("leadIn", "mainPlaylist", "leadOut"):
        for entry in doc.get(section, []):
            if "sequenceName" in entry:
                host.write_file("sequences/" + entry["sequenceName"], lseq_bytes(1600, 1500 // STEP_MS, STEP_MS))
            if "mediaName" in entry:
                path = os.path.join(host.media, "music", entry["mediaName"])
                os.makedirs(os.path.dirname(path), exist_ok=True)
                subprocess.run(["sox", "-n", "-r", "22050", "-c", "1", path, "synth", "1.5", "sine", "440"],
                               check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def show_host(host, *settings):
    """A board with the settings blocks, the playlist and its media."""
    host.write_file("settings", "".join(example("settings", s) + "\n" for s in settings))
    evening = example("media-file", "playlists/evening.json")
    host.write_file("playlists/evening.json", evening)
    playlist_media(host, evening)


def start(host):
    conf = os.path.join(host.root, "asound-null.conf")
    with open(conf, "w") as f:
        f.write(ALSA_NULL)
    d = host.start_daemon(["-f"], env={"ALSA_CONFIG_PATH": conf})
    host.wait_http()
    return d


def messages(log):
    """Log lines without time stamp and thread."""
    out = []
    for line in log.splitlines():
        m = re.match(r"^\S+ \S+ \(\d+\) (\[.*)$", line)
        out.append(m.group(1) if m else line)
    return out


def complaints(d, baseline):
    """Lines that complain and that a bare daemon does not log too."""
    known = {re.sub(r"\d+", "N", m) for m in baseline}
    return [m for m in messages(d.log()) if COMPLAINT.search(m) and re.sub(r"\d+", "N", m) not in known]


@pytest.fixture(scope="module")
def baseline():
    """What a daemon with an empty media directory logs on its own."""
    net = harness.Network()
    try:
        h = net.add_host("bare")
        d = start(h)
        time.sleep(1.0)
        d.stop()
        return messages(d.log())
    finally:
        net.close()


def status(host):
    st, _, body = host.http("GET", "/lyrd/status")
    assert st == 200
    return json.loads(body)


def player(host):
    st, _, body = host.http("GET", "/player/status")
    assert st == 200
    return json.loads(body)["playlists"][0]


def volume(host):
    try:
        return json.loads(host.read_file("config/volume.json")).get("volume")
    except (FileNotFoundError, ValueError):
        return None


# ---- the README itself ----------------------------------------------------------------------

def test_every_example_is_marked_and_run_here():
    section = user_section()
    fences = len(re.findall(r"^```", section, re.M)) // 2
    found = {(k, a or None) for k, a, _, _ in MARKED.findall(section)}
    assert fences == len(MARKED.findall(section)), "a fenced block without an example marker"
    assert found == EXPECTED


# ---- install --------------------------------------------------------------------------------

def run_install_line(line, dest):
    argv = shlex.split(line)
    if argv[0] == "sudo":
        argv = argv[1:]
    if argv[0] == "make":
        r = subprocess.run(["make", "-C", SOURCE_DIR, "BUILD=" + BUILD_DIR, "DESTDIR=" + dest] + argv[1:],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        assert r.returncode == 0, r.stdout[-3000:]
        return None
    # The account is made the way the package makes it; creating it here
    # would change this machine, so the line is only checked.
    if argv[0] == "adduser":
        assert "lyr" in argv and ("--system" in argv or argv[1:] == ["lyr", "audio"]), line
        return None
    # systemctl and journalctl need systemd as PID 1; check they name the installed unit.
    assert argv[0] in ("systemctl", "journalctl"), line
    names = [a for a in argv[1:] if not a.startswith("-") and a not in ("daemon-reload", "enable", "restart", "status")]
    return names


def test_install_examples(tmp_path):
    dest = str(tmp_path / "root")
    named = []
    for line in lines("install"):
        named += run_install_line(line, dest) or []
    unit = os.path.join(dest, "etc/systemd/system/lyrd.service")
    assert os.path.exists(unit)
    assert named and all(os.path.exists(os.path.join(dest, "etc/systemd/system", n + ".service")) for n in named)
    for f in ("opt/lyrd/src/lyrd", "opt/lyrd/www/settings.json", "opt/lyrd/scripts/get_uuid",
              "home/lyr/media/settings"):
        assert os.path.exists(os.path.join(dest, f)), f

    custom = str(tmp_path / "custom")
    (line,) = lines("install-custom")
    run_install_line(line, custom)
    argv = dict(a.split("=", 1) for a in shlex.split(line) if "=" in a)
    assert os.path.exists(custom + argv["PREFIX"] + "/src/lyrd")
    assert os.path.exists(custom + argv["UNIT_DIR"] + "/lyrd.service")
    assert os.path.isdir(custom + argv["MEDIA_DIR"])
    with open(custom + argv["PREFIX"] + "/www/media_root.txt") as f:
        assert f.read().strip() == argv["MEDIA_DIR"]


def test_package_example(tmp_path):
    """`make deb`, then apt installs the file the glob names: apt only
    simulates here (it resolves the package's dependencies against this
    machine), test_package.py installs it for real."""
    debs = []
    named = []
    for line in lines("install-package"):
        argv = shlex.split(line)
        if argv[0] == "sudo":
            argv = argv[1:]
        if argv[0] == "make":
            r = subprocess.run(["make", "-C", SOURCE_DIR, "BUILD=" + BUILD_DIR] + argv[1:], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=900)
            assert r.returncode == 0, r.stdout[-3000:]
            debs = re.findall(r"CPack: - package: (\S+\.deb) generated", r.stdout)
        elif argv[:2] == ["apt", "install"]:
            (pattern,) = argv[2:]
            assert pattern.startswith("./build/")
            matches = glob.glob(os.path.join(BUILD_DIR, pattern[len("./build/"):]))
            assert debs and debs[-1] in matches, (debs, matches)
            deb = max(matches, key=os.path.getmtime)
            r = subprocess.run(["apt-get", "install", "--simulate", "-q", deb], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, timeout=120)
            assert r.returncode == 0 and re.search(r"^Inst lyrd ", r.stdout, re.M), r.stdout[-3000:]
        else:
            named += run_install_line(line, str(tmp_path)) or []
    contents = subprocess.run(["dpkg-deb", "-c", debs[-1]], stdout=subprocess.PIPE, text=True, check=True).stdout
    assert named and all("/lib/systemd/system/%s.service" % n in contents for n in named)


def unmet_depends(deb, root):
    """The Depends of a package that the board's root (scripts/make-sysroot:
    the board's own library packages, as apt would find them) does not meet."""
    def field(name):
        return subprocess.run(["dpkg-deb", "-f", deb, name], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
    arch = field("Architecture")

    def met(alternative):
        m = re.match(r"^\s*([^\s(]+)\s*(?:\(([<>=]+)\s*([^)]+)\))?\s*$", alternative)
        name, op, version = m.groups()
        for candidate in (name + ":" + arch, name):  # the board's architecture, or "all"
            r = subprocess.run(["dpkg-query", "--admindir=" + root + "/var/lib/dpkg", "-W", "-f=${Version}",
                                candidate], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if r.returncode == 0 and r.stdout:
                ops = {">=": "ge", "<=": "le", ">>": "gt", "<<": "lt", "=": "eq"}
                return not op or subprocess.run(["dpkg", "--compare-versions", r.stdout, ops[op],
                                                 version.strip()]).returncode == 0
        return False
    return [group.strip() for group in field("Depends").split(",") if not any(map(met, group.split("|")))]


def test_board_package_example():
    """A package built here for a board: the board's architecture, depending
    on the board's library packages (each met by the board's own), lintian
    clean.  The copy and the install on the board are only checked."""
    deb = arch = None
    for line in lines("install-board"):
        argv = shlex.split(line)
        if argv[0] == "sudo":
            argv = argv[1:]
        if argv[0] == "scripts/install-deps":
            continue  # run before every test (make test's first step)
        if argv[0] == "make":
            assert argv[1] == "deb" and argv[2].startswith("ARCH=")
            arch = argv[2].split("=", 1)[1]
            # The board's tree as make test's boards pass makes it (same
            # flags: one build serves both), whatever tree runs this test.
            r = subprocess.run(["make", "-C", SOURCE_DIR, "BUILD=" + os.path.join(SOURCE_DIR, "build-" + arch)] +
                               argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=1800)
            assert r.returncode == 0, r.stdout[-3000:]
            deb = re.findall(r"CPack: - package: (\S+\.deb) generated", r.stdout)[-1]
        elif argv[0] == "scp":
            assert deb in glob.glob(os.path.join(SOURCE_DIR, argv[1])), (argv[1], deb)
        else:
            assert argv[0] == "ssh" and argv[2:4] == ["sudo", "apt"] and argv[4] == "install", line
            assert re.fullmatch(argv[5].replace("./", "").replace("*", ".*"), os.path.basename(deb)), line
    info = subprocess.run(["dpkg-deb", "-f", deb, "Architecture", "Depends"], stdout=subprocess.PIPE,
                          text=True, check=True).stdout
    assert "Architecture: %s\n" % arch in info
    for lib in ("libc6", "libvlc5", "libjsoncpp25", "libmicrohttpd12", "adduser"):
        assert lib in info, info  # dpkg-shlibdeps read the board's libraries
    root = subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "make-sysroot"), arch], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.strip()
    assert unmet_depends(deb, root) == []
    r = subprocess.run(["lintian", "--tag-display-limit", "0", "--allow-root", deb], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=600)
    assert not [l for l in r.stdout.splitlines() if l.startswith("E:")], r.stdout


# ---- outputs, playlist, curl and the command socket on one board -----------------------------

class Controller(e131.Listener):
    """An E1.31 receiver on the controller's address, also joined to the multicast groups."""

    def __init__(self, host, address, groups):
        self.seen = {}  # universe -> (destination kind, payload length)
        super().__init__(host, "0.0.0.0", groups, join_address=address)

    def packet(self, now, pkt):
        if len(pkt) > 126 and pkt[4:16] == b"ASC-E1.17\0\0\0":
            self.seen[e131.universe_of(pkt)] = len(pkt) - 126


def outputs_expected(doc):
    """universe -> channel count, as the outputs file describes them."""
    out = {}
    for o in doc["channelOutputs"]:
        for u in o["universes"]:
            for i in range(u.get("universeCount", 1)):
                out[u["id"] + i] = u["channelCount"]
    return out


def curl(host, line):
    argv = shlex.split(line)
    assert argv[0] == "curl"
    r = host.exec(argv + ["-w", "\n%{http_code}"], check=False, timeout=20)
    assert r.returncode == 0, (line, r.stderr)
    body, _, code = r.stdout.rpartition("\n")
    assert code == "200", (line, r.stdout)
    try:
        doc = json.loads(body)
    except ValueError:
        return body  # commands answer with their result text
    assert doc.get("Status") != "ERROR", (line, doc)
    return doc


def test_outputs_playlist_curl_and_command_socket(net, baseline):
    outputs = example("media-file", "config/co-universes.json")
    doc = json.loads(outputs)
    target = next(u["address"] for o in doc["channelOutputs"] for u in o["universes"] if "address" in u)
    ifname = doc["channelOutputs"][0]["interface"]
    assert ifname == "eth0"  # the board's first interface, as the harness names it
    prefix = ".".join(target.split(".")[:3])
    board = net.add_host("board", addresses=[prefix + ".2/24"])
    board.exec(["ip", "route", "add", "239.0.0.0/8", "dev", ifname])
    controller = net.add_host("ctl", addresses=[target + "/24"])
    want = outputs_expected(doc)
    groups = ["239.255.%d.%d" % (u >> 8, u & 255) for o in doc["channelOutputs"] for x in o["universes"]
              if "address" not in x for u in [x["id"]]]
    rx = Controller(controller, target, groups)
    try:
        show_host(board, "board")
        board.write_file("config/co-universes.json", outputs)
        d = start(board)
        assert "E1.31 output: %d universes" % len(want) in d.log()

        for line in lines("curl"):
            if "Stop Gracefully" in line:
                # Let the main part play through before the graceful stop ends it.
                d.wait_for_log("Opened sequence sparkle.lseq", timeout=30)
            reply = curl(board, line)
            if line.endswith("/lyrd/status"):
                assert reply["status_name"] == "idle" and reply["warnings"] == []
            if "Start Playlist" in line:
                assert "started" in reply, reply
                d.wait_for_log("Opened sequence carol.lseq", timeout=20)
            if line.endswith("/player/status"):
                assert reply["playlists"][0]["name"] == "evening"
                # Started without a repeat argument: the file's "repeat": 1 holds.
                assert reply["playlists"][0]["repeat"] == 1, reply["playlists"][0]
            if line.endswith("/lyrd/schedule"):
                assert reply["schedule"]["entries"] == []

        out = d.wait_for_log("Opened sequence goodnight.lseq", timeout=20)  # the lead-out after the stop
        order = [out.index("Opened sequence %s" % s) for s in ("carol.lseq", "sparkle.lseq", "goodnight.lseq")]
        assert order == sorted(order)
        harness.wait_until(lambda: player(board)["status"] == 0, what="the playlist to end")
        assert volume(board) == 80  # the lead-in's command ran
        assert rx.seen == want, (rx.seen, want)  # every universe, each with its channels
        assert status(board)["warnings"] == []
        assert complaints(d, baseline) == []

        c = CommandClient(board)
        c.wait_ready()
        replies = {}
        for line in lines("command-socket"):
            replies[line] = c.ask(line)
            if line.startswith("p,"):
                harness.wait_until(lambda: status(board).get("current_song") == "carol.ogg", what="the audio to play")
                time.sleep(0.7)  # well into the song, not stopping it while it opens
        c.close()
        assert replies["s"].split(",")[1] == "0"  # idle when asked
        for line in ("p,evening", "S", "d", "R"):
            assert replies[line].split(",")[1] == "1", (line, replies[line])
        harness.wait_until(lambda: player(board)["status"] == 0, what="the playlist to stop")
        assert complaints(d, baseline) == []
        assert d.stop() == 0
    finally:
        rx.close()


# ---- live input ----------------------------------------------------------------------------

def test_live_input_file_loads_and_bridges(net, baseline):
    doc = json.loads(example("media-file", "config/ci-universes.json"))
    assert doc["channelInputs"][0]["interface"] == "eth0"
    board = net.add_host("board", addresses=["10.204.0.2/24"])
    desk = net.add_host("desk", addresses=["10.204.0.1/24"])
    board.exec(["ip", "route", "add", "239.0.0.0/8", "dev", "eth0"])
    board.write_file("config/ci-universes.json", example("media-file", "config/ci-universes.json"))
    d = start(board)
    want = [(u["protocol"], u["id"] + i, u["startChannel"] + i * u["channelCount"])
            for g in doc["channelInputs"] for u in g["universes"] for i in range(u.get("universeCount", 1))]
    st, _, body = board.http("GET", "/lyrd/e131stats")
    listed = [(u["protocol"], u["universe"], u["startChannel"]) for u in json.loads(body)["universes"]]
    assert listed == want
    s = desk.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sacn = next(w for w in want if w[0] == "sacn")
    s.sendto(e131.data_packet(bytes([7] * 16), sacn[1], [255] * 8), ("10.204.0.2", 5568))
    harness.wait_until(lambda: status(board)["bridging"], timeout=5, what="bridging")
    s.close()
    assert complaints(d, baseline) == []
    assert d.stop() == 0


def test_routed_and_synchronised_output(net, baseline):
    doc = json.loads(example("network", "config/co-universes.json"))
    out = doc["channelOutputs"][0]
    assert out["interface"] == "eth0"
    board = net.add_host("board", addresses=["10.205.0.2/24"])
    lights = net.add_host("lights", addresses=["10.205.0.3/24"])
    universes = [out["universes"][0]["id"] + i for i in range(out["universes"][0]["universeCount"])]
    groups = ["239.255.%d.%d" % (u >> 8, u & 255) for u in universes + [out["syncUniverse"], 64214]]
    ip_recvttl, ip_ttl = 12, 2  # Linux's values; not every Python names them
    rx = lights.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.IPPROTO_IP, ip_recvttl, 1)
    rx.bind(("0.0.0.0", 5568))
    for g in groups:
        rx.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(g) + socket.inet_aton("10.205.0.3"))
    got = []

    def read(done, what):
        import select

        def more():
            r, _, _ = select.select([rx], [], [], 0.05)
            if r:
                data, anc, _, _ = rx.recvmsg(2048, 64)
                ttl = next(struct.unpack("i", d[:4])[0] for lvl, typ, d in anc if typ == ip_ttl)
                got.append((data, ttl))
            return done()
        harness.wait_until(more, 10, what, interval=0)

    def kinds(root, vector):
        return [p for p, _ in got if p[21] == root and (vector is None or p[43] == vector)]
    try:
        board.write_file("config/co-universes.json", example("network", "config/co-universes.json"))
        d = start(board)
        read(lambda: len(kinds(4, None)) >= len(universes) and kinds(8, 1) and kinds(8, 2), "the start-up frame")
        data = kinds(4, None)
        syncs = kinds(8, 1)
        found = kinds(8, 2)
        assert sorted(set(e131.universe_of(p) for p in data)) == universes
        assert all(struct.unpack(">H", p[109:111])[0] == out["syncUniverse"] for p in data)
        assert syncs and struct.unpack(">H", syncs[0][45:47])[0] == out["syncUniverse"]
        assert found and [struct.unpack(">H", found[0][i:i + 2])[0] for i in range(120, len(found[0]), 2)] == universes
        assert {ttl for _, ttl in got} == {out["ttl"]}
        assert complaints(d, baseline) == []
        got.clear()
        assert d.stop() == 0
        read(lambda: len([p for p in kinds(4, None) if p[112] & 0x40]) >= 3 * len(universes), "the stream's end")
        ends = [e131.universe_of(p) for p, _ in got if p[21] == 4 and p[112] & 0x40]
        assert sorted(ends) == sorted(universes * 3), "three Stream_Terminated per universe"
    finally:
        rx.close()


# ---- schedule -------------------------------------------------------------------------------

def sunset(day, lat, lon):
    """Unix time of the sunset of `day` at lat/lon (the usual sunrise equation, about a minute)."""
    jd_noon = datetime.datetime(day.year, day.month, day.day, 12).toordinal() + 1721424.5 + 0.5
    n = round(jd_noon - 2451545.0 + 0.0008)
    j = n - lon / 360.0
    m = math.radians((357.5291 + 0.98560028 * j) % 360)
    c = 1.9148 * math.sin(m) + 0.02 * math.sin(2 * m) + 0.0003 * math.sin(3 * m)
    lam = math.radians((math.degrees(m) + c + 180 + 102.9372) % 360)
    transit = 2451545.0 + j + 0.0053 * math.sin(m) - 0.0069 * math.sin(2 * lam)
    dec = math.asin(math.sin(lam) * math.sin(math.radians(23.4397)))
    phi = math.radians(lat)
    cos_w = (math.sin(math.radians(-0.833)) - math.sin(phi) * math.sin(dec)) / (math.cos(phi) * math.cos(dec))
    w = math.degrees(math.acos(cos_w))
    return (transit + w / 360.0 - 2440587.5) * 86400.0


def settings_values(text):
    return {k.strip(): v.strip().strip('"') for k, v in (l.split("=", 1) for l in text.splitlines() if "=" in l)}


def test_schedule_lists_the_sunset_start(host, baseline):
    show_host(host, "board")
    schedule = example("media-file", "config/schedule.json")
    host.write_file("config/schedule.json", schedule)
    entries = json.loads(schedule)
    d = start(host)
    st, _, body = host.http("GET", "/lyrd/schedule")
    assert st == 200
    sched = json.loads(body)["schedule"]
    assert [e.get("playlist") or e.get("command") for e in sched["entries"]] == \
        [e.get("playlist") or e.get("command") for e in entries]
    sun = next(i for i, e in enumerate(entries) if e.get("startTime") == "SunSet")
    offset = entries[sun].get("startTimeOffset", 0) * 60
    items = [it for it in sched["items"] if it["id"] == sun]
    assert items, sched["items"]
    s = settings_values(example("settings", "board"))
    lat, lon = float(s["Latitude"]), float(s["Longitude"])
    for it in items:
        start_time = it["startTime"]
        day = datetime.date.fromtimestamp(start_time)
        # The sun's day may sit either side of the board's local date.
        best = min(abs(start_time - (sunset(day + datetime.timedelta(k), lat, lon) + offset)) for k in (-1, 0, 1))
        assert best < 5 * 60, (it, best)
        assert it["command"] == "Start Playlist" and it["args"][0] == entries[sun]["playlist"]
    assert complaints(d, baseline) == []
    assert status(host)["warnings"] == []
    assert d.stop() == 0


# ---- master and remote ----------------------------------------------------------------------

def test_remote_follows_the_master(net, baseline):
    hosts = {}
    for i, role in enumerate(("master", "remote"), start=1):
        h = net.add_host(role, addresses=["10.203.0.%d/24" % i])
        # A broadcast address on the link, as a board's DHCP lease gives one.
        h.exec(["ip", "addr", "del", "10.203.0.%d/24" % i, "dev", "eth0"])
        h.exec(["ip", "addr", "add", "10.203.0.%d/24" % i, "brd", "+", "dev", "eth0"])
        show_host(h, role)
        hosts[role] = h
    # The same files on both boards, as the section says (each board's own
    # encoding of the audio would differ, and the master would say so).
    for folder in ("sequences", "music"):
        shutil.rmtree(os.path.join(hosts["remote"].media, folder))
        shutil.copytree(os.path.join(hosts["master"].media, folder), os.path.join(hosts["remote"].media, folder))
    remote = start(hosts["remote"])
    master = start(hosts["master"])
    names = {r: settings_values(example("settings", r))["HostName"] for r in hosts}

    st, _, body = hosts["master"].http("POST", "/command", body={"command": "Start Playlist", "args": ["evening"]})
    assert st == 200, body
    harness.wait_until(lambda: status(hosts["remote"]).get("current_sequence") == "carol.lseq", what="the remote to follow")
    harness.wait_until(lambda: status(hosts["remote"]).get("current_song") == "carol.ogg", what="the remote's audio")
    harness.wait_until(lambda: status(hosts["remote"]).get("current_sequence") == "sparkle.lseq", timeout=30,
             what="the remote to follow to the next sequence")

    for me, other in (("master", "remote"), ("remote", "master")):
        def listed():
            st, _, body = hosts[me].http("GET", "/lyrd/lockstepSystems")
            return st == 200 and names[other] in [s["hostname"] for s in json.loads(body)["systems"]]
        harness.wait_until(listed, what="%s to list %s" % (me, other))
    assert status(hosts["remote"])["mode_name"] == "remote"
    assert status(hosts["master"])["lockstep"] is True
    for d in (master, remote):
        assert complaints(d, baseline) == []
    assert master.stop() == 0 and remote.stop() == 0


# ---- copying the show to the remotes --------------------------------------------------------

def test_show_copy_examples(net, baseline):
    curls = lines("curl-copy")
    address = re.search(r"http://([\d.]+):", curls[0]).group(1)
    prefix = address.rsplit(".", 1)[0]
    hosts = {}
    for role, ip in (("master", address), ("remote", prefix + ".51")):
        h = net.add_host(role, addresses=[ip + "/24"])
        h.exec(["ip", "addr", "del", ip + "/24", "dev", "eth0"])
        h.exec(["ip", "addr", "add", ip + "/24", "brd", "+", "dev", "eth0"])
        hosts[role] = h
    master, remote = hosts["master"], hosts["remote"]
    show_host(master, "master", "copy-master")
    master.write_file("config/schedule.json", example("copy-schedule", "config/schedule.json"))
    remote.write_file("settings", example("settings", "remote") + "\n" + example("settings", "copy-remote") + "\n")
    d = start(remote), start(master)
    name = settings_values(example("settings", "remote"))["HostName"]
    harness.wait_until(lambda: name in [r["hostname"] for r in master.http_json("GET", "/ui/api/remotes/files")[1]
                                         ["remotes"]], what="the master to know its remote")
    replies = [curl(master, line) for line in curls]
    (listed,) = replies[0]["remotes"]
    assert listed["hostname"] == name and listed["ready"] is False and listed["playsMedia"] is False
    assert sorted(listed["missing"]) == ["sequences/carol.lseq", "sequences/goodnight.lseq", "sequences/sparkle.lseq"]
    assert replies[1]["Message"] == "Copying the show to the one remote, " + name, replies[1]
    assert replies[2]["state"] in ("comparing", "copying", "done")
    harness.wait_until(lambda: master.http_json("GET", "/ui/api/remotes/copy")[1]["state"] == "done",
                       what="the copy to end")
    assert master.http_json("GET", "/ui/api/remotes/files")[1]["remotes"][0]["ready"] is True
    assert ["sequences/" + f for f in sorted(os.listdir(os.path.join(remote.media, "sequences")))] == \
        listed["missing"] and os.listdir(os.path.join(remote.media, "music")) == []
    sched = master.http_json("GET", "/lyrd/schedule")[1]["schedule"]
    assert [e["command"] for e in sched["entries"]] == ["Copy Show To Remotes"]
    assert any(i["command"] == "Copy Show To Remotes" for i in sched["items"])
    # What the remote lacked before the copy was logged as a warning, as it should.
    for daemon in d:
        assert [c for c in complaints(daemon, baseline) if "is not ready for the show" not in c] == []
    harness.wait_until(lambda: master.http_json("GET", "/lyrd/status")[1]["warnings"] == [], what="no warning")
    # Without the shared token the copy is refused.
    st, _, _ = master.http("POST", "/ui/api/remotes/copy", body={"remote": ""})
    assert st == 401


# ---- MQTT -----------------------------------------------------------------------------------

def test_mqtt_topics_through_a_real_broker(host, baseline):
    mq = settings_values(example("settings", "mqtt"))
    assert mq["MQTTHost"] == "localhost"
    host.write_file("mosquitto.conf", "listener %s 127.0.0.1\nallow_anonymous true\n" % mq["MQTTPort"])
    host.spawn(["/usr/sbin/mosquitto", "-c", os.path.join(host.media, "mosquitto.conf")])
    show_host(host, "board", "mqtt")
    # Long enough entries that "next" has something to skip.
    host.write_file("sequences/carol.lseq", lseq_bytes(64, 20000 // STEP_MS, STEP_MS))
    d = start(host)
    d.wait_for_log("MQTT connected", timeout=20)

    mqtt_lines = lines("mqtt")
    sub = shlex.split(mqtt_lines[0])
    assert sub[0] == "mosquitto_sub"
    watcher = subprocess.Popen(host.command(sub), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        time.sleep(0.5)
        for line in mqtt_lines[1:]:
            argv = shlex.split(line)
            assert argv[0] == "mosquitto_pub"
            before = player(host)
            r = host.exec(argv, check=False)
            assert r.returncode == 0, (line, r.stderr)
            if "Start Playlist" in line:
                harness.wait_until(lambda: player(host)["status"] == 1 and player(host)["currentEntry"].get("type") == "both",
                         what="the playlist to start")
            elif line.split("'")[1].endswith("/next"):
                harness.wait_until(lambda: player(host)["position"] > before["position"], what="the next entry")
            elif "/stop/" in line:
                harness.wait_until(lambda: player(host)["status"] == 0, what="the playlist to stop")
        time.sleep(0.5)
    finally:
        watcher.terminate()
        out, _ = watcher.communicate(timeout=5)
    got = {}
    for l in out.splitlines():
        topic, _, payload = l.partition(" ")
        got.setdefault(topic, []).append(payload)
    base = "%s/lyrd/%s/" % (mq["MQTTPrefix"], settings_values(example("settings", "board"))["HostName"])
    assert "online" in got.get(base + "availability", []), out
    assert "playing" in got.get(base + "status", []) and got[base + "status"][-1] == "idle", out
    assert "evening" in got.get(base + "playlist/name/status", []), out
    assert got.get(base + "version"), out
    assert complaints(d, baseline) == []
    assert d.stop() == 0


# ---- effects, pictures and show commands -----------------------------------------------------

def test_effects_pictures_and_show_commands(host, baseline):
    from test_effects import Hook, lseq, png
    import http.server
    import threading

    doorbell = example("media-file", "playlists/doorbell.json")
    doc = json.loads(doorbell)
    host.write_file("playlists/doorbell.json", doorbell)
    models = set()
    for entry in doc["mainPlaylist"]:
        if entry["type"] == "effect":
            host.write_file("effects/%s.lseq" % entry["effectName"], lseq(9, 12, STEP_MS, 99))
        if entry["type"] == "image":
            host.write_file("images/" + entry["imagePath"], png(2, 1, [[255, 0, 0, 0, 0, 255]]))
            models.add(entry["modelName"])
    host.write_file("config/model-overlays.json", {"models": [
        {"Name": m, "Type": "Channel", "StartChannel": 1001, "ChannelCount": 24, "StringCount": 2}
        for m in models]})
    # The device the URL line talks to, on this host.
    device = next(re.search(r"http://([\d.]+)", l).group(1) for l in lines("curl", "effects") if '"URL"' in l)
    host.exec(["ip", "addr", "add", device + "/32", "dev", "lo"])
    sock = host.socket()
    sock.bind((device, 80))
    server = http.server.HTTPServer((device, 80), Hook, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.server_activate()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    Hook.seen.clear()
    try:
        d = start(host)
        for line in lines("curl", "effects"):
            reply = curl(host, line)
            if "Effect Start" in line:
                assert "started with id" in reply, reply
            if line.endswith("/lyrd/effects"):
                assert [e["name"] for e in reply["runningEffects"]] == ["sparkle"], reply
            if '"URL"' in line:
                harness.wait_until(lambda: Hook.seen, what="the device to be asked")
                assert Hook.seen[0][0] == "GET" and Hook.seen[0][1].startswith("/relay")
        st, _, body = host.http("GET", "/lyrd/effects")
        assert json.loads(body)["runningEffects"] == []

        mark = len(d.log())
        st, _, body = host.http("POST", "/command", body={"command": "Start Playlist", "args": ["doorbell"]})
        assert st == 200, body
        harness.wait_until(lambda: "Started effect 'sparkle'" in d.log()[mark:], what="the background effect")
        harness.wait_until(lambda: player(host)["status"] == 0, timeout=20, what="the doorbell playlist to end")
        log = d.log()[mark:]
        assert log.index("Started effect 'chime'") < log.index("Started effect 'sparkle'")
        st, _, body = host.http("GET", "/lyrd/effects")
        assert json.loads(body)["runningEffects"] == [], "the last entry stopped the looping effect"
        assert complaints(d, baseline) == []
        assert d.stop() == 0
    finally:
        server.shutdown()


# ---- the web page's endpoints ----------------------------------------------------------------

def test_webpage_examples(host):
    host.start_daemon()
    with open(os.path.join(host.root, "show.lseq"), "wb") as f:
        f.write(lseq_bytes(64, 40, STEP_MS))
    replies = []
    for line in lines("webpage"):
        r = host.exec(shlex.split(line), check=False, timeout=20, cwd=host.root)
        assert r.returncode == 0, (line, r.stderr)
        replies.append(r.stdout)
    assert replies[0].strip() == "302 http://localhost:32322/ui/"
    assert json.loads(replies[1])["Message"] == "Stored show.lseq"
    names = [f["name"] for f in json.loads(replies[2])["folders"]["sequences"]]
    assert names == ["show.lseq"]
    assert json.loads(replies[3])["Status"] == "OK"
    assert 'uploadSizeLimitMB = "4096"' in host.read_file("settings")
    assert any("Uploaded" in l for l in json.loads(replies[4])["lines"])


def test_files_examples(host):
    host.start_daemon()
    with wave.open(os.path.join(host.root, "song.wav"), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(b"\0\0" * 8000)
    replies = []
    for line in lines("curl-files"):
        r = host.exec(shlex.split(line), check=False, timeout=20, cwd=host.root)
        assert r.returncode == 0, (line, r.stderr)
        replies.append(json.loads(r.stdout))
    wrong, stored, renamed, refused = replies
    assert wrong["respCode"] == 415 and "it belongs in music" in wrong["Message"], wrong
    assert stored["Message"] == "Stored song.wav" and stored["folder"] == "music"
    assert renamed["Message"] == "Renamed song.wav to carol.wav" and renamed["references"] == []
    assert refused["respCode"] == 415 and "not video" in refused["Message"], refused
    assert sorted(os.listdir(os.path.join(host.media, "music"))) == ["carol.wav"]
    for folder in ("sequences", "videos"):  # nothing refused was kept
        path = os.path.join(host.media, folder)
        assert not os.path.isdir(path) or os.listdir(path) == [], folder


def test_clock_and_place_examples(host):
    host.start_daemon(env={"TZ": "UTC"})
    host.wait_http()
    replies = []
    for line in lines("curl-clock"):
        r = host.exec(shlex.split(line), check=False, timeout=20, cwd=host.root)
        assert r.returncode == 0, (line, r.stderr)
        replies.append(json.loads(r.stdout))
    assert replies[0]["Status"] == "OK" and replies[0]["restart"] == []
    board = replies[1]["board"]
    assert board["timeZone"] == "Europe/Berlin" and board["location"]["set"] is True
    assert board["utcOffset"] in (3600, 7200) and board["location"]["sunrise"] < board["location"]["sunset"]
    assert replies[2]["restart"] == ["HostName"] and replies[2]["restartNeeded"] == ["HostName"]
    assert replies[3]["Status"] == "OK"

    def restarted():
        try:
            st, _, body = host.http("GET", "/ui/api/settings")
        except OSError:
            return False
        return st == 200 and json.loads(body)["values"]["HostName"] == "front-yard"
    harness.wait_until(restarted, timeout=60, what="the board back with its new HostName", interval=0.3)
    assert status(host)["restartNeeded"] == [] and status(host)["board"]["timeZone"] == "Europe/Berlin"


def test_show_api_examples(host, baseline):
    d = host.start_daemon()
    replies = []
    for line in lines("show-api"):
        r = host.exec(shlex.split(line), check=False, timeout=20)
        assert r.returncode == 0, (line, r.stderr)
        replies.append(r.stdout)
    created, read, stale, bad, saved, preview, schedule, check, history = replies
    assert json.loads(created)["Status"] == "OK"
    head, _, body = read.replace("\r\n", "\n").partition("\n\n")
    assert 'ETag: "' in head and json.loads(body)["name"] == "porch"
    assert json.loads(stale)["respCode"] == 409
    problem = json.loads(bad)["errors"][0]
    assert problem["path"] == "/mainPlaylist/0/duration" and "number" in problem["message"]
    assert json.loads(saved)["Status"] == "OK"
    items = json.loads(preview)["items"]
    assert len(items) in (2, 3) and all(i["playlist"] == "porch" and "18:00:00" in i["startText"] for i in items)
    assert json.loads(schedule)["Status"] == "OK"
    harness.wait_until(lambda: status(host)["next_playlist"]["playlist"] == "porch", what="the schedule in use")
    assert json.loads(check)["errors"][0]["path"] == "/channelOutputs/0/universes/0/channelCount"
    assert len(json.loads(history)["versions"]) == 1
    assert '"duration" : 10' in host.read_file("playlists/porch.json")
    assert complaints(d, baseline) == []


def test_home_assistant_examples(host, baseline):
    mq = settings_values(example("settings", "mqtt"))
    host.write_file("mosquitto.conf", "listener %s 127.0.0.1\nallow_anonymous true\n" % mq["MQTTPort"])
    host.spawn(["/usr/sbin/mosquitto", "-c", os.path.join(host.media, "mosquitto.conf")])
    show_host(host, "board", "mqtt")
    d = start(host)
    d.wait_for_log("Home Assistant discovery sent", timeout=20)
    sub, *pubs = lines("homeassistant")
    r = host.exec(shlex.split(sub), check=False, timeout=20)
    assert r.returncode in (0, 27), r.stderr  # 27: -W ran out, as it should
    configs = {}
    for l in r.stdout.splitlines():
        topic, _, payload = l.partition(" ")
        configs[topic.split("/")[1] + "/" + topic.split("/")[3]] = json.loads(payload)
    assert configs["select/playlist"]["options"] == ["evening"]
    assert {"button/stop_now", "number/volume", "switch/scheduler", "sensor/next_show"} <= set(configs)
    for line in pubs:
        r = host.exec(shlex.split(line), check=False)
        assert r.returncode == 0, (line, r.stderr)
    harness.wait_until(lambda: status(host)["next_playlist"]["playlist"] == "Scheduler is disabled.", what="scheduler off")
    harness.wait_until(lambda: status(host)["volume"] == 40, what="volume 40")
    assert complaints(d, baseline) == []
    assert d.stop() == 0


def test_securing_examples(net, baseline):
    secure = settings_values(example("settings", "secure"))
    curls = lines("curl-secure")
    address = re.search(r"http://([\d.]+):", curls[0]).group(1)
    host = net.add_host("porch", addresses=[address + "/24"])
    show_host(host, "board", "secure")
    assert secure["APIListenAddress"] == "eth0"
    d = host.start_daemon(["-f"])
    harness.wait_until(lambda: host.exec(["curl", "-s", "-o", "/dev/null", "http://%s:32322/lyrd/status" % address],
                               check=False).returncode == 0, what="the API on eth0")
    for line in curls:
        argv = shlex.split(line, comments=True)
        want = re.search(r"#\s*(\d{3})\s*$", line)
        r = host.exec(argv + ["-w", "\n%{http_code}"], check=False, timeout=20)
        assert r.returncode == 0, (line, r.stderr)
        body, _, code = r.stdout.rpartition("\n")
        assert code == (want.group(1) if want else "200"), (line, r.stdout)
        if line.endswith("/ui/api/auth"):
            assert json.loads(body) == {"required": True, "authorized": False}
    # Listening on eth0 only: loopback is not answered.
    r = host.exec(["curl", "-s", "http://127.0.0.1:32322/lyrd/status"], check=False)
    assert r.returncode == 7  # could not connect
    assert d.stop() == 0


def test_lost_token_reset_at_the_board(host):
    token = settings_values(example("settings", "secure"))["APIToken"]
    (line,) = lines("reset-token")
    argv = shlex.split(line)
    # As the package's account, with the package's path: here the test's own install tree.
    assert argv[:3] == ["sudo", "-u", "lyr"] and argv[3] == "/usr/lib/lyrd/src/lyrd", argv
    host.write_file("settings", 'APIToken = "%s"\n' % token)
    d = host.start_daemon(["-f"])
    assert json.loads(host.http("GET", "/ui/api/auth")[2]) == {"required": True, "authorized": False}
    r = host.run_lyrd(argv[4:])
    assert r.returncode == 0 and "The access token is cleared" in r.stdout, r.stdout + r.stderr
    assert json.loads(host.http("GET", "/ui/api/auth")[2]) == {"required": False, "authorized": True}
    assert token not in host.read_file("settings")
    assert d.stop() == 0


def test_mqtt_with_a_token_runs_playback_but_no_script(host, baseline):
    mq = settings_values(example("settings", "mqtt"))
    token = settings_values(example("settings", "secure"))["APIToken"]
    host.write_file("mosquitto.conf", "listener %s 127.0.0.1\nallow_anonymous true\n" % mq["MQTTPort"])
    host.spawn(["/usr/sbin/mosquitto", "-c", os.path.join(host.media, "mosquitto.conf")])
    show_host(host, "board", "mqtt")
    with open(os.path.join(host.media, "settings"), "a") as f:
        f.write('APIToken = "%s"\n' % token)
    host.write_file("scripts/fog.sh", "#!/bin/sh\ntouch \"$(dirname \"$0\")/fog-ran\"\n", mode=0o755)
    d = start(host)
    d.wait_for_log("MQTT connected", timeout=20)
    start_line, script_line = lines("mqtt-secure")
    for line in (start_line, script_line):
        r = host.exec(shlex.split(line), check=False)
        assert r.returncode == 0, (line, r.stderr)
    harness.wait_until(lambda: player(host)["status"] == 1, what="the playlist to start")
    d.wait_for_log("MQTT message on '/set/command/Run Script' ignored: with an API token set")
    assert not os.path.exists(os.path.join(host.media, "scripts", "fog-ran"))
    assert d.stop() == 0


def test_url_entry_sends_its_headers(host, baseline):
    import http.server
    import threading
    seen = []

    class Gate(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            seen.append((self.path, self.headers.get("Authorization")))
            self.send_response(200)
            self.end_headers()

        def log_message(self, *args):
            pass

    gate = harness.in_namespace(host.netns, lambda: http.server.HTTPServer(("127.0.0.1", 8081), Gate))
    threading.Thread(target=gate.serve_forever, daemon=True).start()
    try:
        doc = json.loads(example("media-file", "playlists/gate.json"))
        entry = doc["mainPlaylist"][0]
        assert entry["url"].startswith("http://127.0.0.1:8081/")
        host.write_file("playlists/gate.json", example("media-file", "playlists/gate.json"))
        d = start(host)
        assert host.http("POST", "/command", {"command": "Start Playlist", "args": ["gate", "false"]})[0] == 200
        harness.wait_until(lambda: seen, what="the url entry's request")
        assert seen == [("/gate/open", entry["headers"]["Authorization"])]
        harness.wait_until(lambda: player(host)["status"] == 0, what="the playlist to end")
        st, _, config = host.http("GET", "/player")
        assert "gate-opener-token" not in d.log() and "gate-opener-token" not in config
        assert complaints(d, baseline) == []
    finally:
        gate.shutdown()
        gate.server_close()


# ---- Art-Net and DDP controllers, remaps ----------------------------------------------------

class ControllerPackets:
    """Art-Net universes and DDP frames arriving at the controllers' addresses."""

    def __init__(self, host):
        import socket as so
        self.art = host.socket(so.AF_INET, so.SOCK_DGRAM)
        self.art.bind(("0.0.0.0", 6454))
        self.ddp = host.socket(so.AF_INET, so.SOCK_DGRAM)
        self.ddp.setsockopt(so.SOL_SOCKET, so.SO_RCVBUF, 8 << 20)
        self.ddp.bind(("0.0.0.0", 4048))
        self.universes = {}  # port address -> data length
        self.syncs = 0
        self.frames = []  # whole DDP frames
        self._buf = bytearray()

    def collect(self, seconds):
        import select
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            r, _, _ = select.select([self.art, self.ddp], [], [], 0.2)
            for s in r:
                p = s.recv(2048)
                if s is self.art and p[:8] == b"Art-Net\0":
                    if p[8:10] == b"\x00\x50":
                        self.universes[p[14] | (p[15] << 8)] = (p[16] << 8) | p[17]
                    elif p[8:10] == b"\x00\x52":
                        self.syncs += 1
                elif s is self.ddp:
                    self._buf += p[10:]
                    if p[0] & 0x01:
                        self.frames.append(bytes(self._buf))
                        self._buf = bytearray()

    def close(self):
        self.art.close()
        self.ddp.close()


def test_controllers_and_remaps(net, baseline):
    outputs = json.loads(example("controllers", "config/co-universes.json"))
    art = outputs["channelOutputs"][0]
    ddp = outputs["channelOutputs"][1]
    art_address = art["universes"][0]["address"]
    prefix = ".".join(art_address.split(".")[:3])
    board = net.add_host("board", addresses=[prefix + ".2/24"])
    ctl = net.add_host("ctl", addresses=[art_address + "/24", ddp["address"] + "/24"])
    # Addresses with their broadcast address, as a DHCP lease gives one:
    # OpSync goes by directed broadcast.
    for h, a in ((board, prefix + ".2"), (ctl, art_address)):
        h.exec(["ip", "addr", "del", a + "/24", "dev", "eth0"])
        h.exec(["ip", "addr", "add", a + "/24", "brd", "+", "dev", "eth0"])
    rx = ControllerPackets(ctl)
    try:
        show_host(board, "board")
        for name in ("config/co-universes.json", "config/channelremap.json", "playlists/arches.json"):
            board.write_file(name, example("controllers", name))
        playlist = json.loads(example("controllers", "playlists/arches.json"))
        seq = next(e["sequenceName"] for e in playlist["mainPlaylist"] if e["type"] == "sequence")
        top = ddp["startChannel"] + ddp["channelCount"] - 1
        board.write_file("sequences/" + seq, lseq_bytes(top, 1500 // STEP_MS, STEP_MS))
        d = start(board)
        assert "Channel remaps: 2 loaded" in d.log()
        rx.collect(0.3)
        st, _, body = board.http("POST", "/command", body={"command": "Start Playlist", "args": ["arches"]})
        assert st == 200, body
        rx.collect(2.5)
        harness.wait_until(lambda: player(board)["status"] == 0, what="the playlist to end")

        u = art["universes"][0]
        assert rx.universes == {u["id"] + i: u["channelCount"] for i in range(u["universeCount"])}
        assert rx.syncs > 0
        remaps = json.loads(example("controllers", "config/channelremap.json"))["remaps"]
        moving = [f for f in rx.frames if any(f)]
        assert moving and all(len(f) == ddp["channelCount"] for f in moving)
        remaps = {r["name"]: r for r in remaps}
        first = ddp["startChannel"]

        def pattern(n, channel, count):
            """Channels channel.. of frame n of the test sequence (lseq_bytes)."""
            out = bytearray((n + channel - 1 + k) & 0xFF for k in range(count))
            for i in range(max(0, 5 - channel)):
                out[i] = struct.pack(">I", n)[channel - 1 + i]
            return bytes(out)

        def copied(f, r, n):
            dst = r["destination"] - first
            return all(f[dst + i * r["count"]:dst + (i + 1) * r["count"]] == pattern(n, r["source"], r["count"])
                       for i in range(r.get("loops", 1)))

        # The frame number's low byte from the last channel, which no remap touches.
        checked = [(f, (f[-1] - (first + ddp["channelCount"] - 2)) & 0xFF) for f in moving[1:-4]]
        assert checked
        for f, n in checked:
            low = [pattern(m, 1, 4) for m in range(n, 1500 // STEP_MS, 256)]
            dst = remaps["arches"]["destination"] - first
            assert f[dst:dst + 4] in low, "arches: the frame number block"
            assert f[dst + 4:dst + 150] == pattern(n, 5, 146), "arches"
            assert copied(f, remaps["tree-copy"], n), "tree-copy, switched on by the playlist"
        for line in lines("curl-remap"):
            assert curl(board, line)["Message"] == "channel remaps reloaded"
        assert complaints(d, baseline) == []
        assert d.stop() == 0
    finally:
        rx.close()


# ---- recording from a sequencer ----------------------------------------------------------------

def test_recording_from_a_sequencer(net, baseline):
    from test_recording import BOARD, DESK, inputs, lseq_frames, require_input, send_frames, wait_last_frame_sampled
    desk = net.add_host("desk", addresses=[DESK + "/24"])
    board = net.add_host("board", addresses=[BOARD + "/24"])
    board.exec(["ip", "route", "add", "239.0.0.0/8", "dev", "eth0"])  # for the sACN multicast groups
    show_host(board, "board")
    board.write_file("config/ci-universes.json", inputs(1))
    d = start(board)
    require_input(board)
    start_line, status_line, stop_line = lines("recording")
    reply = curl(board, start_line)
    assert reply["Message"] == "Recording carol.lseq" and reply["recording"]["active"], reply
    send_frames(desk, [1], 20, 60, min_gap_ms=60)  # the sequencer plays the show, each frame >= 60 ms
    wait_last_frame_sampled(board, 20)
    reply = curl(board, status_line)
    assert reply["active"] and reply["name"] == "carol.lseq" and reply["frames"] > 20, reply
    reply = curl(board, stop_line)
    assert reply["Message"].startswith("Recording carol.lseq saved: "), reply
    with open(os.path.join(board.media, "sequences", "carol.lseq"), "rb") as f:
        data = f.read()
    assert struct.unpack("<H", data[20:22])[0] == 25
    assert b"mf" in data[24:64] and b"carol.ogg\0" in data[24:64]
    counters = [int.from_bytes(fr[0:4], "big") for fr in lseq_frames(data)]
    seen = [k for i, k in enumerate(counters) if k and (i == 0 or counters[i - 1] != k)]
    assert seen == list(range(1, 21)), counters
    assert complaints(d, baseline) == []


# ---- lights straight from the board -----------------------------------------------------------

def test_lights_straight_from_the_board(host, baseline, tmp_path):
    import devices
    from test_direct_outputs import decode, matching_sequence_frame, play
    doc = json.loads(example("direct", "config/co-universes.json"))
    outputs = doc["channelOutputs"]
    fifos, ports = {}, {}
    for o in outputs:  # each device stood in by a FIFO or a pseudo-terminal
        if o["type"] == "spi-pixels":
            fifos[o["device"]] = devices.FifoCapture(os.path.join(host.media, "spi%d.fifo" % len(fifos)))
            o["real"], o["device"] = o["device"], fifos[o["device"]].path
        else:
            ports[o["device"]] = devices.PtyPort()
            o["real"], o["device"] = o["device"], ports[o["device"]].path
    try:
        show_host(host, "board")
        host.write_file("config/co-universes.json", doc)
        conf = os.path.join(host.root, "asound-null.conf")
        with open(conf, "w") as f:
            f.write(ALSA_NULL)
        d = host.start_daemon(["-f"], env={"ALSA_CONFIG_PATH": conf}, wait=False)
        widget = next(ports[o["real"]] for o in outputs if o.get("protocol") == "enttec-pro")
        assert widget.read(5, timeout=15) == bytes([0x7E, 10, 0, 0, 0xE7])
        widget.write(bytes([0x7E, 10, 4, 0, 0x56, 0x34, 0x12, 0x00, 0xE7]))
        d.wait_ready()
        host.wait_http()
        top = max(o["startChannel"] - 1 + o.get("channelCount", o.get("pixelCount", 0) * 3) for o in outputs)
        play(host, "board", top, 400)

        ws = outputs[0]
        curve = [int(255 * (v / 255) ** ws["gamma"] * ws["brightness"] / 100 + 0.5) for v in range(256)]
        cap = fifos[ws["real"]]
        harness.wait_until(lambda: cap.size() > 5 * (ws["pixelCount"] * 9 + 90), 15, "WS2812 frames")
        got = decode("ws2812", ws["colorOrder"], ws["pixelCount"], cap.snapshot(), str(tmp_path))
        f = matching_sequence_frame(ws["colorOrder"], ws["pixelCount"], ws["startChannel"], got, 400, curve)
        assert f is not None, got[:4]

        for line in lines("curl-devices"):
            info = curl(host, line)
            by_device = {x["device"]: x for x in info["devices"]}
            assert len(by_device) == len(outputs)
            assert all(x["open"] for x in by_device.values()), by_device
            assert by_device[widget.path]["serialNumber"] == "00123456"
        assert "Enttec DMX USB Pro serial number 00123456" in d.log()
        assert complaints(d, baseline) == []
        assert d.stop() == 0
    finally:
        host.stop_daemons()
        for c in fifos.values():
            c.close()
        for p in ports.values():
            p.close()


def test_unattended_health_metrics_backup_and_restore(host, baseline):
    d = start(host)
    host.write_file("config/schedule.json", json.loads(example("backup-schedule")))

    def backup_entry_loaded():
        return [e.get("command") for e in
                host.http_json("GET", "/lyrd/schedule")[1]["schedule"]["entries"]] == ["Backup Configuration"]
    # The daemon takes in an edited schedule (and keeps its last good copy
    # in config/) within a second; the restore below exchanges config/, so
    # it waits for that, as a person restoring after an edit would.
    harness.wait_until(backup_entry_loaded, 10, "the edited schedule taken in")
    healthz, metrics, backup, restore = lines("unattended")
    r = host.exec(shlex.split(healthz) + ["-w", "\n%{http_code}"], check=False)
    assert r.stdout.startswith("ok: main loop turning") and r.stdout.endswith("\n200"), r.stdout
    r = host.exec(shlex.split(metrics), check=False)
    assert r.returncode == 0 and 'lyrd_info{version="' in r.stdout and "lyrd_uptime_seconds " in r.stdout
    archive = "/tmp/yard.tar.gz"
    try:
        assert curl(host, backup) == ""
        with open(archive, "rb") as f:
            assert f.read(2) == b"\x1f\x8b"
        reply = curl(host, restore)
        assert reply["Message"].startswith("Restored ") and reply["restart"] is False, reply
    finally:
        if os.path.exists(archive):
            os.unlink(archive)
    # The nightly backup entry is a schedule entry like any other.
    host.http("POST", "/lyrd/schedule", body={"command": "reload"})
    harness.wait_until(backup_entry_loaded, 10, "the backup entry in the schedule")
    st, _, text = host.http("POST", "/command", body={"command": "Backup Configuration", "args": ["7"]})
    assert st == 200 and text.startswith("Backup written: backups/"), text
    assert complaints(d, baseline) == []


def test_prometheus_job_is_a_valid_configuration(tmp_path):
    if not shutil.which("promtool"):
        pytest.skip("Debian's prometheus package is not installed")
    conf = tmp_path / "prometheus.yml"
    conf.write_text(example("prometheus") + "\n")
    r = subprocess.run(["promtool", "check", "config", str(conf)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
