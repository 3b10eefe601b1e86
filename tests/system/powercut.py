"""SIGKILL at a random moment while the daemon saves: settings, an uploaded
playlist, the volume (config/volume.json), a restore (the schedule and the
whole config folder), a nightly backup, an upload into sequences and a
recording.  After each kill the daemon starts again, and every file is its
old or its new version and parses: nothing half-written, no temporary file
left behind.  Used by tests/system/test_powercut.py (a few kills) and
bench/bench_powercut.py (200)."""
import io
import json
import os
import random
import signal
import struct
import tarfile
import threading
import time

import harness

INPUTS = {"channelInputs": [{"enabled": 1, "universes": [
    {"active": 1, "protocol": "sacn", "id": 1, "startChannel": 1, "channelCount": 512}]}]}


class Writers:
    """Threads that keep saving until stopped; every version they may have
    written is remembered."""

    def __init__(self, host, archive, rng):
        self.host = host
        self.archive = archive
        self.rng = rng
        self.stop = threading.Event()
        self.descriptions = set()
        self.playlists = set()
        self.volumes = set()
        self.threads = []
        self.n = 0

    def _next(self):
        self.n += 1
        return self.n

    def _loop(self, step):
        while not self.stop.is_set():
            try:
                step()
            except (OSError, ValueError, AssertionError):
                time.sleep(0.01)  # the daemon is gone or busy: try again

    def settings(self):
        v = "v%d" % self._next()
        self.descriptions.add(v)
        self.host.http("POST", "/ui/api/settings", body={"values": {"HostDescription": v}}, timeout=3)

    def playlist(self):
        n = self._next()
        body = json.dumps({"name": "show", "desc": "x" * (n % 5000), "n": n})
        self.playlists.add(body)
        self.host.http("POST", "/ui/api/files/playlists/show.json", body=body, timeout=3)

    def volume(self):
        v = self._next() % 101
        self.volumes.add(v)
        self.host.http("POST", "/lyrd/volume/%d" % v, timeout=3)

    def restore(self):
        self.host.http("POST", "/ui/api/restore?restart=0", body=self.archive,
                       headers={"Content-Type": "application/gzip"}, timeout=10)
        time.sleep(0.2)

    def backup(self):
        self.host.http("POST", "/command", body={"command": "Backup Configuration", "args": ["3"]}, timeout=10)
        time.sleep(0.1)

    def upload(self):
        # Behind a sequence header: the folder takes nothing else.
        body = "LSEQ" + os.urandom((1 << 20) - 2).hex()
        self.host.http("POST", "/ui/api/files/sequences/big.bin", body=body, timeout=10)

    def record(self):
        self.host.http("POST", "/recording/start", body={"name": "take", "interval": 25}, timeout=3)
        time.sleep(self.rng.uniform(0.05, 0.4))
        self.host.http("POST", "/recording/stop", timeout=5)

    def start(self):
        for f in (self.settings, self.playlist, self.volume, self.restore, self.backup, self.upload, self.record):
            t = threading.Thread(target=self._loop, args=(f,), daemon=True)
            t.start()
            self.threads.append(t)

    def join(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=15)


def lseq_ok(data):
    """A whole .lseq file: header, and every frame its count announces."""
    if len(data) < 24 or data[:4] != b"LSEQ":
        return False
    header, channels, count = struct.unpack("<III", data[8:20])
    return channels > 0 and len(data) >= header + count * channels


