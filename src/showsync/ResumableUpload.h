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
// Parts are budgeted: all kept parts together hold at most Budget() bytes
// (setting "ShowCopyPartsMB"); a new upload makes room for its whole file by
// dropping the oldest parts no connection is writing, and a file larger
// than the budget is refused (507).  Parts are listed (Parts, PartsJson:
// GET /ui/api/showfiles/parts) and can be removed (Remove: DELETE
// /ui/api/showfiles/parts[/FOLDER[/KEY]]), so parts with made-up hashes
// cannot quietly fill the disk.
//
// A request signed by the show copy (CopySignature.h; the signature itself
// is checked by the access control before this sees it) names its body's
// hash: a body that does not have it is refused and its bytes dropped.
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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/httpserver.h"
#include "showsync/CopySignature.h"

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
    static constexpr int kDefaultBudgetMB = 2048;

    ResumableUploads(std::string mediaDir, FileHashCache& hashes, InUse inUse);

    // FileStore hands over a POST with "sha256" once it checked the folder
    // and name; limit (0: none) and reserve are its size rules.  The
    // contract is http_resource::open_upload's.
    std::shared_ptr<httpserver::http_response> Open(const httpserver::http_request& req,
                                                    const std::string& folder, const std::string& name,
                                                    uint64_t limit, uint64_t reserve,
                                                    std::unique_ptr<httpserver::upload_sink>& sink);

    // The access control's check of a request signed by the show copy
    // (CopySignature.h): only a POST to /ui/api/files/FOLDER/NAME with a
    // sha256 may be signed; its body is checked here as it arrives.
    static bool CheckSigned(CopySignature::Verifier& verifier, const httpserver::http_request& req,
                            const std::string& token, std::string& why);

    // Removes parts older than maxAgeSeconds from every folder.
    void RemoveStale(int maxAgeSeconds = kKeepPartsSeconds);

    // The bytes all kept parts together may hold (setting "ShowCopyPartsMB").
    uint64_t Budget() const;
    // For tests: the budget from elsewhere.
    void SetBudget(std::function<uint64_t()> bytes) { budgetBytes = std::move(bytes); }

    // A kept part file.
    struct PartFile {
        std::string folder, key;
        std::string name;    // the file it becomes; "" when not known (kept from before a restart)
        uint64_t size = 0;   // that file's size; 0 when not known
        uint64_t bytes = 0;  // received so far
        int64_t ageSeconds = 0;
        int64_t mtime = 0;       // nanoseconds: the order of parts written within a second
        bool receiving = false;  // a connection is writing it now
    };
    // Every kept part, oldest first.
    std::vector<PartFile> Parts();
    // {"parts": [{"folder", "key", "name", "size", "bytes", "ageSeconds",
    //  "receiving"}], "bytes": all parts, "budget"}
    Json::Value PartsJson();
    // Removes the parts of folder ("" all) with key ("" all) that no
    // connection is writing; the count removed (why says what was left).
    int Remove(const std::string& folder, const std::string& key, std::string& why);

    // One part being received; public for the sink in the .cpp file.
    struct Part {
        std::mutex lock;
        uint64_t generation = 0;      // bumped by every takeover, commit and discard
        std::string verified;         // the hash a complete part was found to have
        std::atomic<int> writers{0};  // sinks holding it
    };

private:
    friend class ResumableSink;
    std::shared_ptr<Part> PartFor(const std::string& key);
    void Forget(const std::string& key);
    // Drops the oldest parts (not `keep`, none being written) until `need`
    // more bytes fit within the budget.
    void MakeRoom(uint64_t need, const std::string& keep);
    bool DropPart(const PartFile& f);

    struct Known {
        std::string folder, name;
        uint64_t size = 0;
    };

    const std::string mediaDir;
    FileHashCache& hashes;
    InUse inUse;
    std::function<uint64_t()> budgetBytes;
    std::mutex partsLock;  // guards parts and known
    std::map<std::string, std::shared_ptr<Part>> parts;
    std::map<std::string, Known> known;  // key -> the file a part becomes (this run)
};
