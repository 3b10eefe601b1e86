"""What large editor bodies cost the daemon's memory, with the daemon in a
private network namespace: its RSS before, right after and 5 s after

- 10 PUTs of a 15 MB playlist (454,545 entries), which the board refuses
  before reading (larger than the 4 MiB cap);
- 10 PUTs of a 3.9 MB document of 1.9 million small values, within the cap
  but over the editor's 1,000,000 values (refused before any is built);
- 10 PUTs of a 1.6 MB playlist of 49,000 entries (the loader counts a pause
  twice: its limit is 100,000), parsed whole, checked
  and saved.

Target: growth under 20 MB, back within 5 s.

    sudo python3 bench/bench_editor_bodies.py
"""

import http.client
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402

ROUNDS = 10


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def playlist(entries):
    return ('{"mainPlaylist": [' + ",".join(['{"type": "pause", "duration": 1}'] * entries) + "]}").encode()


def put(host, path, body):
    conn = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=120)
    conn.sock = host.connect(timeout=120)
    try:
        try:
            conn.request("PUT", path, body=body, headers={"Content-Type": "application/json"})
        except OSError:
            pass  # refused (and the connection closed) while the body was still being sent
        resp = conn.getresponse()
        resp.read()
        return resp.status
    except OSError:
        return 0
    finally:
        conn.close()


def phase(host, pid, name, body):
    base = harness.rss_kb(pid)
    codes = set()
    peak = base
    for _ in range(ROUNDS):
        codes.add(put(host, "/ui/api/playlists/bench", body))
        peak = max(peak, harness.rss_kb(pid))
    after = harness.rss_kb(pid)
    time.sleep(5)
    later = harness.rss_kb(pid)
    mb = len(body) / 1e6
    print("%s: %d x %.1f MB, answers %s, RSS kB before %d, peak %d, after %d, 5 s later %d"
          % (name, ROUNDS, mb, sorted(codes), base, peak, after, later), flush=True)
    result("%s: RSS growth after %d x %.1f MB (answers %s)" % (name, ROUNDS, mb, "/".join(map(str, sorted(codes)))),
           "%.1f MB" % ((after - base) / 1024), "< 20 MB")
    result("%s: RSS growth 5 s later" % name, "%.1f MB" % ((later - base) / 1024), "< 20 MB")


def main():
    if not harness.can_run():
        print("bench_editor_bodies: needs root and iproute2; skipped")
        result("editor bodies", "skipped (needs root)", "-")
        return
    net = harness.Network()
    try:
        host = net.add_host("board")
        d = host.start_daemon(["-f"])
        host.wait_http()
        put(host, "/ui/api/playlists/bench", playlist(10))  # the resources' first buffers
        phase(host, d.pid, "15 MB playlist, 454,545 entries", playlist(454545))
        phase(host, d.pid, "1.9 M values", ("[" + "0," * 1900000 + "0]").encode())
        phase(host, d.pid, "49,000-entry playlist", playlist(49000))
        d.stop()
    finally:
        net.close()


if __name__ == "__main__":
    main()
