"""No file lost to a power cut: the daemon is killed (SIGKILL) at random
moments while it saves settings, a playlist, the volume, a restore, a
backup, an upload and a recording; after every kill it starts again and each
file is its old or its new version and parses.  A few kills here;
bench/bench_powercut.py runs 200 (make bench)."""
import powercut


def test_files_survive_sigkill_at_random_moments_while_saving(host):
    problems, _ = powercut.run(host, kills=8, seed=31)
    assert not problems, problems
