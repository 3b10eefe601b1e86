// How a remote's media follows its master: each media sync report goes
// through MediaPositionFilter, and the speed controller (SpeedController, or
// FineSpeedController with "remoteFineMediaSync") trims the rate towards the
// filtered position, never towards a single report.  A report the filter
// drops changes nothing; a confirmed move of the master's timeline is trimmed
// out by rate, and only one of over 10 s seeks.
//
// Every rate change and seek the controllers make passes through here, is
// counted and logged ("Media sync: rate ...", "Media sync: seek ...") so that
// how often the audio was stretched or skipped can be read back.
//
// Time is passed in (ns of the monotonic clock) so tests drive it directly.
//
// Threading: one per media output, used on the thread that owns the output.
#pragma once

#include <cstdint>

#include "mediaoutput/FineSpeedController.h"
#include "mediaoutput/MediaPositionFilter.h"
#include "mediaoutput/SpeedController.h"

class RemoteMediaSync : private RatePlayer {
public:
    // With filtered positions the step controller's dead band need not cover
    // the jitter of single reports, only the local play clock's own.
    static constexpr int FILTERED_DEAD_BAND_MS = 5;

    RemoteMediaSync(RatePlayer& player, RateHistory& history)
        : player(player), steps(*this, history, FILTERED_DEAD_BAND_MS), fine(*this) {}

    // A report: the master is at `masterSeconds` now (`nowNS`), this output
    // at `localSeconds`.
    void Follow(int64_t nowNS, float localSeconds, float masterSeconds);

    bool useFine = false;
    RatePlayer& player;
    SpeedController steps;
    FineSpeedController fine;
    MediaPositionFilter filter;
    int rateChanges = 0;
    int seeks = 0;

private:
    void SetRate(float rate) override;
    void SeekMS(int64_t ms) override;
};
