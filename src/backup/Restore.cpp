#include "backup/Restore.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "backup/Backup.h"
#include "backup/ConfigCheck.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/BoardHealth.h"
#include "platform/Logging.h"
#include "settings.h"
#include "webpage/FileStore.h"
#include "webpage/SettingsApi.h"

namespace {

std::mutex restoreLock;

// libarchive has no message for some failures (a NULL string).
std::string archiveError(struct archive* a) {
    const char* e = archive_error_string(a);
    return e ? e : "unreadable data";
}
const char* const PLAN = ".plan";
const char* const NEW_MARK = ".restore-new";

bool validName(const std::string& n) {
    if (n.empty() || n.size() > 255 || n[0] == '.') return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

bool isConfigFolder(const std::string& f) {
    const auto& c = Backup::ConfigFolders();
    return std::find(c.begin(), c.end(), f) != c.end();
}

bool isMediaFolder(const std::string& f) {
    const auto& m = Backup::MediaFolders();
    return std::find(m.begin(), m.end(), f) != m.end();
}

void removeTree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

// Writes all of data at offset; on failure errno says why (a short write,
// which sets none, counts as a full disk).
bool pwriteAll(int fd, const char* data, size_t len, off_t at) {
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        len -= size_t(n);
        at += n;
    }
    return true;
}

// The staged files are synced all at once (syncfs) before anything is
// replaced, not one by one: an fsync per file made an archive of
// thousands of small files take many seconds.
bool writeWhole(const std::string& path, const char* data, size_t len, bool sync = true) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
    if (fd < 0) return false;
    bool ok = pwriteAll(fd, data, len, 0) && (!sync || fsync(fd) == 0);
    int e = errno;
    ok = close(fd) == 0 && ok;
    if (!ok && errno == 0) errno = e;
    return ok;
}

// Why a staged file could not be written, for a person.
Restore::Result unpackFailure(const std::string& path, int e);

// One pass over the archive: every entry checked and unpacked into `stage`.
struct Unpacked {
    bool manifest = false;
    bool secrets = false;
    bool settings = false;
    std::set<std::string> folders;  // folders with at least one file
    int files = 0;
};

Restore::Result fail(int code, const std::string& why) {
    Restore::Result r;
    r.code = code;
    r.error = why;
    return r;
}

Restore::Result unpackFailure(const std::string& path, int e) {
    if (e == ENOSPC || e == EDQUOT)
        return fail(507, "No space left on the board to unpack " + path + "; nothing was changed");
    return fail(500, "Cannot unpack " + path + ": " + strerror(e));
}

// What unpacking may still take: entries, and bytes on the disk.
using Budget = Restore::Budget;

Restore::Result overBudget(const Budget& b, const std::string& path) {
    return fail(507, "The archive unpacks to more than the board can take (" + b.why + "; reached at " +
                         path + "); nothing was changed");
}

// Takes len bytes from the budget; false when they are not there.
bool spend(Budget& b, uint64_t len) {
    if (len > b.bytes) return false;
    b.bytes -= len;
    return true;
}

