#!/usr/bin/env python3
"""200 SIGKILLs at random moments while the daemon saves settings, a
playlist, the volume, a restore, a backup, an upload and a recording (the
same rounds as tests/system/test_powercut.py, which runs a few): after every
kill the daemon must start and every file must be its old or its new
version.  Reports the kills survived and the start-up time after a kill.

    LYRD_BENCH_KILLS=200 (default)"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import harness  # noqa: E402
import powercut  # noqa: E402


def main():
    kills = int(os.environ.get("LYRD_BENCH_KILLS", "200"))
    net = harness.Network()
    try:
        host = net.add_host("board")
        problems, started = powercut.run(host, kills, seed=int(os.environ.get("LYRD_BENCH_SEED", "31")))
    finally:
        net.close()
    started.sort()
    print("BENCH_RESULT\tkills with every file old or new\t%d of %d\tall\tfiles written while killed" %
          (kills - len(problems), kills))
    print("BENCH_RESULT\tstart-up after a kill (median, max)\t%.2f s, %.2f s\t-\tstart with nothing to recover" %
          (started[len(started) // 2], started[-1]))
    for i, bad in problems:
        print("kill %d: %s" % (i, "; ".join(bad)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
