#include "channelinput/BurstTiming.h"

#include <algorithm>

// Frames further apart than this are a console starting again, not its rate.
static constexpr int64_t LONGEST_PERIOD_NS = 1000000000;

int64_t BurstTiming::Deadline(int64_t start) const {
    int64_t wait = spread < 0 ? FIRST_WAIT_NS : 2 * spread + MARGIN_NS;
    int64_t most = period > 0 ? std::min(MAX_WAIT_NS, period / 2) : MAX_WAIT_NS;
    return start + std::max(MIN_WAIT_NS, std::min(wait, most));
}

int64_t BurstTiming::Nap() const {
    int64_t nap = spread < 0 ? FIRST_WAIT_NS / 8 : spread / 8;
    return std::max<int64_t>(50000, std::min<int64_t>(500000, nap));
}

void BurstTiming::Finished(int64_t start, int64_t end, bool complete) {
    int64_t took = std::max<int64_t>(0, end - start);
    if (complete) {
        spread = spread < 0 ? took : std::max(took, spread - spread / 8);
    } else {
        // Cut by the deadline: the console may be slower than remembered
        // (the rest of its frame would leave as a second frame), or a packet
        // was lost; a longer wait costs nothing while frames complete.
        spread = std::max(took, spread < 0 ? took : 2 * spread);
    }
    spread = std::min(spread, MAX_WAIT_NS);
    if (lastStart != 0 && start - lastStart > 0 && start - lastStart < LONGEST_PERIOD_NS) {
        int64_t d = start - lastStart;
        period = period == 0 ? d : period + (d - period) / 8;
    }
    lastStart = start;
}
