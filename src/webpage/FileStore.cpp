/*
 * Serves the media directory's fixed folders over HTTP: listing, download, streamed upload, move
 * or rename, and delete. An upload passes from open_upload, which checks the path, name, size and
 * free space, into an UploadSink that receives the body chunk by chunk and, in finish, renames its
 * hidden temporary file over the target. Each folder's content rule lives in whyNotIn: uploads are
 * judged first by name and then by their first bytes, and moves by the stored file's bytes. A
 * move's small JSON body is buffered (max_body) and reaches move through render_POST. The file
 * system is the shared state, and moves also share a static mutex.
 */
#include "webpage/FileStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "channeloutput/LSEQFile.h"
#include "common.h"
#include "http/ResultDocument.h"
#include "mediaoutput/MediaOutput.h"
#include "platform/Logging.h"
#include "settings.h"
#include "webpage/ShowFiles.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

// Wraps ResultResponse; extra defaults to a null JSON value, so callers without extra fields pass
// only a code and a message.
std::shared_ptr<http_response> answer(int code, const std::string& message,
                                      Json::Value extra = Json::Value()) {
    return ResultResponse(code, message, std::move(extra));
}

// Space usable by unprivileged writers: f_bavail blocks times f_frsize. When statvfs fails it
// returns UINT64_MAX, which open_upload skips and which never trips the check in
// UploadSink::write.
uint64_t freeBytes(const std::string& dir) {
    struct statvfs v;
    if (statvfs(dir.c_str(), &v) != 0) return UINT64_MAX;  // unknown: let the writes tell
    return uint64_t(v.f_bavail) * v.f_frsize;
}

