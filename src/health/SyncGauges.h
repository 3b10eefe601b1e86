// The latest offsets a remote measured against its master, for the
// metrics: the sequence position (from the master's sync packets) and the
// media position (from the speed trimming), in seconds, local minus master.
// A value older than STALE_NS is no longer reported (nothing is synced).
//
// Threading: Set* from the threads that measure (main loop, media), Get*
// from any thread; atomics only.
#pragma once

#include <atomic>
#include <cstdint>

class SyncGauges {
public:
    static constexpr int64_t STALE_NS = 10LL * 1000000000;

    static void SetSequenceOffset(double seconds, int64_t nowNS);
    static void SetMediaOffset(double seconds, int64_t nowNS);
    // False when there is no fresh value.
    static bool GetSequenceOffset(int64_t nowNS, double& seconds);
    static bool GetMediaOffset(int64_t nowNS, double& seconds);
    // The last value and when it was measured (monotonic ns), however old;
    // false before the first.
    static bool LastSequenceOffset(double& seconds, int64_t& atNS);
    static bool LastMediaOffset(double& seconds, int64_t& atNS);

private:
    struct Gauge {
        std::atomic<double> value{0};
        std::atomic<int64_t> at{0};
    };
    static bool get(const Gauge& g, int64_t nowNS, double& seconds);
    static bool last(const Gauge& g, double& seconds, int64_t& atNS);
    static Gauge sequence, media;
};
