"""sACN and Art-Net the way show networks use them: a board whose input and
output share a universe, Art-Net input beside discovered Art-Net outputs
(OLA's olad as the node), an Art-Net sender that repeats only every 4 s, an
isolated LAN without routes whose interface comes up after the daemon,
Stream_Terminated when the daemon stops (seen by tshark), and
synchronisation, universe discovery and per-channel priority.  Every host is
a namespace on one bridge; the desk is this test (packets built field by
field) or OLA."""

import os
import shutil
import socket
import struct
import subprocess
import time

import pytest

import e131
import harness
from test_outputs import Olad

NET = "10.232.0."
DESK, BOARD, LIGHTS, NODE, NODE2 = NET + "1", NET + "2", NET + "3", NET + "4", NET + "5"
OUT_UNIVERSE = 100
ACN = ["--enable-heuristic", "acn", "-o", "acn.dmx_enable:TRUE"]


def group(universe):
    return "239.255.%d.%d" % (universe >> 8, universe & 255)


def inputs(universes, interface=""):
    """universes: (protocol, id, startChannel, channelCount)."""
    return {"channelInputs": [{"enabled": 1, "interface": interface, "universes": [
        {"active": 1, "protocol": p, "id": i, "startChannel": s, "channelCount": c} for p, i, s, c in universes]}]}


def e131_output(universes, **keys):
    """universes: (id, startChannel, channelCount, address or None)."""
    return dict({"type": "universes", "enabled": 1, "universes": [
        dict({"active": 1, "id": i, "startChannel": s, "channelCount": c}, **({"address": a} if a else {}))
        for i, s, c, a in universes]}, **keys)


def broadcast_address(host, addr):
    """A /24 with its broadcast address, as a DHCP lease gives one."""
    host.exec(["ip", "addr", "add", addr + "/24", "brd", "+", "dev", "eth0"])


class Lights(e131.Listener):
    """E1.31 arriving at the lights host: (arrival, universe, sender, packet)."""

    def __init__(self, host, groups=()):
        self.got = []
        super().__init__(host, "0.0.0.0", groups, join_address=LIGHTS)

    def packet_from(self, arrival, pkt, sender):
        self.got.append((arrival, e131.universe_of(pkt) if len(pkt) > 114 else -1, sender, pkt))

    def data(self, universe=OUT_UNIVERSE, since=0.0):
        """(arrival, channel data) of the board's data packets of a universe."""
        with self.lock:
            return [(t, p[126:]) for t, u, src, p in self.got
                    if src == BOARD and t >= since and len(p) > 126 and p[21] == 4 and u == universe]

    def wait(self, cond, timeout=10.0, what="output", universe=OUT_UNIVERSE):
        """The arrival of the first data packet whose channels satisfy cond."""
        def found():
            return next((t for t, d in self.data(universe) if cond(d)), None)
        return harness.wait_until(found, timeout, what)


@pytest.fixture
def lan(net):
    """desk, board, lights and node on one bridge, with no routes at all."""
    hosts = {}
    for name, addr in (("desk", DESK), ("board", BOARD), ("lights", LIGHTS), ("node", NODE), ("node2", NODE2)):
        h = net.add_host(name, addresses=[None])
        broadcast_address(h, addr)
        hosts[name] = h
    return hosts


def desk_socket(desk):
    s = desk.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(DESK))
    s.bind((DESK, 0))
    return s


def art_dmx(universe, slots, sequence=0, physical=0):
    return (b"Art-Net\0" + struct.pack("<H", 0x5000) + struct.pack(">H", 14) + bytes([sequence, physical]) +
            struct.pack("<H", universe) + struct.pack(">H", len(slots)) + bytes(slots))


