// One show on several boards: the master brings its remotes the show's
// files and says before the show whether every board is ready.
//
// On every board:
//   GET  /ui/api/showfiles[?generation=G]  this board's show files with
//        sizes and SHA-256 (BoardFiles.h) and what it tells of itself:
//        {"board": {"hostname", "mode", "version", "uptime", "freeBytes",
//        "cpuTemperature" (null without a sensor), "playsMedia",
//        "syncOffsets" (remote: {"sequenceMs", "mediaMs", "secondsAgo"}),
//        "playing": {"sequence", "media"}}}; with the generation it already
//        has, the caller gets {"unchanged": true} and the facts only.
//   POST /ui/api/files/FOLDER/NAME?sha256=..&size=..&offset=..  resumable,
//        verified upload (ResumableUpload.h), through the page's file store.
// On a master (any board not in remote mode):
//   GET  /ui/api/remotes/files[?remote=R]  readiness per remote (ReadinessCheck.h)
//   GET  /ui/api/remotes/copy              progress of the copy (RemoteCopier.h)
//   POST /ui/api/remotes/copy {"remote": R}  starts a copy (R empty: all)
//   command "Copy Show To Remotes" [remote]  the same, for schedules and presets
//
// Settings: "ShowCopyKBps" (the copy's bandwidth cap, KB/s, 0 none),
// "ShowCopyPlayers" (player-mode boards that run this show's playlists),
// "remotePlaysMedia" (a remote that plays no media gets none copied).
// Boards of one show share the API token.  With a token set, the master
// copies only to a remote that proved it holds the same one
// (GET /ui/api/showfiles?challenge=C answers {"proof", "copyId", "time"},
// RemoteLink::Proof), and never sends the token: each upload is signed
// under it (CopySignature.h), and the remote's access control checks the
// signature (SignedPresent/SignedCheck).  Without a token on the master
// uploads go unsigned, as remotes without a token take them.
//
// Kept parts of unfinished uploads (ResumableUpload.h):
//   GET    /ui/api/showfiles/parts                    the list and the budget
//   DELETE /ui/api/showfiles/parts[/FOLDER[/KEY]]     removes them
// and GET /ui/api/showfiles carries {"parts": {"count", "bytes", "budget"}}.
//
// Threading: the resource's handlers run on HTTP workers; the readiness
// check and the copy have threads of their own (started by Start on a
// master, ended by Stop).
#pragma once

#include <json/json.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "http/httpserver.h"
#include "showsync/CopySignature.h"

class FileHashCache;
class ReadinessCheck;
class RemoteCopier;
class ResumableUploads;

class ShowSync : public httpserver::http_resource {
public:
    static constexpr const char* kCommand = "Copy Show To Remotes";

    // status: this board's status document (as GET /lyrd/status gives it).
    ShowSync(std::string mediaDir, std::function<Json::Value()> status);
    ~ShowSync() override;

    void registerWith(httpserver::webserver& server);
    // For the file store: opens a resumable upload.
    std::function<std::shared_ptr<httpserver::http_response>(
        const httpserver::http_request&, const std::string&, const std::string&, uint64_t, uint64_t,
        std::unique_ptr<httpserver::upload_sink>&)>
    UploadOpener();

    // Registers the command; on a master also starts the readiness check.
    void Start();
    void Stop();

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& req) override;

    // For the access control: whether a request bears the copy's signature,
    // and its check (CopySignature.h; only uploads to /ui/api/files/...
    // with a sha256 may be signed).
    std::function<bool(const httpserver::http_request&)> SignedPresent();
    std::function<bool(const httpserver::http_request&, const std::string& token, std::string& why)>
    SignedCheck();

    static constexpr const char* kPartsPath = "/ui/api/showfiles/parts";

    // What this board tells of itself (the "board" object above).
    Json::Value BoardFacts();
    // Whether the status document says that folder/name is playing.
    static bool InUse(const Json::Value& status, const std::string& folder, const std::string& name);

private:
    bool StartCopy(const std::string& remote, std::string& message, int& code);

    const std::string mediaDir;
    std::function<Json::Value()> status;
    std::unique_ptr<FileHashCache> hashes;
    std::unique_ptr<ResumableUploads> uploads;
    std::unique_ptr<ReadinessCheck> readiness;
    std::unique_ptr<RemoteCopier> copier;
    CopySignature::Verifier verifier;
    struct Alive;
    std::shared_ptr<Alive> alive;  // shared with the registered command
    bool started = false;
};
