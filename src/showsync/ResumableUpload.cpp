/*
 * Receives uploads of show files into a part file in the target folder and lets them resume across
 * connections until the file is complete, checked against its SHA-256 and renamed into place. Open
 * validates the request, derives the part's key from the name, size and hash, enforces the budget
 * for unfinished parts and the free space, and hands back a ResumableSink, or an error reply that
 * refuses the request. The sink writes the body, then finish answers with the kept offset, a
 * refusal or Commit. All connections for one key share a Part whose lock, generation counter,
 * writer count and verified hash decide which connection may still write. Parts, PartsJson,
 * Remove, MakeRoom and RemoveStale list and prune part files on disk, using the parts and known
 * maps under partsLock.
 */
#include "showsync/ResumableUpload.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

#include "common.h"
#include "platform/BoardHealth.h"
#include "platform/Logging.h"
#include "settings.h"
#include "showsync/BoardFiles.h"
#include "showsync/CopySignature.h"
#include "showsync/FileHashCache.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

// Merges Status, respCode and Message into `extra` when it is an object. Any code below 300 reads
// as "OK".
std::shared_ptr<http_response> ResultReply(int code, const std::string& message, const Json::Value& extra) {
    Json::Value r = extra.isObject() ? extra : Json::Value(Json::objectValue);
    r["Status"] = code < 300 ? "OK" : "ERROR";
    r["respCode"] = code;
    r["Message"] = message;
    auto res = std::make_shared<string_response>(SaveJsonToString(r, ""), code, "application/json");
    res->with_header("Cache-Control", "no-store");
    return res;
}

namespace {

Json::Value offsetOf(uint64_t offset) {
    Json::Value v;
    v["offset"] = Json::UInt64(offset);
    return v;
}

// Accepts digits only, so signs, spaces and empty text fail. At most 19 digits keeps the value
// within uint64_t, e.g. "9999999999999999999" parses and a 20-digit string is refused.
bool number(const std::string& text, uint64_t& out) {
    if (text.empty() || text.size() > 19) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = strtoull(text.c_str(), nullptr, 10);
    return true;
}

// A missing part reads as 0 bytes kept.
uint64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

// One request's body, written into its part.
class ResumableSink : public httpserver::upload_sink {
public:
    struct Target {
        std::string folder, name, dir, partPath, key, sha256;
        uint64_t size = 0;
    };

    // Takes ownership of fd. The writer count raised here, and lowered in the destructor, is what
    // Parts reports as receiving.
    ResumableSink(ResumableUploads& owner, std::shared_ptr<ResumableUploads::Part> part, uint64_t generation,
                  Target t, int fd, uint64_t offset, bool verified, std::string signedBody)
        : owner(owner),
          part(std::move(part)),
          generation(generation),
          t(std::move(t)),
          fd(fd),
          pos(offset),
          start(offset),
          verified(verified),
          signedBody(std::move(signedBody)) {
        this->part->writers++;
    }

    // A failure that asked for the part to go, on a connection that never reached finish, still
    // removes the part. When finish runs, it has already done so.
    ~ResumableSink() override {
        if (fd >= 0) close(fd);
        if (discard && !finished) Discard();
        part->writers--;
    }

    // Reads back what an earlier connection stored, so the digest covers
    // the whole file.
    bool HashKeptBytes(std::string& error) {
        // Hashes bytes [0, pos) of the part. Open calls it only when the part is not already
        // verified and holds some bytes.
        std::vector<char> buf(1 << 18);
        uint64_t at = 0;
        while (at < pos) {
            ssize_t n = pread(fd, buf.data(), std::min<uint64_t>(buf.size(), pos - at), off_t(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error = n < 0 ? strerror(errno) : "the kept part is shorter than it was";
                return false;
            }
            sha.update(buf.data(), size_t(n));
            at += uint64_t(n);
        }
        return true;
    }

    bool write(const char* data, size_t len) override {
        // After the first failure every later chunk is refused without touching the part.
        if (failureCode) return false;
        // The size check applies even when no Content-Length was given, so an endless chunked body
        // stops at the declared size.
        if (pos + len > t.size) {
            Fail(400, "More bytes than the size given (" + std::to_string(t.size) + ")", true);
            return false;
        }
        std::lock_guard<std::mutex> l(part->lock);
        // Checked under the part's lock for every chunk, so once another connection or a commit
        // raises the generation, this one stops between chunks.
        if (part->generation != generation) {
            Fail(409, "A newer upload of " + t.name + " took over", false);
            return false;
        }
        while (len > 0) {
            ssize_t n = pwrite(fd, data, len, off_t(pos));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int e = errno;
                Fail(e == ENOSPC ? 507 : 500,
                     e == ENOSPC ? "Not enough free space on the board for " + t.name
                                 : "Writing " + t.name + " failed: " + strerror(e),
                     true);
                return false;
            }
            sha.update(data, size_t(n));
            // bodySha covers only this request's bytes, for comparison with the signed body hash.
            // sha covers the whole file.
            if (!signedBody.empty()) bodySha.update(data, size_t(n));
            data += n;
            len -= size_t(n);
            pos += uint64_t(n);
        }
        return true;
    }

