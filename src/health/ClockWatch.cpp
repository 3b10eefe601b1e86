#include "health/ClockWatch.h"

#include <sys/timex.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Lockstep.h"
#include "common.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "settings.h"

#ifndef LYRD_BUILD_EPOCH
#define LYRD_BUILD_EPOCH 0
#endif

namespace {

std::string formatUTC(time_t t) {
    return FormatTime(t, "%Y-%m-%d %H:%M UTC", true);
}

std::string trimmed(const std::string& path) {
    if (!FileExists(path)) return "";
    std::string text = GetFileContents(path);
    TrimWhiteSpace(text);
    return text;
}

std::string bootId() {
    return trimmed("/proc/sys/kernel/random/boot_id");
}

std::string handSetPath() {
    return getLyrMediaDir("/clock-set-by-hand");
}

}  // namespace

time_t ClockWatch::BuildEpoch() {
    return static_cast<time_t>(LYRD_BUILD_EPOCH);
}

std::string ClockWatch::SysfsRoot() {
    const char* root = getenv("LYRD_SYSFS_ROOT");
    return root && *root ? root : "/sys";
}

std::string ClockWatch::SourceText(const std::string& source) {
    if (source == "network") return "synchronised to network time";
    if (source == "rtc") return "set from the hardware clock at boot";
    if (source == "master") return "following the master";
    if (source == "manual") return "set by hand from the page";
    if (source == "unknown") return "not checked (the kernel's state cannot be read)";
    return "nothing";
}

bool ClockWatch::SetByHandThisBoot() {
    std::string id = bootId();
    return !id.empty() && trimmed(handSetPath()) == id;
}

ClockWatch::SetResult ClockWatch::SetByHand(int64_t epochMS, std::string& error) {
    time_t build = BuildEpoch();
    if (epochMS <= 0 || (build > 0 && epochMS / 1000 < build)) {
        error = "that time is before this software was built (" + formatUTC(build) + ")";
        return SetResult::BadTime;
    }
    if (epochMS / 1000 > time_t(4102444800LL)) {  // 2100: a phone's clock is not that wrong
        error = "that time is after 2100";
        return SetResult::BadTime;
    }
    if (const char* file = getenv("LYRD_CLOCK_SET_FILE")) {
        std::string text = GetFileContents(file) + std::to_string(epochMS) + "\n";
        if (!PutFileContents(file, text)) {
            error = "could not record the time";
            return SetResult::Refused;
        }
    } else {
        struct timespec ts;
        ts.tv_sec = time_t(epochMS / 1000);
        ts.tv_nsec = long(epochMS % 1000) * 1000000L;
        if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
            error = std::string("the system refused to set its clock: ") + strerror(errno);
            return SetResult::Refused;
        }
    }
    std::string id = bootId();
    if (id.empty() || !PutFileContents(handSetPath(), id + "\n"))
        LogWarn(VB_GENERAL,
                "The clock was set by hand but that could not be recorded: a restart forgets it\n");
    LogInfo(VB_GENERAL, "The clock was set by hand from the page to %s\n",
            formatUTC(time_t(epochMS / 1000)).c_str());
    return SetResult::Set;
}

ClockWatch::Reading ClockWatch::KernelReading() {
    Reading r;
    r.now = time(nullptr);
    r.rtcSetAtBoot = trimmed(SysfsRoot() + "/class/rtc/rtc0/hctosys") == "1";
    r.followsMaster = getLyrmode() == REMOTE_MODE && lockstep && !lockstep->GetMasterAddress().empty();
    r.setByHand = SetByHandThisBoot();
    if (const char* file = getenv("LYRD_CLOCK_STATE_FILE")) {
        std::string text = GetFileContents(file);
        TrimWhiteSpace(text);
        r.sync = text == "synchronized"     ? Sync::Synchronized
                 : text == "unsynchronized" ? Sync::Unsynchronized
                                            : Sync::Unknown;
        return r;
    }
    struct timex tx;
    memset(&tx, 0, sizeof(tx));  // modes 0: only read
    int rc = adjtimex(&tx);
    if (rc < 0) {
        static bool logged = false;
        if (!logged)
            LogWarn(VB_GENERAL, "Cannot ask the kernel whether the clock is synchronised: %s\n",
                    strerror(errno));
        logged = true;
        return r;
    }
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
    next.plausible = buildEpoch <= 0 || r.now >= buildEpoch;
    next.source = r.sync == Sync::Synchronized ? "network"
                  : r.rtcSetAtBoot             ? "rtc"
                  : r.followsMaster            ? "master"
                  : r.setByHand                ? "manual"
                  : r.sync == Sync::Unknown    ? "unknown"
                                               : "";
    if (!next.plausible) {
        next.reason = "The clock reads " + formatUTC(r.now) + ", before this software was built (" +
                      formatUTC(buildEpoch) + "): it is wrong";
    } else if (next.source.empty()) {
        next.reason =
            "The clock is not synchronised to network time, no hardware clock set it at boot, and it was "
            "not set by hand: give the board a time server, a battery clock, or set it from the page";
    }
    bool changed;
    {
        std::lock_guard<std::mutex> l(lock);
        changed = !state.checked || state.reason != next.reason;
        state = next;
    }
    if (!changed) return;
    if (next.trusted()) {
        LogInfo(VB_GENERAL, "The clock is trusted: %s\n", SourceText(next.source).c_str());
    } else {
        LogWarn(VB_GENERAL, "%s\n", next.reason.c_str());
    }
    std::string hold = HoldReason();
    Raise(next.trusted() ? "" : next.reason + (hold.empty() ? "" : "; scheduled shows wait until it is"));
}

void ClockWatch::Raise(const std::string& text) {
    std::lock_guard<std::mutex> l(lock);
    if (text == warning) return;
    if (!warning.empty()) WarningHolder::RemoveWarning(warning);
    warning = text;
    if (!warning.empty()) WarningHolder::AddWarning(warning);
}

void ClockWatch::Tick(int64_t nowNS, time_t wall) {
    // A step of the wall clock (network time arriving, someone setting it)
    // is when trust changes: look at once rather than up to a minute later.
    int64_t wallMinusMono = int64_t(wall) * 1000000000LL - nowNS;
    bool stepped = lastCheckNS != 0 && std::llabs(wallMinusMono - lastOffsetNS) > 2000000000LL;
    // Network time can also arrive by slewing, without a step: while shows
    // are held on it, asking the kernel every second (one cheap call)
    // releases them promptly instead of up to a minute late.
    int64_t every = Get().trusted() ? 60LL * 1000000000LL : 1000000000LL;
    if (!stepped && lastCheckNS != 0 && nowNS - lastCheckNS < every) return;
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
    v["source"] = s.source;
    v["sourceText"] = SourceText(s.source);
    v["reason"] = s.reason;
    v["hold"] = HoldReason();
    return v;
}
