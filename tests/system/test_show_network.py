"""A show network as boards meet it: boards flashed from one card image
(the same machine ID on each, as every host here shares this machine's)
hearing each other and merged by OLA, Art-Net from other programs on the
board itself, and a console polling from an address plan of its own.  Every
host is a namespace on one bridge."""

import json
import os
import socket
import struct
import time
import uuid

import e131
import harness

A, B, LIGHTS = "10.212.0.1", "10.212.0.2", "10.212.0.3"
UNIVERSE, OUT = 7, 8
LEVELS = [10, 200, 30] * 2 + [10, 200]


class Wire(e131.Listener):
    """Every sACN packet reaching the lights host: (universe, CID, sender, first 8 slots)."""

    def __init__(self, host):
        self.got = []
        super().__init__(host, "0.0.0.0", groups=["239.255.0.%d" % UNIVERSE], join_address=LIGHTS)

    def packet_from(self, arrival, pkt, sender):
        if len(pkt) >= 126 and pkt[21] == 0x04 and pkt[43] == 0x02:
            self.got.append((e131.universe_of(pkt), bytes(pkt[22:38]), sender, list(pkt[126:134])))

    def cids(self, universe, sender, since=0):
        with self.lock:
            return {c for u, c, s, _ in self.got[since:] if u == universe and s == sender}

    def seen(self):
        with self.lock:
            return len(self.got)


def machine_id():
    with open("/etc/machine-id") as f:
        return f.read().strip()


def run_tester(host, channels="1-8"):
    st, _, body = host.http("POST", "/lyrd/testing", body={
        "enabled": 1, "mode": "RGBFill", "channelSet": channels, "colorR": 10, "colorG": 200, "colorB": 30})
    assert st == 200, body


def test_boards_from_one_card_send_their_own_cid_and_hear_each_other(net):
    a = net.add_host("a", addresses=[A + "/24"])
    b = net.add_host("b", addresses=[B + "/24"])
    lights = net.add_host("lights", addresses=[LIGHTS + "/24"])
    for h in (a, b, lights):
        h.exec(["ip", "route", "add", "239.0.0.0/8", "dev", "eth0"])
    wire = Wire(lights)
    try:
        # Board A sends universe 7 by multicast: to board B and the lights.
        a.write_file("config/co-universes.json", {"channelOutputs": [{"type": "universes", "enabled": 1,
                     "universes": [{"active": 1, "id": UNIVERSE, "startChannel": 1, "channelCount": 8}]}]})
        a.start_daemon()
        run_tester(a)
        harness.wait_until(lambda: wire.cids(UNIVERSE, A), 15, "board A's universe 7")
        cid_a = open(os.path.join(a.media, "board-cid")).read().strip()
        assert wire.cids(UNIVERSE, A) == {uuid.UUID(cid_a).bytes}, "A sends with the CID it made at first start"
        assert uuid.UUID(cid_a).version == 4
        assert machine_id() not in (cid_a.replace("-", ""), ), "never the machine ID"

        # Board B: a card copied from A after A's first start (the same
        # CID file), taking universe 7 in and sending it on as universe 8.
        b.write_file("board-cid", cid_a + "\n")
        b.write_file("config/ci-universes.json", {"channelInputs": [{"enabled": 1, "interface": "eth0",
                     "universes": [{"active": 1, "protocol": "sacn", "id": UNIVERSE, "startChannel": 1,
                                    "channelCount": 8}]}]})
        b.write_file("config/co-universes.json", {"channelOutputs": [{"type": "universes", "enabled": 1,
                     "universes": [{"active": 1, "id": OUT, "startChannel": 1, "channelCount": 8,
                                    "address": LIGHTS}]}]})
        d = b.start_daemon()
        # B hears its own CID from A's address: it takes a new one, says so
        # once, and takes A's levels as a source.
        d.wait_for_log("The board's sACN CID %s was also sent by %s" % (cid_a, A), timeout=20)
        harness.wait_until(lambda: any(s == B and u == OUT and data == LEVELS for u, _, s, data in list(wire.got)),
                           20, "A's levels through B")
        cid_b = open(os.path.join(b.media, "board-cid")).read().strip()
        assert cid_b != cid_a and uuid.UUID(cid_b).version == 4
        since = wire.seen()
        harness.wait_until(lambda: wire.cids(OUT, B, since), 10, "B's packets after the renewal")
        assert wire.cids(OUT, B, since) == {uuid.UUID(cid_b).bytes}
        assert wire.cids(UNIVERSE, A, since) == {uuid.UUID(cid_a).bytes}, "A keeps its CID"
        _, st = b.http_json("GET", "/lyrd/e131stats")
        u = next(x for x in st["universes"] if x["universe"] == UNIVERSE)
        assert [s["cid"] for s in u["sources"]] == [cid_a], u
        assert st["sacn"]["clone"] > 0 and st["sacn"]["own"] == 0, st["sacn"]
        assert d.log().count("was also sent by") == 1, "said once"

        # The status names the board without giving its machine ID away.
        for h in (a, b):
            _, s = h.http_json("GET", "/lyrd/status")
            assert s["uuid"] and machine_id() not in s["uuid"].replace("-", ""), s["uuid"]
    finally:
        wire.close()


