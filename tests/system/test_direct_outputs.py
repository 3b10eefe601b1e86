"""Outputs that drive lights straight from the board, checked with programs
nobody here wrote: pixel streams the daemon writes to FIFOs (where a spidev
device would be) decoded by sigrok-cli's rgb_led_ws281x, spi and rgb_led_spi
decoders; Enttec DMX USB Pro messages on a pseudo-terminal compared with what
the npm `dmx` package's Enttec USB Pro driver writes for the same universe;
Open DMX frames on a pseudo-terminal with the break, mark and writes timed
by strace; a missing device that comes later."""

import json
import os
import re
import struct
import subprocess


import devices
import harness
from test_channelout import lseq_bytes
from test_outputs import frame_ok

STEP_MS = 25
JS_DIR = os.path.join(harness.SOURCE_DIR, "tests", "js")

# (name, protocol, colour order, pixels, start channel, extra keys)
STRINGS = [
    ("ws2812", "ws2812", "GRB", 24, 5, {}),
    ("ws2811", "ws2811", "RGB", 16, 101, {}),
    ("sk6812", "sk6812", "GRBW", 12, 201, {}),
    ("apa102", "apa102", "BGR", 20, 301, {"globalBrightness": 9}),
    ("ws2801", "ws2801", "BRG", 20, 401, {"speed": 500000}),
]


def wire(order, values):
    """The bytes of one pixel on the wire: its R, G, B (, W) values in `order`."""
    return bytes(values["RGBW".index(c)] for c in order)


def expected_pixels(order, pixels, start, channel):
    """Wire bytes of every pixel, channel(k) giving 0-based channel k's value."""
    n = len(order)
    return [wire(order, [channel(start - 1 + p * n + c) for c in range(n)]) for p in range(pixels)]


def matching_sequence_frame(order, pixels, start, got, frames=256, curve=None):
    """The number of the frame of lseq_bytes whose channels the decoded
    pixels show (through the brightness and gamma `curve`, if any), or None
    when no frame matches them all."""
    for f in range(frames):
        head = struct.pack(">I", f)
        want = expected_pixels(order, pixels, start, lambda k: head[k] if k < 4 else (f + k) & 0xFF)
        if curve:
            want = [bytes(curve[b] for b in px) for px in want]
        if got == want:
            return f
    return None


def frame_length(protocol, order, pixels):
    if protocol == "apa102":
        return 4 + 4 * pixels + 4 + (pixels + 15) // 16
    return pixels * len(order)


