#include "mediaoutput/RemoteMediaSync.h"

#include <cmath>

#include "platform/Logging.h"

void RemoteMediaSync::Follow(int64_t nowNS, float local, float master) {
    MediaPositionFilter::Verdict verdict = filter.Add(nowNS, master);
    double estimate = filter.EstimateAt(nowNS);
    LogExcess(VB_MEDIAOUT, "Media sync: local %.3f report %.3f estimate %.3f\n", local, master, estimate);
    if (verdict == MediaPositionFilter::Verdict::Dropped) {
        LogDebug(VB_MEDIAOUT, "Media sync: report %.3f is %.0f ms off the master's line, ignored\n", master,
                 (master - estimate) * 1000.0);
        return;
    }
    if (verdict == MediaPositionFilter::Verdict::Moved)
        LogDebug(VB_MEDIAOUT, "Media sync: the master's media moved to %.3f\n", estimate);
    float target = static_cast<float>(estimate);
    if (useFine) {
        fine.Adjust(local, target);
    } else {
        steps.Adjust(local, target);
    }
}

void RemoteMediaSync::SetRate(float rate) {
    rateChanges++;
    LogDebug(VB_MEDIAOUT, "Media sync: rate %.3f (change %d)\n", rate, rateChanges);
    player.SetRate(rate);
}

void RemoteMediaSync::SeekMS(int64_t ms) {
    seeks++;
    LogDebug(VB_MEDIAOUT, "Media sync: seek to %lld ms (jump %d)\n", static_cast<long long>(ms), seeks);
    player.SeekMS(ms);
}
