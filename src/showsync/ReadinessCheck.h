// Whether every board of the show has what the show needs: the master
// asks each board for its show files (sizes and SHA-256) and compares them
// with its own.  A board that lacks a file, holds another version of one or
// does not answer raises a warning naming the board and the files (the
// warnings registry: status, page, Home Assistant); the warning goes when
// the board is ready again or leaves the table.
//
// The master checks on its own thread: ten minutes before a scheduled
// playlist starts (logged: ready or not), whenever the schedule or a
// playlist changes, when a board's files change (each board is asked every
// kPollSeconds for the generation of its files, which costs it no hashing),
// when a board appears, and when a copy has ended (Wake).  Check() does the
// same on the caller's thread.
//
// Report, per board (GET /ui/api/remotes/files):
//   {"address", "hostname", "mode", "ready": bool, "missing": [...],
//    "different": [...], "needed": n, "neededBytes": b, "error": "...",
//    "board": {version, uptime, free space, CPU temperature, sync offsets}}
//
// Threading: Check() runs under one lock (callers queue); Report() and the
// warnings may be read from any thread.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "showsync/ShowPlan.h"

class FileHashCache;

class ReadinessCheck {
public:
    static constexpr int kPollSeconds = 30;
    static constexpr int kLeadSeconds = 600;
    // Files a warning names before it says how many more there are.
    static constexpr size_t kNamedFiles = 3;

    struct BoardReport {
        ShowPlan::Board board;
        Json::Value facts;  // what the board says of itself (null when it did not answer)
        std::string error;
        bool playsMedia = true;
        std::vector<ShowPlan::Needed> missing, different;
        size_t needed = 0;
        uint64_t neededBytes = 0;
        bool ready() const { return error.empty() && missing.empty() && different.empty(); }
        Json::Value ToJson() const;
    };

    // What the check needs of the daemon, so tests can give their own.
    struct Sources {
        std::string mediaDir;
        std::function<std::vector<ShowPlan::Board>()> boards;
        // The scheduler's status with its pending items (GetSchedule).
        std::function<Json::Value()> schedule;
        // The show's API token ("" when none).
        std::function<std::string()> token;
        std::function<time_t()> clock;
    };

    ReadinessCheck(Sources sources, FileHashCache& hashes);
    ~ReadinessCheck();  // stops the thread

    // Compares every board (or the one named by address or host name).
    // Boards are asked afresh; a board whose generation did not change is
    // not listed again.  Updates the warnings when every board was looked at.
    std::vector<BoardReport> Check(const std::string& only = "");
    // {"remotes": [...], "problems": [master's own], "checked": time}
    Json::Value ReportJson(const std::vector<BoardReport>& reports);

    void Start();
    void Stop();
    // Asks the thread for a check soon (files were copied).
    void Wake();

    // ---- pure parts, for the tests ----
    // missing / different of `needed` against a board's "folders" listing.
    static void Compare(const std::vector<ShowPlan::Needed>& needed, const Json::Value& folders,
                        std::vector<ShowPlan::Needed>& missing, std::vector<ShowPlan::Needed>& different);
    // The warning for a board that is not ready; "" when it is.
    static std::string WarningFor(const BoardReport& r);
    // The next "Start Playlist" item of a GetSchedule() document that starts
    // after `now` (its start and playlist); false when none.
    static bool NextStart(const Json::Value& schedule, time_t now, time_t& start, std::string& playlist);

private:
    struct Listing {
        std::string generation;
        Json::Value folders;
    };
    BoardReport CheckBoard(const ShowPlan::Board& b, ShowPlan& plan);
    void UpdateWarnings(const std::vector<BoardReport>& reports);
    void Run();
    std::string ShowStamp();

    Sources sources;
    FileHashCache& hashes;
    std::mutex checkLock;
    std::map<std::string, Listing> listings;  // by address, under checkLock
    std::vector<std::string> problems;        // under checkLock

    std::mutex warningsLock;
    std::set<std::string> raised;

    std::atomic<bool> cancel{false};  // ends requests under way at Stop
    std::thread thread;
    std::mutex wakeLock;
    std::condition_variable wakeCV;
    bool stopping = false;
    bool woken = false;
};