Restore::Result unpack(const std::string& archivePath, const std::string& stage, Unpacked& u,
                       Budget& budget) {
    struct archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    struct Closer {
        struct archive* a;
        ~Closer() { archive_read_free(a); }
    } closer{a};
    if (archive_read_open_filename(a, archivePath.c_str(), 65536) != ARCHIVE_OK) {
        // gzip's magic, then a failure: a download cut short, not a foreign file.
        unsigned char head[2] = {0, 0};
        if (FILE* f = fopen(archivePath.c_str(), "rb")) {
            if (fread(head, 1, 2, f) != 2) head[0] = 0;
            fclose(f);
        }
        if (head[0] == 0x1f && head[1] == 0x8b)
            return fail(400, "The archive is cut short or damaged: " + archiveError(a));
        return fail(400, "Not a backup archive (tar.gz): " + archiveError(a));
    }
    struct archive_entry* e;
    int r;
    bool first = true;
    const size_t entryLimit = budget.entries;
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        std::string path = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        if (budget.entries == 0)
            return fail(413, "The archive holds more than " + std::to_string(entryLimit) +
                                 " entries; nothing was changed");
        budget.entries--;
        while (startsWith(path, "./")) path = path.substr(2);
        if (archive_entry_filetype(e) == AE_IFDIR) continue;
        if (first && path != Backup::MANIFEST)
            return fail(400, "Not a lyrd backup: it does not begin with " + std::string(Backup::MANIFEST));
        first = false;
        if (archive_entry_filetype(e) != AE_IFREG)
            return fail(400, "The archive holds " + path +
                                 ", which is not a plain file (links and devices are refused)");
        std::string folder, name;
        size_t slash = path.find('/');
        if (slash == std::string::npos) {
            name = path;
        } else {
            folder = path.substr(0, slash);
            name = path.substr(slash + 1);
        }
        bool known = (folder.empty() && (name == Backup::MANIFEST || name == "settings")) ||
                     ((isConfigFolder(folder) || isMediaFolder(folder)) && validName(name));
        if (!known)
            return fail(400, "The archive holds " + path + ", which is not part of a lyrd configuration");
        la_int64_t size = archive_entry_size(e);
        // The size the entry announces is checked before any byte of it is
        // written; the bytes it really has are counted as they come.
        if (archive_entry_size_is_set(e) && size > 0 && uint64_t(size) > budget.bytes)
            return overBudget(budget, path);
        bool isConfig = folder.empty() || folder == "config" || folder == "playlists";
        if (isConfig && (size < 0 || size_t(size) > Restore::MAX_CONFIG_FILE))
            return fail(413, path + " is too large for a configuration file");
        if (path == Backup::MANIFEST || isConfig) {
            std::string data;
            char buf[65536];
            la_ssize_t n;
            while ((n = archive_read_data(a, buf, sizeof(buf))) > 0) {
                if (data.size() + size_t(n) > Restore::MAX_CONFIG_FILE)
                    return fail(413, path + " is too large for a configuration file");
                data.append(buf, size_t(n));
            }
            if (n < 0) return fail(400, "The archive is cut short or damaged: " + archiveError(a));
            if (path == Backup::MANIFEST) {
                Json::Value m;
                if (!LoadJsonFromString(data, m) || !m.isObject() || m["program"].asString() != "lyrd" ||
                    JsonInt(m["format"], -1) != Backup::FORMAT)
                    return fail(400, "Not a lyrd backup of a format this version reads (" +
                                         std::string(Backup::MANIFEST) + ")");
                u.manifest = true;
                u.secrets = m["secrets"].asBool();
                continue;
            }
            std::string why = ConfigCheck::Check(path, data);
            if (!why.empty()) return fail(422, path + " would not load: " + why);
            std::string dest = folder.empty() ? stage + "/" + name : stage + "/" + folder + "/" + name;
            if (!folder.empty()) mkdir((stage + "/" + folder).c_str(), 0775);
            if (!spend(budget, data.size())) return overBudget(budget, path);
            errno = 0;
            if (!writeWhole(dest, data.data(), data.size(), false)) return unpackFailure(path, errno);
        } else {
            // Scripts and media are not parsed: streamed to the stage.
            mkdir((stage + "/" + folder).c_str(), 0775);
            std::string dest = stage + "/" + folder + "/" + name;
            int fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          folder == "scripts" ? 0775 : 0664);
            if (fd < 0) return unpackFailure(path, errno);
            const void* block;
            size_t len;
            la_int64_t off;
            int rr = ARCHIVE_OK;
            bool ok = true, within = true;
            int writeError = 0;
            while (ok && within && (rr = archive_read_data_block(a, &block, &len, &off)) == ARCHIVE_OK) {
                // Holes of a sparse entry take no disk: only the blocks count.
                within = spend(budget, len);
                if (within && !pwriteAll(fd, static_cast<const char*>(block), len, off)) {
                    ok = false;
                    writeError = errno;
                }
            }
            close(fd);
            if (!within) return overBudget(budget, path);
            if (!ok) return unpackFailure(path, writeError);
            if (rr != ARCHIVE_EOF && rr != ARCHIVE_OK)
                return fail(400, "The archive is cut short or damaged: " + archiveError(a));
        }
        if (path == "settings") u.settings = true;
        if (!folder.empty()) u.folders.insert(folder);
        u.files++;
    }
    if (r != ARCHIVE_EOF) return fail(400, "The archive is cut short or damaged: " + archiveError(a));
    if (!u.manifest) return fail(400, "Not a lyrd backup: it holds no " + std::string(Backup::MANIFEST));
    return Restore::Result();
}