std::string megabytes(uint64_t bytes) {
    // Rounds up to whole MiB: 1 byte gives "1 MB", 1048576 gives "1 MB", 1048577 gives "2 MB".
    return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// One upload in progress: a hidden temporary file beside its target.
class UploadSink : public httpserver::upload_sink {
public:
    // The sink takes over fd and the temporary path tmp; dir is the folder path and folder its
    // short name.
    UploadSink(std::string dir, std::string folder, std::string name, int fd, std::string tmp, uint64_t limit)
        : dir(std::move(dir)),
          folder(std::move(folder)),
          name(std::move(name)),
          fd(fd),
          tmp(std::move(tmp)),
          limit(limit) {}

    // Any upload that never reached a successful rename leaves no file: fd is closed unless finish
    // already set it to -1, and tmp is unlinked unless committed.
    ~UploadSink() override {
        if (fd >= 0) close(fd);
        if (!committed) unlink(tmp.c_str());
    }

    bool write(const char* data, size_t len) override {
        // After the first failure every later chunk is refused, and fail() keeps only that first
        // reason.
        if (!failure.empty()) return false;
        // The folder is judged by the file's first bytes, before any is kept.
        if (!judged) {
            // head collects the first kHeadBytes across chunks: chunks of 2 and 3 bytes add 2,
            // then 2. A chunk that leaves head short is still written below, and judging waits for
            // more bytes or for finish.
            size_t take = std::min(len, FileStore::kHeadBytes - head.size());
            head.append(data, take);
            if (head.size() == FileStore::kHeadBytes && !judge()) return false;
        }
        // A limit of 0 means none; the check comes before writing, so the temporary file never
        // grows past the limit.
        if (limit && written + len > limit) {
            fail(413, "The file is larger than the upload limit of " + megabytes(limit));
            return false;
        }
        // A body of unknown length: check the space as it grows.
        if ((written >> 23) != ((written + len) >> 23) && freeBytes(dir) < kReserve + len) {
            fail(507, "Not enough free space on the board for " + name);
            return false;
        }
        // Loops over partial writes and retries on EINTR; a zero or failed write stops with 507
        // for a full disk (ENOSPC) and 500 otherwise.
        while (len > 0) {
            ssize_t n = ::write(fd, data, len);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fail(errno == ENOSPC ? 507 : 500,
                     std::string("Writing ") + name + " failed: " + strerror(errno));
                return false;
            }
            data += n;
            len -= static_cast<size_t>(n);
            written += static_cast<uint64_t>(n);
        }
        return true;
    }

    std::shared_ptr<http_response> finish() override {
        // A file shorter than kHeadBytes never fills head, so it is judged here on all its bytes;
        // a 3-byte file can never be a sequence.
        if (failure.empty() && !judged) judge();  // a file shorter than a header
        // The data is flushed with fsync before the rename, so the final name never appears with
        // unwritten contents.
        if (failure.empty() && (fsync(fd) != 0 || close(fd) != 0)) {
            fd = -1;
            fail(500, std::string("Writing ") + name + " failed: " + strerror(errno));
        }
        // Marks the descriptor as done so the destructor does not close it a second time.
        fd = -1;
        if (!failure.empty()) {
            LogWarn(VB_HTTP, "Upload of %s refused: %s\n", name.c_str(), failure.c_str());
            return answer(failureCode, failure);
        }
        std::string final = dir + "/" + name;
        // rename replaces an existing file of this name, so uploading over NAME overwrites it. On
        // failure committed stays false, and the destructor removes tmp.
        if (rename(tmp.c_str(), final.c_str()) != 0) {
            std::string why = strerror(errno);
            LogErr(VB_HTTP, "Upload of %s: cannot rename into place: %s\n", name.c_str(), why.c_str());
            return answer(500, "Storing " + name + " failed: " + why);
        }
        // Stops the destructor from unlinking tmp now that its data carries the final name.
        committed = true;
        // "Stored" must survive a power cut: the rename is durable only
        // once the folder is synced.
        if (!SyncFolderOf(final))
            LogWarn(VB_HTTP, "Upload of %s: its folder could not be synced: %s\n", name.c_str(),
                    strerror(errno));
        LogInfo(VB_HTTP, "Uploaded %s (%llu bytes)\n", final.c_str(),
                static_cast<unsigned long long>(written));
        Json::Value extra;
        extra["name"] = name;
        extra["folder"] = folder;
        extra["size"] = Json::UInt64(written);
        return answer(200, "Stored " + name, extra);
    }

private:
    // judged is set first so the check runs once per upload; a refusal becomes a 415 carrying
    // whyNotIn's reason.
    bool judge() {
        judged = true;
        std::string why = FileStore::whyNotIn(folder, name, &head);
        if (why.empty()) return true;
        fail(415, why);
        return false;
    }
    static constexpr uint64_t kReserve = FileStore::kReserveBytes;
    // Only the first failure is kept, with its code, so a later failure cannot hide the real
    // cause.
    void fail(int code, const std::string& why) {
        if (!failure.empty()) return;
        failureCode = code;
        failure = why;
    }

    std::string dir, folder, name;
    int fd;
    std::string tmp;
    uint64_t limit;
    // The file's first bytes, at most kHeadBytes, which judge() checks.
    std::string head;
    bool judged = false;
    // The bytes actually written to fd, used for the limit and space checks and reported as
    // "size".
    uint64_t written = 0;
    bool committed = false;
    int failureCode = 0;
    std::string failure;
};

// A sequence's length and the media file its "mf" header names, for the
// playlist editor's pickers; nothing for a file that is no sequence.
void describeSequence(const std::string& path, Json::Value& v) {
    char magic[4] = {0};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A cheap four-byte check before the sequence parser runs, so music and other files in a
    // listing are never parsed.
    bool isSequence = fd >= 0 && read(fd, magic, 4) == 4 && memcmp(magic, "LSEQ", 4) == 0;
    if (fd >= 0) close(fd);
    if (!isSequence) return;  // not worth a log line on every listing
    std::unique_ptr<LSEQFile> seq(LSEQFile::openLSEQFile(path));
    if (!seq) return;
    v["lengthMs"] = Json::UInt64(seq->getLengthMS());
    if (const LSEQFile::VariableHeader* mf = seq->findVariableHeader("mf")) {
        std::string media = mf->text();
        // Keeps only the base name under either separator: "show/song.mp3" and
        // "C:\\show\\song.mp3" both give "song.mp3".
        size_t cut = media.find_last_of("/\\");
        v["media"] = cut == std::string::npos ? media : media.substr(cut + 1);
    }
}