class LiveFields:
    """tshark decoding what crosses a host's eth0 as it comes, one line of
    fields per packet (line-buffered, so a test can wait for a packet)."""

    def __init__(self, host, bpf, display, fields, options=ACN):
        self.path = os.path.join(host.root, "tshark-fields.txt")
        self.out = open(self.path, "w")
        self.err = open(self.path + ".err", "w+")
        argv = (["tshark", "-i", "eth0", "-f", bpf, "-l"] + list(options) + ["-Y", display, "-T", "fields",
                "-E", "separator=|"] + sum((["-e", f] for f in fields), []))
        self.proc = subprocess.Popen(host.command(argv), stdout=self.out, stderr=self.err)
        host.procs.append(self.proc)

        def ready():
            self.err.seek(0)
            text = self.err.read()
            assert self.proc.poll() is None, "tshark ended (%s): %s" % (self.proc.returncode, text[-500:])
            return "Capturing on" in text
        # tshark loads every dissector before it captures: seconds on a busy
        # machine, so the wait is long and says what tshark said.
        try:
            harness.wait_until(ready, 60, "tshark to capture")
        except AssertionError:
            self.err.seek(0)
            raise AssertionError("tshark did not start capturing: " + self.err.read()[-500:])

    def rows(self):
        with open(self.path) as f:
            return [line.rstrip("\n").split("|") for line in f if line.strip()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.out.close()
        self.err.close()


def stats(board):
    st, body = board.http_json("GET", "/lyrd/e131stats")
    assert st == 200, body
    return body


# ---- the board hears itself ------------------------------------------------------------------

def test_own_multicast_output_on_an_input_universe_is_not_merged_back(lan):
    """Input and output on sACN universe 1, output by multicast: the board's
    packets come back to it, and before they were merged as a second source
    that held every channel at its highest and made a frame per echo."""
    desk, board, lights = lan["desk"], lan["board"], lan["lights"]
    board.write_file("config/ci-universes.json", inputs([("sacn", 1, 1, 8)], "eth0"))
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(1, 1, 8, None)], interface="eth0")]})
    rx = Lights(lights, [group(1)])
    d = board.start_daemon()
    s = desk_socket(desk)
    try:
        seq = 0
        for value in [200] * 20 + [0] * 20:
            seq += 1
            s.sendto(e131.data_packet(bytes([0xD5] * 16), 1, [value] * 8, sequence=seq), (BOARD, e131.E131_PORT))
            time.sleep(0.025)
        rx.wait(lambda dd: dd[0] == 200, universe=1, what="the desk's 200")
        # The desk is silent now: the channel follows it down to 0 ...
        rx.wait(lambda dd: dd[0] == 0, universe=1, what="the channel back at 0")
        # ... and the board sends at most its own frame rate, not an echo storm.
        quiet = time.monotonic()
        time.sleep(1.0)
        sent = [t for t, _ in rx.data(1, quiet)]
        assert len(sent) < 100, "%d packets in the second after the desk stopped" % len(sent)
        assert all(dd[0] == 0 for _, dd in rx.data(1, quiet))
        assert stats(board)["sacn"]["own"] == 0, "multicast loop is off: nothing comes back"
    finally:
        s.close()
        rx.close()
    assert d.stop() == 0


# ---- one Art-Net socket: input and discovered outputs together ---------------------------------

class ArtNetNode:
    """A node as the protocol describes it: answers OpPoll with an
    OpPollReply unicast to the poller (olad broadcasts its replies, which
    every socket on the port gets) and outputs one port address."""

    def __init__(self, host, address, port_address):
        self.address = address
        self.port_address = port_address
        self.dmx = {}
        self.sock = host.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 6454))  # polls come by broadcast
        self.sock.settimeout(0.1)
        self.stopping = False
        import threading
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def reply(self):
        p = bytearray(239)
        p[0:8] = b"Art-Net\0"
        p[8:10] = struct.pack("<H", 0x2100)
        p[10:14] = socket.inet_aton(self.address)
        p[14:16] = struct.pack("<H", 6454)
        p[18], p[19] = self.port_address >> 8, (self.port_address >> 4) & 15
        p[26:30] = b"node"
        p[173] = 1
        p[174] = 0x80  # outputs from Art-Net
        p[190] = self.port_address & 15
        p[211] = 1
        return bytes(p)

    def _run(self):
        while not self.stopping:
            try:
                pkt, src = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            op = struct.unpack("<H", pkt[8:10])[0] if pkt[:8] == b"Art-Net\0" else 0
            if op == 0x2000:
                self.sock.sendto(self.reply(), (src[0], 6454))
            elif op == 0x5000:
                self.dmx[struct.unpack("<H", pkt[14:16])[0]] = pkt[18:]

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def test_artnet_input_and_discovered_outputs_share_the_port(lan):
    """The desk sends Art-Net to the board; the board sends it on as Art-Net
    to the nodes that answered its poll: olad, patched to receive universe
    1, and a node that unicasts its replies, for universe 2, switched on
    after the board (so its replies meet the input's socket too)."""
    desk, board = lan["desk"], lan["board"]
    olad = Olad(lan["node"], NODE)
    olad.receive(1, 0)
    board.write_file("config/ci-universes.json", inputs([("artnet", 5, 1, 16)]))
    board.write_file("config/co-universes.json", {"channelOutputs": [{
        "type": "artnet", "enabled": 1, "interface": "eth0",
        "universes": [{"active": 1, "id": 1, "startChannel": 1, "channelCount": 8, "universeCount": 2}]}]})
    d = board.start_daemon()
    node = ArtNetNode(lan["node2"], NODE2, 2)
    s = desk_socket(desk)
    levels = bytes([11, 22, 33, 44, 55, 66, 77, 88])
    try:
        def forwarded():
            s.sendto(art_dmx(5, levels + levels), (BOARD, 6454))
            return olad.dmx(1)[:8] == levels and node.dmx.get(2, b"")[:8] == levels
        harness.wait_until(forwarded, 15, "the desk's Art-Net at both nodes", interval=0.1)
        log = d.log()
        assert "Art-Net node %s" % NODE in log and "Art-Net node %s" % NODE2 in log
        # The board answers its own polls too (a controller does); they reach its input side.
        harness.wait_until(lambda: stats(board)["artnet"]["polls"] >= 1, 5, "the board's own poll")
    finally:
        s.close()
        node.close()
    assert d.stop() == 0


