#include "showsync/ShowManifest.h"

#include <algorithm>
#include <set>

namespace {

using Item = ShowManifest::Item;
using Kind = ShowManifest::Kind;

// Entries and schedule entries use true/false or 1/0; absent is `def`.
bool flag(const Json::Value& v, const char* key, bool def) {
    const Json::Value& x = v[key];
    if (x.isBool()) return x.asBool();
    if (x.isIntegral()) return x.asLargestInt() != 0;
    if (x.isString()) return x.asString() == "1" || x.asString() == "true";
    return def;
}

std::string text(const Json::Value& v, const char* key) {
    const Json::Value& x = v[key];
    return x.isString() ? x.asString() : "";
}

class Collector {
public:
    explicit Collector(const ShowManifest::MediaOfSequence& mediaOf) : mediaOf(mediaOf) {}

    void add(Kind kind, const std::string& name, const std::string& from) {
        if (name.empty()) return;
        Item item{kind, name, from};
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
    }

    void sequence(const std::string& name, const std::string& from, bool withItsMedia) {
        add(Kind::Sequence, name, from);
        if (withItsMedia && mediaOf) add(Kind::Media, mediaOf(name), from);
    }

    void entry(const Json::Value& e, const std::string& from) {
        if (!e.isObject() || !flag(e, "enabled", true)) return;
        std::string type = text(e, "type");
        if (type == "sequence") {
            sequence(text(e, "sequenceName"), from, false);
        } else if (type == "both" || type == "media") {
            if (type == "both") sequence(text(e, "sequenceName"), from, false);
            std::string mode = e["fileMode"].isString() ? e["fileMode"].asString() : "single";
            if (mode == "randomAudio")
                add(Kind::MediaFolder, "music", from);
            else if (mode == "randomVideo")
                add(Kind::MediaFolder, "videos", from);
            else
                add(Kind::Media, text(e, "mediaName"), from);
        } else if (type == "effect") {
            add(Kind::Effect, ShowManifest::EffectFile(text(e, "effectName")), from);
        } else if (type == "image") {
            add(Kind::Image, text(e, "imagePath"), from);
        } else if (type == "playlist") {
            // A nested playlist: the engine inlines it, so it must be there.
            add(Kind::Playlist, text(e, "name"), from);
        }
    }

    void playlist(const std::string& name, const Json::Value& doc) {
        std::string from = "playlist " + name;
        add(Kind::Playlist, name, from);
        if (!doc.isObject()) return;
        for (const char* section : {"leadIn", "mainPlaylist", "leadOut"}) {
            const Json::Value& list = doc[section];
            if (!list.isArray()) continue;
            for (const Json::Value& e : list) entry(e, from);
        }
    }

    void schedule(const Json::Value& schedule) {
        if (!schedule.isArray()) return;
        for (Json::ArrayIndex i = 0; i < schedule.size(); i++) {
            const Json::Value& s = schedule[i];
            if (!s.isObject() || !flag(s, "enabled", true)) continue;
            std::string from = "schedule entry " + std::to_string(i + 1);
            std::string name = text(s, "playlist");
            if (!name.empty()) {
                // A scheduled sequence plays with the media its header names.
                if (flag(s, "sequence", false))
                    sequence(name, from, true);
                else
                    add(Kind::Playlist, name, from);
                continue;
            }
            std::string command = text(s, "command");
            const Json::Value& args = s["args"];
            bool startsPlaylist = command == "Start Playlist" || command == "Insert Playlist After Current" ||
                                  command == "Insert Playlist Immediate";
            if (startsPlaylist && args.isArray() && !args.empty() && args[0].isString())
                add(Kind::Playlist, args[0].asString(), from);
        }
    }

    std::vector<Item> items;

private:
    const ShowManifest::MediaOfSequence& mediaOf;
};

// A name the upload API can store: one file of its folder, not hidden.
bool storable(const std::string& name) {
    if (name.empty() || name.size() > 255 || name[0] == '.') return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
    return true;
}

}  // namespace

std::string ShowManifest::PlaylistFile(const std::string& name) {
    return name + ".json";
}

std::string ShowManifest::EffectFile(const std::string& name) {
    if (name.empty()) return "";
    return name.size() > 5 && name.compare(name.size() - 5, 5, ".lseq") == 0 ? name : name + ".lseq";
}

std::vector<ShowManifest::Item> ShowManifest::Collect(const std::map<std::string, Json::Value>& playlists,
                                                      const Json::Value& schedule,
                                                      const MediaOfSequence& mediaOfSequence) {
    Collector c(mediaOfSequence);
    for (const auto& p : playlists) c.playlist(p.first, p.second);
    c.schedule(schedule);
    return c.items;
}

std::vector<ShowManifest::File> ShowManifest::ForBoard(const std::vector<Item>& items, const Role& role,
                                                       const MediaFolder& mediaFolder,
                                                       const FolderFiles& folderFiles,
                                                       std::vector<std::string>& unresolved) {
    std::set<File> out;
    auto put = [&](const std::string& folder, const std::string& name, const Item& item) {
        if (storable(name))
            out.insert(File{folder, name, item.from});
        else
            unresolved.push_back(folder + "/" + name + " (" + item.from +
                                 "): not a file name that can be copied");
    };
    for (const Item& item : items) {
        switch (item.kind) {
            case Kind::Sequence:
                put("sequences", item.name, item);
                break;
            case Kind::Effect:
                put("effects", item.name, item);
                break;
            case Kind::Image:
                put("images", item.name, item);
                break;
            case Kind::Playlist:
                if (role.runsPlaylists) put("playlists", PlaylistFile(item.name), item);
                break;
            case Kind::Media: {
                if (!role.playsMedia) break;
                std::string folder = mediaFolder ? mediaFolder(item.name) : "";
                if (folder.empty())
                    unresolved.push_back(item.name + " (" + item.from + "): in neither music nor videos");
                else
                    put(folder, item.name, item);
                break;
            }
            case Kind::MediaFolder:
                if (!role.playsMedia || !folderFiles) break;
                for (const std::string& name : folderFiles(item.name)) put(item.name, name, item);
                break;
        }
    }
    // A file named twice keeps the first reason it was needed.
    std::vector<File> sorted(out.begin(), out.end());
    return sorted;
}