// ui api files FOLDER NAME move
bool isMove(const http_request& req) {
    // The pieces are ui, api, files, FOLDER, NAME, move: six. A file named "move"
    // (/ui/api/files/music/move) has five pieces and is no move.
    std::vector<std::string> p = req.get_decoded_raw_pieces();
    return p.size() == 6 && p[5] == "move";
}

std::string extensionOf(const std::string& name) {
    // A dot at position 0 is not an extension: ".mp3" gives "", "Song.MP3" gives "mp3", "a.tar.gz"
    // gives "gz".
    size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? "" : toLowerCopy(name.substr(dot + 1));
}

// The media extensions the player plays, as the media outputs tell them
// (their tables decide; this list only spells them out for the page).
std::vector<std::string> playable(bool (*plays)(const std::string&)) {
    // Each candidate is kept only if plays accepts it, so the list shown matches what the media
    // outputs take.
    static const char* const candidates[] = {"mp3",  "ogg", "oga",  "m4a",  "m4p", "wav",  "au",   "wma",
                                             "flac", "aac", "opus", "aiff", "aif", "mka",  "mp2",  "ac3",
                                             "mp4",  "avi", "mov",  "mkv",  "mpg", "mpeg", "webm", "flv",
                                             "wmv",  "m4v", "ogv",  "3gp",  "ts",  "m2ts", "mts",  "vob"};
    std::vector<std::string> out;
    for (const char* c : candidates)
        if (plays(c)) out.push_back(c);
    return out;
}

std::string listed(const std::vector<std::string>& exts) {
    std::string out;
    // {"mp3", "wav"} gives ".mp3, .wav"; an empty list gives "".
    for (const auto& e : exts) out += (out.empty() ? "." : ", .") + e;
    return out;
}

bool hasSequenceHeader(const std::string& head) {
    // Requires a full kHeadBytes, so a head shorter than the header never counts as a sequence.
    return head.size() >= FileStore::kHeadBytes && memcmp(head.data(), FileStore::kSequenceHeader, 4) == 0;
}

// The first bytes of a stored file; false when it cannot be read.
bool headOf(const std::string& path, std::string& head) {
    // A single read of at most kHeadBytes: a shorter file gives a shorter head, and an empty file
    // an empty one.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[FileStore::kHeadBytes];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0) return false;
    head.assign(buf, size_t(n));
    return true;
}

// Renames without ever replacing `to`: EEXIST when it exists.
int renameNoReplace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE fails with EEXIST on its own. EINVAL or ENOSYS means the flag is
    // unsupported, so the fallbacks follow.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link fails on an existing name
    // just the same, and the old name goes only once the new one is there.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
        // Nor hard links (a FAT card): look, then rename.  Moves are
        // serialised by the caller; only an upload of that very name in the
        // same instant could slip in between.
        struct stat st;
        if (lstat(to.c_str(), &st) == 0) {
            errno = EEXIST;
            return -1;
        }
        return rename(from.c_str(), to.c_str());
    }
    // If the old name cannot be removed, the new link is removed so the file keeps one name, and
    // the unlink error is restored in errno.
    if (unlink(from.c_str()) != 0) {
        int e = errno;
        unlink(to.c_str());
        errno = e;
        return -1;
    }
    return 0;
}

