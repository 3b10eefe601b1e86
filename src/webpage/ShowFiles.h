// The show's documents that the page edits, each a JSON file the daemon
// loads:
//   Kind::Playlist  NAME    playlists/NAME.json
//   Kind::Schedule  schedule.json   config/schedule.json
//   Kind::Config    FILE    config/FILE, for co-universes.json,
//                           ci-universes.json, model-overlays.json and
//                           channelremap.json
//
// A save is checked by the code that loads the file (Playlist::Check,
// Scheduler::Check, CheckChannelOutputs, ParseInputConfig,
// GlazeManager::CheckModelMap, CheckChannelRemaps): one with errors answers
// 400 {"errors": [{"path", "message"}]} and changes nothing.  Outputs that
// send the same channels are refused here unless marked as a mirror
// (CheckChannelOutputs with OverlapRule::Refuse); the daemon loads them.  Every file has
// an ETag (of its bytes; "none" while it does not exist); a save, delete,
// rename or restore whose If-Match is not the current one answers 409, so
// two phones editing the same playlist never overwrite each other unseen.
// Writes are whole (PutFileContents) and the version replaced is kept in
// History first; a version that cannot be kept means nothing is saved.
// `by` is the saver's address, kept with the version it made.
// After a save the applier makes the daemon use the new file.
//
// Answers are the API's result documents ("Status", "respCode",
// "Message") with the endpoint's members.
//
// Threading: any HTTP worker; one lock serialises the changes so the
// If-Match comparison and the write are one step.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common.h"
#include "webpage/History.h"

class ShowFiles {
public:
    enum class Kind { Playlist, Schedule, Config };

    struct Answer {
        int code = 200;
        Json::Value body;  // the result document, or null when text is the answer
        std::string text;  // a file's own bytes (reads)
        std::string etag;  // sent as the ETag header when not empty
    };

    // Makes the daemon use a file just saved; false when that needs a
    // restart.  Runs under the lock, on the saving worker.
    using Applier = std::function<bool(Kind kind, const std::string& name)>;

    ShowFiles(std::string mediaDir, Applier apply, std::function<int64_t()> nowMs);

    // "playlists", "schedule", "config" (also the history's folder names).
    static bool ParseKind(const std::string& text, Kind& out);
    static const char* KindName(Kind kind);
    bool ValidName(Kind kind, const std::string& name) const;
    std::string PathOf(Kind kind, const std::string& name) const;
    // The loader's verdict on a document (see the top of the file).  fromPage:
    // the page's own check and save, where channels two outputs send are an
    // error until the later output says "allowOverlap" (a restored backup
    // keeps the loader's tolerance).
    static std::vector<ConfigProblem> Check(Kind kind, const std::string& name, const Json::Value& doc,
                                            bool fromPage = false);
    // Quoted, as HTTP sends it.
    static std::string EtagOf(const std::string& content);
    static std::string EtagOfMissing() { return "\"none\""; }

    Answer Read(Kind kind, const std::string& name);
    // ifNoneMatch "*": only when the file does not exist yet (a new playlist).
    Answer Save(Kind kind, const std::string& name, const std::string& body, const std::string& ifMatch,
                const std::string& ifNoneMatch = "", const std::string& by = "");
    // {"errors", "warnings"} of a document, saving nothing (always 200 for JSON).
    Answer CheckOnly(Kind kind, const std::string& name, const std::string& body);
    Answer Remove(Kind kind, const std::string& name, const std::string& ifMatch, const std::string& by = "");
    // Playlists only.  The answer's "references" name the schedule entries
    // and playlists that still use the old name.
    Answer Rename(const std::string& name, const std::string& to, const std::string& ifMatch,
                  const std::string& by = "");
    Answer ListPlaylists();
    // Newest first: {"version", "time" (replaced), "made", "by" (null when
    // not known), "size"}, and "current": the current file's origin.
    Answer Versions(Kind kind, const std::string& name);
    Answer Version(Kind kind, const std::string& name, const std::string& id);
    // What restoring the version would change: {"lines": [{"op", "text"}
    // or {"op": "~", "count"}], "added", "removed", "coarse", "truncated"}
    // from the current file to the version (LineDiff.h).
    Answer Difference(Kind kind, const std::string& name, const std::string& id);
    Answer Restore(Kind kind, const std::string& name, const std::string& id, const std::string& ifMatch,
                   const std::string& by = "");

    // The document a missing file stands for ("[]" for the schedule, an
    // empty list for the configuration files); "" for playlists.
    static std::string EmptyDocument(Kind kind, const std::string& name);
    // Parses a document (a body or a file) within the budget below, through
    // the daemon's one parser; the reader's own message on failure.
    static bool ParseJson(const std::string& text, Json::Value& out, std::string& error);
    // The editor's budget for one document: its bytes (refused by the server
    // before they are read, see ShowApi::max_body) and its values (counted
    // before any is built: a playlist of 100,000 entries has about a million).
    static constexpr size_t kMaxDocumentBytes = 4u << 20;
    static constexpr size_t kMaxDocumentValues = 1000000;

private:
    Answer SaveLocked(Kind kind, const std::string& name, const Json::Value& doc, const std::string& ifMatch,
                      const std::string& ifNoneMatch, std::vector<ConfigProblem> problems,
                      const std::string& by);
    // Keeps `old`, the content of `path` about to be replaced, as a version.
    bool KeepLocked(Kind kind, const std::string& name, const std::string& path, const std::string& old);
    bool Stale(Kind kind, const std::string& name, const std::string& ifMatch, Answer& conflict);
    std::vector<std::string> ReferencesTo(const std::string& playlist);

    const std::string mediaDir;
    Applier apply;
    std::function<int64_t()> nowMs;
    History history;
    std::mutex lock;
};
