"""The daemon as the boards run it: a tree built for arm64 or armhf
(cmake/toolchain/) runs here under qemu-user over the target's root, inside
the same private namespaces as every other daemon of the tests (make test's
boards pass: scripts/run-tests build-arm64, build-armhf).

Files over 2 GiB (a 2.5 GiB media file, a sequence of 2.07 GiB) are listed,
downloaded and played; on a 32-bit board that needs 64-bit file offsets
throughout, which only shows there, and the normal tree runs the same test
to keep the 64-bit paths honest too."""

import http.client
import json
import os
import struct

import pytest

import harness
from e131 import Listener, frame_of, universe_of
from test_channelout import command, lseq_bytes, outputs_config
from test_media import start

GIB = 1 << 30


def elf_class_and_machine(path):
    """(32 or 64, e_machine) of an ELF file."""
    with open(path, "rb") as f:
        head = f.read(20)
    return (32 if head[4] == 1 else 64), struct.unpack("<H", head[18:20])[0]


LYRD = os.path.join(harness.BUILD_DIR, "src", "lyrd")
BITS, MACHINE = elf_class_and_machine(LYRD) if os.path.exists(LYRD) else (64, 0)
ARM64, ARM = 0xB7, 0x28


class Frames(Listener):
    """Every E1.31 packet's universe and DMX data, in arrival order."""

    def __init__(self, host):
        self.seen = []
        super().__init__(host, "127.0.0.1")

    def packet(self, arrival, pkt):
        self.seen.append((universe_of(pkt), frame_of(pkt), pkt[126:]))

    def snapshot(self):
        with self.lock:
            return list(self.seen)


def status(host):
    st, _, body = host.http("GET", "/lyrd/status", timeout=10 * harness.SLOWDOWN)
    assert st == 200, body
    return json.loads(body)


@pytest.mark.skipif(not harness.EMULATOR, reason="a board's tree (the normal tree's playlists have tests of their own)")
def test_board_daemon_plays_a_playlist_and_sends_its_frames(host):
    """The cross-built daemon starts, takes a playlist over HTTP and sends
    every channel of the sequence, in order, as E1.31."""
    host.write_file("config/co-universes.json", outputs_config([(1, 1, 512), (2, 513, 88)]))
    host.write_file("sequences/chase.lseq", lseq_bytes(600, 80, 25))  # 2 s
    host.write_file("playlists/chase.json", {"name": "chase", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "chase.lseq"}]})
    rx = Frames(host)
    d = start(host)
    host.wait_http(timeout=15 * harness.SLOWDOWN)
    st, _, body = command(host, "Start Playlist", "chase")
    assert st == 200, body
    harness.wait_until(lambda: status(host).get("current_sequence") == "chase.lseq",
                       timeout=10 * harness.SLOWDOWN, what="the sequence to start")
    harness.wait_until(lambda: status(host).get("status_name") == "idle", timeout=20 * harness.SLOWDOWN,
                       what="the playlist to end")
    seen = rx.snapshot()
    rx.close()

    firsts = [(f, data) for u, f, data in seen if u == 1 and any(data)]
    assert firsts, "no frame of the sequence arrived"
    frames = [f for f, _ in firsts]
    assert frames == sorted(frames), "frames out of order"
    assert frames[-1] == 79, "the last frame was not sent"
    for f, data in firsts:
        want = bytearray((f + k) & 0xFF for k in range(512))
        want[0:4] = struct.pack(">I", f)
        assert data == bytes(want), "frame %d of universe 1 differs" % f
    seconds = [data for u, _, data in seen if u == 2 and any(data)]
    assert seconds, "universe 2 was never sent"
    # Channel 513 is byte 512 of frame f: (f + 512) mod 256 = f mod 256.
    assert all(len(data) == 88 for data in seconds)
    assert d.stop() == 0