    std::shared_ptr<http_response> finish() override {
        finished = true;
        // A mismatch rolls the part back to where this request began, or removes it if truncating
        // fails. It does so only while this sink still owns the generation. Earlier bytes stay,
        // because discard is false.
        if (!failureCode && !signedBody.empty() && bodySha.hex() != signedBody) {
            // The headers were signed for another body: what it brought goes.
            std::lock_guard<std::mutex> l(part->lock);
            if (part->generation == generation && ftruncate(fd, off_t(start)) != 0)
                unlink(t.partPath.c_str());
            Fail(400, "The body of the upload of " + t.name + " is not the one its request was signed for",
                 false);
        }
        if (failureCode) {
            if (discard) Discard();
            LogWarn(VB_HTTP, "Upload of %s/%s refused: %s\n", t.folder.c_str(), t.name.c_str(),
                    failure.c_str());
            return ResultReply(failureCode, failure);
        }
        // The part's bytes must be on disk before a 202 or a rename reports them kept.
        if (fsync(fd) != 0) {
            int e = errno;
            Discard();
            return ResultReply(e == ENOSPC ? 507 : 500, "Writing " + t.name + " failed: " + strerror(e));
        }
        // An incomplete body is not an error: the 202 names the offset to resume from, e.g. "Kept
        // 600 of 1000 bytes" with offset 600.
        if (pos < t.size) {
            LogInfo(VB_HTTP, "Kept %llu of %llu bytes of %s/%s\n", (unsigned long long)pos,
                    (unsigned long long)t.size, t.folder.c_str(), t.name.c_str());
            return ResultReply(202,
                               "Kept " + std::to_string(pos) + " of " + std::to_string(t.size) + " bytes",
                               offsetOf(pos));
        }
        // When the whole file was already kept and verified, the digest is skipped.
        if (!verified) {
            std::string got = sha.hex();
            if (got != t.sha256) {
                Discard();
                LogWarn(VB_HTTP, "Upload of %s/%s discarded: its SHA-256 is %s, not %s\n", t.folder.c_str(),
                        t.name.c_str(), got.c_str(), t.sha256.c_str());
                return ResultReply(422, "The received " + t.name + " has SHA-256 " + got + ", not " +
                                            t.sha256 + "; it was discarded, send it again");
            }
            std::lock_guard<std::mutex> l(part->lock);
            // The recorded hash lets a retry after a 423 reopen at the full size without hashing
            // the part again.
            if (part->generation == generation) part->verified = t.sha256;
        }
        return Commit();
    }

private:
    std::shared_ptr<http_response> Commit() {
        // A playing file is not replaced. The part stays complete and verified, and the 423
        // carries the full size as the offset to retry with.
        if (owner.inUse && owner.inUse(t.folder, t.name)) {
            LogInfo(VB_HTTP, "%s/%s is playing: its replacement waits\n", t.folder.c_str(), t.name.c_str());
            return ResultReply(423, t.folder + "/" + t.name + " is playing; it is replaced once it has ended",
                               offsetOf(pos));
        }
        std::string final = t.dir + "/" + t.name;
        {
            std::lock_guard<std::mutex> l(part->lock);
            if (part->generation != generation)
                return ResultReply(409, "A newer upload of " + t.name + " took over");
            // fchmod is not masked by the umask, unlike the mode passed to open.
            fchmod(fd, 0664);
            // rename replaces any existing file of that name in one step.
            if (rename(t.partPath.c_str(), final.c_str()) != 0) {
                std::string why = strerror(errno);
                LogErr(VB_HTTP, "Upload of %s: cannot rename into place: %s\n", t.name.c_str(), why.c_str());
                return ResultReply(500, "Storing " + t.name + " failed: " + why);
            }
            // Whatever still holds this part (a dead connection) now holds
            // the stored file: it must write no more.
            part->generation++;
        }
        // "Stored" must survive a power cut: the rename is in the folder.
        SyncFolderOf(final);
        // The map entries go, but the open fd now refers to the stored file, so its fstat
        // describes what was stored.
        owner.Forget(t.key);
        // The table is written when the board next lists its files: a
        // write (and its flush) per file would stall a long copy.
        struct stat st;
        if (fstat(fd, &st) == 0) owner.hashes.Remember(final, st, t.sha256);
        LogInfo(VB_HTTP, "Stored %s (%llu bytes, SHA-256 %s)\n", final.c_str(), (unsigned long long)t.size,
                t.sha256.c_str());
        Json::Value extra;
        extra["name"] = t.name;
        extra["size"] = Json::UInt64(t.size);
        extra["sha256"] = t.sha256;
        return ResultReply(200, "Stored " + t.name, extra);
    }