// The playlists whose entries name `file`, and the sequences whose media
// header does: what a rename leaves pointing at nothing.
Json::Value referencesTo(const std::string& mediaDir, const std::string& file) {
    std::vector<std::string> out;
    // Searches every string at any depth for an exact match: a value "song.mp3" matches,
    // "music/song.mp3" does not.
    std::function<bool(const Json::Value&)> names = [&](const Json::Value& v) {
        if (v.isString()) return v.asString() == file;
        if (v.isArray() || v.isObject())
            for (const auto& x : v)
                if (names(x)) return true;
        return false;
    };
    std::string dir = mediaDir + "/playlists";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n[0] == '.' || !endsWith(n, ".json")) continue;
            Json::Value doc;
            std::string error;
            if (ShowFiles::ParseJson(GetFileContents(dir + "/" + n), doc, error) && names(doc))
                out.push_back("playlist " + n.substr(0, n.size() - 5));
        }
        closedir(d);
    }
    dir = mediaDir + "/sequences";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            Json::Value v;
            // Sequence media is compared by its base name, as describeSequence records it.
            describeSequence(dir + "/" + e->d_name, v);
            if (v["media"].isString() && v["media"].asString() == file)
                out.push_back("sequence " + std::string(e->d_name));
        }
        closedir(d);
    }
    // Sorted so the list comes out the same whatever order readdir returns.
    std::sort(out.begin(), out.end());
    Json::Value refs(Json::arrayValue);
    for (const auto& r : out) refs.append(r);
    return refs;
}

}  // namespace

// The fixed set of folders that paths may name; GET lists them in this order.
const std::vector<std::string>& FileStore::folders() {
    static const std::vector<std::string> f{"sequences", "music",   "videos", "playlists",
                                            "scripts",   "effects", "images"};
    return f;
}

FileStore::FileStore(std::string mediaDir) : mediaDir(std::move(mediaDir)) {}

uint64_t FileStore::uploadLimit() {
    // The setting is in MiB with a default of 2048; 0 or less means no limit. For example, 100
    // gives 104857600 bytes.
    int mb = getSettingInt("uploadSizeLimitMB", 2048);
    return mb <= 0 ? 0 : uint64_t(mb) << 20;
}

// The header takes precedence over the extension: "x.mp3" that starts with the sequence header is
// claimed by sequences.
std::string FileStore::claimedBy(const std::string& name, const std::string& head) {
    if (hasSequenceHeader(head)) return "sequences";
    std::string ext = extensionOf(name);
    if (IsExtensionAudio(ext)) return "music";
    if (IsExtensionVideo(ext)) return "videos";
    return "";
}

std::string FileStore::whyNotIn(const std::string& folder, const std::string& name, const std::string* head) {
    std::string ext = extensionOf(name);
    bool sequence = head && hasSequenceHeader(*head);
    // Where it goes instead, when its bytes or name say so.
    std::string home = head                    ? claimedBy(name, *head)
                       : IsExtensionAudio(ext) ? "music"
                       : IsExtensionVideo(ext) ? "videos"
                                               : "";
    std::string hint = home.empty() || home == folder ? "" : "; it belongs in " + home;
    if (folder == "sequences" || folder == "effects") {
        // With no head, sequences and effects accept any name, since only the bytes decide.
        // "show.wav" with head "RIFF" is refused with "; it belongs in music".
        if (!head || sequence) return "";
        return name + " is not a sequence: it does not start with a sequence header (" + folder +
               " holds sequences only)" + hint;
    }
    if (folder == "music" || folder == "videos") {
        bool audio = folder == "music";
        // The extension must be playable: "a.txt" sent to music is refused, and the message lists
        // the extensions music takes.
        if (!(audio ? IsExtensionAudio(ext) : IsExtensionVideo(ext)))
            return name + " is not " + (audio ? "audio" : "video") + " the player plays (" + folder +
                   " takes " + listed(playable(audio ? IsExtensionAudio : IsExtensionVideo)) + ")" + hint;
        if (sequence)
            return name + " is a sequence (it starts with a sequence header), not " +
                   (audio ? "audio" : "video") + hint;
        return "";
    }
    // The remaining folders accept anything unclaimed. "song.mp3" sent to images gives "song.mp3
    // is audio, which images does not hold; it belongs in music".
    if (home.empty()) return "";
    return name +
           (sequence          ? " is a sequence"
            : home == "music" ? " is audio"
                              : " is video") +
           ", which " + folder + " does not hold" + hint;
}

