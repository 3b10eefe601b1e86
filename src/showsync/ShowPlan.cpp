#include "showsync/ShowPlan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "channeloutput/LSEQFile.h"
#include "common.h"
#include "settings.h"
#include "showsync/FileHashCache.h"

namespace {

bool isFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> filesOf(const std::string& dir, const std::string& suffix = "") {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name[0] == '.' || !endsWith(name, suffix) || !isFile(dir + "/" + name)) continue;
            out.push_back(name);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The media file a sequence's header names, without any folder.
std::string mediaOfSequence(const std::string& path) {
    std::unique_ptr<LSEQFile> seq(isFile(path) ? LSEQFile::openLSEQFile(path) : nullptr);
    if (!seq) return "";
    std::string text = seq->getMediaFilename();
    size_t cut = text.find_last_of(text.find('/') != std::string::npos ? '/' : '\\');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

}  // namespace

std::vector<ShowPlan::Board> ShowPlan::Boards(const std::vector<LockstepSystem>& remotes,
                                              const std::string& players) {
    std::set<std::string> named;
    for (std::string p : split(players, ',')) {
        TrimWhiteSpace(p);
        if (!p.empty()) named.insert(p);
    }
    std::vector<Board> out;
    std::set<std::string> seen;
    for (const LockstepSystem& s : remotes) {
        if (!s.lockstepCapable || s.address.empty()) continue;
        Board b;
        b.address = s.address;
        b.hostname = s.hostname;
        b.version = s.version;
        if (s.lyrMode == REMOTE_MODE) {
            b.mode = "remote";
        } else if ((s.lyrMode & PLAYER_MODE) && !s.lockstep &&
                   (named.count(s.address) || named.count(s.hostname))) {
            b.mode = "player";
            b.runsPlaylists = true;
        } else {
            continue;
        }
        std::string id = !s.uuid.empty() && s.uuid != "Unknown" ? s.uuid
                         : s.hostname.empty()                   ? s.address
                                                                : s.hostname;
        if (!seen.insert(id).second) continue;
        out.push_back(b);
    }
    return out;
}

const ShowPlan::Board* ShowPlan::Find(const std::vector<Board>& boards, const std::string& addressOrName) {
    for (const Board& b : boards)
        if (b.address == addressOrName || b.hostname == addressOrName) return &b;
    return nullptr;
}

ShowPlan ShowPlan::Load(const std::string& mediaDir, FileHashCache& hashes) {
    ShowPlan plan;
    plan.mediaDir = mediaDir;
    plan.hashes = &hashes;
    std::map<std::string, Json::Value> playlists;
    for (const std::string& file : filesOf(mediaDir + "/playlists", ".json")) {
        Json::Value doc;
        if (!LoadJsonFromFile(mediaDir + "/playlists/" + file, doc))
            plan.problems.push_back("playlists/" + file + " is not valid JSON");
        playlists[file.substr(0, file.size() - 5)] = doc;
    }
    Json::Value schedule;
    std::string schedulePath = mediaDir + "/config/schedule.json";
    if (isFile(schedulePath) && !LoadJsonFromFile(schedulePath, schedule))
        plan.problems.push_back("config/schedule.json is not valid JSON");
    plan.items = ShowManifest::Collect(playlists, schedule, [&](const std::string& seq) {
        return mediaOfSequence(mediaDir + "/sequences/" + seq);
    });
    return plan;
}

std::vector<ShowPlan::Needed> ShowPlan::For(const ShowManifest::Role& role) {
    std::vector<std::string> unresolved;
    auto mediaFolder = [&](const std::string& media) -> std::string {
        for (const char* f : {"music", "videos"})
            if (isFile(mediaDir + "/" + f + "/" + media)) return f;
        return "";
    };
    auto folderFiles = [&](const std::string& folder) { return filesOf(mediaDir + "/" + folder); };
    std::vector<Needed> out;
    for (const ShowManifest::File& f :
         ShowManifest::ForBoard(items, role, mediaFolder, folderFiles, unresolved)) {
        Needed n;
        n.folder = f.folder;
        n.name = f.name;
        n.from = f.from;
        std::string path = mediaDir + "/" + f.path();
        struct stat st;
        std::string error;
        if (stat(path.c_str(), &st) != 0) {
            unresolved.push_back(f.path() + " (" + f.from + "): not on this board");
            continue;
        }
        n.size = uint64_t(st.st_size);
        n.sha256 = hashes->Hash(path, &error);
        if (n.sha256.empty()) {
            unresolved.push_back(f.path() + " (" + f.from + "): " + error);
            continue;
        }
        out.push_back(n);
    }
    for (const std::string& u : unresolved)
        if (std::find(problems.begin(), problems.end(), u) == problems.end()) problems.push_back(u);
    return out;
}