// Secrets the archive left out keep their current values.
void keepCurrentSecrets(const std::string& mediaDir, const std::string& staged) {
    std::string current = FileExists(mediaDir + "/settings") ? GetFileContents(mediaDir + "/settings") : "";
    std::string text = GetFileContents(staged);
    if (!text.empty() && text.back() != '\n') text += '\n';
    size_t pos = 0;
    while (pos < current.size()) {
        size_t end = current.find('\n', pos);
        std::string line = current.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? current.size() : end + 1;
        std::string name = line.substr(0, line.find('='));
        TrimWhiteSpace(name);
        if (!name.empty() && SettingsApi::isSecret(name)) text += line + "\n";
    }
    writeWhole(staged, text.data(), text.size());
}

// The plan's steps, each safe to repeat after a power cut.
void apply(const std::string& mediaDir, const std::string& stage, const Json::Value& plan) {
    // A reload's last-good copy written while config/ is swapped would land
    // in the folder swapped out, or fail; it waits for the swap instead.
    std::unique_lock<std::mutex> copies(LastGoodConfig::CopiesLock());
    for (const auto& f : plan["exchange"]) {
        std::string folder = f.asString();
        std::string live = mediaDir + "/" + folder, staged = stage + "/" + folder;
        mkdir(live.c_str(), 0775);
        if (FileExists(live + "/" + NEW_MARK)) continue;  // exchanged before the cut
        if (!FileExists(staged + "/" + NEW_MARK)) continue;
        if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, live.c_str(), RENAME_EXCHANGE) != 0)
            LogErr(VB_GENERAL, "Restore: cannot exchange %s: %s\n", live.c_str(), strerror(errno));
    }
    SyncFolderOf(mediaDir + "/settings");
    copies.unlock();
    if (plan["settings"].asBool() && FileExists(stage + "/settings")) {
        if (rename((stage + "/settings").c_str(), (mediaDir + "/settings").c_str()) != 0)
            LogErr(VB_GENERAL, "Restore: cannot replace the settings: %s\n", strerror(errno));
        SyncFolderOf(mediaDir + "/settings");
    }
    for (const auto& f : plan["add"]) {
        std::string folder = f.asString();
        std::string from = stage + "/" + folder, to = mediaDir + "/" + folder;
        mkdir(to.c_str(), 0775);
        DIR* d = opendir(from.c_str());
        if (!d) continue;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::string src = from + "/" + e->d_name, dst = to + "/" + e->d_name;
            if (rename(src.c_str(), dst.c_str()) != 0 && errno == EXDEV) {
                // Another file system (a card mounted on the folder): copy whole.
                if (!PutFileContents(dst, GetFileContents(src)))
                    LogErr(VB_GENERAL, "Restore: cannot copy %s\n", dst.c_str());
            }
        }
        closedir(d);
        SyncFolderOf(to + "/x");
    }
    for (const auto& f : plan["exchange"]) unlink((mediaDir + "/" + f.asString() + "/" + NEW_MARK).c_str());
    removeTree(stage);
}

}  // namespace

namespace {

// The staging folder goes on every way out but the one that hands it to
// apply() (which removes it, or leaves its plan for the next start).
struct StageGuard {
    std::string path;
    bool kept = false;
    ~StageGuard() {
        if (!kept && !path.empty()) removeTree(path);
    }
};

}  // namespace

Restore::Result Restore::Run(const std::string& mediaDir, const std::string& archivePath) {
    return Run(mediaDir, archivePath, BudgetFor(mediaDir));
}

Restore::Result Restore::Run(const std::string& mediaDir, const std::string& archivePath,
                             const Budget& budget) {
    std::lock_guard<std::mutex> l(restoreLock);
    StageGuard guard;
    try {
        return RunLocked(mediaDir, archivePath, budget, guard.path, guard.kept);
    } catch (const std::exception& e) {
        LogErr(VB_GENERAL, "Restore failed: %s\n", e.what());
        return fail(500, std::string("The restore failed: ") + e.what() + "; nothing was changed");
    } catch (...) {
        LogErr(VB_GENERAL, "Restore failed: unknown error\n");
        return fail(500, "The restore failed; nothing was changed");
    }
}

