// The media directory's file folders for the web page, below
// "/ui/api/files":
//   GET    /ui/api/files                 every folder's files: name, size, mtime
//                                        (sequences also "lengthMs" and the
//                                        "media" their "mf" header names),
//                                        and "kinds": how the page tells a
//                                        file's folder (see Kinds below)
//   GET    /ui/api/files/FOLDER/NAME     download (streamed from the file)
//   POST   /ui/api/files/FOLDER/NAME     upload: the body is the file
//   POST   /ui/api/files/FOLDER/NAME/move  {"folder", "name"} (either may be
//                                        left out): moves or renames; never
//                                        over an existing file (409)
//   DELETE /ui/api/files/FOLDER/NAME
// FOLDER is one of kFolders; NAME one file name (no "/", not hidden).
//
// What each folder holds, judged from the file itself: sequences and
// effects only files with the sequence header; music only the audio and
// videos only the video the player plays (by extension, the media
// outputs' own lists) and no sequence; the other folders anything no
// folder above claims.  An upload or move that breaks this is refused
// (415) with the reason and the folder the file belongs in: a WAV put in
// "sequences" would be stored, yet no picker would ever offer it.  The
// show copy between boards (the resumable uploads) mirrors the master's
// folders as they are and is not judged.
//
// An upload streams into a hidden temporary file in its folder and is
// renamed over NAME only once the whole body arrived and was written; a
// broken connection, a full disk or a refused size removes it.  Sizes over
// the "uploadSizeLimitMB" setting and bodies that would not fit in the free
// space (with kReserveBytes kept free) are refused before any byte is kept.
//
// An upload that names its "sha256" (with "size" and "offset") is a
// master's resumable, verified copy: it is handed to the opener set with
// setResumableUploads (showsync/ResumableUpload.h), with the same folder,
// name and size rules.
//
// Threading: HTTP workers; no shared state beyond the file system (moves
// take one lock among themselves, see move()).  Set
// the opener before the server starts.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/httpserver.h"

class FileStore : public httpserver::http_resource {
public:
    static const std::vector<std::string>& folders();
    static constexpr uint64_t kReserveBytes = 16ull << 20;
    static constexpr const char* kTempPrefix = ".upload-";

    // mediaDir: the media directory; folders are created on demand.
    explicit FileStore(std::string mediaDir);

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> open_upload(
        const httpserver::http_request& req, std::unique_ptr<httpserver::upload_sink>& sink) override;
    // A move's body is a small JSON document; uploads stream to a sink.
    size_t max_body(const httpserver::http_request& req) const override;
    static constexpr size_t kMaxMoveBody = 4096;

    // A name that stays inside its folder and is not hidden.
    static bool validName(const std::string& name);

    // The first bytes of every sequence file.
    static constexpr const char* kSequenceHeader = "LSEQ";
    static constexpr size_t kHeadBytes = 4;
    // Why `folder` cannot hold the file `name` whose first bytes are
    // `*head` (at most kHeadBytes; all of a shorter file); "" when it can.
    // head null: the bytes are not known yet, only the name is judged.
    static std::string whyNotIn(const std::string& folder, const std::string& name, const std::string* head);
    // The folder that claims the file by its header or type; "" when none does.
    static std::string claimedBy(const std::string& name, const std::string& head);
    // {"kinds": [{"folder", "header"|"extensions"}]}, in the order the page
    // tries them; the last ones only suggest (those folders take anything
    // unclaimed).
    static Json::Value kinds();
    // Removes temporary files a crash left behind.
    void removeLeftovers();
    // The upload limit in bytes from the setting (0: none).
    static uint64_t uploadLimit();

    // (request, folder, name, limit, reserve, sink) -> as open_upload.
    using ResumableOpener = std::function<std::shared_ptr<httpserver::http_response>(
        const httpserver::http_request&, const std::string&, const std::string&, uint64_t, uint64_t,
        std::unique_ptr<httpserver::upload_sink>&)>;
    void setResumableUploads(ResumableOpener opener) { resumable = std::move(opener); }

private:
    // Folder and name from the path; false (and an answer) when invalid.
    bool target(const httpserver::http_request& req, std::string& folder, std::string& name,
                std::shared_ptr<httpserver::http_response>& error) const;
    std::shared_ptr<httpserver::http_response> move(const httpserver::http_request& req);

    const std::string mediaDir;
    ResumableOpener resumable;
};
