"""Backup and restore: GET /ui/api/backup is one tar.gz that GNU tar and
bsdtar (libarchive-tools) both list, without the secrets unless asked for
with the token; a restore into a fresh daemon gives the same configuration
(diff -r); a truncated, foreign or broken archive is refused with the
reason and changes nothing; the nightly command keeps the newest N."""
import gzip
import http.client
import io
import os
import shutil
import subprocess
import tarfile
import time

import pytest

import harness

SCHEDULE = [{"playlist": "show", "day": 7, "startTime": "18:00:00", "endTime": "22:00:00", "repeat": True}]


TOKEN = {"Authorization": "Bearer s3cret"}


def fetch(host, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=20)
    c.sock = host.connect()
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Content-Type", ""), data


def post(host, path, data, headers=TOKEN):
    c = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=30)
    c.sock = host.connect()
    c.request("POST", path, body=data, headers=headers)
    r = c.getresponse()
    body = r.read().decode()
    c.close()
    return r.status, body


def configure(host):
    host.write_settings({"HostName": "yard", "APIToken": "s3cret", "MQTTPassword": "hunter2", "lyrMode": "player"})
    host.write_file("config/schedule.json", SCHEDULE)
    host.write_file("config/co-universes.json", {"channelOutputs": [{"type": "universes", "enabled": 1,
                    "universes": [{"active": 1, "id": 1, "startChannel": 1, "channelCount": 512,
                                   "address": "127.0.0.1"}]}]})
    host.write_file("playlists/show.json", {"name": "show", "mainPlaylist": [{"type": "pause", "duration": 5}]})
    host.write_file("scripts/hello.sh", "#!/bin/sh\necho hi\n", mode=0o755)
    host.write_file("sequences/show.lseq", b"LSEQ" + bytes(60))


