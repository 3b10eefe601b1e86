"""Metrics and health of a board nobody looks at: GET /metrics read by
promtool and scraped by a real Prometheus (Debian's prometheus package) in
the board's namespace, GET /healthz turning 503 while the main loop is held
(the daemon's test hook) and while the media directory's disk is full, and
turning 200 again once it is not."""
import http.client
import json
import os
import shutil
import subprocess
import time
import urllib.parse

import pytest

import harness

PROM_PORT = 9090


def metrics(host):
    st, ctype, text = host.http("GET", "/metrics")
    assert st == 200, text
    assert ctype.startswith("text/plain; version=0.0.4")
    return text


def healthz(host):
    st, _, text = host.http("GET", "/healthz")
    return st, text.strip()


sample = harness.metric_sample


def prom_api(host, path):
    """A Prometheus API answer from inside the host's namespace, or None."""
    try:
        c = http.client.HTTPConnection("127.0.0.1", PROM_PORT, timeout=5)
        c.sock = host.connect(PROM_PORT)
        c.request("GET", path)
        resp = c.getresponse()
        data = resp.read()
        c.close()
        return json.loads(data) if resp.status == 200 else None
    except (OSError, ValueError):
        return None


def test_metrics_pass_promtool_and_prometheus_scrapes_them_while_the_loop_is_held(host):
    if not shutil.which("promtool") or not shutil.which("prometheus"):
        pytest.skip("Debian's prometheus package is not installed")
    hold = os.path.join(host.tmp, "hold-main-loop")
    host.write_file("playlists/pause.json", {"name": "pause", "mainPlaylist": [{"type": "pause", "duration": 60}]})
    d = host.start_daemon(["-f"], env={"LYRD_TEST_HOLD_MAIN_LOOP": "/tmp/hold-main-loop"})
    host.wait_http()
    assert host.http("POST", "/command", body={"command": "Start Playlist", "args": ["pause"]})[0] == 200
    text = metrics(host)
    r = subprocess.run(["promtool", "check", "metrics"], input=text, text=True, capture_output=True)
    assert r.returncode == 0, r.stdout + r.stderr + "\n" + text
    assert 'lyrd_info{version="' in text and 'mode="player"' in text
    assert sample(text, "lyrd_playing") == 1 and 'lyrd_playlist_info{playlist="pause"} 1' in text
    for name in ("lyrd_uptime_seconds", "lyrd_main_loop_gap_seconds_count", "lyrd_media_free_bytes",
                 "lyrd_clock_synchronized", "lyrd_warnings", "lyrd_event_stream_clients", "lyrd_healthy"):
        assert sample(text, name) is not None, name
    assert 'lyrd_http_responses_total{code="2xx"}' in text
    assert 'lyrd_main_loop_gap_seconds_bucket{le="+Inf"}' in text

    # A real Prometheus scraping the board every second for 30 s.
    cfg = host.write_file("prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "scrape_configs:\n  - job_name: lyrd\n    static_configs:\n"
                          "      - targets: ['127.0.0.1:32322']\n")
    host.spawn(["prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + os.path.join(host.root, "tsdb"),
                "--web.listen-address=127.0.0.1:%d" % PROM_PORT])

    def target_up():
        t = prom_api(host, "/api/v1/targets")
        active = t and t["data"]["activeTargets"]
        return active and active[0]["health"] == "up" and active[0]
    started = time.monotonic()
    first = harness.wait_until(target_up, 30, "Prometheus to report the board up")
    assert first["lastError"] == ""

    # Held main loop: the metrics still answer (they never wait for it), and
    # /healthz says why the board is not healthy.
    assert healthz(host)[0] == 200
    open(hold, "w").close()
    try:
        st, reason = harness.wait_until(lambda: (lambda h: h if h[0] == 503 else None)(healthz(host)), 15,
                                        "/healthz to report the held loop")
        assert reason.startswith("main loop stalled: no turn for "), reason
        assert sample(metrics(host), "lyrd_healthy") == 0
    finally:
        os.unlink(hold)
    harness.wait_until(lambda: healthz(host)[0] == 200, 10, "/healthz to recover")

    # 30 s of scraping in all; every scrape of the board succeeded.
    time.sleep(max(0, 30 - (time.monotonic() - started)))
    up = target_up()
    assert up and up["lastError"] == "", up
    q = prom_api(host, "/api/v1/query?query=" + urllib.parse.quote("count_over_time(up{job=\"lyrd\"}[1m])"))
    assert q and float(q["data"]["result"][0]["value"][1]) >= 20, q
    q = prom_api(host, "/api/v1/query?query=" + urllib.parse.quote("min_over_time(up{job=\"lyrd\"}[1m])"))
    assert float(q["data"]["result"][0]["value"][1]) == 1, q
    q = prom_api(host, "/api/v1/query?query=lyrd_info")
    assert q["data"]["result"][0]["metric"]["mode"] == "player"
    d.stop()


@pytest.fixture
def small_disk(net):
    board = net.add_host("board")
    harness.run(["mount", "-t", "tmpfs", "-o", "size=24m,mode=0755", "tmpfs", board.media])
    yield board
    board.stop_daemons()
    harness.run(["umount", "-l", board.media], check=False)


def test_healthz_reports_a_disk_nearly_full_and_recovers(small_disk):
    board = small_disk
    board.start_daemon(["-f"], settings={"HealthMinFreeMB": "8"})
    board.wait_http()
    st, reason = healthz(board)
    assert st == 200 and reason.startswith("ok: main loop turning, outputs "), reason
    filler = os.path.join(board.media, "music", "filler.bin")
    with open(filler, "wb") as f:
        f.write(b"\0" * (18 << 20))
    st, reason = healthz(board)
    assert st == 503 and reason.startswith("disk nearly full: ") and "(less than 8 MB)" in reason, reason
    status = board.http_json("GET", "/lyrd/status")[1]
    assert status["health"] == {"ok": False, "reason": reason}
    os.unlink(filler)
    assert healthz(board)[0] == 200