Json::Value FileStore::kinds() {
    Json::Value out(Json::arrayValue);
    auto add = [&](const char* folder, const std::vector<std::string>& exts, const char* header) {
        Json::Value k;
        k["folder"] = folder;
        if (header) k["header"] = header;
        if (!exts.empty()) {
            Json::Value& e = k["extensions"] = Json::Value(Json::arrayValue);
            for (const auto& x : exts) e.append(x);
        }
        out.append(k);
    };
    // The claiming kinds come first, in the same order claimedBy checks them.
    add("sequences", {}, kSequenceHeader);
    add("music", playable(IsExtensionAudio), nullptr);
    add("videos", playable(IsExtensionVideo), nullptr);
    // Suggestions only: these folders take anything unclaimed.
    add("images", {"png", "jpg", "jpeg", "gif", "bmp", "webp", "svg"}, nullptr);
    add("playlists", {"json"}, nullptr);
    add("scripts", {"sh", "py", "pl", "php"}, nullptr);
    return out;
}

// Only a move has a buffered body of up to kMaxMoveBody bytes; every other request gets 0.
size_t FileStore::max_body(const http_request& req) const {
    return isMove(req) ? kMaxMoveBody : 0;
}

std::shared_ptr<http_response> FileStore::move(const http_request& req) {
    std::vector<std::string> p = req.get_decoded_raw_pieces();  // ui api files FOLDER NAME move
    const std::string &folder = p[3], &name = p[4];
    if (std::find(folders().begin(), folders().end(), folder) == folders().end())
        return answer(404, "No such folder: " + folder);
    if (!validName(name)) return answer(400, "Not a file name that can be stored: " + name);
    Json::Value parsed;
    std::string error;
    // A const view, so operator[] on a missing key reads null instead of inserting a member.
    const Json::Value& body = parsed;  // a const look adds no members
    // The body must be an object whose "folder" and "name" are strings or absent.
    if (req.get_content().size() > kMaxMoveBody || !ParseJson(req.get_content(), parsed, error) ||
        !body.isObject() || (!body["folder"].isNull() && !body["folder"].isString()) ||
        (!body["name"].isNull() && !body["name"].isString()))
        return answer(400, "Send {\"folder\": \"FOLDER\", \"name\": \"NEW NAME\"} (either may be left out)");
    // A missing field keeps the current value, so {"name": "b.mp3"} renames within the folder.
    std::string toFolder = body.get("folder", folder).asString(), toName = body.get("name", name).asString();
    if (std::find(folders().begin(), folders().end(), toFolder) == folders().end())
        return answer(404, "No such folder: " + toFolder);
    if (!validName(toName))
        return answer(400, "\"" + toName +
                               "\" cannot be a file name: use no / or \\, no control characters, "
                               "and do not start with a dot");
    std::string from = mediaDir + "/" + folder + "/" + name, dir = mediaDir + "/" + toFolder,
                to = dir + "/" + toName;
    struct stat st;
    // lstat with S_ISREG, so symlinks and directories are reported as no file.
    if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return answer(404, "No such file: " + folder + "/" + name);
    if (toFolder == folder && toName == name) return answer(200, "Nothing to change");
    std::string head;
    // The stored bytes are read so the target folder is judged exactly as an upload would be.
    if (!headOf(from, head)) return answer(500, "Cannot read " + name + ": " + strerror(errno));
    std::string why = whyNotIn(toFolder, toName, &head);
    if (!why.empty()) return answer(415, why + "; nothing was moved");
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
        return answer(500, "Cannot create folder " + toFolder);
    // One static mutex across every FileStore, held only over the rename itself.
    static std::mutex moving;  // two moves to one name: one wins, the other is told
    std::unique_lock<std::mutex> one(moving);
    if (renameNoReplace(from, to) != 0) {
        if (errno == EEXIST)
            return answer(409, "There is already a file " + toFolder + "/" + toName +
                                   "; delete or rename that one first. Nothing was moved.");
        return answer(500, "Moving " + name + " failed: " + strerror(errno));
    }
    one.unlock();
    // Syncs the destination folder, and the source folder when it differs. A failure is only
    // logged, because the move has already happened.
    if (!SyncFolderOf(to) || (toFolder != folder && !SyncFolderOf(from)))
        LogWarn(VB_HTTP, "Moving %s: a folder could not be synced: %s\n", name.c_str(), strerror(errno));
    LogInfo(VB_HTTP, "Moved %s/%s to %s/%s\n", folder.c_str(), name.c_str(), toFolder.c_str(),
            toName.c_str());
    Json::Value extra;
    extra["folder"] = toFolder;
    extra["name"] = toName;
    // Playlists and sequences name media by file name only.
    if (toName != name) extra["references"] = referencesTo(mediaDir, name);
    return answer(200,
                  toFolder == folder ? "Renamed " + name + " to " + toName
                                     : "Moved " + folder + "/" + name + " to " + toFolder + "/" + toName,
                  extra);
}

