"""One host on the show network tries to hold the board's HTTP server: 2048
connections at once, then request bodies of 16 MiB on every connection it
may have, then five 8 MB logins.  Reports how many connections and bytes
the board held for it, the daemon's RSS during and after each flood against
its idle RSS (the floor), and how fast another host's status request is
answered meanwhile (against the same request with no flood).  Daemons and
clients run in private network namespaces."""
import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402

BOARD, FLOODER, NEIGHBOUR = "10.231.0.1", "10.231.0.2", "10.231.0.3"
TOKEN = "Bench-Flood-Token-1"


def result(figure, value, target, peer):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, peer), flush=True)


def mb(kb):
    return kb / 1024.0


def status_ms(host):
    """Milliseconds for one GET /lyrd/status from host to the board."""
    t0 = time.monotonic()
    st, _, _ = host.http("GET", "/lyrd/status", address=BOARD, timeout=30)
    assert st == 200
    return (time.monotonic() - t0) * 1000


def median_status_ms(host, n=9):
    return sorted(status_ms(host) for _ in range(n))[n // 2]


def held(socks):
    """How many of the sockets the board has not closed."""
    alive = 0
    for s in socks:
        s.setblocking(False)
        try:
            data = s.recv(1, socket.MSG_PEEK)
            alive += 1 if data is None else 0
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    return alive


def connect_many(host, n):
    socks = []
    for _ in range(n):
        try:
            s = host.connect(address=BOARD, timeout=5)
            s.sendall(b"GET /lyrd/status HTTP/1.1\r\nHo")  # never finished
            socks.append(s)
        except OSError:
            break
    return socks


def body_flood(host, n, size):
    """n connections each declaring size bytes and sending them; returns
    (sockets, feeding threads, their stop event)."""
    socks = []
    for _ in range(n):
        try:
            s = host.connect(address=BOARD, timeout=5)
            # With the token: the worst case, bodies the board must take.
            s.sendall(("POST /command HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\nContent-Length: %d\r\n\r\n"
                       % (BOARD, TOKEN, size)).encode())
            socks.append(s)
        except OSError:
            pass
    stop = threading.Event()

    def feed(s):
        chunk = b"[" * (256 << 10)
        sent = 0
        try:
            while sent < size and not stop.is_set():
                s.sendall(chunk[:min(len(chunk), size - sent)])
                sent += len(chunk)
        except OSError:
            pass

    threads = [threading.Thread(target=feed, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    return socks, threads, stop


def main():
    if not harness.can_run():
        print("needs root and iproute2")
        return 1
    net = harness.Network()
    try:
        board = net.add_host("board", addresses=[BOARD + "/24"])
        flooder = net.add_host("flooder", addresses=[FLOODER + "/24"])
        neighbour = net.add_host("neighbour", addresses=[NEIGHBOUR + "/24"])
        d = board.start_daemon(settings={"APIToken": TOKEN})
        board.wait_http()
        for _ in range(5):
            status_ms(neighbour)
        idle_rss = harness.rss_kb(d.pid)
        quiet_ms = median_status_ms(neighbour)

        socks = connect_many(flooder, 2048)
        time.sleep(1.0)
        kept = held(socks)
        busy_ms = median_status_ms(neighbour)
        rss_conns = harness.rss_kb(d.pid)
        for s in socks:
            s.close()
        result("connections held for one address", "%d" % kept, "<= 64", "%d tried" % len(socks))
        result("status from another host, 2048-connection flood", "%.1f ms" % busy_ms, "< 100 ms",
               "%.1f ms with no flood" % quiet_ms)
        result("RSS with the connection flood", "%.1f MB" % mb(rss_conns), "< idle + 20 MB", "idle %.1f MB" % mb(idle_rss))

        socks, threads, stop = body_flood(flooder, 64, 16 << 20)
        peak = idle_rss
        t_end = time.monotonic() + 20
        while time.monotonic() < t_end and any(t.is_alive() for t in threads):
            peak = max(peak, harness.rss_kb(d.pid))
            time.sleep(0.1)
        stop.set()
        for t in threads:
            t.join(10)
        for s in socks:
            s.close()
        result("RSS peak, 64 x 16 MiB bodies from one host", "%.1f MB" % mb(peak), "< idle + 40 MB",
               "idle %.1f MB" % mb(idle_rss))
        time.sleep(1.0)
        after_bodies = harness.rss_kb(d.pid)

        logins = []
        for _ in range(5):
            s = flooder.connect(address=BOARD, timeout=10)
            s.sendall(("POST /ui/api/login HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n\r\n"
                       % (BOARD, 8 << 20)).encode())
            logins.append(s)
        for s in logins:
            try:
                s.sendall(b"x" * (8 << 20))
            except OSError:
                pass
            s.close()
        time.sleep(1.0)
        after = harness.rss_kb(d.pid)
        result("RSS growth after the body floods", "%.1f MB" % mb(after_bodies - idle_rss), "< 20 MB",
               "idle %.1f MB" % mb(idle_rss))
        result("RSS growth after 5 x 8 MB logins", "%.1f MB" % mb(after - idle_rss), "< 20 MB",
               "idle %.1f MB" % mb(idle_rss))
        result("status from another host after the floods", "%.1f ms" % median_status_ms(neighbour), "< 100 ms",
               "%.1f ms before" % quiet_ms)
        return 0 if d.running() else 1
    finally:
        net.close()


if __name__ == "__main__":
    sys.exit(main())
