#include "mediaoutput/MediaPositionFilter.h"

#include <algorithm>
#include <cmath>

static double secondsOf(int64_t ns) {
    return static_cast<double>(ns) / 1e9;
}

void MediaPositionFilter::Reset() {
    count = 0;
    pending = false;
}

// Samples are kept oldest first; the window is small, so shifting is cheap.
void MediaPositionFilter::push(const Sample& s) {
    if (count == WINDOW) {
        std::copy(samples + 1, samples + WINDOW, samples);
        count--;
    }
    samples[count++] = s;
}

void MediaPositionFilter::forgetOlderThan(int64_t limitNS) {
    int first = 0;
    while (first < count && samples[first].at < limitNS) first++;
    if (first == 0) return;
    std::copy(samples + first, samples + count, samples);
    count -= first;
}

void MediaPositionFilter::restartWith(const Sample& s) {
    count = 0;
    pending = false;
    push(s);
}

double MediaPositionFilter::median() const {
    // An insertion sort: at most WINDOW values.
    double sorted[WINDOW];
    for (int i = 0; i < count; i++) {
        double v = samples[i].offset;
        int j = i;
        for (; j > 0 && sorted[j - 1] > v; j--) sorted[j] = sorted[j - 1];
        sorted[j] = v;
    }
    return count % 2 ? sorted[count / 2] : (sorted[count / 2 - 1] + sorted[count / 2]) / 2;
}

double MediaPositionFilter::EstimateAt(int64_t nowNS) const {
    return count > 0 ? median() + secondsOf(nowNS) : 0.0;
}

MediaPositionFilter::Verdict MediaPositionFilter::Add(int64_t arrivalNS, double masterSeconds) {
    Sample s{arrivalNS, masterSeconds - secondsOf(arrivalNS)};
    if (!std::isfinite(s.offset)) {
        dropped++;
        return Verdict::Dropped;
    }
    forgetOlderThan(arrivalNS - WINDOW_NS);
    if (count == 0) {
        // Nothing recent to judge it by: the first report of a song, or the
        // first after a silence.
        restartWith(s);
        taken++;
        return Verdict::Taken;
    }
    if (std::fabs(s.offset - median()) <= OUTLIER_S) {
        push(s);
        pending = false;
        taken++;
        return Verdict::Taken;
    }
    // An outlier.  A second one on the same line, not of the same burst,
    // means the master's timeline really moved.
    if (pending && std::fabs(s.offset - candidate.offset) <= OUTLIER_S &&
        arrivalNS - candidate.at >= CONFIRM_GAP_NS) {
        Sample first = candidate;
        restartWith(first);
        push(s);
        moved++;
        return Verdict::Moved;
    }
    // A later report replaces an older candidate: of a burst, the newest is
    // the likeliest to be on the master's line.
    pending = true;
    candidate = s;
    dropped++;
    return Verdict::Dropped;
}
