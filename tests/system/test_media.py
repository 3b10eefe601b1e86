"""Media playback through the daemon: real libVLC output into ALSA's null
device (ALSA_CONFIG_PATH names a one-line configuration), a paired entry that
ends with its shorter half, and the volume kept across a restart."""

import os
import re
import struct
import time

import harness  # noqa: E402
from test_channelout import command, lseq_bytes

ALSA_NULL = "pcm.!default { type null }\n"


def wav_bytes(ms, rate=8000):
    n = rate * ms // 1000
    data = b"".join(struct.pack("<h", 8000 if (i // 10) % 2 else -8000) for i in range(n))
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


def start(host, settings=None):
    conf = os.path.join(host.root, "asound-null.conf")
    with open(conf, "w") as f:
        f.write(ALSA_NULL)
    return host.start_daemon(settings=settings or {}, env={"ALSA_CONFIG_PATH": conf})


def status(host):
    import json
    st, _, body = host.http("GET", "/lyrd/status")
    assert st == 200
    return json.loads(body)


def test_paired_entry_plays_both_halves_and_ends_with_the_shorter_media(host):
    # 3 s of media beside a 12 s sequence (300 frames of 40 ms).  Which half
    # ended the entry is judged by the frame the daemon stopped the sequence
    # at, from its own frame clock: a loaded machine that is slow to answer
    # the status polls or to start libVLC moves the test's wall clock, not
    # that frame, and the sequence is long enough that a late media start
    # still ends well before it would.
    host.write_file("sequences/show.lseq", lseq_bytes(16, 300, 40))
    host.write_file("music/song.wav", wav_bytes(3000))
    host.write_file("playlists/both.json", {"name": "both", "mainPlaylist": [
        {"type": "both", "sequenceName": "show.lseq", "mediaName": "song.wav"}]})
    d = start(host)
    host.wait_http()
    st, _, body = command(host, "Start Playlist", "both")
    assert st == 200, body
    seen = {"both": False}

    def ended():
        doc = status(host)
        if doc.get("current_song") == "song.wav" and doc.get("current_sequence") == "show.lseq":
            seen["both"] = True
        return seen["both"] and doc.get("status_name") == "idle"

    harness.wait_until(ended, timeout=30, what="status to show both halves, then idle", interval=0.1)
    out = d.wait_for_log("Sequence show.lseq stopped at frame", timeout=10)
    frame = int(re.search(r"Sequence show\.lseq stopped at frame (-?\d+)", out).group(1))
    print("sequence stopped at frame %d (the media's end; the sequence's own is 299)" % frame)
    # libVLC into the null device plays the 3 s somewhat faster than real
    # time (frame 45-50 here), so only the sequence's end is a fixed mark.
    assert 0 < frame < 299, "the entry should end with the 3 s media, not the 12 s sequence: frame %d" % frame
    d.stop()


def test_media_entry_with_missing_file_moves_on(host):
    host.write_file("music/ok.wav", wav_bytes(1500))
    host.write_file("playlists/p.json", {"name": "p", "mainPlaylist": [
        {"type": "media", "mediaName": "missing.wav"},
        {"type": "media", "mediaName": "noextension"},
        {"type": "media", "mediaName": "ok.wav"}]})
    d = start(host)
    host.wait_http()
    st, _, body = command(host, "Start Playlist", "p")
    assert st == 200, body
    d.wait_for_log("Could not start media missing.wav", timeout=5)
    d.wait_for_log("Unable to determine extension of media file noextension", timeout=5)
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline and status(host).get("current_song") != "ok.wav":
        time.sleep(0.05)
    assert status(host).get("current_song") == "ok.wav"
    assert d.running()
    d.stop()


def test_volume_survives_a_restart(host):
    d = start(host)
    host.wait_http()
    st, _, body = host.http("POST", "/lyrd/volume/37")
    assert st == 200, body
    assert status(host)["volume"] == 37
    d.stop()
    assert '"volume" : 37' in host.read_file("config/volume.json").replace("\t", " ") or \
        "37" in host.read_file("config/volume.json")
    d = start(host)
    host.wait_http()
    assert status(host)["volume"] == 37
    d.stop()


def metric(host, name, labels=""):
    st, _, text = host.http("GET", "/metrics")
    assert st == 200
    for line in text.splitlines():
        if line.startswith(name + labels + " "):
            return float(line.split()[-1])
    return None


def test_a_song_without_a_usable_audio_device_is_a_warning_and_degraded_health(host):
    """With no usable audio device libVLC logged its complaint 100 times a
    second while the status listed the song and /healthz said ok."""
    import json
    conf = os.path.join(host.root, "asound-missing.conf")
    with open(conf, "w") as f:
        f.write("pcm.!default { type hw card 29 device 0 }\n")  # no such card
    host.write_file("music/mute.wav", wav_bytes(4000))
    host.write_file("music/heard.wav", wav_bytes(3000))
    host.write_file("playlists/mute.json", {"name": "mute", "mainPlaylist": [
        {"type": "media", "mediaName": "mute.wav"}]})
    host.write_file("playlists/heard.json", {"name": "heard", "mainPlaylist": [
        {"type": "media", "mediaName": "heard.wav"}]})
    d = host.start_daemon(env={"ALSA_CONFIG_PATH": conf})
    host.wait_http()
    st, _, body = command(host, "Start Playlist", "mute")
    assert st == 200, body

    def no_sound():
        w = [x for x in status(host).get("warnings", []) if x.startswith("No sound")]
        return w[0] if w else None
    warning = harness.wait_until(no_sound, 15, "the no-sound warning")
    assert "'mute.wav'" in warning, warning
    st, _, text = host.http("GET", "/healthz")
    assert st == 503 and text.startswith("degraded: No sound"), (st, text)
    assert metric(host, "lyrd_media_problems_total", '{cause="audio_device"}') >= 1
    assert metric(host, "lyrd_media_degraded") == 1
    # The rest of the song: libVLC keeps complaining, the log does not.
    time.sleep(3)
    log = d.log()
    import re
    lines = re.findall(r"\] \S+:\d+: libVLC: (.*)", log)
    warned = [l for l in log.splitlines() if "Warning added: No sound" in l]
    suppressed = metric(host, "lyrd_media_log_lines_suppressed")
    print("libVLC lines logged: %d, left out: %s, warnings added: %d" % (len(lines), suppressed, len(warned)))
    assert 1 <= len(lines) <= 10, "\n".join(lines[:40])
    assert len(set(lines)) == len(lines), "a libVLC line was logged twice: %s" % lines
    assert len(warned) == 1, warned
    assert json.dumps(status(host)["health"]).find("degraded") >= 0

    # A later song that plays fine clears it (ALSA reads its changed file again).
    with open(conf, "w") as f:
        f.write(ALSA_NULL)
    harness.wait_until(lambda: status(host).get("status_name") == "idle", 15, "the first song to end")
    st, _, body = command(host, "Start Playlist", "heard")
    assert st == 200, body
    harness.wait_until(lambda: no_sound() is None, 15, "the warning to go once a song plays fine")
    st, _, text = host.http("GET", "/healthz")
    assert st == 200, text
    d.stop()


def test_a_file_libvlc_cannot_open_is_a_warning_naming_it(host):
    host.write_file("music/broken.mp4", b"\x00\x00\x00\x18ftypmp42" + bytes(range(256)) * 40)
    host.write_file("playlists/broken.json", {"name": "broken", "mainPlaylist": [
        {"type": "media", "mediaName": "broken.mp4"}]})
    d = start(host)
    host.wait_http()
    st, _, body = command(host, "Start Playlist", "broken")
    assert st == 200, body

    def named():
        w = [x for x in status(host).get("warnings", []) if "broken.mp4" in x]
        return w[0] if w else None
    try:
        warning = harness.wait_until(named, 15, "a warning naming the file")
    except AssertionError:
        print(d.log()[-5000:])
        raise
    print(warning)
    st, _, text = host.http("GET", "/healthz")
    assert st == 503 and text.startswith("degraded:"), (st, text)
    assert metric(host, "lyrd_media_problems_total", '{cause="open_file"}') >= 1
    assert d.running()
    d.stop()