def test_an_artnet_sender_that_repeats_every_four_seconds_stays_live(lan):
    desk, board, lights = lan["desk"], lan["board"], lan["lights"]
    board.write_file("config/ci-universes.json", inputs([("artnet", 0, 1, 8)]))
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(OUT_UNIVERSE, 1, 8, LIGHTS)])]})
    rx = Lights(lights)
    d = board.start_daemon()
    s = desk_socket(desk)
    try:
        s.sendto(art_dmx(0, [123] * 8), (BOARD, 6454))
        first = rx.wait(lambda dd: dd[0] == 123, what="the first packet")
        time.sleep(max(0.0, first + 4.0 - time.monotonic()))
        s.sendto(art_dmx(0, [123] * 8), (BOARD, 6454))  # unchanged, 4 s later
        time.sleep(1.0)
        frames = rx.data(since=first)
        assert frames and all(dd[0] == 123 for _, dd in frames), "the lights never fall back between repeats"
        gaps = [b - a for (a, _), (b, _) in zip(frames, frames[1:])]
        assert max(gaps) < 0.5, "frames kept coming (largest gap %.2f s)" % max(gaps)
    finally:
        s.close()
        rx.close()
    assert d.stop() == 0


# ---- multicast on an isolated LAN --------------------------------------------------------------

def test_multicast_is_joined_without_routes_and_when_an_interface_comes_up(net):
    """No default route, no multicast route, and the board's interface gets
    its address only after the daemon started."""
    desk = net.add_host("desk", addresses=[None])
    board = net.add_host("board", addresses=[None])
    lights = net.add_host("lights", addresses=[None])
    for h, a in ((desk, DESK), (lights, LIGHTS)):
        broadcast_address(h, a)
    board.write_file("config/ci-universes.json", inputs([("sacn", 7, 1, 8)]))
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(OUT_UNIVERSE, 1, 8, LIGHTS)])]})
    rx = Lights(lights)
    d = board.start_daemon()
    broadcast_address(board, BOARD)
    s = desk_socket(desk)
    try:
        def arrived():
            s.sendto(e131.data_packet(bytes([0xD7] * 16), 7, [77] * 8), (group(7), e131.E131_PORT))
            return any(dd[0] == 77 for _, dd in rx.data())
        harness.wait_until(arrived, 10, "multicast from the desk", interval=0.1)
    finally:
        s.close()
        rx.close()
    assert d.stop() == 0


# ---- Stream_Terminated -------------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("tshark") is None, reason="needs tshark (Debian package tshark)")
def test_stream_terminated_three_times_when_the_daemon_stops(lan):
    board = lan["board"]
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(3, 1, 16, LIGHTS), (4, 17, 16, None)], interface="eth0")]})
    cap = LiveFields(board, "udp port 5568", "acn.dmx.universe",
                     ["acn.dmx.universe", "acn.dmx.option_s", "acn.dmx.seq_number", "ip.dst"])
    d = board.start_daemon()
    # The start-up blanking is a frame and the end of its stream.
    harness.wait_until(lambda: sum(r[1] == "1" for r in cap.rows()) >= 6, 10, "the start-up blanking's end")
    n0 = len(cap.rows())
    st, _, _ = board.http("POST", "/command", body={"command": "Test Start", "args": ["RGBFill", "1-32", "#102030"]})
    assert st == 200
    harness.wait_until(lambda: len(cap.rows()) > n0 + 20, 10, "the tester's frames")
    assert d.stop() == 0
    harness.wait_until(lambda: sum(r[1] == "1" for r in cap.rows()[n0:]) >= 6, 5, "three terminating packets each")
    cap.close()
    rows = cap.rows()[n0:]
    for universe, dst in (("3", LIGHTS), ("4", group(4))):
        mine = [r for r in rows if r[0] == universe]
        assert all(r[3] == dst for r in mine), (universe, mine[:3])
        flags = [r[1] for r in mine]
        assert flags[-3:] == ["1", "1", "1"] and "1" not in flags[:-3], (universe, mine[-6:])
        seqs = [int(r[2]) for r in mine[-4:]]
        assert all(b == (a + 1) & 0xFF for a, b in zip(seqs, seqs[1:])), "numbered on: %s" % seqs