    // Only the first failure is kept: its code, message and whether the part should be dropped.
    void Fail(int code, const std::string& why, bool dropPart) {
        if (failureCode) return;
        failureCode = code;
        failure = why;
        discard = dropPart;
    }

    // The part is no good (full disk, wrong bytes): it goes, unless a newer
    // upload has taken it over.
    void Discard() {
        {
            std::lock_guard<std::mutex> l(part->lock);
            // The part is left alone if another connection has taken it over. The generation is
            // raised before unlinking, so no sink of this generation writes again. The part lock
            // is released before Forget takes partsLock.
            if (part->generation != generation) return;
            part->generation++;
            unlink(t.partPath.c_str());
        }
        owner.Forget(t.key);
    }

    ResumableUploads& owner;
    std::shared_ptr<ResumableUploads::Part> part;
    // The generation Open gave this connection. Writes are valid only while part->generation still
    // equals it.
    const uint64_t generation;
    const Target t;
    int fd;
    // Next offset to write, which is also the bytes the part holds.
    uint64_t pos;
    // Offset this request began at, where finish truncates back to on a signed-body mismatch.
    const uint64_t start;
    // True when the kept bytes already match t.sha256, so no digest is needed.
    bool verified;
    const std::string signedBody;  // the body's SHA-256 a signed request names
    Sha256 sha, bodySha;
    int failureCode = 0;
    std::string failure;
    bool discard = false;
    bool finished = false;
};

ResumableUploads::ResumableUploads(std::string mediaDir, FileHashCache& hashes, InUse inUse)
    : mediaDir(std::move(mediaDir)), hashes(hashes), inUse(std::move(inUse)) {}

// Returns the Part for a key, creating it on first use. Every connection for the same key shares
// it while the map holds it. A sink keeps its own reference after Forget.
std::shared_ptr<ResumableUploads::Part> ResumableUploads::PartFor(const std::string& key) {
    std::lock_guard<std::mutex> l(partsLock);
    std::shared_ptr<Part>& p = parts[key];
    if (!p) p = std::make_shared<Part>();
    return p;
}

void ResumableUploads::Forget(const std::string& key) {
    std::lock_guard<std::mutex> l(partsLock);
    parts.erase(key);
    known.erase(key);
}

std::shared_ptr<http_response> ResumableUploads::Open(const http_request& req, const std::string& folder,
                                                      const std::string& name, uint64_t limit,
                                                      uint64_t reserve,
                                                      std::unique_ptr<httpserver::upload_sink>& sink) {
    // Checks run from cheapest to costliest, and nothing on disk changes until the folder is
    // created.
    ResumableSink::Target t;
    t.folder = folder;
    t.name = name;
    t.sha256 = req.get_arg("sha256");
    uint64_t offset = 0;
    if (!Sha256::IsHex(t.sha256)) return ResultReply(400, "sha256 must be 64 lower-case hex digits");
    if (!number(req.get_arg("size"), t.size))
        return ResultReply(400, "size must be the file's length in bytes");
    if (req.has_arg("offset") && (!number(req.get_arg("offset"), offset) || offset > t.size))
        return ResultReply(400, "offset must be a number of bytes, at most the size");
    // A limit of 0 means no limit. For example, a 300 MiB file under a 256 MiB limit gets 413 "is
    // 300 MB, over the upload limit of 256 MB".
    if (limit && t.size > limit)
        return ResultReply(413, name + " is " + std::to_string(t.size >> 20) +
                                    " MB, over the upload limit of " + std::to_string(limit >> 20) +
                                    " MB (setting uploadSizeLimitMB)");
    std::string lengthText = req.get_header("Content-Length");
    uint64_t length = 0;
    // Without a Content-Length (a chunked body) this check is skipped, and the sink's own size
    // check stops the body instead.
    if (!lengthText.empty() && (!number(lengthText, length) || offset + length > t.size))
        return ResultReply(400, "The body goes past the size given");

    t.dir = mediaDir + "/" + folder;
    if (mkdir(t.dir.c_str(), 0775) != 0 && errno != EEXIST)
        return ResultReply(500, "Cannot create folder " + folder);
    Sha256 keyHash;
    std::string keyText = folder + "/" + name + "\n" + std::to_string(t.size) + "\n" + t.sha256;
    keyHash.update(keyText.data(), keyText.size());
    // The key is the first 40 hex digits of a hash of the folder/name, size and SHA-256. A changed
    // file under the same name gets a new part, not the old bytes.
    t.key = keyHash.hex().substr(0, 40);
    t.partPath = t.dir + "/" + kPartPrefix + t.key;

    // A signed request (the show copy) names its body's hash; the sink checks it.
    std::string signedBody;
    std::string signature = req.get_header(CopySignature::kHeader);
    // Only the body hash is taken from the header here. The sink compares it in finish.
    if (!signature.empty()) {
        CopySignature::Parsed parsed;
        if (!CopySignature::Parse(signature, parsed))
            return ResultReply(400, std::string("The ") + CopySignature::kHeader + " header is not readable");
        signedBody = parsed.bodySha256;
    }
    uint64_t budget = Budget();
    // A file larger than the whole budget can never fit, so it is refused before any part is
    // dropped.
    if (t.size > budget)
        return ResultReply(507, name + " is " + std::to_string(t.size >> 20) +
                                    " MB, more than unfinished copies may hold (" +
                                    std::to_string(budget >> 20) + " MB, setting ShowCopyPartsMB)");

    std::shared_ptr<Part> part = PartFor(t.key);
    {
        std::lock_guard<std::mutex> l(partsLock);
        // known lets Parts and PartsJson show the file's name and size for a key.
        known[t.key] = Known{folder, name, t.size};
    }
    // Room for this whole part within the budget, the oldest others dropped first.
    MakeRoom(t.size, t.key);
    uint64_t generation, kept;
    bool verified;
    {
        std::lock_guard<std::mutex> l(part->lock);
        // Raising the generation under the part's lock means any earlier sink for this key fails
        // with 409 on its next chunk.
        generation = ++part->generation;  // an older connection writes no more
        kept = fileSize(t.partPath);
        // A part larger than the declared size cannot belong to this upload and is started over.
        if (kept > t.size) {
            unlink(t.partPath.c_str());
            kept = 0;
        }
        verified = kept == t.size && part->verified == t.sha256;
    }
    // The client must resume exactly where the part ends. For example, with 600 bytes kept, a
    // request at offset 0 gets 409 with offset 600.
    if (offset != kept)
        return ResultReply(409, "Kept " + std::to_string(kept) + " bytes of " + name + "; send from there",
                           offsetOf(kept));
    uint64_t space = 0;
    // The check needs the remaining bytes plus the reserve. For example, size 100 MiB, kept 40
    // MiB, reserve 50 MiB and 80 MiB free gives 110 > 80, so 507 "needs 60 MB more, 30 MB can be
    // used". If free space cannot be read, the check is skipped.
    if (BoardHealth::FreeBytes(t.dir, space) && t.size - kept + reserve > space)
        return ResultReply(507, "Not enough free space for " + name + ": it needs " +
                                    std::to_string((t.size - kept + (1 << 20) - 1) >> 20) + " MB more, " +
                                    std::to_string(space > reserve ? (space - reserve) >> 20 : 0) +
                                    " MB can be used");
    // No O_TRUNC: the kept bytes stay, and writing continues at offset kept.
    int fd = open(t.partPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0)
        return ResultReply(500, std::string("Cannot create a file in ") + folder + ": " + strerror(errno));
    auto* s = new ResumableSink(*this, part, generation, t, fd, kept, verified, signedBody);
    sink.reset(s);
    std::string error;
    // Dropping the sink here closes the fd but keeps the part, since no failure asked for its
    // removal.
    if (!verified && kept > 0 && !s->HashKeptBytes(error)) {
        sink.reset();
        return ResultReply(500, "Reading the kept part of " + name + " failed: " + error);
    }
    LogInfo(VB_HTTP, "Receiving %s/%s from byte %llu of %llu\n", folder.c_str(), name.c_str(),
            (unsigned long long)kept, (unsigned long long)t.size);
    // A null reply means the request is accepted and its body goes to the sink.
    return nullptr;
}

bool ResumableUploads::CheckSigned(CopySignature::Verifier& verifier, const http_request& req,
                                   const std::string& token, std::string& why) {
    // Only uploads may be signed: a signature is no key to the rest of the API.
    if (req.get_method() != "POST" || req.get_path().rfind("/ui/api/files/", 0) != 0 ||
        !req.has_arg("sha256")) {
        why = "only the show copy's uploads may be signed";
        return false;
    }
    std::string body;
    // The body is passed empty: the headers are checked here, and the body's hash is checked by
    // the sink in finish.
    return verifier.Check(token, req.get_method(), req.get_path(), req.get_args(),
                          req.get_header(CopySignature::kHeader), body, why);
}

uint64_t ResumableUploads::Budget() const {
    // A budgetBytes hook takes precedence over the setting. The setting is read in MB with a floor
    // of 1, so 0 or a negative value gives 1 MiB.
    if (budgetBytes) return budgetBytes();
    return uint64_t(std::max(1, getSettingInt("ShowCopyPartsMB", kDefaultBudgetMB))) << 20;
}

namespace {
// Each regular file of the show's folders whose name marks it as a part:
// its folder, path, key (the name after the mark) and stat.
void forEachPartFile(const std::string& mediaDir,
                     const std::function<void(const std::string& folder, const std::string& path,
                                              const char* key, const struct stat& st)>& fn) {
    // Folders that cannot be opened, entries that are not regular files and names without the
    // prefix are skipped. The key pointer is valid only during the call to fn.
    size_t prefix = strlen(ResumableUploads::kPartPrefix);
    for (const std::string& folder : BoardFiles::Folders()) {
        std::string dir = mediaDir + "/" + folder;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, ResumableUploads::kPartPrefix, prefix) != 0) continue;
            std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            fn(folder, path, e->d_name + prefix, st);
        }
        closedir(d);
    }
}
}  // namespace

