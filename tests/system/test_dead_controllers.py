"""Controllers that do not answer beside one that does: the board sends a
40 frame/s sequence by E1.31 unicast to a reachable controller and to N
addresses of its subnet with no host behind them (no ARP answer).  The
reachable controller must get every frame, the dead ones must be named on
/healthz, in the status warnings and in /metrics, and one that comes back
must be sent to again.  Prints BENCH_RESULT rows of the table (frames at the
reachable controller, largest gap, /healthz).  The same for Art-Net
unicast: its addressed universes must not share one socket with the
controllers that do not answer."""

import json
import select
import socket
import struct
import threading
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


class ArtNetController:
    """Port address 0 as a reachable Art-Net node receives it: (arrival, frame)."""

    def __init__(self, host):
        self.got = []
        self.lock = threading.Lock()
        self.sock = host.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((LIGHTS, 6454))
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            if not select.select([self.sock], [], [], 0.1)[0]:
                continue
            pkt = self.sock.recv(2048)
            # OpDmx (0x5000, little-endian) for port address 0.
            if len(pkt) >= 22 and pkt[:8] == b"Art-Net\0" and pkt[8:10] == b"\x00\x50" and pkt[14:16] == b"\0\0":
                with self.lock:
                    self.got.append((time.monotonic(), struct.unpack(">I", pkt[18:22])[0]))

    def frames(self):
        with self.lock:
            return list(self.got)

    def close(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.sock.close()


def universes_of(kind, n):
    """The output of `kind` with the reachable controller first, then n dead ones."""
    first = 1 if kind == "universes" else 0  # Art-Net port addresses start at 0
    rows = [{"active": 1, "id": first + i, "startChannel": 1 + CHANNELS * i, "channelCount": CHANNELS,
             "address": LIGHTS if i == 0 else dead_address(i - 1)} for i in range(n + 1)]
    return {"channelOutputs": [{"type": kind, "enabled": 1, "universes": rows}]}


def show(net, n, kind="universes"):
    board = net.add_host("board", addresses=[BOARD + "/24"])
    lights = net.add_host("lights", addresses=[LIGHTS + "/24"])
    board.write_file("config/co-universes.json", universes_of(kind, n))
    board.write_file("sequences/dead.lseq", lseq_bytes(CHANNELS * (n + 1), FRAMES, STEP_MS))
    board.write_file("playlists/dead.json", {"name": "dead", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "dead.lseq"}]})
    rx = Controller(lights) if kind == "universes" else ArtNetController(lights)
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


def name_of(kind, address, first):
    """How /metrics and the warnings name the destination of one universe."""
    if kind == "universes":
        return "E1.31 to %s (universe %d)" % (address, first)
    return "Art-Net to %s (port address %d)" % (address, first - 1)


@pytest.mark.parametrize("n", [0, 1, 6, 30])
def test_dead_controllers_cost_only_their_own_universes(net, n):
    every_frame_at_the_reachable_controller(net, n, "universes")


def test_dead_art_net_nodes_cost_only_their_own_universes(net):
    """Art-Net unicast once shared the board's one Art-Net socket: 30 dead
    nodes filled its send buffer and the reachable one lost frames."""
    every_frame_at_the_reachable_controller(net, 30, "artnet")


def every_frame_at_the_reachable_controller(net, n, kind):
    board, lights, rx = show(net, n, kind)
    label = "E1.31" if kind == "universes" else "Art-Net"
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
        assert label + " to " + dead_address(0) in reason, reason
        if n > 5:
            assert "and %d more" % (n - 5) in reason, reason
        _, status = board.http_json("GET", "/lyrd/status")
        named = [w for w in status.get("warnings", []) if "gets no packets through" in w]
        assert len(named) == n, status.get("warnings")
        up = metrics_of(board, "lyrd_output_destination_up")
        assert sorted(k for k, v in up.items() if v == 0) == sorted(
            name_of(kind, dead_address(i), 2 + i) for i in range(n)), up
        assert up[name_of(kind, LIGHTS, 1)] == 1, up
        assert sum(metrics_of(board, "lyrd_output_destination_skipped_total").values()) > 0
    else:
        assert st == 200, reason
    print("BENCH_RESULT\tdead %s controllers %d: frames at the reachable controller\t%d/%d\t%d/%d\t"
          "skipped by the output thread: %d" % (label, n, len(distinct), FRAMES, FRAMES, FRAMES, skipped),
          flush=True)
    _, _, text = board.http("GET", "/metrics")
    late = harness.metric_sample(text, "lyrd_output_frames_late_total")
    print("BENCH_RESULT\tdead %s controllers %d: largest gap (ms)\t%.1f (99th percentile %.1f)\t<= %d\t"
          "frames the output thread sent late (on a loaded machine): %d; /healthz %d: %s" % (
              label, n, largest_gap * 1000, p99_gap * 1000, 2 * STEP_MS, late or 0, st, reason.strip()[:120]), flush=True)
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