bool FileStore::validName(const std::string& name) {
    // Refusing a leading dot also rules out ".", ".." and names starting with kTempPrefix; 255 is
    // a byte count.
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

// Unlinks every kTempPrefix entry in each folder, which would include the temporary file of an
// upload still in progress.
void FileStore::removeLeftovers() {
    for (const auto& f : folders()) {
        std::string dir = mediaDir + "/" + f;
        DIR* d = opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (strncmp(e->d_name, kTempPrefix, strlen(kTempPrefix)) == 0) {
                std::string p = dir + "/" + e->d_name;
                if (unlink(p.c_str()) == 0) LogInfo(VB_HTTP, "Removed an unfinished upload: %s\n", p.c_str());
            }
        }
        closedir(d);
    }
}

bool FileStore::target(const http_request& req, std::string& folder, std::string& name,
                       std::shared_ptr<http_response>& error) const {
    std::vector<std::string> p = req.get_decoded_raw_pieces();  // ui api files FOLDER NAME
    // Exactly five pieces; longer paths, including the move path, are refused here.
    if (p.size() != 5) {
        error = answer(404, "Use /ui/api/files/FOLDER/NAME");
        return false;
    }
    folder = p[3];
    name = p[4];
    if (std::find(folders().begin(), folders().end(), folder) == folders().end()) {
        error = answer(404, "No such folder: " + folder);
        return false;
    }
    if (!validName(name)) {
        error = answer(400, "Not a file name that can be stored: " + name);
        return false;
    }
    return true;
}

std::shared_ptr<http_response> FileStore::render_GET(const http_request& req) {
    std::vector<std::string> p = req.get_decoded_raw_pieces();
    if (p.size() == 3) {
        Json::Value out;
        for (const auto& f : folders()) {
            // Every folder appears in the listing, with an empty array when its directory is
            // missing.
            Json::Value& list = out["folders"][f] = Json::Value(Json::arrayValue);
            std::string dir = mediaDir + "/" + f;
            DIR* d = opendir(dir.c_str());
            if (!d) continue;
            std::vector<Json::Value> files;
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                struct stat st;
                // stat follows symlinks, so a link to a regular file is listed; directories and
                // other non-regular entries are skipped.
                if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
                Json::Value v;
                v["name"] = e->d_name;
                v["size"] = Json::UInt64(st.st_size);
                v["mtime"] = Json::Int64(st.st_mtime);
                if (f == "sequences") describeSequence(dir + "/" + e->d_name, v);
                files.push_back(v);
            }
            closedir(d);
            // Sorted by name, byte by byte.
            std::sort(files.begin(), files.end(), [](const Json::Value& a, const Json::Value& b) {
                return a["name"].asString() < b["name"].asString();
            });
            for (auto& v : files) list.append(v);
        }
        out["kinds"] = kinds();
        out["uploadLimit"] = Json::UInt64(uploadLimit());
        // May be UINT64_MAX when free space cannot be read.
        out["free"] = Json::UInt64(freeBytes(mediaDir));
        return std::make_shared<string_response>(SaveJsonToString(out, ""), 200, "application/json");
    }
    std::string folder, name;
    std::shared_ptr<http_response> error;
    if (!target(req, folder, name, error)) return error;
    std::string path = mediaDir + "/" + folder + "/" + name;
    // fstat on the open descriptor, so the size and type are those of the file being served; the
    // fd is handed to file_response.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return answer(404, "No such file: " + folder + "/" + name);
    }
    auto res =
        std::make_shared<httpserver::file_response>(fd, uint64_t(st.st_size), "application/octet-stream");
    std::string quoted;
    // Replaces double quotes so the filename stays inside its quotes: a"b.mp3 becomes a_b.mp3.
    for (char c : name) quoted += (c == '"' ? '_' : c);
    res->with_header("Content-Disposition", "attachment; filename=\"" + quoted + "\"");
    res->with_header("Cache-Control", "no-store");
    return res;
}

