#include "showsync/BoardFiles.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "showsync/FileHashCache.h"

namespace {

struct Entry {
    std::string name;
    struct stat st;
};

std::vector<Entry> files(const std::string& dir) {
    std::vector<Entry> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        Entry f;
        f.name = e->d_name;
        if (stat((dir + "/" + f.name).c_str(), &f.st) != 0 || !S_ISREG(f.st.st_mode)) continue;
        out.push_back(f);
    }
    closedir(d);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// What the generation digest takes of a file.
std::string stamp(const std::string& folder, const Entry& f) {
    return folder + "/" + f.name + "\n" + std::to_string(f.st.st_size) + " " +
           std::to_string(f.st.st_mtim.tv_sec) + "." + std::to_string(f.st.st_mtim.tv_nsec) + " " +
           std::to_string(f.st.st_ino) + "\n";
}

}  // namespace

const std::vector<std::string>& BoardFiles::Folders() {
    static const std::vector<std::string> f{"sequences", "music", "videos", "playlists", "effects", "images"};
    return f;
}

std::string BoardFiles::Generation(const std::string& mediaDir) {
    Sha256 sha;
    for (const std::string& folder : Folders()) {
        for (const Entry& f : files(mediaDir + "/" + folder)) {
            std::string line = stamp(folder, f);
            sha.update(line.data(), line.size());
        }
    }
    return sha.hex().substr(0, 32);
}

Json::Value BoardFiles::List(const std::string& mediaDir, FileHashCache& hashes) {
    Json::Value out;
    Sha256 generation;
    std::set<std::string> seen;
    for (const std::string& folder : Folders()) {
        Json::Value& list = out["folders"][folder] = Json::Value(Json::arrayValue);
        std::string dir = mediaDir + "/" + folder;
        for (const Entry& f : files(dir)) {
            std::string path = dir + "/" + f.name;
            std::string line = stamp(folder, f);
            generation.update(line.data(), line.size());
            Json::Value v;
            v["name"] = f.name;
            v["size"] = Json::UInt64(f.st.st_size);
            v["mtime"] = Json::Int64(f.st.st_mtime);
            std::string error;
            std::string sha = hashes.Hash(path, &error);
            if (sha.empty())
                v["error"] = error;
            else
                v["sha256"] = sha;
            seen.insert(path);
            list.append(v);
        }
    }
    out["generation"] = generation.hex().substr(0, 32);
    // Forget files that went away, so the table does not grow for ever.
    std::string prefix = mediaDir + "/";
    hashes.Prune(
        [&](const std::string& p) { return p.compare(0, prefix.size(), prefix) != 0 || seen.count(p); });
    return out;
}