def listing(tool, data, tmp):
    path = os.path.join(tmp, "b.tar.gz")
    with open(path, "wb") as f:
        f.write(data)
    r = subprocess.run([tool, "-tzf" if tool == "tar" else "-tf", path], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return sorted(r.stdout.split())


def member(data, name):
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        return t.extractfile(name).read().decode()


def test_backup_lists_with_tar_and_bsdtar_and_restores_into_a_fresh_daemon(net):
    if not shutil.which("bsdtar"):
        pytest.skip("libarchive-tools (bsdtar) is not installed")
    old, fresh = net.add_host("old"), net.add_host("fresh")
    configure(old)
    old.start_daemon(["-f"])
    old.wait_http()

    # Playlists, scripts and presets hold device passwords: the token, always.
    assert fetch(old, "/ui/api/backup")[0] == 401
    st, ctype, data = fetch(old, "/ui/api/backup", TOKEN)
    assert st == 200 and ctype == "application/gzip" and data[:2] == b"\x1f\x8b"
    want = ["config/co-universes.json", "config/schedule.json", "lyrd-backup.json", "playlists/show.json",
            "scripts/hello.sh", "settings"]
    assert listing("tar", data, old.root) == want
    assert listing("bsdtar", data, old.root) == want
    settings = member(data, "settings")
    assert "HostName" in settings and "s3cret" not in settings and "hunter2" not in settings
    # The secrets need the token; the sequences are asked for.
    assert fetch(old, "/ui/api/backup?secrets=1")[0] == 401
    st, _, full = fetch(old, "/ui/api/backup?secrets=1&sequences=1", TOKEN)
    assert st == 200 and "s3cret" in member(full, "settings")
    assert "sequences/show.lseq" in listing("bsdtar", full, old.root)

    # Into a fresh daemon: the same configuration, secrets and all.
    fresh.start_daemon(["-f"])
    fresh.wait_http()
    st, body = post(fresh, "/ui/api/restore", full)
    assert st == 200, body
    assert '"restart":true' in body and "backups/before-restore-" in body
    fresh.daemons[-1].wait_for_log("Performing Restart", timeout=15)
    fresh.wait_http()
    fresh.daemons[-1].wait_for_log("Starting main processing loop", timeout=20,
                                   start=fresh.daemons[-1].log().index("Performing Restart"))
    for folder in ("config", "playlists", "scripts", "sequences"):
        r = subprocess.run(["diff", "-r", "-x", ".lastgood", os.path.join(old.media, folder),
                            os.path.join(fresh.media, folder)], capture_output=True, text=True)
        assert r.returncode == 0, r.stdout
    assert subprocess.run(["diff", os.path.join(old.media, "settings"), os.path.join(fresh.media, "settings")],
                          capture_output=True).returncode == 0
    st, body = fresh.http_json("GET", "/lyrd/schedule")
    assert [e["playlist"] for e in body["schedule"]["entries"]] == ["show"]


def test_bad_archives_are_refused_and_change_nothing(host):
    configure(host)
    host.start_daemon(["-f"])
    host.wait_http()
    st, _, good = fetch(host, "/ui/api/backup", TOKEN)
    before = subprocess.run(["find", host.media, "-type", "f", "-not", "-path", "*/.lastgood/*"],
                            capture_output=True, text=True).stdout

    def refused(data, code, text):
        st, body = post(host, "/ui/api/restore?restart=0", data)
        assert st == code and text in body, body

    refused(good[:len(good) // 2], 400, "The archive is cut short or damaged")
    refused(b"not an archive at all", 400, "Not a backup archive")
    foreign = io.BytesIO()
    with tarfile.open(fileobj=foreign, mode="w:gz") as t:
        info = tarfile.TarInfo("etc/passwd")
        info.size = 4
        t.addfile(info, io.BytesIO(b"root"))
    refused(foreign.getvalue(), 400, "Not a lyrd backup")
    # One file that would not load: named, nothing replaced.
    broken = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(good)) as src, tarfile.open(fileobj=broken, mode="w:gz") as dst:
        for m in src.getmembers():
            data = src.extractfile(m).read()
            if m.name == "config/schedule.json":
                data = b'[{"playlist": "show", "startTime": "25:99:00"}]'
                m.size = len(data)
            dst.addfile(m, io.BytesIO(data))
    refused(broken.getvalue(), 422, "config/schedule.json would not load: /0/")
    escape = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(good)) as src, tarfile.open(fileobj=escape, mode="w:gz") as dst:
        for m in src.getmembers():
            dst.addfile(m, src.extractfile(m))
        evil = tarfile.TarInfo("config/../../evil")
        evil.size = 1
        dst.addfile(evil, io.BytesIO(b"x"))
    refused(escape.getvalue(), 400, "which is not part of a lyrd configuration")
    after = subprocess.run(["find", host.media, "-type", "f", "-not", "-path", "*/.lastgood/*"],
                           capture_output=True, text=True).stdout
    assert after == before

    # A good one with restart=0: replaced, the old one kept as an archive.
    host.write_file("playlists/extra.json", {"name": "extra"})
    st, body = post(host, "/ui/api/restore?restart=0", good)
    assert st == 200, body
    assert not os.path.exists(os.path.join(host.media, "playlists", "extra.json"))
    kept = [n for n in os.listdir(os.path.join(host.media, "backups")) if n.startswith("before-restore-")]
    assert len(kept) == 1
    with tarfile.open(os.path.join(host.media, "backups", kept[0])) as t:
        assert "playlists/extra.json" in t.getnames()


def test_the_backup_command_keeps_the_newest(host):
    configure(host)
    host.start_daemon(["-f"])
    host.wait_http()
    backups = os.path.join(host.media, "backups")
    made = []
    for i in range(3):
        st, _, text = host.http("POST", "/command", body={"command": "Backup Configuration", "args": ["2"]},
                                headers=TOKEN)
        assert st == 200 and text.startswith("Backup written: backups/lyrd-backup-yard-"), text
        made.append(text.rsplit("/", 1)[1])
        # Names are to the second; the next one gets a name of its own.
        second = int(time.time())
        harness.wait_until(lambda: int(time.time()) > second, 3, "the next second")
    names = sorted(os.listdir(backups))
    assert names == sorted(made[1:]), names
    for n in names:
        with tarfile.open(os.path.join(backups, n)) as t:
            assert "config/schedule.json" in t.getnames()


def test_backups_stream_one_at_a_time_and_hold_no_disk(host):
    """A download's archive is made as it is taken: a slow client holds no
    copy of the media in tmp/, a second backup meanwhile is told to come
    back later, and the status stays quick."""
    configure(host)
    host.write_file("sequences/big.lseq", os.urandom(24 << 20))
    host.start_daemon(["-f"])
    host.wait_http()
    slow = host.connect()
    slow.sendall(b"GET /ui/api/backup?sequences=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 b"Authorization: Bearer s3cret\r\nConnection: close\r\n\r\n")
    first = slow.recv(65536)
    assert first.startswith(b"HTTP/1.1 200"), first[:200]
    tmp = os.path.join(host.media, "tmp")
    # The slow client reads no more: the archive waits for it, in memory.
    time.sleep(1.0)
    held = sum(os.path.getsize(os.path.join(tmp, n)) for n in os.listdir(tmp)) if os.path.isdir(tmp) else 0
    assert held < (1 << 20), "the backup took %d bytes of tmp/" % held
    st, _, body = fetch(host, "/ui/api/backup?sequences=1", TOKEN)
    assert st == 503 and b"try again" in body, body[:300]
    started = time.monotonic()
    st, _ = host.http_json("GET", "/lyrd/status")
    print("BENCH_RESULT backup_status_latency_ms %.0f" % ((time.monotonic() - started) * 1000))
    assert st == 200
    # The rest of the first download is a whole archive with the media in it.
    data = first
    slow.settimeout(60)
    while True:
        chunk = slow.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    slow.close()
    head, _, chunked = data.partition(b"\r\n\r\n")
    body = b""
    while chunked:
        size, _, rest = chunked.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            break
        body += rest[:n]
        chunked = rest[n + 2:]
    with tarfile.open(fileobj=io.BytesIO(body)) as t:
        assert t.getmember("sequences/big.lseq").size == 24 << 20
    # Once it has ended, the next backup is made.
    harness.wait_until(lambda: fetch(host, "/ui/api/backup", TOKEN)[0] == 200, 20, "the next backup")


def bomb(size):
    """A backup whose one sequence is `size` zero bytes: a few hundred KB."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", compresslevel=6) as t:
        manifest = b'{"format": 1, "program": "lyrd", "secrets": false}'
        info = tarfile.TarInfo("lyrd-backup.json")
        info.size = len(manifest)
        t.addfile(info, io.BytesIO(manifest))

        class Zeros(io.RawIOBase):
            def __init__(self, n):
                self.left = n

            def readable(self):
                return True

            def readinto(self, b):
                n = min(len(b), self.left)
                b[:n] = bytes(n)
                self.left -= n
                return n
        info = tarfile.TarInfo("sequences/zeros.lseq")
        info.size = size
        t.addfile(info, io.BufferedReader(Zeros(size), 1 << 20))
    return out.getvalue()


def test_a_restore_bomb_stops_at_the_budget_and_a_full_disk_says_so(net):
    host = net.add_host("small")
    # The board's media directory is a 96 MB card; its tmp/ a 2 MB disk of its
    # own (mounted before the daemon starts: it sees no mounts made later).
    tmp = os.path.join(host.media, "tmp")
    harness.run(["mount", "-t", "tmpfs", "-o", "size=96m", "tmpfs", host.media])
    os.makedirs(tmp)
    harness.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", tmp])
    try:
        configure(host)
        host.start_daemon(["-f"])
        host.wait_http()
        data = bomb(370 << 20)
        assert len(data) < 500 << 10
        started = time.monotonic()
        st, body = post(host, "/ui/api/restore?restart=0", data)
        print("BENCH_RESULT restore_bomb_refused_ms %.0f" % ((time.monotonic() - started) * 1000))
        assert st == 507 and "unpacks to more than the board can take" in body, body
        assert [n for n in os.listdir(tmp) if not n.endswith(".json")] == [], os.listdir(tmp)
        assert not os.path.exists(os.path.join(host.media, "sequences", "zeros.lseq"))
        # Within the budget, but tmp/ fills while unpacking: named as a full disk.
        st, body = post(host, "/ui/api/restore?restart=0", bomb(8 << 20))
        assert st == 507 and "No space left" in body and "File exists" not in body, body
        assert [n for n in os.listdir(tmp) if not n.endswith(".json")] == [], os.listdir(tmp)
    finally:
        net.close_daemons()
        harness.run(["umount", "-l", tmp], check=False)
        harness.run(["umount", "-l", host.media], check=False)


def test_a_deeply_nested_schedule_is_refused_and_cleaned_up(host):
    configure(host)
    host.start_daemon(["-f"])
    host.wait_http()
    st, _, good = fetch(host, "/ui/api/backup", TOKEN)
    deep = io.BytesIO()
    with tarfile.open(fileobj=io.BytesIO(good)) as src, tarfile.open(fileobj=deep, mode="w:gz") as dst:
        for m in src.getmembers():
            data = src.extractfile(m).read()
            if m.name == "config/schedule.json":
                data = b"[" * 2000 + b"]" * 2000
                m.size = len(data)
            dst.addfile(m, io.BytesIO(data))
    st, body = post(host, "/ui/api/restore?restart=0", deep.getvalue())
    assert st == 422 and "nested deeper than 64 levels" in body, body
    tmp = os.path.join(host.media, "tmp")
    assert [n for n in os.listdir(tmp) if n.startswith(("restore-", ".restore"))] == []
    # A playlist as deep, stored through the files API, is named in the list, not a failure of it.
    host.write_file("playlists/deep.json", "[" * 2000 + "]" * 2000)
    st, doc = host.http_json("GET", "/ui/api/playlists")
    assert st == 200, doc
    assert any("playlists/deep.json: nested deeper" in p for p in doc["problems"]), doc
    assert "show" in [p["name"] for p in doc["playlists"]]