std::shared_ptr<http_response> FileStore::render_DELETE(const http_request& req) {
    std::string folder, name;
    std::shared_ptr<http_response> error;
    if (!target(req, folder, name, error)) return error;
    std::string path = mediaDir + "/" + folder + "/" + name;
    struct stat st;
    // lstat, so a symlink is reported as no file rather than being unlinked.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return answer(404, "No such file: " + folder + "/" + name);
    if (unlink(path.c_str()) != 0) return answer(500, "Deleting " + name + " failed: " + strerror(errno));
    LogInfo(VB_HTTP, "Deleted %s\n", path.c_str());
    return answer(200, "Deleted " + name);
}

std::shared_ptr<http_response> FileStore::render_POST(const http_request& req) {
    if (isMove(req)) return move(req);
    // Only reached otherwise when open_upload did not take the body: a bad path.
    std::string folder, name;
    std::shared_ptr<http_response> error;
    if (!target(req, folder, name, error)) return error;
    return answer(500, "Upload not started");
}

std::shared_ptr<http_response> FileStore::open_upload(const http_request& req,
                                                      std::unique_ptr<httpserver::upload_sink>& sink) {
    // Checked before any byte of the body is taken.
    if (req.get_method() != "POST") return answer(405, "Upload with POST");
    // Returning no sink leaves the body to the buffering that max_body allows and then to
    // render_POST.
    if (isMove(req)) return nullptr;  // a small body, buffered (max_body)
    std::string folder, name;
    std::shared_ptr<http_response> error;
    if (!target(req, folder, name, error)) return error;
    uint64_t limit = uploadLimit();
    // A request with "sha256" goes to the resumable opener, and whyNotIn is not called here.
    if (req.has_arg("sha256")) {
        if (!resumable) return answer(501, "Resumable uploads are not available on this board");
        return resumable(req, folder, name, limit, kReserveBytes, sink);
    }
    // Judges the name only; the bytes are judged in the sink.
    std::string why = whyNotIn(folder, name, nullptr);
    if (!why.empty()) return answer(415, why);
    std::string lengthText = req.get_header("Content-Length");
    uint64_t length = 0;
    // An absent header leaves length 0, so the limit and space checks pass here and the sink
    // checks as the body grows. Trailing text such as "12a" gives a 400.
    if (!lengthText.empty()) {
        char* end = nullptr;
        errno = 0;
        length = strtoull(lengthText.c_str(), &end, 10);
        if (errno || !end || *end) return answer(400, "Bad Content-Length");
    }
    if (limit && length > limit)
        return answer(413, name + " is " + megabytes(length) + ", over the upload limit of " +
                               megabytes(limit) + " (setting uploadSizeLimitMB)");
    std::string dir = mediaDir + "/" + folder;
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
        return answer(500, "Cannot create folder " + folder);
    uint64_t space = freeBytes(dir);
    // With 100 MiB free and a 90 MiB upload, 90 + 16 > 100 gives a 507 saying "84 MB can be used".
    if (space != UINT64_MAX && length + kReserveBytes > space)
        return answer(507, "Not enough free space for " + name + ": it needs " + megabytes(length) + ", " +
                               megabytes(space > kReserveBytes ? space - kReserveBytes : 0) + " can be used");
    // The temporary file sits in the target folder, so finish's rename stays on one file system;
    // its leading dot keeps it out of listings and names.
    std::string tmp = dir + "/" + kTempPrefix + "XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return answer(500, std::string("Cannot create a file in ") + folder + ": " + strerror(errno));
    // mkostemp creates the file 0600; this widens it to 0664 before the rename.
    fchmod(fd, 0664);
    sink.reset(new UploadSink(dir, folder, name, fd, tmp, limit));
    return nullptr;
}