std::vector<ResumableUploads::PartFile> ResumableUploads::Parts() {
    std::vector<PartFile> out;
    time_t now = time(nullptr);
    // partsLock is held for the whole scan so known and parts are read consistently with each
    // other.
    std::lock_guard<std::mutex> l(partsLock);
    forEachPartFile(
        mediaDir, [&](const std::string& folder, const std::string&, const char* key, const struct stat& st) {
            PartFile f;
            f.folder = folder;
            f.key = key;
            f.bytes = uint64_t(st.st_size);
            f.ageSeconds = int64_t(now - st.st_mtime);
            f.mtime = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            auto k = known.find(f.key);
            // A key also listed under another folder gives no name, leaving name and size empty.
            if (k != known.end() && k->second.folder == folder) {
                f.name = k->second.name;
                f.size = k->second.size;
            }
            auto p = parts.find(f.key);
            f.receiving = p != parts.end() && p->second->writers > 0;
            out.push_back(f);
        });
    // Oldest modification first, with the key as tie-break so the order is stable. MakeRoom relies
    // on this order.
    std::sort(out.begin(), out.end(), [](const PartFile& a, const PartFile& b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.key < b.key;
    });
    return out;
}

Json::Value ResumableUploads::PartsJson() {
    Json::Value out;
    Json::Value& list = out["parts"] = Json::Value(Json::arrayValue);
    uint64_t total = 0;
    for (const PartFile& f : Parts()) {
        Json::Value v;
        v["folder"] = f.folder;
        v["key"] = f.key;
        // name and size become null for a part whose key is not in known.
        v["name"] = f.name.empty() ? Json::Value() : Json::Value(f.name);
        v["bytes"] = Json::UInt64(f.bytes);
        v["size"] = f.size ? Json::Value(Json::UInt64(f.size)) : Json::Value();
        v["ageSeconds"] = Json::Int64(f.ageSeconds);
        v["receiving"] = f.receiving;
        list.append(v);
        total += f.bytes;
    }
    out["bytes"] = Json::UInt64(total);
    out["budget"] = Json::UInt64(Budget());
    return out;
}

