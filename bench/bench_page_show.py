"""Building the show from the page, with the daemon in a private network
namespace:

- saving a playlist of 500 entries and a schedule of 200 entries through
  the page's endpoints (PUT with If-Match, as the page does: checked by the
  loaders, the old version kept, written whole): request to answer, p50,
  p99 and max over SAVES saves each (target p99 < 100 ms);
- the live preview: 4 overlay models of 1,000 pixels each while a sequence
  that changes every frame plays, with 5 pages watching the pixels
  (/ui/events?pixels=1) against none: the daemon's CPU, the pixel frames
  each page receives per second (target 20), and the main loop's gap
  (GET /lyrd/debug/mainLoop) in both phases (it should not change).

    sudo python3 bench/bench_page_show.py
"""

import http.client
import json
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
import demo_content  # noqa: E402
import harness  # noqa: E402

SAVES = int(os.environ.get("LYRD_BENCH_SAVES", "200"))
PHASE = max(5, min(60, int(os.environ.get("LYRD_BENCH_PHASE_SECONDS", "15"))))
MODELS, WIDTH, HEIGHT = 4, 40, 25  # 1,000 pixels each
CHANNELS = MODELS * WIDTH * HEIGHT * 3
STEP_MS = 25
PAGES = 5


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(len(s) * p))]


def request(host, method, path, body, headers):
    """One request on a new connection; (status, ETag, body, seconds)."""
    conn = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT, timeout=30)
    conn.sock = host.connect(timeout=30)
    t0 = time.monotonic()
    conn.request(method, path, body=body.encode(), headers=headers)
    resp = conn.getresponse()
    data = resp.read().decode(errors="replace")
    elapsed = time.monotonic() - t0
    conn.close()
    return resp.status, resp.getheader("ETag", ""), data, elapsed


def timed_saves(host, path, make_doc):
    """SAVES saves of make_doc(i), each over the ETag the previous one answered."""
    _, etag, _, _ = request(host, "GET", path, "", {})
    times = []
    for i in range(SAVES):
        status, etag, body, t = request(host, "PUT", path, json.dumps(make_doc(i)), {"If-Match": etag} if etag else {})
        if status != 200:
            raise RuntimeError("save of %s answered %d: %s" % (path, status, body[:300]))
        times.append(t * 1000.0)
    return times


def playlist(i):
    entries = []
    for k in range(500):
        kind = k % 3
        if kind == 0:
            entries.append({"type": "pause", "duration": 1 + (k + i) % 5, "enabled": True, "playOnce": False})
        elif kind == 1:
            entries.append({"type": "sequence", "sequenceName": "s%d.lseq" % k, "enabled": True, "playOnce": False})
        else:
            entries.append({"type": "command", "command": "Volume Set", "args": [str(k % 100)]})
    return {"name": "big", "desc": "save %d" % i, "repeat": True, "loopCount": 0, "random": 0,
            "leadIn": [], "mainPlaylist": entries, "leadOut": []}


def schedule(i):
    out = []
    for k in range(200):
        h, m = (k * 7) % 24, (k * 13 + i) % 60
        out.append({"enabled": k % 10 != 0, "playlist": "big", "day": k % 16,
                    "startTime": "%02d:%02d:00" % (h, m), "endTime": "%02d:%02d:00" % ((h + 1) % 24, m),
                    "repeat": k % 2 == 0, "stopType": k % 3})
    return out


