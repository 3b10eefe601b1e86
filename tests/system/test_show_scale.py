"""Sixteen remotes follow one master: a scheduled playlist of one short
paired entry plays on all seventeen boards (one bridge, one receiver for
every board's E1.31 output), each remote shows the entry in step with the
master, and the master's table lists every remote.  bench/bench_show_scale.py
runs the same stage longer and reports figures."""

import time

from test_show_e2e import Stage, frame_differences, played

REMOTES = 16
SECONDS = 6


def test_sixteen_remotes_follow_the_master(net):
    stage = Stage(net, entries=1, seconds=SECONDS, repeat=0, remotes=REMOTES)
    try:
        start = int(time.time()) + 12
        stage.schedule(start, start + SECONDS + 20, stop_type="Graceful", repeat=False)
        stage.start()
        deadline = start + SECONDS + 15
        time.sleep(max(0.0, start + 2 - time.time()))
        while time.time() < deadline:
            _, _, body = stage.master.http("GET", "/lyrd/status", timeout=5.0)
            if '"status_name":"idle"' in body.replace(" ", ""):
                break
            time.sleep(0.5)
        packets = stage.capture.take()
        st, doc = stage.master.http_json("GET", "/lyrd/lockstepSystems")
    finally:
        stage.close()

    assert st == 200
    listed = {s["hostname"] for s in doc["systems"] if s.get("local") == 0}
    assert listed >= set(stage.boards[1:]), "the master does not list %s" % sorted(set(stage.boards[1:]) - listed)
    master_runs = played(packets, 1)
    # On a loaded machine the master's audio can start a second or more after
    # its lights, which then step back to the audio: a second run of the same
    # entry.  The remotes must show what the master showed, steps included.
    entries = [r["entry"] for r in master_runs]
    assert set(entries) == {1} and len(entries) <= 2, entries
    second = master_runs[-1]["seen"].get(40)
    assert second is not None, "the master never showed frame 40"
    settled = [p for p in packets if p[0] >= second]
    for universe, name in enumerate(stage.boards[1:], start=2):
        runs = played(packets, universe)
        assert [r["entry"] for r in runs][-1:] == [1], (name, [r["entry"] for r in runs])
        missing = {f for f in master_runs[-1]["seen"] if f >= 40} - set(runs[-1]["seen"])
        # A busy machine makes a remote's output thread skip a frame now and
        # then (and its first media open can make it start late, hence from
        # frame 40 on); one that does not follow misses whole stretches.
        assert len(missing) <= len(master_runs[-1]["seen"]) // 20, "%s skipped %d frames: %s" % (
            name, len(missing), sorted(missing)[:20])
        # From the entry's second second on: the start, where a remote
        # busy opening the entry's media may trail the master for a few
        # frames, is measured by bench/bench_show_scale.py.
        diffs, _ = frame_differences(settled, 1, universe)
        # The entry ends with its audio, which the null device ends up to a
        # second early; from frame 40 on, less the last 10 frames, that
        # leaves about SECONDS - 2.25 s of packets at 40 a second.
        assert len(diffs) > (SECONDS - 2) * 30, (name, len(diffs))
        # Loose on purpose (seventeen daemons on a shared CI machine): when
        # the master's lights step back to audio that started late, a remote
        # shows the old frames for a packet or two more; one that does not
        # follow is far off on most packets.
        far = [d for d in diffs if abs(d) > 2]
        assert len(far) <= max(4, len(diffs) // 50), "%s more than two frames off on %d of %d packets: %s" % (
            name, len(far), len(diffs), sorted(set(far)))