// An empty folder or key matches every part. Parts being received are skipped and reported through
// why. The return value counts parts actually removed.
int ResumableUploads::Remove(const std::string& folder, const std::string& key, std::string& why) {
    int removed = 0;
    for (const PartFile& f : Parts()) {
        if ((!folder.empty() && f.folder != folder) || (!key.empty() && f.key != key)) continue;
        if (f.receiving) {
            why = "a part is being received";
            continue;
        }
        if (DropPart(f)) removed++;
    }
    return removed;
}

bool ResumableUploads::DropPart(const PartFile& f) {
    std::shared_ptr<Part> part;
    {
        std::lock_guard<std::mutex> l(partsLock);
        auto it = parts.find(f.key);
        if (it != parts.end()) part = it->second;
    }
    std::string path = mediaDir + "/" + f.folder + "/" + kPartPrefix + f.key;
    bool gone;
    // Raising the generation and clearing verified under the part's lock stops any sink of the old
    // generation, and a later upload under the same key cannot skip hashing.
    if (part) {
        // A connection that still holds it (not yet noticed dead) writes no more.
        std::lock_guard<std::mutex> l(part->lock);
        part->generation++;
        part->verified.clear();
        gone = unlink(path.c_str()) == 0;
    } else {
        gone = unlink(path.c_str()) == 0;
    }
    // The maps are cleared only when the file is really gone.
    if (gone) {
        Forget(f.key);
        LogInfo(VB_HTTP, "Removed an unfinished copy: %s/%s%s (%llu bytes)\n", f.folder.c_str(), kPartPrefix,
                f.key.c_str(), (unsigned long long)f.bytes);
    }
    return gone;
}

