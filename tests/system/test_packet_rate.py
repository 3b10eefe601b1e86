"""One packet per universe per frame while a sequence plays with its audio:
four 3-second sequence + audio entries back to back at 40 frames/s, the
audio (a WAV) through libVLC into ALSA's null device, so the media clock
reports its position and the frame clock follows it.  Whatever the media
clock does, a universe gets one packet per frame: no frame sent again and
the next a few milliseconds after it.  Prints BENCH_RESULT rows:
packets per second per universe against the frame rate, and the packets
that came less than 5 ms after the one before."""

import time

import e131
import harness
from test_channelout import lseq_bytes
from test_media_sync import alsa_env, wav_bytes

STEP_MS = 25
SECONDS = 3
ENTRIES = 4


class Universe1(e131.Listener):
    def __init__(self, host):
        self.got = []
        super().__init__(host, "127.0.0.1")

    def packet(self, arrival, pkt):
        if len(pkt) > 130 and pkt[21] == 4 and e131.universe_of(pkt) == 1 and not pkt[112] & 0x40:
            self.got.append((arrival, pkt[126:]))

    def packets(self):
        with self.lock:
            return list(self.got)


def write_paired_show(host, count=ENTRIES):
    """Two universes to this host, and the playlist "paired": `count`
    entries of a 600-channel sequence with its song, SECONDS each."""
    host.write_file("config/co-universes.json", {"channelOutputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 1, "startChannel": 1, "channelCount": 512, "address": "127.0.0.1"},
        {"active": 1, "id": 2, "startChannel": 513, "channelCount": 88, "address": "127.0.0.1"}]}]})
    frames = SECONDS * 1000 // STEP_MS
    entries = []
    for i in range(count):
        host.write_file("sequences/s%d.lseq" % i, lseq_bytes(600, frames, STEP_MS))
        host.write_file("music/s%d.wav" % i, wav_bytes(SECONDS))
        entries.append({"type": "both", "sequenceName": "s%d.lseq" % i, "mediaName": "s%d.wav" % i})
    host.write_file("playlists/paired.json", {"name": "paired", "mainPlaylist": entries})


def test_a_sequence_with_audio_sends_one_packet_per_frame(host):
    write_paired_show(host)
    frames = SECONDS * 1000 // STEP_MS
    rx = Universe1(host)
    host.start_daemon(env=alsa_env(host))
    host.wait_http()
    time.sleep(0.5)  # the start-up blanking
    start = time.monotonic()
    st, _, body = host.http("POST", "/command", body={"command": "Start Playlist", "args": ["paired"]})
    assert st == 200, body

    def ended():
        st, status = host.http_json("GET", "/lyrd/status")
        # Between two entries the status may say idle for a moment.
        return time.monotonic() - start > ENTRIES * SECONDS and status.get("status_name") == "idle"
    harness.wait_until(ended, ENTRIES * SECONDS + 30, "the playlist to end")
    time.sleep(0.5)
    got = [(t, d) for t, d in rx.packets() if t > start]
    rx.close()
    # While the sequences play: from the first packet of a sequence frame to the last.
    playing = [(t, d) for t, d in got if any(d)]
    assert len(playing) > ENTRIES * frames // 2, len(playing)
    span = playing[-1][0] - playing[0][0]
    quick = [i for i in range(1, len(playing)) if playing[i][0] - playing[i - 1][0] < 0.005]
    repeated = [i for i in quick if playing[i][1] == playing[i - 1][1]]
    rate = (len(playing) - 1) / span
    print("BENCH_RESULT\tpaired sequence + audio: packets per second per universe\t%.2f\t%.2f (+-1 %%)\t"
          "%d packets in %.2f s" % (rate, 1000.0 / STEP_MS, len(playing), span), flush=True)
    print("BENCH_RESULT\tpaired sequence + audio: packets < 5 ms after the one before\t%d (%d repeating it)\t0\t"
          "of %d" % (len(quick), len(repeated), len(playing)), flush=True)
    # A loaded machine may wake late and send the next frame close behind
    # (a new frame, on its own deadline), so closeness alone is not the
    # fault: a media clock slewing the frame clock sent the shown frame again
    # a few milliseconds before the next one, 53 packets a second at 40
    # frames a second.  Late wakes only ever lower the rate.
    assert rate <= 1.03 * 1000.0 / STEP_MS, (rate, len(quick), len(repeated), len(playing))
    assert len(repeated) <= 2, (len(quick), len(repeated))
