"""The page's Log view while the daemon logs 100 and 1,000 lines a second,
in Debian's chromium at phone size (390x844), the daemon in a private
network namespace: lines a second that reach the page, the renderer's CPU
(its process and its main thread), its memory (RSS, its growth, the
JavaScript heap), the line elements it keeps, and how long a click takes
to its next frame.  The same walk as tests/system/test_webpage_phone.py,
with longer windows (LYRD_BENCH_LOG_SECONDS, 20 by default)."""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "system"))
import harness  # noqa: E402
import test_webpage_phone as walk  # noqa: E402


def result(figure, value, target, peer):
    print("BENCH_RESULT\t%s\t%s\t%s\t%s" % (figure, value, target, peer), flush=True)


def main():
    if not harness.can_run() or not os.path.exists("/usr/bin/chromium"):
        print("bench_page_log: needs root, iproute2 and Debian's chromium")
        return
    seconds = int(os.environ.get("LYRD_BENCH_LOG_SECONDS", "20"))
    net = harness.Network()
    try:
        board = net.add_host("board")
        d = board.start_daemon()
        walk.SHOTS = tempfile.mkdtemp(prefix="bench-page-log-")
        rc, out, err, _ = walk.run_page_check(board, seconds)
        got = {}
        for line in out:
            if line.startswith("RESULT "):
                _, k, v = line.split()
                got[k] = float(v)
        if rc != 0:
            print("\n".join(l for l in out if " FAIL" in l), err[-2000:])
        for rate in (100, 1000):
            k = "log%d_" % rate
            if k + "lines_per_s_received" not in got:
                continue
            at = " at %d lines/s" % rate
            result("log lines reaching the page" + at, "%.0f /s" % got[k + "lines_per_s_received"], "", "")
            result("renderer CPU" + at, "%.1f %%" % got[k + "renderer_cpu_pct"], "",
                   "main thread busy %.1f %%, layout %.1f ms/s" % (got[k + "main_thread_busy_pct"],
                                                                  got[k + "layout_ms_per_s"]))
            result("renderer RSS" + at, "%.0f MB" % got[k + "renderer_rss_mb"], "bounded",
                   "growth %.2f MB/s, JS heap %.1f MB" % (got[k + "renderer_rss_growth_mb_per_s"],
                                                          got[k + "js_heap_mb"]))
            result("log line elements in the page" + at, "%.0f" % got[k + "line_elements_max"], "<= 2000",
                   "DOM nodes %.0f" % got[k + "dom_nodes"])
            result("click to next frame" + at, "%.0f ms" % got[k + "click_to_frame_max_ms"], "< 200 ms",
                   "playwright click %.0f ms" % got[k + "click_wall_max_ms"])
        d.stop()
    finally:
        net.close()


if __name__ == "__main__":
    main()
