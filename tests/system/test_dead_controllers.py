"""Controllers that do not answer beside one that does: the board sends a
40 frame/s sequence by E1.31 unicast to a reachable controller and to N
addresses of its subnet with no host behind them (no ARP answer).  The
reachable controller must get every frame, the dead ones must be named on
/healthz, in the status warnings and in /metrics, and one that comes back
must be sent to again.  Prints BENCH_RESULT rows of the table (frames at the
reachable controller, largest gap, /healthz)."""

import json
import time

import pytest

import e131
import harness
from test_channelout import lseq_bytes

NET = "10.234.0."
BOARD, LIGHTS = NET + "1", NET + "2"
FRAMES = 400  # 10 s at 40 frames/s
STEP_MS = 25
CHANNELS = 64  # per universe: enough to carry the frame number


def dead_address(i):
    return NET + str(100 + i)


class Controller(e131.Listener):
    """Universe 1 as the reachable controller receives it: (arrival, frame)."""

    def __init__(self, host):
        self.got = []
        super().__init__(host, LIGHTS)

    def packet(self, arrival, pkt):
        if len(pkt) > 130 and pkt[21] == 4 and e131.universe_of(pkt) == 1 and not pkt[112] & 0x40:
            self.got.append((arrival, e131.frame_of(pkt)))

    def frames(self):
        with self.lock:
            return list(self.got)


def show(net, n):
    board = net.add_host("board", addresses=[BOARD + "/24"])
    lights = net.add_host("lights", addresses=[LIGHTS + "/24"])
    universes = [{"active": 1, "id": 1, "startChannel": 1, "channelCount": CHANNELS, "address": LIGHTS}]
    universes += [{"active": 1, "id": 2 + i, "startChannel": 1 + CHANNELS * (i + 1), "channelCount": CHANNELS,
                   "address": dead_address(i)} for i in range(n)]
    board.write_file("config/co-universes.json", {"channelOutputs": [
        {"type": "universes", "enabled": 1, "universes": universes}]})
    board.write_file("sequences/dead.lseq", lseq_bytes(CHANNELS * (n + 1), FRAMES, STEP_MS))
    board.write_file("playlists/dead.json", {"name": "dead", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "dead.lseq"}]})
    rx = Controller(lights)
    board.start_daemon()
    board.wait_http()
    return board, lights, rx


def healthz(board):
    st, _, body = board.http("GET", "/healthz")
    return st, body


def metrics_of(board, family):
    """{destination label: value} of one per-destination family."""
    st, _, text = board.http("GET", "/metrics")
    assert st == 200
    out = {}
    for line in text.splitlines():
        if line.startswith(family + "{"):
            label = line.split('destination="', 1)[1].split('"}', 1)[0]
            out[label] = float(line.rsplit(" ", 1)[1])
    return out


def frames_skipped(board):
    st, _, text = board.http("GET", "/metrics")
    return harness.metric_sample(text, "lyrd_output_frames_skipped_total") or 0


@pytest.mark.parametrize("n", [0, 1, 6, 30])
def test_dead_controllers_cost_only_their_own_universes(net, n):
    board, lights, rx = show(net, n)
    started = time.monotonic()
    st, _, body = board.http("POST", "/command", body={"command": "Start Playlist", "args": ["dead"]})
    assert st == 200, body
    health = []

    def last_frame_arrived():
        got = rx.frames()
        if n and board.http("GET", "/healthz")[0] == 503 and len(health) < 1:
            health.append(healthz(board))
        # Seen at any time: the blanking after the sequence ends follows it
        # within a frame or two, and a slow poll may only see that.
        if any(f == FRAMES - 1 for _, f in got):
            return True
        # A last frame the output thread left out for waking late (counted
        # as skipped, judged below) never comes: the playlist's end will.
        return time.monotonic() - started > FRAMES * STEP_MS / 1000.0 and \
            board.http_json("GET", "/lyrd/status")[1].get("status_name") == "idle"
    harness.wait_until(last_frame_arrived, FRAMES * STEP_MS / 1000.0 + 30, "the sequence's last frame")
    got = rx.frames()
    distinct = sorted(set(f for _, f in got))
    # The first arrival of each frame of the sequence (frame 0 is also what
    # the start-up blanking carries).
    first = {}
    for t, f in got:
        if 1 <= f < FRAMES:
            first.setdefault(f, t)
    arrivals = sorted(first.values())
    gaps = sorted(b - a for a, b in zip(arrivals, arrivals[1:]))
    largest_gap = gaps[-1]
    p99_gap = gaps[int(len(gaps) * 0.99)]
    skipped = frames_skipped(board)
    st, reason = healthz(board)
    if n:
        # Named while dead (a few by name, the rest counted), and said on the page.
        harness.wait_until(lambda: healthz(board)[0] == 503, 10, "/healthz to say degraded")
        st, reason = healthz(board)
        assert "E1.31 to " + dead_address(0) in reason, reason
        if n > 5:
            assert "and %d more" % (n - 5) in reason, reason
        _, status = board.http_json("GET", "/lyrd/status")
        named = [w for w in status.get("warnings", []) if "gets no packets through" in w]
        assert len(named) == n, status.get("warnings")
        up = metrics_of(board, "lyrd_output_destination_up")
        assert sorted(k for k, v in up.items() if v == 0) == sorted(
            "E1.31 to %s (universe %d)" % (dead_address(i), 2 + i) for i in range(n)), up
        assert up["E1.31 to %s (universe 1)" % LIGHTS] == 1, up
        assert sum(metrics_of(board, "lyrd_output_destination_skipped_total").values()) > 0
    else:
        assert st == 200, reason
    print("BENCH_RESULT\tdead controllers %d: frames at the reachable controller\t%d/%d\t%d/%d\t"
          "skipped by the output thread: %d" % (n, len(distinct), FRAMES, FRAMES, FRAMES, skipped), flush=True)
    _, _, text = board.http("GET", "/metrics")
    late = harness.metric_sample(text, "lyrd_output_frames_late_total")
    print("BENCH_RESULT\tdead controllers %d: largest gap (ms)\t%.1f (99th percentile %.1f)\t<= %d\t"
          "frames the output thread sent late (on a loaded machine): %d; /healthz %d: %s" % (
              n, largest_gap * 1000, p99_gap * 1000, 2 * STEP_MS, late or 0, st, reason.strip()[:120]), flush=True)
    # Every frame, but for those the output thread itself counted as left out
    # for waking late (a loaded machine).
    assert FRAMES - len(distinct) <= skipped, (FRAMES - len(distinct), skipped)


def test_a_controller_that_comes_back_is_sent_to_again(net):
    board, lights, rx = show(net, 1)
    board.http("POST", "/command", body={"command": "Test Start", "args": ["RGBFill", "1-128", "#102030"]})
    harness.wait_until(lambda: healthz(board)[0] == 503, 15, "the dead controller to be found")
    late = net.add_host("late", addresses=[dead_address(0) + "/24"])
    got = []

    class Late(e131.Listener):
        def packet(self, arrival, pkt):
            got.append(pkt)
    rx2 = Late(late, dead_address(0))
    try:
        harness.wait_until(lambda: healthz(board)[0] == 200, 20, "/healthz to be well again")
        harness.wait_until(lambda: len(got) > 40, 10, "every frame at the controller that came back")
        _, status = board.http_json("GET", "/lyrd/status")
        assert not [w for w in status.get("warnings", []) if "gets no packets through" in w]
        failures = metrics_of(board, "lyrd_output_destination_failures_total")
        assert failures["E1.31 to %s (universe 2)" % dead_address(0)] == 1, failures
    finally:
        rx2.close()