# ---- Art-Net from this machine and from another address plan ---------------------------------

BOARD, DESK = "10.213.0.2", "192.168.50.9"


def art_dmx(universe, slots, sequence=0, physical=0):
    return (b"Art-Net\0" + struct.pack("<H", 0x5000) + struct.pack(">H", 14) + bytes([sequence, physical]) +
            struct.pack("<H", universe) + struct.pack(">H", len(slots)) + bytes(slots))


def art_poll():
    return b"Art-Net\0" + struct.pack("<H", 0x2000) + struct.pack(">H", 14) + bytes([0, 0])


def send_from(host, source, port, packet, to):
    def go():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((source, port))
        s.sendto(packet, (to, 6454))
        s.close()
    harness.in_namespace(host.netns, go)


def test_art_net_from_programs_on_the_board_feeds_it_and_a_poll_from_another_subnet_is_answered(net):
    board = net.add_host("board", addresses=[BOARD + "/24"])
    desk = net.add_host("desk", addresses=[DESK + "/24"])
    board.write_file("config/ci-universes.json", {"channelInputs": [{"enabled": 1, "universes": [
        {"active": 1, "protocol": "artnet", "id": 1, "startChannel": 1, "channelCount": 4},
        {"active": 1, "protocol": "artnet", "id": 2, "startChannel": 5, "channelCount": 4}]}]})
    d = board.start_daemon()

    def sources(universe):
        _, st = board.http_json("GET", "/lyrd/e131stats")
        u = next(x for x in st["universes"] if x["protocol"] == "artnet" and x["universe"] == universe)
        return sorted(s["address"] for s in u["sources"])

    # A sequencer on this machine (a port of its own, to loopback) and olad
    # turning a USB input into Art-Net (port 6454 on the board's address).
    send_from(board, "127.0.0.1", 0, art_dmx(1, [1, 2, 3, 4]), "127.0.0.1")
    send_from(board, BOARD, 6454, art_dmx(1, [9, 9]), "127.0.0.1")
    send_from(board, BOARD, 0, art_dmx(2, [5, 6, 7, 8]), BOARD)
    harness.wait_until(lambda: sources(1) == ["10.213.0.2", "127.0.0.1"], 10, "both local senders on universe 1")
    harness.wait_until(lambda: sources(2) == ["10.213.0.2"], 10, "the local sender on universe 2")

    # A console with an address of another plan on the same wire polls by
    # limited broadcast; the board answers it by broadcast and says why once.
    replies = []

    def listen():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"eth0")
        s.bind(("0.0.0.0", 6454))
        return s
    s = harness.in_namespace(desk.netns, listen)
    try:
        for _ in range(2):
            s.sendto(art_poll(), ("255.255.255.255", 6454))
        deadline = time.monotonic() + 10
        s.settimeout(0.5)
        while time.monotonic() < deadline and not replies:
            try:
                pkt, src = s.recvfrom(2048)
            except socket.timeout:
                continue
            if pkt[:10] == b"Art-Net\0" + struct.pack("<H", 0x2100):
                replies.append((pkt, src))
        assert replies, "no poll reply reached the console"
        pkt, src = replies[0]
        assert src[0] == BOARD and socket.inet_ntoa(pkt[10:14]) == BOARD, (src, pkt[10:14])
    finally:
        s.close()
    d.wait_for_log("Art-Net: polled by %s, which is on none of this board's subnets" % DESK, timeout=10)
    time.sleep(1.5)  # the second poll's answer
    said = [l for l in d.log().splitlines() if ("polled by %s" % DESK) in l]
    # Once as a warning line of its own, once as the warning the page shows.
    assert len([l for l in said if "Warning added" not in l]) == 1, said
    assert len(said) == 2, said
    # A warning, wherever a person looks: the status (the page and Home
    # Assistant read it), /healthz (still ok: the show goes on) and /metrics.
    _, status = board.http_json("GET", "/lyrd/status")
    warning = [w for w in status["warnings"] if ("polled by %s" % DESK) in w]
    assert warning and "one subnet" in warning[0], status["warnings"]
    st, _, body = board.http("GET", "/healthz")
    assert st == 200 and body.startswith("ok: ") and ("polled by %s" % DESK) in body, body
    metrics = board.http("GET", "/metrics")[2]
    assert harness.metric_sample(metrics, "lyrd_warnings") >= 1, metrics


