/*
 * Judges the daemon's health from an Inputs snapshot and gathers that snapshot from the running
 * parts. Judge tests in a fixed order: main loop, output thread, disk space, clock under an active
 * schedule, then dead outputs and other degraded parts. The first failure becomes the one-line
 * reason; when every test passes, Judge builds an ok line that may carry the board's warnings.
 * Collect fills Inputs from loop timing, output statistics, the media directory, the ClockWatch,
 * the scheduler, the UDP links and the warning holder.
 */
#include "health/Health.h"

#include "Scheduler.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/UdpLinks.h"
#include "health/ClockWatch.h"
#include "mainloop/LoopTiming.h"
#include "mediaoutput/MediaHealth.h"
#include "platform/BoardHealth.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

std::string seconds(int64_t ns) {
    char buf[32];
    // One decimal place: 6000000000 ns gives "6.0 s".
    snprintf(buf, sizeof(buf), "%.1f s", double(ns) / 1e9);
    return buf;
}

std::string megabytes(uint64_t bytes) {
    // Whole mebibytes, rounded down: 157286400 bytes gives "150 MB".
    return std::to_string(bytes >> 20) + " MB";
}

}  // namespace

Health::Result Health::Judge(const Inputs& in) {
    Result r;
    // A zero last turn means the loop has not turned yet; this test comes first so the age below
    // means something.
    if (in.mainLoopLastTurnNS == 0) {
        r.ok = false;
        r.reason = "main loop not running yet";
        return r;
    }
    int64_t loopAge = in.nowNS - in.mainLoopLastTurnNS;
    // Example: now 10 s and last turn 4 s give an age of 6 s, which is over the 5 s limit.
    if (loopAge > MAIN_LOOP_STALL_NS) {
        r.ok = false;
        r.reason = "main loop stalled: no turn for " + seconds(loopAge);
        return r;
    }
    // Judged only while the thread runs and has recorded a turn, so an idle or just-started thread
    // is not called stalled.
    if (in.outputThreadRunning && in.outputLastTurnNS != 0 &&
        in.nowNS - in.outputLastTurnNS > OUTPUT_STALL_NS) {
        r.ok = false;
        r.reason = "output thread stalled: no frame for " + seconds(in.nowNS - in.outputLastTurnNS);
        return r;
    }
    // UINT64_MAX means the free space could not be read, and a minimum of 0 can never be undercut,
    // so either skips this test.
    if (in.freeBytes != UINT64_MAX && in.freeBytes < in.minFreeBytes) {
        r.ok = false;
        r.reason = "disk nearly full: " + megabytes(in.freeBytes) +
                   " free in the media directory (less than " + megabytes(in.minFreeBytes) + ")";
        return r;
    }
    // An untrusted clock fails the check only while a schedule is active; otherwise the ok line
    // merely mentions it.
    if (!in.clockTrusted && in.scheduleActive) {
        r.ok = false;
        r.reason = "clock not synchronised while a schedule is active: " + in.clockReason;
        return r;
    }
    std::vector<std::string> degraded = in.degraded;
    if (!in.deadOutputs.empty()) {
        std::string line = "output destinations get no packets through: ";
        const size_t named = 5;  // one line: the rest are counted
        // Example: seven dead outputs give the first five names followed by " and 2 more".
        for (size_t i = 0; i < in.deadOutputs.size() && i < named; i++)
            line += (i ? ", " : "") + in.deadOutputs[i];
        if (in.deadOutputs.size() > named)
            line += " and " + std::to_string(in.deadOutputs.size() - named) + " more";
        degraded.push_back(line);
    }
    if (!degraded.empty()) {
        r.ok = false;
        r.reason = "degraded: ";
        // Dead outputs join the other degraded lines, separated by "; ".
        for (size_t i = 0; i < degraded.size(); i++) r.reason += (i ? "; " : "") + degraded[i];
        return r;
    }
    r.reason = std::string("ok: main loop turning, ") +
               (in.outputThreadRunning ? "outputs sending, " : "outputs idle, ") +
               (in.freeBytes == UINT64_MAX ? std::string() : megabytes(in.freeBytes) + " free, ") +
               (!in.clockTrusted              ? "clock not synchronised (no schedule active)"
                : in.clockSource == "network" ? "clock synchronised"
                                              : "clock trusted: " + ClockWatch::SourceText(in.clockSource));
    if (!in.warnings.empty()) {
        // The first in full; the rest are in the status and on the page.
        size_t n = in.warnings.size();
        r.reason += "; " + std::to_string(n) + (n == 1 ? " warning: " : " warnings: ") + in.warnings.front();
        if (n > 1) r.reason += " (and " + std::to_string(n - 1) + " more in /lyrd/status)";
    }
    return r;
}

Health::Inputs Health::Collect() {
    Inputs in;
    in.nowNS = LoopTimingNow();
    in.mainLoopLastTurnNS = LoopTiming::INSTANCE.LastStartNS();
    in.outputThreadRunning = ChannelOutputThreadIsRunning() != 0;
    // The output thread's clock is the same monotonic clock.
    in.outputLastTurnNS = GetChannelOutputStats().lastTurnNS;
    uint64_t free = 0;
    if (BoardHealth::FreeBytes(getLyrMediaDir(), free)) in.freeBytes = free;
    int minMB = getSettingInt("HealthMinFreeMB", DEFAULT_MIN_FREE_MB);
    // A zero or negative setting gives a minimum of 0, which turns the disk test off; the shift
    // converts MB to bytes.
    in.minFreeBytes = minMB > 0 ? uint64_t(minMB) << 20 : 0;
    ClockWatch::State clock = ClockWatch::Daemon().Get();
    in.clockTrusted = clock.trusted();
    in.clockReason = clock.reason;
    in.clockSource = clock.source;
    // Only a player with a scheduler can report an active schedule; in any other mode the clock
    // test never fails.
    in.scheduleActive = (getLyrmode() & PLAYER_MODE) && scheduler && scheduler->HasActiveSchedule();
    for (const auto& l : UdpLinks::Snapshot())
        if (l.dead) in.deadOutputs.push_back(l.name);
    std::string media = MediaHealth::Daemon().Degraded();
    if (!media.empty()) in.degraded.push_back(media);
    for (const auto& w : WarningHolder::GetWarnings()) in.warnings.push_back(w);
    return in;
}

Json::Value Health::ToJSON(const Result& r) {
    Json::Value v(Json::objectValue);
    v["ok"] = r.ok;
    v["reason"] = r.reason;
    return v;
}
