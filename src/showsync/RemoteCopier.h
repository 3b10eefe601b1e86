// Copies the show's files to the boards that lack them or hold other
// versions, on a thread of its own, one file at a time (so the bandwidth
// cap holds for the whole copy), taking the boards in turn.
//
// Every file goes through the board's resumable upload (ResumableUpload.h):
// a broken connection is retried with growing pauses and resumes where the
// board's kept part ends; a board that stays away longer than
// kGiveUpSeconds is given up.  A file the board is playing is sent whole and
// replaced there once the entry has ended (the board answers 423 until
// then; the copy goes on with other files and comes back to it).  A board
// that refuses the signature, or has no room, fails with the reason; its old
// files stay as they were.  The token is never sent: with one set, the copy
// goes only to boards that proved they hold the same one (RemoteLink::Proof),
// its uploads signed under it (CopySignature.h); a board with no token gets
// nothing.  Without a token on this board uploads go unsigned.
//
// Progress (GET /ui/api/remotes/copy):
//   {"state": "idle|comparing|copying|done|failed|stopped", "started",
//    "finished", "remote" (the one asked for, "" for all), "maxBytesPerSecond",
//    "remotes": [{"address", "hostname", "state": "queued|copying|waiting|
//      retrying|done|failed", "files": {"done", "total"}, "bytes": {"done",
//      "total"}, "current", "waiting", "errors": [...]}]}
//
// Threading: Start, Progress and Stop from any thread (one lock); the copy
// runs on its own thread, which lowers its CPU priority.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "showsync/ReadinessCheck.h"

class FileHashCache;

class RemoteCopier {
public:
    static constexpr int kGiveUpSeconds = 600;
    static constexpr int kLongestPauseSeconds = 15;

    struct Sources {
        std::string mediaDir;
        // The boards to copy to (all, or the one named), compared afresh.
        std::function<std::vector<ReadinessCheck::BoardReport>(const std::string& only)> compare;
        std::function<std::string()> token;
        // Bytes per second; 0 for no cap.  Read at the start of each file.
        std::function<uint64_t()> maxBytesPerSecond;
        // Called when a copy has ended.
        std::function<void()> done;
    };

    RemoteCopier(Sources sources, FileHashCache& hashes);
    ~RemoteCopier();

    // Starts a copy to every board (only ""), or to the board with that
    // address or host name.  False (with why) while one runs.
    bool Start(const std::string& only, std::string& why);
    bool Running() const;
    Json::Value Progress();
    void Stop();

private:
    struct File {
        ShowPlan::Needed n;
        uint64_t offset = 0;
        int wrongHashes = 0;
        int wrongOffsets = 0;
    };
    struct Target {
        ShowPlan::Board board;
        std::vector<File> queue;
        std::string state = "queued";
        size_t filesTotal = 0, filesDone = 0;
        uint64_t bytesTotal = 0, bytesDone = 0, currentBytes = 0;
        std::string current, waiting;
        std::vector<std::string> errors;
        time_t retryAt = 0, failingSince = 0;
        int pause = 0;
        bool proven = false;    // it proved that it holds our token (or none is needed)
        bool sign = false;      // uploads are signed under the token
        bool reproved = false;  // a refused signature led to a new proof already
        std::string copyId;
        int64_t clockOffset = 0;
    };

    void Run(std::string only);
    // One attempt at the file at the head of t's queue.
    void SendOne(Target& t, class RemoteLink& link);
    // Asks the board to prove that it holds this board's token before the
    // token is sent to it; false when the target failed or must wait.
    bool Prove(Target& t, RemoteLink& link, const std::string& token);
    void Fail(Target& t, const std::string& why);
    void Retry(Target& t, const std::string& why, time_t now);
    bool Stopping();

    Sources sources;
    FileHashCache& hashes;
    mutable std::mutex lock;  // guards everything below
    std::string state = "idle", only;
    time_t started = 0, finished = 0;
    uint64_t cap = 0;
    std::vector<Target> targets;
    std::thread thread;
    std::condition_variable wake;
    bool stopping = false;
};