# ---- OLA merging two boards made from one tree ---------------------------------------------------

OLA_OFF = ("dummy", "artnet", "espnet", "ftdidmx", "gpio", "karate", "kinet", "milinst", "opendmx",
           "openpixelcontrol", "osc", "pathport", "renard", "sandnet", "shownet", "spi", "stageprofi",
           "uartdmx", "usbdmx", "usbserial", "dmx4linux", "nanoleaf", "karatelight")


class OlaE131:
    """olad as `nobody` in a host with only its E1.31 plug-in, one input port patched to a universe."""

    def __init__(self, host, address, universe):
        self.host = host
        conf = os.path.join(host.root, "ola")
        os.makedirs(conf)
        for name in OLA_OFF:
            with open(os.path.join(conf, "ola-%s.conf" % name), "w") as f:
                f.write("enabled = false\n")
        with open(os.path.join(conf, "ola-e131.conf"), "w") as f:
            f.write("enabled = true\nip = %s\ninput_ports = 1\noutput_ports = 0\n" % address)
        for root, dirs, files in os.walk(conf):
            for n in dirs + files:
                os.chmod(os.path.join(root, n), 0o777)
        os.chmod(conf, 0o777)
        host.spawn(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                    "olad", "-c", conf, "-l", "2", "--no-register-with-dns-sd"])
        harness.wait_until(lambda: self.device() is not None, 20, "olad to list its E1.31 device")
        host.exec(["ola_patch", "-d", str(self.device()), "-p", "0", "-i", "-u", str(universe)])
        self.universe = universe

    def device(self):
        r = self.host.exec(["ola_dev_info"], check=False)
        for line in r.stdout.splitlines():
            if line.startswith("Device ") and "E1.31" in line:
                return int(line.split()[1].rstrip(":"))
        return None

    def dmx(self):
        r = self.host.exec(["curl", "-s", "http://127.0.0.1:9090/get_dmx?u=%d" % self.universe], check=False)
        try:
            return list(json.loads(r.stdout).get("dmx", []))
        except ValueError:
            return []


def test_ola_merges_two_boards_flashed_from_one_image(net):
    a = net.add_host("a", addresses=[A + "/24"])
    b = net.add_host("b", addresses=[B + "/24"])
    ola_host = net.add_host("lights", addresses=[LIGHTS + "/24"])
    for h in (a, b, ola_host):
        h.exec(["ip", "route", "add", "239.0.0.0/8", "dev", "eth0"])
    ola = OlaE131(ola_host, LIGHTS, UNIVERSE)
    # The same tree and machine ID; each board makes its CID at its first start.
    for h, channels in ((a, "1-4"), (b, "5-8")):
        h.write_file("config/co-universes.json", {"channelOutputs": [{"type": "universes", "enabled": 1,
                     "universes": [{"active": 1, "id": UNIVERSE, "startChannel": 1, "channelCount": 8}]}]})
        h.start_daemon()
        run_tester(h, channels)
    cids = {open(os.path.join(h.media, "board-cid")).read() for h in (a, b)}
    assert len(cids) == 2
    harness.wait_until(lambda: ola.dmx()[:8] == LEVELS[:4] * 2, 20, "OLA to merge both boards")
    # Merged all along, not one board at a time.
    samples = []
    for _ in range(24):
        samples.append(ola.dmx()[:8])
        time.sleep(0.1)
    assert all(s == LEVELS[:4] * 2 for s in samples), samples
