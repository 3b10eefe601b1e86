#include "health/SyncGauges.h"

SyncGauges::Gauge SyncGauges::sequence;
SyncGauges::Gauge SyncGauges::media;

void SyncGauges::SetSequenceOffset(double seconds, int64_t nowNS) {
    sequence.value.store(seconds, std::memory_order_relaxed);
    sequence.at.store(nowNS, std::memory_order_relaxed);
}

void SyncGauges::SetMediaOffset(double seconds, int64_t nowNS) {
    media.value.store(seconds, std::memory_order_relaxed);
    media.at.store(nowNS, std::memory_order_relaxed);
}

bool SyncGauges::get(const Gauge& g, int64_t nowNS, double& seconds) {
    int64_t at = g.at.load(std::memory_order_relaxed);
    if (at == 0 || nowNS - at > STALE_NS) return false;
    seconds = g.value.load(std::memory_order_relaxed);
    return true;
}

bool SyncGauges::GetSequenceOffset(int64_t nowNS, double& seconds) {
    return get(sequence, nowNS, seconds);
}
bool SyncGauges::GetMediaOffset(int64_t nowNS, double& seconds) {
    return get(media, nowNS, seconds);
}

bool SyncGauges::last(const Gauge& g, double& seconds, int64_t& atNS) {
    atNS = g.at.load(std::memory_order_relaxed);
    seconds = g.value.load(std::memory_order_relaxed);
    return atNS != 0;
}

bool SyncGauges::LastSequenceOffset(double& seconds, int64_t& atNS) {
    return last(sequence, seconds, atNS);
}
bool SyncGauges::LastMediaOffset(double& seconds, int64_t& atNS) {
    return last(media, seconds, atNS);
}
