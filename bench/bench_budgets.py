#!/usr/bin/env python3
"""What outsiders' archives cost a board.

1. Six slow downloads of a full backup (?media=1&sequences=1) of an 80 MB
   show at once, each client taking 64 KB every 0.2 s: the most disk the
   board holds meanwhile (the drop of the media disk's free space, a tmpfs of
   its own, so files already unlinked count too), how many downloads it
   serves at once, and the slowest GET /lyrd/status meanwhile.
2. A restore bomb: a 370 MB sequence of zeros in a few hundred KB of
   archive, on a 256 MB media disk: the answer, the time to it, the most
   disk held.
3. A restore of 5,000 tiny scripts on the machine's own disk (syncs cost
   there): the time to the answer.

Prints figures only; bounded in size and time.  LYRD_BUILD_DIR picks the
build (another tree's, to compare).

    sudo python3 bench/bench_budgets.py
"""

import http.client
import io
import os
import sys
import tarfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from test_backup import bomb  # noqa: E402  the same archive the restore test refuses

TOKEN = {"Authorization": "Bearer s3cret"}
SHOW_MB = 80
CLIENTS = 6


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def status_ms(host):
    started = time.monotonic()
    c = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=60)
    c.sock = host.connect(timeout=60)
    c.request("GET", "/lyrd/status")
    c.getresponse().read()
    c.close()
    return (time.monotonic() - started) * 1000


def post(host, path, data):
    c = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=300)
    c.sock = host.connect(timeout=300)
    c.request("POST", path, body=data, headers=TOKEN)
    r = c.getresponse()
    body = r.read().decode(errors="replace")
    c.close()
    return r.status, body


def with_disk(net, name, size_mb, fn):
    host = net.add_host(name)
    if size_mb:
        harness.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % size_mb, "tmpfs", host.media])
    try:
        host.write_settings({"HostName": name, "APIToken": "s3cret"})
        host.write_file("config/schedule.json", [])
        host.write_file("playlists/show.json", {"name": "show", "mainPlaylist": []})
        return fn(host)
    finally:
        host.stop_daemons()
        if size_mb:
            harness.run(["umount", "-l", host.media], check=False)


def concurrent_backups(host):
    for i in range(4):
        host.write_file("music/song%d.mp3" % i, os.urandom(SHOW_MB // 4 << 20))
    host.start_daemon()
    host.wait_http()
    base = free_bytes(host.media)
    answers, lowest, slowest, stop = [], [base], [0.0], threading.Event()

    def slow_client():
        s = host.connect(timeout=120)
        s.sendall(b"GET /ui/api/backup?media=1&sequences=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Authorization: Bearer s3cret\r\nConnection: close\r\n\r\n")
        got, first = 0, b""
        deadline = time.monotonic() + 25
        try:
            while time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                if not first:
                    first = chunk[:12]
                got += len(chunk)
                time.sleep(0.2)
        except OSError:
            pass
        s.close()
        answers.append(first.decode(errors="replace"))

    def watch():
        while not stop.is_set():
            lowest[0] = min(lowest[0], free_bytes(host.media))
            time.sleep(0.05)

    w = threading.Thread(target=watch)
    w.start()
    clients = [threading.Thread(target=slow_client) for _ in range(CLIENTS)]
    for c in clients:
        c.start()
    time.sleep(0.5)
    end = time.monotonic() + 15
    while time.monotonic() < end:
        slowest[0] = max(slowest[0], status_ms(host))
        time.sleep(0.3)
    for c in clients:
        c.join()
    stop.set()
    w.join()
    served = sum(1 for a in answers if a.startswith("HTTP/1.1 200"))
    result("disk held by %d slow backup downloads of an %d MB show" % (CLIENTS, SHOW_MB),
           "%.0f MB" % ((base - lowest[0]) / 1e6), "about 0 (streamed)", "%d MB of media" % SHOW_MB)
    result("backup downloads served at once (of %d asked)" % CLIENTS, "%d" % served, "1, others 503")
    result("slowest GET /lyrd/status during them", "%.0f ms" % slowest[0], "under 500 ms")


def restore_bomb(host):
    host.start_daemon()
    host.wait_http()
    data = bomb(370 << 20)
    base = free_bytes(host.media)
    lowest, stop = [base], threading.Event()

    def watch():
        while not stop.is_set():
            lowest[0] = min(lowest[0], free_bytes(host.media))
            time.sleep(0.02)
    w = threading.Thread(target=watch)
    w.start()
    started = time.monotonic()
    st, body = post(host, "/ui/api/restore?restart=0", data)
    took = time.monotonic() - started
    stop.set()
    w.join()
    left = [n for n in os.listdir(os.path.join(host.media, "tmp")) if not n.endswith(".json")]
    result("restore bomb (%d KB archive, 370 MB inside, 256 MB disk)" % (len(data) >> 10),
           "%d in %.1f s: %s" % (st, took, body[:90].replace("\t", " ")), "refused within budget")
    result("disk held by the restore bomb", "%.0f MB" % ((base - lowest[0]) / 1e6), "under the budget")
    result("left in tmp/ after the restore bomb", "%d entries" % len(left), "0")


def tiny_files(host):
    host.start_daemon()
    host.wait_http()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as t:
        manifest = b'{"format": 1, "program": "lyrd", "secrets": false}'
        info = tarfile.TarInfo("lyrd-backup.json")
        info.size = len(manifest)
        t.addfile(info, io.BytesIO(manifest))
        for i in range(5000):
            info = tarfile.TarInfo("scripts/s%04d.sh" % i)
            info.size = 3
            t.addfile(info, io.BytesIO(b"#x\n"))
    started = time.monotonic()
    st, body = post(host, "/ui/api/restore?restart=0", out.getvalue())
    result("restore of 5,000 tiny files", "%d in %.1f s" % (st, time.monotonic() - started), "a few seconds")


def main():
    if not harness.can_run():
        print("needs root and iproute2")
        return 1
    for name, size, fn in (("backups", 512, concurrent_backups), ("bomb", 256, restore_bomb),
                           ("tiny", None, tiny_files)):
        net = harness.Network()
        try:
            with_disk(net, name, size, fn)
        finally:
            net.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