def sparse_file(path, size, pieces):
    """A file of `size` bytes, holes except for the (offset, bytes) pieces."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(size)
        for offset, data in pieces:
            f.seek(offset)
            f.write(data)


def wav_header(data_bytes, rate=8000):
    """A mono 16-bit WAV header for data_bytes of samples (silence here)."""
    return (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", data_bytes))


def download(host, path):
    """(status, byte count, last 16 bytes) of a GET, read in pieces."""
    conn = http.client.HTTPConnection("127.0.0.1", harness.HTTP_PORT)
    conn.sock = host.connect(timeout=60)
    conn.request("GET", path)
    r = conn.getresponse()
    n, tail = 0, b""
    while True:
        chunk = r.read(4 << 20)
        if not chunk:
            break
        n += len(chunk)
        tail = (tail + chunk)[-16:]
    conn.close()
    return r.status, n, tail


@pytest.mark.skipif(harness.SANITIZED, reason="2.5 GiB through an instrumented daemon adds minutes and no new path")
@pytest.mark.skipif(bool(harness.EMULATOR) and BITS == 64,
                    reason="a 64-bit board takes the normal tree's paths (which run this test)")
def test_files_over_2_gib_are_listed_downloaded_and_played(host):
    media_size = 5 * GIB // 2
    end_mark = b"end of the media"
    sparse_file(os.path.join(host.media, "music", "long.wav"), media_size,
                [(0, wav_header(media_size - 44)), (media_size - 16, end_mark)])

    # 3,700,000 frames of 600 channels: 2.07 GiB.  The frames from second
    # 90000 on (byte 2.01 GiB onwards) carry the pattern; the rest are holes.
    channels, frames, step = 600, 3_700_000, 25
    header = bytearray(lseq_bytes(channels, 0, step))
    struct.pack_into("<I", header, 16, frames)
    first = 90_000 * 1000 // step
    body = bytearray()
    for f in range(first, first + 400):
        frame = bytearray((f + k) & 0xFF for k in range(channels))
        frame[0:4] = struct.pack(">I", f)
        body += frame
    seq_size = len(header) + frames * channels
    assert seq_size > 2 * GIB and len(header) + first * channels > 2 * GIB
    sparse_file(os.path.join(host.media, "sequences", "long.lseq"), seq_size,
                [(0, bytes(header)), (len(header) + first * channels, bytes(body))])

    host.write_file("config/co-universes.json", outputs_config([(1, 1, 512), (2, 513, 88)]))
    host.write_file("playlists/late.json", {"name": "late", "mainPlaylist": [
        {"type": "sequence", "sequenceName": "long.lseq", "startSecond": 90_000}]})
    host.write_file("playlists/song.json", {"name": "song", "mainPlaylist": [
        {"type": "media", "mediaName": "long.wav"}]})
    rx = Frames(host)
    d = start(host)
    host.wait_http(timeout=15 * harness.SLOWDOWN)

    st, _, body = host.http("GET", "/ui/api/files", timeout=10 * harness.SLOWDOWN)
    assert st == 200, body
    listed = {(folder, f["name"]): f["size"] for folder, files in json.loads(body)["folders"].items()
              for f in files}
    assert listed[("music", "long.wav")] == media_size
    assert listed[("sequences", "long.lseq")] == seq_size

    st, n, tail = download(host, "/ui/api/files/music/long.wav")
    assert (st, n, tail) == (200, media_size, end_mark)

    # The sequence from its 90000th second: every frame read from beyond 2 GiB.
    st, _, body = command(host, "Start Playlist", "late")
    assert st == 200, body
    harness.wait_until(lambda: [f for u, f, _ in rx.snapshot() if u == 1 and f >= first + 20],
                       timeout=20 * harness.SLOWDOWN, what="frames from beyond 2 GiB")
    sent = [(f, data) for u, f, data in rx.snapshot() if u == 1 and any(data)]
    rx.close()
    assert sent[0][0] >= first
    for f, data in sent:
        want = bytearray((f + k) & 0xFF for k in range(512))
        want[0:4] = struct.pack(">I", f)
        assert data == bytes(want), "frame %d differs" % f
    st, _, body = command(host, "Stop Now")
    assert st == 200, body
    harness.wait_until(lambda: status(host).get("status_name") == "idle", timeout=10 * harness.SLOWDOWN,
                       what="the sequence to stop")

    # The 2.5 GiB media file plays (it is found, opened and its clock runs).
    st, _, body = command(host, "Start Playlist", "song")
    assert st == 200, body

    def playing():
        doc = status(host)
        return doc.get("current_song") == "long.wav" and int(doc.get("seconds_played") or 0) >= 1
    harness.wait_until(playing, timeout=15 * harness.SLOWDOWN, what="the 2.5 GiB media to play")
    assert not [line for line in d.log().splitlines() if "long." in line and "does not exist" in line]
    assert d.stop() == 0
