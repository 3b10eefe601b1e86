/*
 * Tests a branch condition when the entry is reached and hands the playlist the destination of the
 * true or false outcome. Init parses the test, its parameters and both outcomes up front and
 * refuses anything unknown. StartPlaying evaluates once, stores lastResult and finishes at once.
 * The GetNext getters then read the outcome that lastResult selects, except that a skipped branch
 * reports branch type 0.
 */
#include "playlist/PlaylistEntryBranch.h"

#include <cstdio>

#include "platform/Logging.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistValues.h"

// Null means Evaluate uses time(); tests may point it at a fixed clock.
time_t (*PlaylistEntryBranch::clock)() = nullptr;

PlaylistEntryBranch::PlaylistEntryBranch(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "branch";
}

bool PlaylistEntryBranch::ParseTimeOfDay(const std::string& text, int& secondOfDay) {
    int h = 0, m = 0, s = 0;
    char extra = 0;
    // The trailing %c catches text after the seconds: "07:30" scans 2 fields and "07:30:15" scans
    // 3, both accepted, while "07:30:15x" scans 4 and is refused.
    int n = sscanf(text.c_str(), "%d:%d:%d%c", &h, &m, &s, &extra);
    if (n < 2 || n > 3) return false;
    // Hour 24 is allowed only as 24:00 or 24:00:00, giving 86400.
    if (h < 0 || h > 24 || m < 0 || m > 59 || s < 0 || s > 59 || (h == 24 && (m || s))) return false;
    // Example: "07:30" gives 7*3600 + 30*60 = 27000.
    secondOfDay = h * 3600 + m * 60 + s;
    return true;
}

bool PlaylistEntryBranch::ReadOutcome(Json::Value& config, const char* prefix, Outcome& out) {
    std::string p = prefix;
    std::string where = "branch entry";
    std::string kind = PlaylistValues::Text(config, (p + "NextBranchType").c_str(), "none", where);
    if (kind == "none" || kind.empty()) {
        out.branchType = 0;
    } else if (kind == "index") {
        out.branchType = 1;
    } else if (kind == "offset") {
        out.branchType = 2;
    } else if (kind == "playlist") {
        out.branchType = 3;
    } else {
        return PlaylistValues::Reject((p + "NextBranchType").c_str(),
                                      "Branch entry: unknown " + p + "NextBranchType '" + kind + "'");
    }
    out.section = PlaylistValues::Text(config, (p + "NextSection").c_str(), "", where);
    // An offset with no NextItem moves one entry forward; the other kinds default to -1.
    out.item = PlaylistValues::Int(config, (p + "NextItem").c_str(), out.branchType == 2 ? 1 : -1, where);
    out.playlistName = PlaylistValues::Text(config, (p + "NextPlaylist").c_str(), "", where);
    // A playlist branch without a name is refused at load time instead of when it is reached.
    if (out.branchType == 3 && out.playlistName.empty())
        return PlaylistValues::Reject((p + "NextPlaylist").c_str(),
                                      "Branch entry: " + p + "NextPlaylist is missing");
    // An empty section is accepted and stands for the current section.
    if (!out.section.empty() && out.section != "leadIn" && out.section != "mainPlaylist" &&
        out.section != "leadOut") {
        return PlaylistValues::Reject((p + "NextSection").c_str(),
                                      "Branch entry: unknown " + p + "NextSection '" + out.section + "'");
    }
    return true;
}

bool PlaylistEntryBranch::Init(Json::Value& config) {
    std::string where = "branch entry";
    test = PlaylistValues::Text(config, "branchTest", "time", where);
    if (test == "time") {
        std::string start = PlaylistValues::Text(config, "startTime", "", where);
        std::string end = PlaylistValues::Text(config, "endTime", "", where);
        if (!ParseTimeOfDay(start, startSecondOfDay))
            return PlaylistValues::Reject("startTime", "Branch entry: startTime '" + start +
                                                           "' or endTime '" + end +
                                                           "' is not a time of day (HH:MM[:SS])");
        if (!ParseTimeOfDay(end, endSecondOfDay))
            return PlaylistValues::Reject("endTime", "Branch entry: startTime '" + start + "' or endTime '" +
                                                         end + "' is not a time of day (HH:MM[:SS])");
    } else if (test == "loop") {
        everyLoops = PlaylistValues::Int(config, "everyLoops", 1, where);
        if (everyLoops < 1)
            return PlaylistValues::Reject("everyLoops", "Branch entry: everyLoops must be 1 or more");
    } else if (test != "always") {
        return PlaylistValues::Reject("branchTest", "Branch entry: unknown branchTest '" + test + "'");
    }
    // Both outcomes are checked whatever the test yields, so a bad false outcome refuses the entry
    // even under "always".
    if (!ReadOutcome(config, "true", onTrue) || !ReadOutcome(config, "false", onFalse)) return false;
    return PlaylistEntryBase::Init(config);
}

bool PlaylistEntryBranch::Evaluate() {
    if (test == "always") return true;
    if (test == "loop") {
        // Passes are counted from 1, so GetLoop 0 is pass 1. With everyLoops 2 the test is true on
        // passes 2, 4 and 6; with 1 it is true on every pass. With no playlist the pass is 1.
        int pass = (playlist ? playlist->GetLoop() : 0) + 1;
        return pass % everyLoops == 0;
    }
    time_t now = clock ? clock() : time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int sod = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    // Same-day window: start 09:00 (32400) and end 17:00 (61200) are true for 32400 <= sod <
    // 61200.
    if (startSecondOfDay < endSecondOfDay) return sod >= startSecondOfDay && sod < endSecondOfDay;
    // Window past midnight: start 22:00 (79200) and end 02:00 (7200) are true at 23:00 (82800) and
    // at 01:00 (3600).
    if (startSecondOfDay > endSecondOfDay) return sod >= startSecondOfDay || sod < endSecondOfDay;
    return false;
}

int PlaylistEntryBranch::StartPlaying() {
    if (!CanPlay()) {
        // A disabled branch sends the playlist on to the next entry.
        skipped = true;
        FinishPlay();
        return 0;
    }
    PlaylistEntryBase::StartPlaying();
    // Cleared on each real start, so an earlier skip does not hide this run's outcome.
    skipped = false;
    lastResult = Evaluate();
    LogInfo(VB_PLAYLIST, "Branch test '%s' is %s\n", test.c_str(), lastResult ? "true" : "false");
    FinishPlay();
    return 1;
}

int PlaylistEntryBranch::GetNextBranchType() {
    return skipped ? 0 : Chosen().branchType;
}

std::string PlaylistEntryBranch::GetNextSection() {
    const Outcome& o = Chosen();
    // Only an index branch names a section; the other kinds report an empty one.
    if (o.branchType != 1) return "";
    return o.section;
}

int PlaylistEntryBranch::GetNextItem() {
    return Chosen().item;
}

std::string PlaylistEntryBranch::GetNextData() {
    const Outcome& o = Chosen();
    return o.branchType == 3 ? o.playlistName : "";
}

Json::Value PlaylistEntryBranch::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["branchTest"] = test;
    result["lastResult"] = lastResult;
    return result;
}