Restore::Budget Restore::BudgetFor(const std::string& mediaDir) {
    Budget b;
    b.entries = MAX_ENTRIES;
    uint64_t free = 0;
    if (!BoardHealth::FreeBytes(mediaDir, free)) {
        b.bytes = UINT64_MAX;
        b.why = "free space unknown";
        return b;
    }
    uint64_t reserve = FileStore::kReserveBytes;
    b.bytes = free > reserve ? free - reserve : 0;
    b.why = std::to_string(b.bytes >> 20) + " MB free beyond the " + std::to_string(reserve >> 20) +
            " MB kept for the show";
    return b;
}

Restore::Result Restore::RunLocked(const std::string& mediaDir, const std::string& archivePath,
                                   const Budget& given, std::string& stage, bool& keepStage) {
    mkdir((mediaDir + "/tmp").c_str(), 0775);
    std::string made = mediaDir + "/tmp/restore-XXXXXX";
    if (!mkdtemp(&made[0])) return fail(500, std::string("Cannot make a staging folder: ") + strerror(errno));
    stage = made;
    Unpacked u;
    Budget budget = given;
    Result r = unpack(archivePath, stage, u, budget);
    if (!r.error.empty()) {
        LogWarn(VB_GENERAL, "Restore refused: %s\n", r.error.c_str());
        return r;
    }
    // Everything staged reaches the disk before anything is replaced.
    int dirFd = open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        int rc = syncfs(dirFd);
        int e = errno;
        close(dirFd);
        if (rc != 0) return unpackFailure("the archive", e);
    }
    if (u.settings && !u.secrets) keepCurrentSecrets(mediaDir, stage + "/settings");

    // What is replaced is kept first.
    mkdir((mediaDir + "/backups").c_str(), 0775);
    Backup::Options keep;
    keep.secrets = true;
    std::string previous = mediaDir + "/backups/" + Backup::FileName("before-restore");
    std::string error = Backup::WriteFile(mediaDir, keep, previous);
    if (!error.empty())
        return fail(507, "Cannot keep the current configuration before replacing it: " + error);
    PruneOldestFiles(
        mediaDir + "/backups", size_t(std::max(1, getSettingInt("BackupKeep", 7))),
        [](const std::string& n) { return startsWith(n, "before-restore-") && endsWith(n, ".tar.gz"); });

    Json::Value plan(Json::objectValue);
    plan["settings"] = u.settings;
    plan["exchange"] = Json::Value(Json::arrayValue);
    plan["add"] = Json::Value(Json::arrayValue);
    for (const auto& f : Backup::ConfigFolders()) {
        // A folder the archive has no file of is emptied too: the archive is the configuration.
        mkdir((stage + "/" + f).c_str(), 0775);
        writeWhole(stage + "/" + f + "/" + NEW_MARK, "", 0);
        plan["exchange"].append(f);
    }
    for (const auto& f : u.folders)
        if (isMediaFolder(f)) plan["add"].append(f);
    if (!PutFileContents(stage + "/" + PLAN, SaveJsonToString(plan, "\t")))
        return fail(507, "Cannot write the restore's plan");
    // From here the plan is finished at the next start should this end.
    keepStage = true;
    apply(mediaDir, stage, plan);
    LogInfo(VB_GENERAL, "Restored %d files from %s; the configuration before is in %s\n", u.files,
            archivePath.c_str(), previous.c_str());
    r.previous = previous;
    r.files = u.files;
    return r;
}

bool Restore::FinishInterrupted(const std::string& mediaDir) {
    std::string tmp = mediaDir + "/tmp";
    DIR* d = opendir(tmp.c_str());
    if (!d) return false;
    std::vector<std::string> stages;
    while (dirent* e = readdir(d)) {
        if (strncmp(e->d_name, "restore-", 8) == 0) stages.push_back(tmp + "/" + e->d_name);
        // An archive whose upload, or a backup whose download, the cut interrupted.
        if (strncmp(e->d_name, ".restore-upload-", 16) == 0 || strncmp(e->d_name, ".backup-", 8) == 0)
            unlink((tmp + "/" + e->d_name).c_str());
    }
    closedir(d);
    bool finished = false;
    for (const auto& stage : stages) {
        Json::Value plan;
        std::string text = GetFileContents(stage + "/" + PLAN);
        if (!text.empty() && LoadJsonFromString(text, plan) && plan.isObject()) {
            apply(mediaDir, stage, plan);
            fprintf(stderr, "Finished a restore a crash or power cut interrupted (%s)\n", stage.c_str());
            finished = true;
        } else {
            removeTree(stage);  // never got past checking: nothing was replaced
        }
    }
    return finished;
}
