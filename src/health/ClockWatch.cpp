/*
 * Decides whether the wall clock can be trusted. A Source yields a Reading with the kernel's sync
 * flag and the time; Check turns that Reading into a State, and it logs and raises a warning when
 * the reason changes. Get, HoldReason and ToJSON read that State under the lock. Tick limits Check
 * to once a minute of monotonic time unless the wall clock stepped, and Daemon holds the one watch
 * fed by KernelReading and the compiled-in build time.
 */
#include "health/ClockWatch.h"

#include <sys/timex.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "settings.h"

#ifndef LYRD_BUILD_EPOCH
// Without a build time the epoch is 0, and Check then treats every clock reading as plausible.
#define LYRD_BUILD_EPOCH 0
#endif

namespace {

std::string formatUTC(time_t t) {
    return FormatTime(t, "%Y-%m-%d %H:%M UTC", true);
}

}  // namespace

time_t ClockWatch::BuildEpoch() {
    return static_cast<time_t>(LYRD_BUILD_EPOCH);
}

ClockWatch::Reading ClockWatch::KernelReading() {
    Reading r;
    r.now = time(nullptr);
    // When set, the file replaces the kernel query entirely, so tests decide the sync state; any
    // text other than the two words gives Unknown.
    if (const char* file = getenv("LYRD_CLOCK_STATE_FILE")) {
        std::string text = GetFileContents(file);
        TrimWhiteSpace(text);
        r.sync = text == "synchronized"     ? Sync::Synchronized
                 : text == "unsynchronized" ? Sync::Unsynchronized
                                            : Sync::Unknown;
        return r;
    }
    struct timex tx;
    // A zero modes field makes adjtimex a pure query that returns the clock state.
    memset(&tx, 0, sizeof(tx));  // modes 0: only read
    int rc = adjtimex(&tx);
    if (rc < 0) {
        // Logged once per process because this runs on every check; the Reading then stays
        // Unknown, which Check counts as synchronised.
        static bool logged = false;
        if (!logged)
            LogWarn(VB_GENERAL, "Cannot ask the kernel whether the clock is synchronised: %s\n",
                    strerror(errno));
        logged = true;
        return r;
    }
    // Either kernel signal marks the clock unsynchronised; any other non-negative return is taken
    // as synchronised.
    r.sync = (rc == TIME_ERROR || (tx.status & STA_UNSYNC)) ? Sync::Unsynchronized : Sync::Synchronized;
    return r;
}

ClockWatch& ClockWatch::Daemon() {
    static ClockWatch watch(KernelReading, BuildEpoch());
    return watch;
}

ClockWatch::ClockWatch(Source s, time_t build) : source(std::move(s)), buildEpoch(build) {}

void ClockWatch::Check() {
    Reading r = source();
    State next;
    next.checked = true;
    next.synchronized = r.sync != Sync::Unsynchronized;
    // A nonpositive build epoch disables this test. Example: build 1700000000 and a board reading
    // 0 gives plausible false, and that reason wins over the sync reason.
    next.plausible = buildEpoch <= 0 || r.now >= buildEpoch;
    if (!next.plausible) {
        next.reason = "The clock reads " + formatUTC(r.now) + ", before this software was built (" +
                      formatUTC(buildEpoch) + "): it is wrong";
    } else if (!next.synchronized) {
        next.reason = "The clock is not synchronised to network time";
    }
    bool changed;
    {
        std::lock_guard<std::mutex> l(lock);
        // A change is the first check or a different reason, so a new State with an unchanged
        // reason logs nothing.
        changed = !state.checked || state.reason != next.reason;
        state = next;
    }
    // Logging and Raise run outside the lock because HoldReason locks through Get, Raise locks
    // again, and the mutex is not recursive.
    if (!changed) return;
    if (next.trusted()) {
        LogInfo(VB_GENERAL, "The clock is synchronised\n");
    } else {
        LogWarn(VB_GENERAL, "%s\n", next.reason.c_str());
    }
    std::string hold = HoldReason();
    // An empty text removes the warning; the suffix is added only when HoldReason reports a hold.
    Raise(next.trusted() ? "" : next.reason + (hold.empty() ? "" : "; scheduled shows wait until it is"));
}

void ClockWatch::Raise(const std::string& text) {
    std::lock_guard<std::mutex> l(lock);
    // The old warning is removed before the new one is added, so the holder never shows two from
    // this watch.
    if (text == warning) return;
    if (!warning.empty()) WarningHolder::RemoveWarning(warning);
    warning = text;
    if (!warning.empty()) WarningHolder::AddWarning(warning);
}

void ClockWatch::Tick(int64_t nowNS, time_t wall) {
    // A step of the wall clock (network time arriving, someone setting it)
    // is when trust changes: look at once rather than up to a minute later.
    int64_t wallMinusMono = int64_t(wall) * 1000000000LL - nowNS;
    // Wall minus monotonic stays constant while both clocks run, so a change of more than 2 s is a
    // step. Example: wall 1000 s at monotonic 5 s gives 995 s; wall 2000 s at monotonic 36 s gives
    // 1964 s, so Check runs at once.
    bool stepped = lastCheckNS != 0 && std::llabs(wallMinusMono - lastOffsetNS) > 2000000000LL;
    // The first call (lastCheckNS 0) always checks; after that an unstepped clock is checked only
    // once 60 s of monotonic time have passed.
    if (!stepped && lastCheckNS != 0 && nowNS - lastCheckNS < 60LL * 1000000000LL) return;
    lastCheckNS = nowNS;
    lastOffsetNS = wallMinusMono;
    Check();
}

ClockWatch::State ClockWatch::Get() const {
    std::lock_guard<std::mutex> l(lock);
    return state;
}

std::string ClockWatch::HoldReason() const {
    State s = Get();
    // The setting defaults to 1, so holding is on unless it is set to 0.
    if (s.trusted() || getSettingInt("HoldScheduleUntilClockSync", 1) == 0) return "";
    if (getLyrmode() == REMOTE_MODE) return "";  // a remote follows its master's clock
    return "Scheduled shows are held until the clock can be trusted: " + s.reason;
}

Json::Value ClockWatch::ToJSON() const {
    State s = Get();
    Json::Value v(Json::objectValue);
    v["synchronized"] = s.synchronized;
    v["plausible"] = s.plausible;
    v["trusted"] = s.trusted();
    v["reason"] = s.reason;
    v["hold"] = HoldReason();
    return v;
}
