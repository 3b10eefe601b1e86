"""Bytes one open page receives on the live event stream while a show plays:
a looping playlist of a song (libVLC into ALSA's null device) and a sequence,
the stream read for a minute, the figure given per hour.  The whole status
document used to go out about 8 times a second (its health line carries the
free megabytes): about 34 MB an hour."""
import os
import socket
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
from test_channelout import lseq_bytes  # noqa: E402

SECONDS = float(os.environ.get("BENCH_EVENT_SECONDS", "60"))


def result(figure, value, target, peer):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, peer), flush=True)


def wav_bytes(ms, rate=8000):
    n = rate * ms // 1000
    data = b"".join(struct.pack("<h", 8000 if (i // 10) % 2 else -8000) for i in range(n))
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def stream_bytes(host, seconds):
    """(bytes, {event: count}) read from one event stream for `seconds`."""
    s = host.connect(timeout=30)
    s.sendall(b"GET /ui/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    s.settimeout(0.5)
    got = b""
    # The first answer (the state and the recent log) is what any page gets once.
    end = time.monotonic() + 2
    while time.monotonic() < end:
        try:
            got += s.recv(65536)
        except socket.timeout:
            pass
    total = 0
    counts = {}
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        total += len(chunk)
        for line in chunk.split(b"\n"):
            if line.startswith(b"event: "):
                k = line[7:].decode()
                counts[k] = counts.get(k, 0) + 1
    s.close()
    return total, counts


def main():
    if not harness.can_run():
        print("bench_event_stream: needs root and iproute2")
        return
    net = harness.Network()
    try:
        host = net.add_host("page")
        host.write_file("sequences/show.lseq", lseq_bytes(16, 2400, 25))  # 60 s
        host.write_file("music/song.wav", wav_bytes(20000))
        host.write_file("playlists/loop.json", {"name": "loop", "repeat": 1, "mainPlaylist": [
            {"type": "both", "sequenceName": "show.lseq", "mediaName": "song.wav"}]})
        conf = os.path.join(host.root, "asound-null.conf")
        with open(conf, "w") as f:
            f.write("pcm.!default { type null }\n")
        host.start_daemon(env={"ALSA_CONFIG_PATH": conf})
        host.wait_http()
        st, _, body = host.http("POST", "/command", body={"command": "Start Playlist", "args": ["loop", "true"]})
        assert st == 200, body
        time.sleep(1)
        total, counts = stream_bytes(host, SECONDS)
        per_hour = total * 3600.0 / SECONDS / (1 << 20)
        result("event stream bytes per hour, one page, while playing", "%.2f MB/h" % per_hour, "< 2 MB/h",
               "%d bytes in %.0f s; events %s" % (total, SECONDS, ", ".join(
                   "%s %d" % kv for kv in sorted(counts.items()))))
    finally:
        net.close()


if __name__ == "__main__":
    main()
