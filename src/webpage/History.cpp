#include "webpage/History.h"

#include <dirent.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common.h"
#include "platform/Logging.h"

namespace {

constexpr const char* kCurrentNote = "current.about";
constexpr const char* kAboutSuffix = ".about";
// A note is a few dozen bytes; anything larger is not one of ours.
constexpr size_t kMaxNoteBytes = 4096;

bool writeNote(const std::string& path, const History::Origin& origin, const std::string& hash) {
    Json::Value v(Json::objectValue);
    if (origin.madeMs > 0) v["made"] = Json::Int64(origin.madeMs);
    if (!origin.by.empty()) v["by"] = origin.by;
    if (!hash.empty()) v["hash"] = hash;
    return PutFileContents(path, SaveJsonToString(v, ""));
}

// The origin a note holds, and the hash it was written for; {} for a
// missing, oversized or unreadable note.
History::Origin readNote(const std::string& path, std::string* hash = nullptr) {
    History::Origin o;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > kMaxNoteBytes) return o;
    Json::Value v;
    if (!LoadJsonFromString(GetFileContents(path), v) || !v.isObject()) return o;
    if (v["made"].isInt64() && v["made"].asInt64() > 0) o.madeMs = v["made"].asInt64();
    if (v["by"].isString()) o.by = v["by"].asString();
    if (hash && v["hash"].isString()) *hash = v["hash"].asString();
    return o;
}

bool makeDirs(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); pos++) {
        if (pos != path.size() && path[pos] != '/') continue;
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return false;
    }
    return true;
}

void removeTree(const std::string& dir) {
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

// The note of a version whose own save was cut (the note is written first).
int removeOrphanNotes(const std::string& dir) {
    int removed = 0;
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    const size_t suffix = strlen(kAboutSuffix);
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() <= suffix || !endsWith(name, kAboutSuffix)) continue;
        std::string id = name.substr(0, name.size() - suffix);
        if (!History::validId(id) || FileExists(dir + "/" + id)) continue;
        if (unlink((dir + "/" + name).c_str()) == 0) removed++;
    }
    closedir(d);
    return removed;
}

}  // namespace

History::History(std::string mediaDir) : root(std::move(mediaDir) + "/history") {}

int History::SweepInterruptedSaves(const std::string& mediaDir) {
    // A save in a version folder leaves "ID.tmp.XXXXXX" behind when it is
    // cut; nothing else would ever remove it (the pruning counts only ids).
    int removed = 0;
    std::string base = mediaDir + "/history";
    DIR* kinds = opendir(base.c_str());
    if (!kinds) return 0;
    while (dirent* k = readdir(kinds)) {
        if (k->d_name[0] == '.') continue;
        std::string kindDir = base + "/" + k->d_name;
        removed += RemoveStaleTempFiles(kindDir);
        DIR* names = opendir(kindDir.c_str());
        if (!names) continue;
        while (dirent* n = readdir(names))
            if (n->d_name[0] != '.')
                removed += RemoveStaleTempFiles(kindDir + "/" + n->d_name) +
                           removeOrphanNotes(kindDir + "/" + n->d_name);
        closedir(names);
    }
    closedir(kinds);
    return removed;
}

bool History::validId(const std::string& id) {
    return !id.empty() && id.size() <= 20 && id.find_first_not_of("0123456789") == std::string::npos;
}

std::string History::dirOf(const std::string& kind, const std::string& name) const {
    return root + "/" + kind + "/" + name;
}

bool History::keep(const std::string& kind, const std::string& name, const std::string& content,
                   int64_t nowMs, int64_t fallbackMadeMs) {
    std::string dir = dirOf(kind, name);
    if (!makeDirs(dir)) {
        LogErr(VB_HTTP, "Cannot keep an earlier version of %s/%s: %s\n", kind.c_str(), name.c_str(),
               strerror(errno));
        return false;
    }
    // Two saves within one millisecond still get a version each.
    int64_t id = nowMs;
    std::vector<Version> versions = list(kind, name);
    if (!versions.empty()) id = std::max(id, versions.front().timeMs + 1);
    Origin origin = currentOrigin(kind, name, content);
    if (origin.madeMs == 0 && origin.by.empty()) origin.madeMs = fallbackMadeMs;
    // The note first: a version is never listed without the note it had.
    std::string version = dir + "/" + std::to_string(id);
    if (!writeNote(version + kAboutSuffix, origin, "") || !PutFileContents(version, content)) {
        unlink((version + kAboutSuffix).c_str());
        return false;
    }
    versions.insert(versions.begin(), {std::to_string(id), id, content.size(), origin});
    for (size_t i = kKeep; i < versions.size(); i++) {
        unlink((dir + "/" + versions[i].id).c_str());
        unlink((dir + "/" + versions[i].id + kAboutSuffix).c_str());
    }
    return true;
}

bool History::noteCurrent(const std::string& kind, const std::string& name, const std::string& content,
                          const Origin& origin) {
    std::string dir = dirOf(kind, name);
    if (makeDirs(dir) && writeNote(dir + "/" + kCurrentNote, origin, History::ContentHash(content)))
        return true;
    LogWarn(VB_HTTP, "Who saved %s/%s is not noted: %s\n", kind.c_str(), name.c_str(), strerror(errno));
    return false;
}

History::Origin History::currentOrigin(const std::string& kind, const std::string& name,
                                       const std::string& content) const {
    std::string hash;
    Origin o = readNote(dirOf(kind, name) + "/" + kCurrentNote, &hash);
    return hash == History::ContentHash(content) ? o : Origin();
}

std::vector<History::Version> History::list(const std::string& kind, const std::string& name) const {
    std::vector<Version> out;
    std::string dir = dirOf(kind, name);
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (!validId(e->d_name)) continue;  // also skips unfinished writes
        struct stat st;
        if (stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({e->d_name, strtoll(e->d_name, nullptr, 10), uint64_t(st.st_size),
                       readNote(dir + "/" + e->d_name + kAboutSuffix)});
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Version& a, const Version& b) { return a.timeMs > b.timeMs; });
    return out;
}

bool History::read(const std::string& kind, const std::string& name, const std::string& id,
                   std::string& out) const {
    if (!validId(id)) return false;
    std::string path = dirOf(kind, name) + "/" + id;
    if (!FileExists(path)) return false;
    out = GetFileContents(path);
    return true;
}

void History::rename(const std::string& kind, const std::string& from, const std::string& to) {
    std::string src = dirOf(kind, from), dst = dirOf(kind, to);
    removeTree(dst);
    if (DirectoryExists(src) && ::rename(src.c_str(), dst.c_str()) != 0)
        LogWarn(VB_HTTP, "The earlier versions of %s/%s stay under its old name: %s\n", kind.c_str(),
                from.c_str(), strerror(errno));
}

std::string History::ContentHash(const std::string& content) {
    uint64_t h = 14695981039346656037ULL;
    for (unsigned char c : content) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    char buf[24];
    snprintf(buf, sizeof(buf), "%016llx", static_cast<unsigned long long>(h));
    return buf;
}
