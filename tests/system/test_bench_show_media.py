"""bench_show's media figures read from a remote's log: which reports count
towards the media offset, against what, and how rate changes and jumps are
counted.  A mistake here would report a figure the remotes never had."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import bench_show  # noqa: E402

FOLLOWING = """\
x [MediaOut] RemoteMediaSync.cpp:10: Media sync: local 0.480 report 0.510 estimate 0.510
x [MediaOut] RemoteMediaSync.cpp:10: Media sync: local 1.004 report 1.000 estimate 1.002
x [MediaOut] RemoteMediaSync.cpp:28: Media sync: rate 1.020 (change 1)
x [MediaOut] RemoteMediaSync.cpp:10: Media sync: local 1.510 report 1.470 estimate 1.507
x [MediaOut] RemoteMediaSync.cpp:12: Media sync: report 1.470 is -37 ms off the master's line, ignored
x [MediaOut] RemoteMediaSync.cpp:28: Media sync: rate 1.000 (change 2)
x [MediaOut] RemoteMediaSync.cpp:10: Media sync: local 10.470 report 10.510 estimate 10.500
x [MediaOut] RemoteMediaSync.cpp:10: Media sync: local 11.010 report 12.000 estimate 11.047
x [MediaOut] RemoteMediaSync.cpp:10: Media sync: local 12.000 report 11.500 estimate 11.510
x [MediaOut] RemoteMediaSync.cpp:33: Media sync: seek to 61000 ms (jump 1)
"""

# A build from before the filter logs only its controller's lines.
CONTROLLER_ONLY = """\
x [MediaOut] SpeedController.cpp:73: Diff: -9\tMaster: 0.507  Local: 0.498  Rate: 1.000
x [MediaOut] SpeedController.cpp:76: Diff: -31\tMaster: 1.503  Local: 1.472  Rate: 1.000
x [MediaOut] SpeedController.cpp:167: Diff: -31\tlibvlc_media_player_set_rate\t(1.020)
x [MediaOut] SpeedController.cpp:76: Diff: -956\tMaster: 12.000  Local: 11.044  Rate: 1.000
x [MediaOut] SpeedController.cpp:76: Diff: -12000\tVery far, jumping to: 40.000\t(currently at 28.000)
"""


def test_media_offsets_leave_out_the_first_second_and_the_songs_end():
    # Against each report as it came: 4 ms, then the late report's 40 ms.
    assert bench_show.media_diffs(FOLLOWING, 12) == [4, 40]
    # Against the filtered estimate the late report is 3 ms.
    assert bench_show.media_diffs(FOLLOWING, 12, "estimate") == [2, 3]
    # Older builds: their controller's own figure, and no filtered one.
    assert bench_show.media_diffs(CONTROLLER_ONLY, 12) == [31]
    assert bench_show.media_diffs(CONTROLLER_ONLY, 12, "estimate") == []


def test_rate_changes_and_jumps_are_counted_once_each():
    # The controller's own line beside the filter's is the same change.
    both = FOLLOWING + "x [MediaOut] SpeedController.cpp:167: Diff: 6\tlibvlc_media_player_set_rate\t(0.980)\n"
    assert bench_show.media_corrections(both) == (2, 1)
    assert bench_show.media_corrections(CONTROLLER_ONLY) == (1, 1)