def decode(protocol, order, pixels, stream, workdir):
    """The wire bytes of each pixel of the last whole frame in `stream`, as
    sigrok's decoders read them."""
    if protocol in ("ws2812", "ws2811", "sk6812"):
        frame = devices.ws281x_frames(stream)[-1]
        samples = devices.ws281x_samples(frame)
        if len(order) == 3:
            # The decoder reads each 24 bits as G, R, B and prints #RRGGBB.
            texts = devices.sigrok(samples, 1, devices.WS281X_HZ, "rgb_led_ws281x:din=0", "rgb_led_ws281x=rgb",
                                   workdir)
            return [bytes([c[1], c[0], c[2]]) for c in devices.hex_colours(texts)]
        # Four bytes a pixel: read the decoder's bits instead.
        bits = [t for t in devices.sigrok(samples, 1, devices.WS281X_HZ, "rgb_led_ws281x:din=0",
                                          "rgb_led_ws281x=bit", workdir) if t in ("0", "1")]
        data = bytes(int("".join(bits[i:i + 8]), 2) for i in range(0, len(bits) - 7, 8))
        return [data[i:i + 4] for i in range(0, len(data), 4)]
    size = frame_length(protocol, order, pixels)
    whole = len(stream) // size * size
    frame = stream[whole - size:whole]
    spi = "spi:clk=0:mosi=1:cs=2,rgb_led_spi"
    if protocol == "ws2801":
        return devices.hex_colours(devices.sigrok(devices.spi_samples(frame), 3, 1000000, spi, "rgb_led_spi",
                                                  workdir))
    # APA102: every byte through the spi decoder for the frame's layout, then
    # only the colour bytes selected for rgb_led_spi.
    raw = bytes.fromhex("".join(devices.sigrok(devices.spi_samples(frame), 3, 1000000, "spi:clk=0:mosi=1:cs=2",
                                               "spi=mosi-data", workdir)))
    assert raw[:4] == bytes(4), "start frame"
    assert all(raw[4 + 4 * p] == 0xE0 | 9 for p in range(pixels)), "0xE0 | global brightness 9"
    assert raw[4 + 4 * pixels:] == bytes(4 + (pixels + 15) // 16), "end frame"
    colour = lambda i: 4 <= i < 4 + 4 * pixels and (i - 4) % 4 != 0
    return devices.hex_colours(devices.sigrok(devices.spi_samples(frame, colour), 3, 1000000, spi, "rgb_led_spi",
                                              workdir))


def spi_outputs(host):
    caps, outputs = {}, []
    for name, protocol, order, pixels, start, extra in STRINGS:
        caps[name] = devices.FifoCapture(os.path.join(host.media, name + ".fifo"))
        o = {"type": "spi-pixels", "enabled": 1, "device": caps[name].path, "protocol": protocol,
             "colorOrder": order, "pixelCount": pixels, "startChannel": start}
        o.update(extra)
        outputs.append(o)
    return caps, outputs


def play(host, name, channels, frames, step_ms=STEP_MS):
    host.write_file("sequences/%s.lseq" % name, lseq_bytes(channels, frames, step_ms))
    host.write_file("playlists/%s.json" % name, {"name": name, "mainPlaylist": [
        {"type": "sequence", "sequenceName": name + ".lseq"}]})
    st, _, body = host.http("POST", "/command", body={"command": "Start Playlist", "args": [name]})
    assert st == 200, body


def test_pixel_strings_decoded_by_sigrok_match_the_sequence_and_the_tester(host, tmp_path):
    caps, outputs = spi_outputs(host)
    try:
        host.write_file("config/co-universes.json", {"channelOutputs": outputs})
        d = host.start_daemon()
        for name, *_ in STRINGS:
            d.wait_for_log("SPI pixels on %s: open (plain writes)" % caps[name].path)
        play(host, "px", 512, 400)

        def enough():
            return all(caps[n].size() > 4 * frame_length(p, o, px) for n, p, o, px, _, _ in STRINGS)
        harness.wait_until(enough, 20, "every string to get a few frames")
        for name, protocol, order, pixels, start, _ in STRINGS:
            got = decode(protocol, order, pixels, caps[name].snapshot(), str(tmp_path))
            assert len(got) == pixels, (name, got)
            assert matching_sequence_frame(order, pixels, start, got) is not None, (name, got)

        # The channel tester on two strings; the sequence stopped underneath.
        st, _, body = host.http("POST", "/command", body={"command": "Stop Now", "args": []})
        assert st == 200, body
        st, _, body = host.http("POST", "/lyrd/testing", body={
            "enabled": 1, "mode": "RGBFill", "channelSet": "5-76,301-360", "colorR": 10, "colorG": 200, "colorB": 30})
        assert st == 200, body
        for name, protocol, order, pixels, start, _ in (STRINGS[0], STRINGS[3]):
            want = [wire(order, [10, 200, 30])] * pixels
            harness.wait_until(lambda: decode(protocol, order, pixels, caps[name].snapshot(), str(tmp_path)) == want,
                               10, "%s to show the tester's colour" % name)
    finally:
        host.stop_daemons()
        for c in caps.values():
            c.close()


def dmx_universe(host, port, protocol, extra=None):
    o = {"type": "serial-dmx", "enabled": 1, "device": port.path, "protocol": protocol, "startChannel": 1,
         "channelCount": 512}
    o.update(extra or {})
    host.write_file("config/co-universes.json", {"channelOutputs": [o]})


def test_enttec_pro_reports_its_serial_and_sends_what_the_npm_dmx_driver_sends(host, tmp_path):
    port, npm_port = devices.PtyPort(), devices.PtyPort()
    try:
        # Named the way udev names a widget under /dev/serial/by-id.
        by_id = os.path.join(host.media, "serial", "by-id", "usb-ENTTEC_DMX_USB_PRO_EN123456-if00-port0")
        os.makedirs(os.path.dirname(by_id))
        os.symlink(port.path, by_id)
        dmx_universe(host, port, "enttec-pro", {"device": by_id})
        d = host.start_daemon(wait=False)
        # The daemon asks the widget for its serial number; answer as one.
        assert port.read(5, timeout=15) == bytes([0x7E, 10, 0, 0, 0xE7])
        port.write(bytes([0x7E, 10, 4, 0, 0x78, 0x56, 0x34, 0x12, 0xE7]))
        d.wait_ready()
        d.wait_for_log("Serial DMX on %s: Enttec DMX USB Pro serial number 12345678" % by_id)
        d.wait_for_log("Serial DMX on %s: open (serial port, %s)" % (by_id, port.path))
        _, info = host.http_json("GET", "/ui/api/outputs")
        assert [(x["serialNumber"], x["resolved"]) for x in info["devices"]] == [("12345678", port.path)]

        st, _, body = host.http("POST", "/lyrd/testing", body={
            "enabled": 1, "mode": "RGBFill", "channelSet": "1-512", "colorR": 255, "colorG": 7, "colorB": 128})
        assert st == 200, body
        values = [(255, 7, 128)[k % 3] for k in range(512)]

        def ours():
            port.drain()
            m = port.read(518)
            return m if len(m) == 518 and list(m[5:517]) == values else None
        mine = harness.wait_until(ours, 10, "a frame of the tester's universe")

        # The npm package's driver, given the same 512 values, on a port of its own.
        script = ("const DMX = require('dmx'); const u = new DMX().addUniverse('u', 'enttec-usb-dmx-pro', "
                  "process.argv[1], {dmx_speed: 40}); const v = JSON.parse(process.argv[2]); const o = {}; "
                  "v.forEach((x, i) => { o[i + 1] = x; }); u.update(o); "
                  "setTimeout(() => { u.stop(); u.close(() => process.exit(0)); }, 300);")
        r = subprocess.run(["node", "-e", script, npm_port.path, json.dumps(values)], cwd=JS_DIR,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        theirs = npm_port.read(518)
        assert theirs == mine
    finally:
        host.stop_daemons()
        port.close()
        npm_port.close()


STRACE_CALL = re.compile(r"^(\d+)\s+(\d+\.\d+) (ioctl|write)\((\d+), ([^,)]+)(.*)$")
STRACE_RESUMED = re.compile(r"^(\d+)\s+\d+\.\d+ <\.\.\. (ioctl|write) resumed>.*= (-?\d+)")


def strace_calls(path):
    """(start time, call, fd, first argument, result) of each ioctl and write
    in an `strace -f -ttt` log, calls split by another thread's included."""
    events, pending = [], {}
    with open(path) as f:
        for line in f:
            m = STRACE_CALL.match(line)
            if m:
                pid, t, call, fd, arg, rest = m.groups()
                if "<unfinished ...>" in rest:
                    pending[pid] = len(events)
                    events.append([float(t), call, int(fd), arg, None])
                else:
                    r = re.search(r"= (-?\d+)", rest)
                    events.append([float(t), call, int(fd), arg, int(r.group(1)) if r else None])
                continue
            m = STRACE_RESUMED.match(line)
            if m and m.group(1) in pending:
                events[pending.pop(m.group(1))][4] = int(m.group(3))
    return [tuple(e) for e in events]


def _frames_by_break(events):
    """Events split before each TIOCSBRK."""
    frame = []
    for e in events:
        if e[3] == "TIOCSBRK" and frame:
            yield frame
            frame = []
        frame.append(e)
    if frame:
        yield frame


def test_open_dmx_breaks_marks_and_writes_513_bytes_no_more_than_44_a_second(host, tmp_path):
    port = devices.PtyPort()
    trace = os.path.join(str(tmp_path), "strace.out")
    try:
        dmx_universe(host, port, "uart")
        d = host.start_daemon()
        d.wait_for_log("Serial DMX on %s: open (serial port)" % port.path)
        play(host, "dmx", 512, 600, step_ms=10)  # 100 frames a second offered
        strace = subprocess.Popen(["strace", "-f", "-ttt", "-e", "trace=ioctl,write", "-o", trace, "-p",
                                   str(d.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        stream = bytearray()  # read as it comes: a full terminal buffer would split the writes

        def collect():
            stream.extend(port.read(1 << 16, timeout=0.2))
            return len(stream) >= 60 * 513
        harness.wait_until(collect, 30, "60 DMX frames on the port")
        strace.terminate()
        strace.wait(timeout=10)
        frames = [bytes(stream[i:i + 513]) for i in range(0, len(stream) - 512, 513)]
        bad = [(i, f[:8].hex()) for i, f in enumerate(frames) if f[0] != 0 or (any(f) and frame_ok(f[1:]) is None)]
        assert not bad, "start code 0, then a sequence frame (or a blank one): %s" % bad[:5]

        events = strace_calls(trace)
        breaks = [e for e in events if e[1] == "ioctl" and e[3] == "TIOCSBRK"]
        assert len(breaks) >= 20, open(trace).read()[-3000:]
        fd = breaks[0][2]
        mine = [e for e in events if e[2] == fd and (e[1] == "write" or e[3] in ("TIOCSBRK", "TIOCCBRK"))]
        # Each frame: TIOCSBRK, TIOCCBRK, then its 513 bytes (in one write
        # unless the terminal's buffer was full).
        starts = []
        frames_seen = [list(g) for g in _frames_by_break(mine)]
        for frame in frames_seen[1:-1]:  # the first and last may be cut by the trace
            a, b, c = frame[:3]
            assert (a[3], b[3], c[1]) == ("TIOCSBRK", "TIOCCBRK", "write"), frame
            assert b[0] - a[0] >= 92e-6, "break of %.0f us" % ((b[0] - a[0]) * 1e6)
            assert c[0] - b[0] >= 12e-6, "mark after break of %.0f us" % ((c[0] - b[0]) * 1e6)
            assert sum(e[4] for e in frame[2:]) == 513, frame
            starts.append(a[0])
        assert len(starts) >= 20
        rate = (len(starts) - 1) / (starts[-1] - starts[0])
        assert rate <= 44 * 1.05, "%.1f frames a second" % rate
    finally:
        host.stop_daemons()
        port.close()


def test_missing_device_warns_retries_and_leaves_the_other_outputs_alone(host):
    later = os.path.join(host.media, "later.fifo")
    present = devices.FifoCapture(os.path.join(host.media, "present.fifo"))
    try:
        host.write_file("config/co-universes.json", {"channelOutputs": [
            {"type": "serial-dmx", "device": later, "protocol": "open-dmx", "channelCount": 32},
            {"type": "spi-pixels", "device": present.path, "protocol": "ws2801", "pixelCount": 4},
            {"type": "spi-pixels", "device": present.path, "protocol": "ws2801", "pixelCount": 4}]})
        d = host.start_daemon()
        d.wait_for_log("Serial DMX on %s: can not open %s: No such file or directory; trying again every 3 s"
                       % (later, later))
        assert "Output device %s is used by an earlier output; skipped" % present.path in d.log()
        _, st = host.http_json("GET", "/lyrd/status")
        assert any(later in w for w in st.get("warnings", [])), st.get("warnings")

        play(host, "miss", 64, 400)
        harness.wait_until(lambda: present.size() >= 12 * 20, 10, "frames on the present device")
        cap = devices.FifoCapture(later)
        d.wait_for_log("Serial DMX on %s: open again (plain writes)" % later, timeout=10)
        harness.wait_until(lambda: cap.size() >= 33 * 3, 10, "frames on the device that came")
        _, st = host.http_json("GET", "/lyrd/status")
        assert not any(later in w for w in st.get("warnings", [])), st.get("warnings")
        cap.close()
    finally:
        host.stop_daemons()
        present.close()
