// Uploads a master sends to its boards: resumable after a broken
// connection, verified before they replace anything.
//
//   POST /ui/api/files/FOLDER/NAME?sha256=HEX&size=TOTAL&offset=N
//   body: bytes N.. of the file (all the rest, or only a part of it)
//
// The bytes go into a hidden part file beside the target, named after the
// target, its size and its hash, and kept when the connection breaks (and
// across restarts, for two days).  The sender resumes by sending from the
// part's length: an offset that does not match it is answered 409 with
// {"offset": kept length} before any byte of the body is taken.  Only when
// all TOTAL bytes are there and their SHA-256 is HEX is the part renamed
// over NAME; a wrong hash discards the part (422), a full disk too (507).
// The old file stays in place until the rename.
//
// Answers (result documents, plus):
//   200 {"name", "size", "sha256"}  stored
//   202 {"offset"}                  a part was stored; send the rest from offset
//   409 {"offset"}                  send from offset instead
//   423 {"offset"}                  the file is playing: the whole part is kept
//                                   and verified; send again (an empty body
//                                   from offset TOTAL) once it has ended
//
// A new upload of the same part takes it over from one whose connection
// has not noticed yet that it is dead: the older one can write no more.
//
// Threading: HTTP workers; the table of parts has its own lock and each
// part a lock of its own around its writes.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/httpserver.h"

class FileHashCache;

// A result document ("Status", "respCode", "Message", plus `extra`) as the
// answer; 2xx codes are "OK".
std::shared_ptr<httpserver::http_response> ResultReply(int code, const std::string& message,
                                                       const Json::Value& extra = Json::Value());

class ResumableUploads {
public:
    // Whether a file of a folder is playing now (its replacement waits).
    using InUse = std::function<bool(const std::string& folder, const std::string& name)>;

    static constexpr const char* kPartPrefix = ".partial-";
    static constexpr int kKeepPartsSeconds = 2 * 24 * 3600;

    ResumableUploads(std::string mediaDir, FileHashCache& hashes, InUse inUse);

    // FileStore hands over a POST with "sha256" once it checked the folder
    // and name; limit (0: none) and reserve are its size rules.  The
    // contract is http_resource::open_upload's.
    std::shared_ptr<httpserver::http_response> Open(const httpserver::http_request& req,
                                                    const std::string& folder, const std::string& name,
                                                    uint64_t limit, uint64_t reserve,
                                                    std::unique_ptr<httpserver::upload_sink>& sink);

    // Removes parts older than maxAgeSeconds from every folder.
    void RemoveStale(int maxAgeSeconds = kKeepPartsSeconds);

    // One part being received; public for the sink in the .cpp file.
    struct Part {
        std::mutex lock;
        uint64_t generation = 0;  // bumped by every takeover, commit and discard
        std::string verified;     // the hash a complete part was found to have
    };

private:
    friend class ResumableSink;
    std::shared_ptr<Part> PartFor(const std::string& key);
    void Forget(const std::string& key);

    const std::string mediaDir;
    FileHashCache& hashes;
    InUse inUse;
    std::mutex partsLock;
    std::map<std::string, std::shared_ptr<Part>> parts;
};