def check(host, w, initial):
    """Every file old or new, parsing, nothing left behind (the daemon has
    started since the kill and cleaned up); returns a list of problems."""
    bad = []
    media = host.media
    for root, dirs, files in os.walk(media):
        for name in files:
            if ".tmp." in name or name.startswith(".upload-") or name.endswith(".lseq.tmp"):
                bad.append("left behind: " + os.path.join(root, name))
    text = open(os.path.join(media, "settings")).read()
    desc = None
    for line in text.splitlines():
        if line.strip() and "=" not in line:
            bad.append("settings line without '=': %r" % line)
        if line.startswith("HostDescription"):
            desc = line.split("=", 1)[1].strip().strip('"')
    if desc is not None and desc not in w.descriptions | initial["HostDescription"]:
        bad.append("settings: HostDescription %r was never written" % desc)
    for folder in ("config", "playlists"):
        for name in os.listdir(os.path.join(media, folder)):
            p = os.path.join(media, folder, name)
            if name.endswith(".json") and os.path.isfile(p):
                try:
                    json.load(open(p))
                except ValueError as e:
                    bad.append("%s/%s does not parse: %s" % (folder, name, e))
    show = os.path.join(media, "playlists", "show.json")
    if os.path.exists(show) and open(show).read() not in w.playlists | initial["show"]:
        bad.append("playlists/show.json is neither an old nor a new version")
    vol = os.path.join(media, "config", "volume.json")
    if os.path.exists(vol) and json.load(open(vol))["volume"] not in w.volumes | initial["volume"]:
        bad.append("config/volume.json holds a volume never set")
    sched = json.load(open(os.path.join(media, "config", "schedule.json")))
    if sched != initial["schedule"]:
        bad.append("config/schedule.json changed: %r" % sched)
    for name in os.listdir(os.path.join(media, "sequences")):
        p = os.path.join(media, "sequences", name)
        if name.endswith(".lseq") and not lseq_ok(open(p, "rb").read()):
            bad.append("sequences/%s is not a whole sequence" % name)
        if name == "big.bin" and os.path.getsize(p) != 2 << 20:
            bad.append("sequences/big.bin is cut short")
    for name in os.listdir(os.path.join(media, "backups")):
        try:
            with tarfile.open(os.path.join(media, "backups", name)) as t:
                t.getnames()
        except (tarfile.TarError, EOFError, OSError) as e:
            bad.append("backups/%s does not read: %s" % (name, e))
    return bad


def run(host, kills, seed=31, log=print):
    """`kills` rounds of: start, check what the last kill left, save in every
    way at once, SIGKILL at a random moment.  Returns the problems found
    (round, list) and the start-up times."""
    rng = random.Random(seed)
    schedule = [{"playlist": "show", "day": 7, "startTime": "03:00:00", "endTime": "03:10:00"}]
    host.write_settings({"HostDescription": "start"})
    host.write_file("config/ci-universes.json", INPUTS)
    host.write_file("config/schedule.json", schedule)
    show = json.dumps({"name": "show", "n": 0})
    host.write_file("playlists/show.json", show)
    host.write_file("config/volume.json", {"volume": 70})
    os.makedirs(os.path.join(host.media, "backups"), exist_ok=True)
    d = host.start_daemon(["-f"])
    host.wait_http()
    archive = backup_bytes(host)
    d.proc.kill()
    d.proc.wait()
    # What the archive (and so any restore) puts back is always a version.
    known = {"HostDescription": {"start"}, "show": {show}, "volume": {70}, "schedule": schedule}
    problems, started = [], []
    w = None
    for i in range(kills + 1):
        t0 = time.monotonic()
        d = host.start_daemon(["-f"], timeout=30)
        host.wait_http(timeout=30)
        started.append(time.monotonic() - t0)
        if w is not None:
            bad = check(host, w, known)
            if bad:
                problems.append((i, bad))
                log("kill %d: %s" % (i, "; ".join(bad)))
            known["HostDescription"] |= w.descriptions
            known["show"] |= w.playlists
            known["volume"] |= w.volumes
        if i == kills:
            d.stop()
            break
        w = Writers(host, archive, rng)
        w.start()
        time.sleep(rng.uniform(0.05, 1.5))
        d.proc.send_signal(signal.SIGKILL)
        d.proc.wait()
        w.join()
    return problems, started


def current_description(host):
    for line in open(os.path.join(host.media, "settings")).read().splitlines():
        if line.startswith("HostDescription"):
            return line.split("=", 1)[1].strip().strip('"')
    return None


def backup_bytes(host):
    """The board's backup as bytes (the HTTP helper decodes text)."""
    import http.client
    c = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=10)
    c.sock = host.connect()
    c.request("GET", "/ui/api/backup")
    r = c.getresponse()
    data = r.read()
    c.close()
    assert r.status == 200 and data[:2] == b"\x1f\x8b"
    return data
