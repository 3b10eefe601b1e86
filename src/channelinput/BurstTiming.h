// How long the input receiver waits for the rest of a console frame once its
// first packet has come.  A frame normally ends when it is complete (every
// live universe has sent, or the sync packet of a source that synchronises
// came); this bound only matters when a packet is lost, and then it must not
// hold the lights for long.  So it follows the console: about twice the time
// its complete frames take to arrive (remembered with a slow decay, doubled
// after a frame that had to be cut), at least 1 ms, at most half the
// console's frame period and never more than 20 ms.
//
// Threading: none; the receive thread owns it.  Times are monotonic ns,
// passed in.
#pragma once

#include <cstdint>

class BurstTiming {
public:
    static constexpr int64_t MIN_WAIT_NS = 1000000;
    static constexpr int64_t MAX_WAIT_NS = 20000000;
    // Before the first complete frame: enough for several hundred universes.
    static constexpr int64_t FIRST_WAIT_NS = 5000000;
    static constexpr int64_t MARGIN_NS = 500000;

    // When the frame whose first packet came at `start` stops waiting.
    int64_t Deadline(int64_t start) const;
    // How long to sleep between reads of the rest of a frame: an eighth of
    // the time a frame takes to arrive, 50-500 us.
    int64_t Nap() const;
    // How long a universe may have been silent and still be waited for: two
    // frame periods, so one lost packet is still waited for while a universe
    // the console sends only as a keep-alive (about once a second, while
    // unchanged) is not.  0 while the period is unknown: every live universe.
    int64_t Quiet() const { return 2 * period; }
    // The frame that began at `start` left at `end`, complete or cut.
    void Finished(int64_t start, int64_t end, bool complete);

    int64_t Spread() const { return spread; }
    int64_t Period() const { return period; }

private:
    int64_t spread = -1;    // ns from a frame's first packet to its completion
    int64_t period = 0;     // ns between frame starts, smoothed; 0 unknown
    int64_t lastStart = 0;  // 0 before the first frame
};