@pytest.mark.skipif(shutil.which("tshark") is None, reason="needs tshark (Debian package tshark)")
def test_a_show_that_ends_terminates_its_streams_and_a_long_frame_is_kept_alive(lan):
    """A sequence of three 2-second frames, then nothing plays with the
    output on: each frame is sent again within a second (a receiver gives a
    source up after 2.5 s without a packet), and when the show ends every
    universe gets three Stream_Terminated packets, at once, not only when
    the daemon stops."""
    from test_channelout import lseq_bytes
    board = lan["board"]
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(3, 1, 16, LIGHTS), (4, 17, 16, None)], interface="eth0")]})
    board.write_file("sequences/long.lseq", lseq_bytes(32, 3, 2000))
    board.write_file("playlists/long.json", {"name": "long", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "long.lseq"}]})
    cap = LiveFields(board, "udp port 5568", "acn.dmx.universe",
                     ["acn.dmx.universe", "acn.dmx.option_s", "acn.dmx.seq_number", "frame.time_epoch"])
    d = board.start_daemon()
    board.wait_http()
    time.sleep(1)  # the start-up blanking ends its streams first
    since = time.time()
    st, _, body = board.http("POST", "/command", body={"command": "Start Playlist", "args": ["long"]})
    assert st == 200, body

    def ended():
        mine = [r for r in cap.rows() if float(r[3]) >= since]
        return all(sum(r[1] == "1" for r in mine if r[0] == u) >= 3 for u in ("3", "4"))
    harness.wait_until(ended, 30, "three terminating packets for each universe")
    time.sleep(1)
    cap.close()
    rows = [r for r in cap.rows() if float(r[3]) >= since]
    for universe in ("3", "4"):
        mine = [r for r in rows if r[0] == universe]
        flags = [r[1] for r in mine]
        assert flags[-3:] == ["1", "1", "1"], (universe, flags)
        # None while the show plays (the playlist's blanking may come after
        # the output went idle, and end its stream once more).
        first_end = next(float(r[3]) for r in mine if r[1] == "1")
        assert first_end - since > 5.5, (universe, first_end - since)
        seqs = [int(r[2]) for r in mine]
        assert all(b == (a + 1) & 0xFF for a, b in zip(seqs, seqs[1:])), "numbered on: %s" % seqs
        times = [float(r[3]) for r in mine if float(r[3]) < first_end]
        gaps = [b - a for a, b in zip(times, times[1:])]
        # Six seconds of show: the frames and their keep-alives, never a gap
        # as long as a frame.
        assert times[-1] - times[0] > 5.5, times
        assert max(gaps) < 1.5, gaps
    assert d.stop() == 0


# ---- synchronisation ---------------------------------------------------------------------------

