// Estimates where the master's media is from its media sync reports, so that a
// remote's speed trimming acts on the master's timeline rather than on each
// report as it comes.
//
// A report is a master position dated by when it arrived here.  The master
// plays at normal speed, so every good report puts the master on the same
// line: position - arrival time is a constant (its "offset").  The estimate is
// the median offset of the reports of the last few seconds; a report whose
// offset is far from it (held up in the network or a busy main loop, one of a
// burst released together, the master's closing report of a song's whole
// length) is dropped and moves nothing.  A lost report leaves the estimate as
// it was.  A real move of the master's timeline (a seek, a pause, its clock
// stepping) is taken once two reports, arriving some time apart, agree on the
// new line; after a silence longer than the window the first report is taken
// as it is.
//
// Time is passed in (ns of any monotonic clock) so tests drive it directly.
//
// Threading: none; the owner (one media output) locks.
#pragma once

#include <cstdint>

class MediaPositionFilter {
public:
    // Reports kept for the median: about four seconds at two a second.
    static constexpr int WINDOW = 9;
    // Reports older than this no longer count.
    static constexpr int64_t WINDOW_NS = 5000000000LL;
    // A report further than this from the estimate is an outlier.
    static constexpr double OUTLIER_S = 0.010;
    // Two outliers agreeing on a new line must arrive at least this far
    // apart: reports released together in a burst agree on nothing.
    static constexpr int64_t CONFIRM_GAP_NS = 200000000LL;

    enum class Verdict {
        Taken,    // agreed with the estimate (or started it)
        Dropped,  // an outlier: the estimate did not move
        Moved,    // confirmed a new line: the estimate starts afresh from it
    };

    // The master was at `masterSeconds` when its report arrived at `arrivalNS`.
    Verdict Add(int64_t arrivalNS, double masterSeconds);
    bool HasEstimate() const { return count > 0; }
    // The master's position at `nowNS` (seconds); only with HasEstimate().
    double EstimateAt(int64_t nowNS) const;
    // Forgets everything (a new song).
    void Reset();

    int taken = 0;
    int dropped = 0;
    int moved = 0;

private:
    struct Sample {
        int64_t at = 0;
        double offset = 0;  // position - arrival time, seconds
    };
    double median() const;
    void forgetOlderThan(int64_t limitNS);
    void restartWith(const Sample& s);
    void push(const Sample& s);

    Sample samples[WINDOW];
    int count = 0;
    bool pending = false;  // an outlier waits for a second one to agree
    Sample candidate;
};