def saves(host):
    for name, path, make in (("playlist of 500 entries", "/ui/api/playlists/big", playlist),
                             ("schedule of 200 entries", "/ui/api/schedule", schedule)):
        times = timed_saves(host, path, make)
        result("save %s: request to answer p50 / p99" % name,
               "%.1f / %.1f ms" % (percentile(times, 0.5), percentile(times, 0.99)), "p99 < 100 ms",
               "max %.1f ms over %d saves, %d KB each" % (max(times), len(times), len(json.dumps(make(0))) // 1024))


# ---- the preview

def preview_show(host):
    """4 models side by side and a sequence whose every channel changes every frame."""
    models = []
    for m in range(MODELS):
        models.append({"Name": "M%d" % (m + 1), "Type": "Channel", "StartChannel": 1 + m * WIDTH * HEIGHT * 3,
                       "ChannelCount": WIDTH * HEIGHT * 3, "ChannelCountPerNode": 3, "StringCount": HEIGHT,
                       "StrandsPerString": 1, "Orientation": "horizontal", "StartCorner": "TL"})
    # Through the page's endpoints, which put them to use at once.
    for name, doc in (("model-overlays.json", {"models": models}),
                      ("co-universes.json", demo_content.outputs(CHANNELS, per_universe=510))):
        st, _, body = host.http("PUT", "/ui/api/config/" + name, doc)
        assert st == 200, body
    frames = 20000 // STEP_MS
    data = bytearray(demo_content.lseq_header(CHANNELS, frames, STEP_MS))
    base = bytes(range(256)) * (CHANNELS // 256 + 2)
    for f in range(frames):
        data += base[f % 256:f % 256 + CHANNELS]
    host.write_file("sequences/preview.lseq", bytes(data))
    host.write_file("playlists/preview.json", demo_content.playlist(
        "preview", [{"type": "sequence", "sequenceName": "preview.lseq", "enabled": 1, "playOnce": 0}], repeat=1))


def cpu_seconds(pid):
    return harness.cpu_ticks(pid) / os.sysconf("SC_CLK_TCK")


def pages(host, count, stop):
    """Event streams asking for pixels, read as fast as they come; frames counted."""
    frames = [0] * count
    socks = []
    for _ in range(count):
        s = host.connect(timeout=10)
        # The board answers only a Host that names it (421 otherwise).
        s.sendall(b"GET /ui/events?pixels=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: text/event-stream\r\n\r\n"
                  % harness.HTTP_PORT)
        first = s.recv(64)
        # A refused stream would be counted as a page that gets no frames.
        assert first.startswith(b"HTTP/1.1 200"), "the event stream was refused: %r" % first
        s.settimeout(0.5)
        socks.append(s)

    def read(i, s):
        tail = b""
        while not stop.is_set():
            try:
                data = s.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            chunk = tail + data
            frames[i] += chunk.count(b"event: pixels\n")
            tail = chunk[-16:]
        s.close()

    threads = [threading.Thread(target=read, args=(i, s), daemon=True) for i, s in enumerate(socks)]
    for t in threads:
        t.start()
    return threads, frames


def loop_stats(host, reset=False):
    _, _, body = host.http("GET", "/lyrd/debug/mainLoop" + ("?reset=1" if reset else ""), timeout=5.0)
    return json.loads(body)


def preview(host, d):
    preview_show(host)
    st, _, body = host.http("POST", "/command", {"command": "Start Playlist", "args": ["preview", "true"]})
    assert st == 200, body
    harness.wait_until(lambda: json.loads(host.http("GET", "/lyrd/status")[2])["status_name"] == "playing",
                       what="the preview show playing")
    time.sleep(2)
    phases = {}
    for phase, count in (("no page", 0), ("%d pages watching" % PAGES, PAGES)):
        stop = threading.Event()
        threads, frames = pages(host, count, stop) if count else ([], [])
        time.sleep(2)  # past the first frames
        start_frames = list(frames)
        loop_stats(host, reset=True)
        c0, t0 = cpu_seconds(d.pid), time.monotonic()
        time.sleep(PHASE)
        elapsed = time.monotonic() - t0
        cpu = 100.0 * (cpu_seconds(d.pid) - c0) / elapsed
        stats = loop_stats(host)
        rates = [(f - s) / elapsed for f, s in zip(frames, start_frames)]
        stop.set()
        for t in threads:
            t.join(timeout=5)
        phases[phase] = (cpu, stats["gap"], rates)
    (cpu0, gap0, _), (cpu5, gap5, rates) = phases["no page"], phases["%d pages watching" % PAGES]
    result("daemon CPU, preview of %d models of %d pixels to %d pages" % (MODELS, WIDTH * HEIGHT, PAGES),
           "%.1f %%" % cpu5, "close to none open", "none open: %.1f %%" % cpu0)
    result("pixel frames per page per second", "%.1f (lowest %.1f)" % (sum(rates) / len(rates), min(rates)), ">= 20",
           "sequence frame every %d ms" % STEP_MS)
    result("main loop gap p99 / max with %d pages watching" % PAGES, "%.2f / %.2f ms" % (gap5["p99Ms"], gap5["maxMs"]),
           "unchanged", "none open: %.2f / %.2f ms" % (gap0["p99Ms"], gap0["maxMs"]))


def main():
    if not harness.can_run():
        print("bench_page_show: needs root and iproute2; skipped")
        result("page show editing", "skipped (needs root)", "-")
        return
    net = harness.Network()
    try:
        host = net.add_host("board")
        d = host.start_daemon(["-f"])
        saves(host)
        preview(host, d)
        d.stop()
    finally:
        net.close()


if __name__ == "__main__":
    main()