@pytest.mark.skipif(shutil.which("tshark") is None, reason="needs tshark (Debian package tshark)")
def test_synchronised_universes_leave_as_whole_frames_with_sync_packets(lan):
    """The desk sends universes 1 and 2 five milliseconds apart, then a
    synchronisation packet for address 7 to its multicast group (not a
    configured universe).  Every frame the board sends carries both universes
    of one desk frame, followed by the board's own synchronisation packet."""
    desk, board = lan["desk"], lan["board"]
    board.write_file("config/ci-universes.json", inputs([("sacn", 1, 1, 8), ("sacn", 2, 9, 8)]))
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(OUT_UNIVERSE, 1, 16, LIGHTS)], syncUniverse=5)]})
    d = board.start_daemon()
    cid = bytes([0x5C] * 16)
    s = desk_socket(desk)
    frame = [0]

    def desk_frame():
        frame[0] += 1
        n = frame[0]
        s.sendto(e131.data_packet(cid, 1, [n & 0xFF] * 8, sequence=n, sync=7), (BOARD, e131.E131_PORT))
        time.sleep(0.005)
        s.sendto(e131.data_packet(cid, 2, [n & 0xFF] * 8, sequence=n, sync=7), (BOARD, e131.E131_PORT))
        time.sleep(0.005)
        s.sendto(e131.sync_packet(cid, 7, n), (group(7), e131.E131_PORT))
        time.sleep(0.015)

    try:
        # Until the board has joined 7's group and synchronised once.
        harness.wait_until(lambda: desk_frame() or stats(board)["universes"][0]["sync"]["frames"] > 0, 10,
                           "the board to follow the synchronisation packets", interval=0)
        cap = LiveFields(board, "udp port 5568 and dst host %s" % LIGHTS, "udp", ["udp.payload"], options=())
        for _ in range(60):
            desk_frame()
        harness.wait_until(lambda: len(cap.rows()) > 60, 5, "the board's frames")
        cap.close()
    finally:
        s.close()
    packets = [bytes.fromhex(r[0]) for r in cap.rows()]
    data = [p for p in packets if len(p) == 126 + 16]
    syncs = [p for p in packets if len(p) == 49]
    assert len(data) >= 50, len(data)
    torn = [(p[126], p[134]) for p in data if p[126] != p[134]]
    assert not torn, "frames mixing two desk frames: %s" % torn[:5]
    assert all(struct.unpack(">H", p[109:111])[0] == 5 for p in data), "the data names sync address 5"
    assert syncs and all(p[43] == 1 and struct.unpack(">H", p[45:47])[0] == 5 for p in syncs)
    order = ["d" if len(p) > 49 else "s" for p in packets]
    assert "dd" not in "".join(order), "a synchronisation packet after every frame"
    u = stats(board)["universes"]
    assert u[0]["sync"]["address"] == 7 and u[0]["sync"]["frames"] >= 50, u[0]
    assert d.stop() == 0


# ---- universe discovery and per-channel priority -----------------------------------------------

def test_discovery_both_ways_and_per_channel_priority(lan):
    desk, board, lights = lan["desk"], lan["board"], lan["lights"]
    board.write_file("config/ci-universes.json", inputs([("sacn", 1, 1, 4)]))
    board.write_file("config/co-universes.json", {"channelOutputs": [
        e131_output([(OUT_UNIVERSE, 1, 4, LIGHTS), (40, 5, 4, None)], interface="eth0")]})
    rx = Lights(lights, [group(64214)])
    d = board.start_daemon()
    s = desk_socket(desk)
    try:
        # The board announces what it sends (at its first frame, then every 10 s).
        def announced():
            with rx.lock:
                return [p for _, u, src, p in rx.got if src == BOARD and p[21] == 8 and p[43] == 2]
        page = harness.wait_until(announced, 10, "the board's universe discovery")[0]
        assert [struct.unpack(">H", page[i:i + 2])[0] for i in range(120, len(page), 2)] == [40, OUT_UNIVERSE]
        # It lists the sources it hears announcing theirs; a full page is 1144 bytes.
        big = bytes([0xD1] * 16)
        s.sendto(e131.discovery_packet(big, "big desk", list(range(1, 513)), 0, 1), (group(64214), e131.E131_PORT))
        s.sendto(e131.discovery_packet(big, "big desk", [600], 1, 1), (group(64214), e131.E131_PORT))

        def listed():
            found = stats(board)["sacn"]["discovered"]
            return found if found and len(found[0]["universes"]) == 513 else None
        found = harness.wait_until(listed, 10, "the desk's two pages in e131stats")
        assert found[0]["name"] == "big desk" and found[0]["universes"] == list(range(1, 513)) + [600]

        # Per-channel priority: B gives channel 1 priority 200 and leaves the
        # others to A, whose packets have the higher universe priority.
        a, b = bytes([0xAA] * 16), bytes([0xBB] * 16)
        for seq in range(1, 30):
            s.sendto(e131.data_packet(a, 1, [50, 50, 50, 50], priority=150, sequence=seq), (BOARD, e131.E131_PORT))
            s.sendto(e131.data_packet(b, 1, [200, 0, 0, 0], priority=100, sequence=2 * seq, start_code=0xDD),
                     (BOARD, e131.E131_PORT))
            s.sendto(e131.data_packet(b, 1, [10, 99, 99, 99], priority=100, sequence=2 * seq + 1),
                     (BOARD, e131.E131_PORT))
            time.sleep(0.02)
        rx.wait(lambda dd: dd[:4] == bytes([10, 50, 50, 50]), what="B's channel 1, A's others")
        u = stats(board)["universes"][0]
        assert u["channelPriorities"] > 0 and any(x["perChannelPriority"] for x in u["sources"]), u
    finally:
        s.close()
        rx.close()
    assert d.stop() == 0
