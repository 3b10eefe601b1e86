"""Devices for the outputs that drive lights straight from the board, as a
test sees them: FIFOs the daemon writes its SPI pixel streams to (read on a
thread into memory), pseudo-terminals standing in for serial ports, and the
conversion of captured SPI bytes into logic samples that sigrok-cli's
decoders read."""

import os
import re
import select
import subprocess
import threading
import time


class FifoCapture:
    """A FIFO at `path` with a reader (opened before the daemon starts, so
    the daemon finds a reader at once) that keeps every byte written."""

    def __init__(self, path):
        self.path = path
        os.mkfifo(path, 0o666)
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            r, _, _ = select.select([self.fd], [], [], 0.1)
            if not r:
                continue
            try:
                chunk = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                continue
            if chunk:
                with self.lock:
                    self.data += chunk
            else:
                time.sleep(0.01)  # no writer at the moment

    def snapshot(self):
        """Every byte read so far."""
        with self.lock:
            return bytes(self.data)

    def size(self):
        with self.lock:
            return len(self.data)

    def close(self):
        self.running = False
        self.thread.join(timeout=5)
        os.close(self.fd)


class PtyPort:
    """A pseudo-terminal pair: the daemon opens `path` as its serial port,
    the test reads and answers on the master side."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        self.path = os.ttyname(self.slave)
        os.set_blocking(self.master, False)

    def read(self, n, timeout=5.0):
        """Exactly n bytes (fewer when the time is up)."""
        out = bytearray()
        deadline = time.monotonic() + timeout
        while len(out) < n and time.monotonic() < deadline:
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                try:
                    out += os.read(self.master, n - len(out))
                except (BlockingIOError, OSError):
                    pass
        return bytes(out)

    def drain(self):
        while True:
            r, _, _ = select.select([self.master], [], [], 0)
            if not r:
                return
            try:
                if not os.read(self.master, 1 << 16):
                    return
            except (BlockingIOError, OSError):
                return

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        os.close(self.master)
        os.close(self.slave)


# ---- WS281x streams: each SPI bit one sample of the data line at 2.4 MHz

WS281X_HZ = 2400000
RESET_BYTES = 84  # 280 us of low line at 2.4 MHz


def ws281x_frames(stream):
    """The whole frames of a captured WS281x stream: the bytes between two
    latches (runs of RESET_BYTES zero bytes or more)."""
    parts = re.split(b"\0{%d,}" % RESET_BYTES, stream)
    return [p for p in parts[1:-1] if p]  # the first and last may be cut


def ws281x_samples(frame):
    """One frame as sigrok 'binary' input: an idle low line, the bits, a latch."""
    data = bytes(2) + frame + bytes(RESET_BYTES)
    return bytes((b >> (7 - i)) & 1 for b in data for i in range(8))


# ---- clocked strings (APA102, WS2801): SPI mode 0, clock on channel 0,
# data on 1, chip select (active low) on 2.

def spi_samples(data, selected=None):
    """Two samples a bit (clock low, then high with the data held); chip
    select low where selected(byte index) says, else for every byte."""
    out = bytearray([4, 4])
    for i, b in enumerate(data):
        cs = 0 if selected is None or selected(i) else 4
        for k in range(8):
            bit = ((b >> (7 - k)) & 1) << 1
            out += bytes([cs | bit, cs | bit | 1])
    out += bytes([4, 4])
    return bytes(out)


def sigrok(samples, channels, samplerate, decoders, annotations, workdir):
    """Runs sigrok-cli's decoders over logic samples; the annotation texts."""
    path = os.path.join(workdir, "samples.bin")
    with open(path, "wb") as f:
        f.write(samples)
    r = subprocess.run(["sigrok-cli", "-I", "binary:numchannels=%d:samplerate=%d" % (channels, samplerate),
                        "-i", path, "-P", decoders, "-A", annotations],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return [line.split(": ", 1)[1] for line in r.stdout.splitlines() if ": " in line]


def hex_colours(texts):
    """'#rrggbb' texts as byte triples."""
    return [bytes.fromhex(t[1:]) for t in texts if t.startswith("#")]
