"""An E1.31 receiver for system tests: a socket on port 5568 inside a test
host's namespace, read by a background thread.  Subclasses say what to keep
of each packet in `packet(arrival, data)`; the thread holds `self.lock`
while it calls it.  `arrival` is when the kernel took the packet in
(time.monotonic()'s clock), not when the thread got round to reading it:
on a busy machine a reader waits tens of milliseconds for its turn, and
the packets would seem to come late and in bursts."""

import select
import socket
import struct
import threading
import time

E131_PORT = 5568
# Linux's SO_TIMESTAMPNS (Python's socket module does not name it): each
# datagram comes with the kernel's time of arrival (CLOCK_REALTIME).
SO_TIMESTAMPNS = 35


def keep_arrival_times(sock):
    """Asks the kernel to stamp each datagram `sock` receives (see arrival_time)."""
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)


def receive(sock, size=2048):
    """(data, sender, arrival) of the next datagram of a socket set up by
    keep_arrival_times; arrival on time.monotonic()'s clock."""
    data, ancillary, _, sender = sock.recvmsg(size, 64)
    return data, sender, arrival_time(ancillary)


def arrival_time(ancillary):
    """The kernel's receive time of a recvmsg datagram, moved to the
    monotonic clock (the two are read together; a test lasts seconds)."""
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
            sec, nsec = struct.unpack("qq", data[:16])
            return sec + nsec / 1e9 - (time.time() - time.monotonic())
    raise AssertionError("no receive time with the datagram")


def universe_of(pkt):
    return struct.unpack(">H", pkt[113:115])[0]


def frame_of(pkt):
    """Bytes 0-3 of the DMX data, where the test sequences put the frame index."""
    return struct.unpack(">I", pkt[126:130])[0]


class Listener:
    def __init__(self, host, address, groups=(), join_address=None):
        self.sock = host.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((address, E131_PORT))
        keep_arrival_times(self.sock)
        for g in groups:
            mreq = socket.inet_aton(g) + socket.inet_aton(join_address or address)
            self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self.lock = threading.Lock()
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def packet(self, arrival, pkt):
        raise NotImplementedError

    def packet_from(self, arrival, pkt, sender):
        """Listeners that tell senders apart override this one."""
        self.packet(arrival, pkt)

    def _run(self):
        while not self.stopping:
            r, _, _ = select.select([self.sock], [], [], 0.1)
            if not r:
                continue
            pkt, src, arrival = receive(self.sock)
            with self.lock:
                self.packet_from(arrival, pkt, src[0])

    def close(self):
        self.stopping = True
        self.thread.join(timeout=2)
        self.sock.close()


def _root(p, cid, vector):
    """Preamble and root layer of packet p (its full length), then the framing
    layer's flags and length."""
    n = len(p)
    p[0:2] = b"\x00\x10"
    p[4:16] = b"ASC-E1.17\0\0\0"
    struct.pack_into(">H", p, 16, 0x7000 | (n - 16))
    p[21] = vector
    p[22:38] = cid
    struct.pack_into(">H", p, 38, 0x7000 | (n - 38))


def data_packet(cid, universe, slots, priority=100, sequence=0, options=0, name="test source", start_code=0,
                sync=0):
    """An E1.31 data packet, laid out field by field."""
    n = 126 + len(slots)
    p = bytearray(n)
    _root(p, cid, 0x04)
    p[43] = 0x02
    raw = name.encode()[:63]
    p[44:44 + len(raw)] = raw
    p[108] = priority
    struct.pack_into(">H", p, 109, sync)
    p[111] = sequence & 0xFF
    p[112] = options
    struct.pack_into(">H", p, 113, universe)
    struct.pack_into(">H", p, 115, 0x7000 | (n - 115))
    p[117] = 0x02
    p[118] = 0xA1
    struct.pack_into(">HHH", p, 119, 0, 1, len(slots) + 1)
    p[125] = start_code
    p[126:] = bytes(slots)
    return bytes(p)


def sync_packet(cid, address, sequence):
    """An E1.31 synchronisation packet for `address`."""
    p = bytearray(49)
    _root(p, cid, 0x08)
    p[43] = 0x01
    p[44] = sequence & 0xFF
    struct.pack_into(">H", p, 45, address)
    return bytes(p)


def discovery_packet(cid, name, universes, page=0, last_page=0):
    """An E1.31 universe discovery page listing `universes`."""
    n = 120 + 2 * len(universes)
    p = bytearray(n)
    _root(p, cid, 0x08)
    p[43] = 0x02
    p[44:44 + len(name)] = name.encode()
    struct.pack_into(">H", p, 112, 0x7000 | (n - 112))
    p[117] = 0x01
    p[118], p[119] = page, last_page
    for i, u in enumerate(universes):
        struct.pack_into(">H", p, 120 + 2 * i, u)
    return bytes(p)
