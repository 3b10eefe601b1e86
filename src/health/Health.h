// Whether the daemon is doing its job, in one line, for GET /healthz, the
// status document and Home Assistant: the main loop turns, the output
// thread sends when it runs, the media directory has room, the clock can be
// trusted while a schedule is active, every output destination gets its
// packets through, and nothing else is degraded (a media output that cannot
// play); a degraded board answers "degraded: why".
//
// Judge() is pure over a snapshot; Collect() takes the snapshot from the
// running daemon without taking any lock the main loop or the output
// thread hold for longer than a copy (atomics, statvfs, the scheduler's
// schedule lock for a scan of its entries).
//
// Threading: any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

class Health {
public:
    static constexpr int64_t MAIN_LOOP_STALL_NS = 5LL * 1000000000;
    static constexpr int64_t OUTPUT_STALL_NS = 2LL * 1000000000;
    static constexpr int DEFAULT_MIN_FREE_MB = 100;

    struct Inputs {
        int64_t nowNS = 0;               // monotonic
        int64_t mainLoopLastTurnNS = 0;  // 0: not turning yet
        bool outputThreadRunning = false;
        int64_t outputLastTurnNS = 0;
        uint64_t freeBytes = UINT64_MAX;  // of the media directory
        uint64_t minFreeBytes = 0;
        bool clockTrusted = true;
        std::string clockReason;
        std::string clockSource = "network";  // what the clock is trusted by (ClockWatch)
        bool scheduleActive = false;
        // Output destinations that get no packets through (UdpLinks).
        std::vector<std::string> deadOutputs;
        // Faults that leave the board running but not doing all of its job
        // (a song that cannot be heard): each a line naming what and why.
        std::vector<std::string> degraded;
        // The board's warnings (WarningHolder): things a person should see
        // to that do not stop the show (a console polling from another
        // subnet).  They follow an "ok" line; they never make it fail.
        std::vector<std::string> warnings;
    };
    struct Result {
        bool ok = true;
        std::string reason;  // one line, also when ok
    };

    static Result Judge(const Inputs& in);
    static Inputs Collect();
    static Result Now() { return Judge(Collect()); }
    // {"ok": bool, "reason": "..."}
    static Json::Value ToJSON(const Result& r);
};
