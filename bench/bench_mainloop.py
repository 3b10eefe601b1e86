#!/usr/bin/env python3
"""The daemon's own main loop while a show plays: a master and one remote
(namespace hosts, one bridge, audio into ALSA's null device) play a
scheduled paired entry, and the master's loop statistic
(GET /lyrd/debug/mainLoop, reset at the start of each phase) is read after
each phase of PHASE seconds:

- quiet: nothing but the show;
- 50 HTTP clients: fifty threads in the master's namespace, each asking
  GET /lyrd/status on a new connection as fast as it is answered;
- sync flood: a third host sends the master malformed sync datagrams and
  pings of made-up systems (the mix of the fault tests) at about 2000 a
  second;
- 20 event-stream clients on /ui/events, when the daemon serves it (else the
  phase is skipped and says so).

Target while playing: gap p99 < 20 ms, max < 50 ms.  Prints figures only.

    sudo python3 bench/bench_mainloop.py
    LYRD_BENCH_PHASE_SECONDS=8 sudo python3 bench/bench_mainloop.py
"""

import json
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from test_faults import bad_datagrams  # noqa: E402
from test_show_e2e import SUBNET, Stage  # noqa: E402

PHASE = max(5, min(60, int(os.environ.get("LYRD_BENCH_PHASE_SECONDS", "15"))))
PHASES = ["quiet", "20 event-stream clients", "50 HTTP clients", "sync flood"]
LEAD = 12


def result(figure, value, target, compared="-"):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, compared), flush=True)


def loop_stats(host, reset=False):
    _, _, body = host.http("GET", "/lyrd/debug/mainLoop" + ("?reset=1" if reset else ""), timeout=5.0)
    return json.loads(body)


def http_clients(host, count, stop):
    done = [0, 0]  # answered, failed

    def client():
        while not stop.is_set():
            try:
                s = host.socket()
                s.settimeout(5.0)
                s.connect(("127.0.0.1", harness.HTTP_PORT))
                s.sendall(b"GET /lyrd/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                while s.recv(65536):
                    pass
                s.close()
                done[0] += 1
            except OSError:
                done[1] += 1
                time.sleep(0.05)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, lambda: "%d requests answered, %d failed" % tuple(done)


def sync_flood(sender, address, stop):
    sock = sender.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = [0]

    def run():
        datagrams = list(bad_datagrams(2000))
        while not stop.is_set():
            t0 = time.monotonic()
            for d in datagrams[:200]:
                try:
                    sock.sendto(d, (address, 32320))
                    sent[0] += 1
                except OSError:
                    pass
            datagrams = datagrams[200:] + datagrams[:200]
            time.sleep(max(0.0, 0.1 - (time.monotonic() - t0)))

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return [t], lambda: "%d datagrams sent" % sent[0]


def event_clients(host, count, stop):
    # Only the status line: the stream itself never ends.
    probe = host.socket()
    probe.settimeout(5.0)
    probe.connect(("127.0.0.1", harness.HTTP_PORT))
    probe.sendall(b"GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
    try:
        status = probe.recv(64).split(b" ")[1:2]
    except OSError:
        status = []
    probe.close()
    if status != [b"200"]:
        return None, status
    socks = []
    for _ in range(count):
        s = host.socket()
        s.settimeout(5.0)
        s.connect(("127.0.0.1", harness.HTTP_PORT))
        s.sendall(b"GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n")
        s.setblocking(False)
        socks.append(s)
    got = [0]

    def drain():
        while not stop.is_set():
            for s in socks:
                try:
                    got[0] += len(s.recv(65536))
                except BlockingIOError:
                    pass
                except OSError:
                    pass
            time.sleep(0.05)
        for s in socks:
            s.close()

    t = threading.Thread(target=drain, daemon=True)
    t.start()
    return [t], lambda: "%d bytes of events read" % got[0]


def main():
    if not harness.can_run():
        print("bench_mainloop: needs root and iproute2; skipped")
        result("main loop", "skipped (needs root)", "-")
        return
    seconds = len(PHASES) * (PHASE + 5) + 20
    net = harness.Network()
    try:
        stage = Stage(net, entries=1, seconds=seconds, repeat=0, remotes=1)
        flooder = net.add_host("flood", addresses=[SUBNET % 200 + "/24"])
        start = int(time.time()) + LEAD
        stage.schedule(start, start + seconds + 15, stop_type="Graceful", repeat=False)
        stage.start()
        while time.time() < start + 3:
            time.sleep(0.2)
        master = stage.master
        address = master.addresses[0]
        for phase in PHASES:
            stop = threading.Event()
            loop_stats(master, reset=True)
            load = os.getloadavg()
            if phase == "quiet":
                threads, what = [], lambda: "-"
            elif phase == "50 HTTP clients":
                threads, what = http_clients(master, 50, stop)
            elif phase == "sync flood":
                threads, what = sync_flood(flooder, address, stop)
            else:
                threads, what = event_clients(master, 20, stop)
                if threads is None:
                    print("%s: /ui/events answers %s, not a stream (no web page in this build?); skipped" % (
                        phase, what))
                    result("main loop, %s" % phase, "skipped (no /ui/events)", "p99 < 20 ms, max < 50 ms")
                    continue
            time.sleep(PHASE)
            stats = loop_stats(master)
            playing = json.loads(master.http("GET", "/lyrd/status")[2]).get("status_name")
            stop.set()
            for t in threads:
                t.join(timeout=10)
            gap, work = stats["gap"], stats["work"]
            print("%s (%.1f s, show %s, load average %.2f): gap p50 %.2f, p99 %.2f, p99.9 %.2f, max %.2f ms over "
                  "%d iterations (%d over 20 ms, %d over 50 ms); work p99 %.2f, max %.2f ms; %s" % (
                      phase, stats["seconds"], playing, load[0], gap["p50Ms"], gap["p99Ms"], gap["p999Ms"],
                      gap["maxMs"], gap["count"], gap["over20Ms"], gap["over50Ms"], work["p99Ms"], work["maxMs"],
                      what()))
            result("main loop, %s: gap p99 / max" % phase, "%.2f / %.2f ms" % (gap["p99Ms"], gap["maxMs"]),
                   "< 20 / < 50 ms", "%d iterations, work max %.2f ms" % (gap["count"], work["maxMs"]))
        stage.close()
    finally:
        net.close()


if __name__ == "__main__":
    main()