// For example, with a budget of 1024 MiB, other parts of 700 MiB (oldest) and 300 MiB, and a need
// of 200 MiB: 1200 > 1024, so the 700 MiB part is dropped, leaving 500 and ending the loop. Parts
// being received are never dropped, so the total can stay over budget.
void ResumableUploads::MakeRoom(uint64_t need, const std::string& keep) {
    uint64_t budget = Budget();
    std::vector<PartFile> all = Parts();
    uint64_t held = 0;
    for (const PartFile& f : all)
        if (f.key != keep) held += f.bytes;
    for (const PartFile& f : all) {  // oldest first
        if (held + need <= budget) break;
        if (f.key == keep || f.receiving) continue;
        // min keeps held from wrapping below zero.
        if (DropPart(f)) held -= std::min(held, f.bytes);
    }
}

// Removes each part file whose last modification is older than maxAgeSeconds, judged by mtime
// alone without reading the parts or known maps.
void ResumableUploads::RemoveStale(int maxAgeSeconds) {
    time_t now = time(nullptr);
    forEachPartFile(mediaDir,
                    [&](const std::string&, const std::string& path, const char*, const struct stat& st) {
                        if (now - st.st_mtime > maxAgeSeconds && unlink(path.c_str()) == 0)
                            LogInfo(VB_HTTP, "Removed an old unfinished copy: %s\n", path.c_str());
                    });
}
