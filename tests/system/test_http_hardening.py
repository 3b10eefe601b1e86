"""The HTTP API under hostile or heavy clients: oversized bodies, odd bytes, idle and stalled connections."""
import json
import signal
import socket
import time

import pytest

import harness


@pytest.fixture
def api(host):
    d = host.start_daemon()
    host.wait_http()
    yield host, d
    d.stop()


def open_sockets(host, count, first_bytes=b""):
    """count connections from 127.0.0.1; the board may close those beyond
    what one address may hold (their sends then fail, which is fine)."""
    def do():
        socks = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", harness.HTTP_PORT), timeout=10)
            if first_bytes:
                try:
                    s.sendall(first_bytes)
                except OSError:
                    pass
            socks.append(s)
        return socks
    return harness.in_namespace(host.netns, do)


def raw_exchange(host, data, read_timeout=10.0):
    s = host.connect()
    s.settimeout(read_timeout)
    try:
        s.sendall(data)
    except (BrokenPipeError, ConnectionResetError):
        pass
    out = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            out += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    return out


def status_ok(host, source=None):
    st, _, body = host.http("GET", "/lyrd/status", timeout=5, source=source)
    return st == 200 and json.loads(body)["lyrd"] == "running"


# The floods come from 127.0.0.1; another client on the same board uses
# this address.
OTHER = "127.0.0.2"


class TestBodies:
    def test_declared_oversized_body_is_refused_413(self, api):
        host, _ = api
        head = ("POST /lyrd/outputs HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (17 * 1024 * 1024)).encode()
        out = raw_exchange(host, head + b"{" * 4096)
        assert out.startswith(b"HTTP/1.1 413"), out[:200]
        assert status_ok(host)

    def test_large_body_below_the_cap_is_parsed_whole(self, api):
        host, _ = api
        body = json.dumps({"command": "enable", "pad": "x" * (2 * 1024 * 1024)})
        st, _, text = host.http("POST", "/lyrd/outputs", body=body, timeout=20)
        assert st == 200 and json.loads(text)["Message"] == "channel output enabled"

    def test_invalid_utf8_and_odd_escapes_get_clean_answers(self, api):
        host, _ = api
        st, ctype, text = host.http("GET", "/lyrd/%FF%FEx%C3")
        assert st == 404 and ctype == "application/json"
        doc = json.loads(text)
        assert doc["Message"].startswith("endpoint lyrd/") and doc["Message"].endswith(" does not exist")
        st, _, text = host.http("GET", "/lyrd/volume?simple=true&set=%zz%")
        assert st == 400
        st, _, text = host.http("GET", "/lyrd/lockstepSystems?localOnly=%31")
        assert st == 200 and json.loads(text)["Status"] == "OK"
        st, _, text = host.http("GET", "/lyrd/status%00hidden")
        assert st == 400
        st, ctype, text = host.http("POST", "/lyrd/outputs", body=b'{"command":"\xff\xfe"}')
        assert st == 400 and json.loads(text)["Message"] == "POST endpoint helper did not set result JSON"
        assert status_ok(host)


class TestConnections:
    def test_thousand_idle_connections_leave_the_api_answering(self, api):
        host, d = api
        socks = open_sockets(host, 1000)
        try:
            t0 = time.monotonic()
            assert status_ok(host, OTHER)
            # answered without waiting for any idle client
            assert time.monotonic() - t0 < 5
            # the idle ones the board took are still being served, too
            socks[0].sendall(b"GET /lyrd/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            socks[0].settimeout(10)
            assert socks[0].recv(4096).startswith(b"HTTP/1.1 200")
            # One address holds no more than its share; the rest were closed.
            held = 0
            for s in socks:
                s.setblocking(False)
                try:
                    held += 1 if s.recv(1, socket.MSG_PEEK) is None else 0
                except BlockingIOError:
                    held += 1
                except OSError:
                    pass
            assert held <= 64, held
        finally:
            for s in socks:
                s.close()
        assert status_ok(host)
        assert d.running()

    def test_stalled_half_requests_neither_block_nor_leak(self, api):
        host, d = api
        before = harness.rss_kb(d.pid)
        for _ in range(5):
            socks = open_sockets(host, 100, b"POST /lyrd/outputs HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"com")
            socks += open_sockets(host, 100, b"GET /lyrd/sta")
            assert status_ok(host, OTHER)
            for s in socks:
                s.close()
        time.sleep(0.5)
        assert status_ok(host)
        growth = harness.rss_kb(d.pid) - before
        # Under AddressSanitizer freed memory sits in a quarantine, so RSS
        # measures that instead; the leak checker covers this build.
        if not harness.SANITIZED:
            assert growth < 20 * 1024, "RSS grew by %d kB" % growth

    def test_daemon_stops_promptly_with_stalled_clients(self, host):
        d = host.start_daemon()
        host.wait_http()
        socks = open_sockets(host, 50, b"GET /lyrd/status HTTP/1.1\r\nHost")
        try:
            d.signal(signal.SIGTERM)
            assert d.wait_exit(15) == 0
        finally:
            for s in socks:
                s.close()
