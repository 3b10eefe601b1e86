// Whether the wall clock can be trusted.  A board that comes back from a
// power cut without a real-time clock starts in 1970, or with whatever its
// last saved time was, until network time arrives; a schedule acted on in
// that state starts shows at the wrong time.
//
// At start and then once a minute (once a second while it is not trusted)
// the kernel is asked (adjtimex) whether
// the clock is synchronised (not TIME_ERROR, no STA_UNSYNC), and the time is
// compared with the moment this software was built: a clock before that is
// plainly wrong.  While the clock is not trusted a warning says why, the
// status and Home Assistant show it, and, with the setting
// "HoldScheduleUntilClockSync" on (the default), scheduled starts are held.
// A clock whose state cannot be read (the kernel call refused) counts as
// synchronised unless it is before the build date: it must not hold shows
// for ever.
//
// Threading: Check and Tick on the main loop; Get, HoldReason and ToJSON
// from any thread (one small lock).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class ClockWatch {
public:
    enum class Sync { Synchronized, Unsynchronized, Unknown };
    struct Reading {
        Sync sync = Sync::Unknown;
        time_t now = 0;
    };
    using Source = std::function<Reading()>;

    struct State {
        bool checked = false;
        bool synchronized = true;  // Unknown counts as synchronised
        bool plausible = true;     // not before the build date
        std::string reason;        // why the clock is not trusted, "" when it is
        bool trusted() const { return synchronized && plausible; }
    };

    // The kernel's state (or, for tests, the file named by the environment
    // variable LYRD_CLOCK_STATE_FILE holding "synchronized" or
    // "unsynchronized") and the system clock.
    static Reading KernelReading();
    // The daemon's watch.
    static ClockWatch& Daemon();

    ClockWatch(Source source, time_t buildEpoch);

    void Check();
    // Checks again when a minute of the monotonic clock (ns) has passed (a
    // second while the clock is not trusted), or at once when the wall clock
    // was stepped since the last check.
    void Tick(int64_t monotonicNS, time_t wall);

    State Get() const;
    // "" when scheduled starts may go; else why they are held.
    std::string HoldReason() const;
    // {"synchronized", "plausible", "trusted", "reason", "hold"}
    Json::Value ToJSON() const;

    // The moment this software was built (the last commit's time).
    static time_t BuildEpoch();

private:
    void Raise(const std::string& warning);

    Source source;
    const time_t buildEpoch;
    mutable std::mutex lock;
    State state;
    std::string warning;  // the warning shown, "" when none
    int64_t lastCheckNS = 0;
    int64_t lastOffsetNS = 0;  // wall minus monotonic at the last check
};
