#include "webpage/History.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common.h"
#include "platform/Logging.h"

namespace {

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
            if (n->d_name[0] != '.') removed += RemoveStaleTempFiles(kindDir + "/" + n->d_name);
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
                   int64_t nowMs) {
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
    if (!PutFileContents(dir + "/" + std::to_string(id), content)) return false;
    versions.insert(versions.begin(), {std::to_string(id), id, content.size()});
    for (size_t i = kKeep; i < versions.size(); i++) unlink((dir + "/" + versions[i].id).c_str());
    return true;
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
        out.push_back({e->d_name, strtoll(e->d_name, nullptr, 10), uint64_t(st.st_size)});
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
