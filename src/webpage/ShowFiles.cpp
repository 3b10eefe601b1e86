#include "webpage/ShowFiles.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "Scheduler.h"
#include "channelinput/InputConfig.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/ChannelRemaps.h"
#include "config/ConfigShapes.h"
#include "http/ResultDocument.h"
#include "overlays/Glaze.h"
#include "platform/Logging.h"
#include "playlist/Playlist.h"
#include "webpage/FileStore.h"
#include "webpage/LineDiff.h"

namespace {

const char* kConfigFiles[] = {"co-universes.json", "ci-universes.json", "model-overlays.json",
                              "channelremap.json"};
// Playlists this large are no playlists (the loader refuses them too).

ShowFiles::Answer result(int code, const std::string& message, Json::Value extra = Json::Value()) {
    ShowFiles::Answer a;
    a.code = code;
    a.body = extra.isObject() ? extra : Json::Value(Json::objectValue);
    if (code == 200)
        SetOKResult(a.body, message);
    else
        SetErrorResult(a.body, code, message);
    return a;
}

bool readFile(const std::string& path, std::string& out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out = GetFileContents(path);
    return true;
}

std::string describeProblems(const std::vector<ConfigProblem>& problems) {
    size_t n = 0;
    for (const auto& p : problems) n += p.warning ? 0 : 1;
    return "Nothing saved: " + std::to_string(n) + (n == 1 ? " problem" : " problems") + " to fix";
}

}  // namespace

ShowFiles::ShowFiles(std::string dir, Applier apply, std::function<int64_t()> nowMs)
    : mediaDir(std::move(dir)), apply(std::move(apply)), nowMs(std::move(nowMs)), history(mediaDir) {}

bool ShowFiles::ParseKind(const std::string& text, Kind& out) {
    if (text == "playlists")
        out = Kind::Playlist;
    else if (text == "schedule")
        out = Kind::Schedule;
    else if (text == "config")
        out = Kind::Config;
    else
        return false;
    return true;
}

const char* ShowFiles::KindName(Kind kind) {
    switch (kind) {
        case Kind::Playlist:
            return "playlists";
        case Kind::Schedule:
            return "schedule";
        default:
            return "config";
    }
}

bool ShowFiles::ValidName(Kind kind, const std::string& name) const {
    switch (kind) {
        case Kind::Playlist:
            // A name ending in ".lseq" would start the sequence of that name
            // instead; the name must also make a plain file name.
            return !name.empty() && name.size() <= 200 && !endsWith(name, ".lseq") &&
                   FileStore::validName(name + ".json");
        case Kind::Schedule:
            return name == "schedule.json";
        default:
            return std::find(std::begin(kConfigFiles), std::end(kConfigFiles), name) !=
                   std::end(kConfigFiles);
    }
}

std::string ShowFiles::PathOf(Kind kind, const std::string& name) const {
    if (kind == Kind::Playlist) return mediaDir + "/playlists/" + name + ".json";
    return mediaDir + "/config/" + name;
}

std::string ShowFiles::EmptyDocument(Kind kind, const std::string& name) {
    if (kind == Kind::Schedule) return "[]\n";
    if (kind == Kind::Playlist) return "";
    if (name == "co-universes.json") return "{\n\t\"channelOutputs\" : []\n}\n";
    if (name == "ci-universes.json") return "{\n\t\"channelInputs\" : []\n}\n";
    if (name == "model-overlays.json") return "{\n\t\"models\" : []\n}\n";
    return "{\n\t\"remaps\" : []\n}\n";
}

std::vector<ConfigProblem> ShowFiles::Check(Kind kind, const std::string& name, const Json::Value& doc,
                                            bool fromPage) {
    if (kind == Kind::Playlist) return Playlist::Check(doc);
    if (kind == Kind::Schedule) return Scheduler::Check(doc);
    // The shape the daemon's loader judges the file by comes first: the page
    // must never store a file the loader will refuse.
    std::string shape = ConfigShapes::Check(name, doc);
    if (!shape.empty()) return {{"", shape, false}};
    if (name == "co-universes.json")
        return CheckChannelOutputs(doc, fromPage ? OverlapRule::Refuse : OverlapRule::Warn);
    if (name == "model-overlays.json") return GlazeManager::CheckModelMap(doc);
    if (name == "channelremap.json") return CheckChannelRemaps(doc);
    std::vector<ConfigProblem> problems;
    ParseInputConfig(doc, problems);
    return problems;
}

std::string ShowFiles::EtagOf(const std::string& content) {
    return "\"" + History::ContentHash(content) + "\"";
}

bool ShowFiles::ParseJson(const std::string& text, Json::Value& out, std::string& error) {
    // The daemon's one parser of outside JSON, with its depth limit and the
    // editor's budget: the values are counted before any is built, so a
    // refused document costs no more than its text.
    JsonLimits limits;
    limits.maxBytes = kMaxDocumentBytes;
    limits.maxValues = kMaxDocumentValues;
    limits.strict = true;
    if (::ParseJson(text, out, error, limits)) return true;
    // "not valid JSON: * Line 3, Column 5  Missing ','" -> "... Line 3, ..."
    const std::string bullet = "not valid JSON: * ";
    if (error.compare(0, bullet.size(), bullet) == 0) error.erase(bullet.size() - 2, 2);
    return false;
}

ShowFiles::Answer ShowFiles::Read(Kind kind, const std::string& name) {
    if (!ValidName(kind, name)) return result(404, "No such file: " + name);
    std::string content;
    Answer a;
    if (readFile(PathOf(kind, name), content)) {
        a.text = content;
        a.etag = EtagOf(content);
        return a;
    }
    if (kind == Kind::Playlist) return result(404, "No playlist named " + name);
    a.text = EmptyDocument(kind, name);
    a.etag = EtagOfMissing();
    return a;
}

bool ShowFiles::Stale(Kind kind, const std::string& name, const std::string& ifMatch, Answer& conflict) {
    if (ifMatch.empty()) return false;
    std::string content;
    bool exists = readFile(PathOf(kind, name), content);
    std::string current = exists ? EtagOf(content) : EtagOfMissing();
    if (ifMatch == current || (ifMatch == "*" && exists)) return false;
    Json::Value extra;
    extra["etag"] = current;
    conflict =
        result(409,
               std::string(kind == Kind::Playlist ? "The playlist " + name : name) +
                   " was changed elsewhere since you opened it (another page or phone). Nothing was saved: "
                   "load it again to see the other version.",
               extra);
    conflict.etag = current;
    return true;
}

ShowFiles::Answer ShowFiles::CheckOnly(Kind kind, const std::string& name, const std::string& body) {
    if (!ValidName(kind, name)) return result(404, "No such file: " + name);
    Json::Value doc;
    std::string error;
    std::vector<ConfigProblem> problems;
    if (!ParseJson(body, doc, error))
        problems.push_back({"", error, false});
    else
        problems = Check(kind, name, doc, true);
    return result(200, HasConfigErrors(problems) ? "Problems found" : "No problems",
                  ConfigProblemsJson(problems));
}

ShowFiles::Answer ShowFiles::Save(Kind kind, const std::string& name, const std::string& body,
                                  const std::string& ifMatch, const std::string& ifNoneMatch,
                                  const std::string& by) {
    if (!ValidName(kind, name)) {
        if (kind == Kind::Playlist)
            return result(400, "\"" + name +
                                   "\" cannot be a playlist name: use letters, digits, spaces and "
                                   "punctuation other than / and \\, not starting with a dot");
        return result(404, "No such file: " + name);
    }
    if (body.size() > kMaxDocumentBytes) return result(413, "The document is larger than 4 MB");
    Json::Value doc;
    std::string error;
    if (!ParseJson(body, doc, error)) {
        std::vector<ConfigProblem> p{{"", error, false}};
        return result(400, describeProblems(p), ConfigProblemsJson(p));
    }
    // The file's own name is the playlist's name (a copy keeps no old one).
    if (kind == Kind::Playlist && doc.isObject()) doc["name"] = name;
    std::vector<ConfigProblem> problems = Check(kind, name, doc, true);
    if (HasConfigErrors(problems)) {
        LogInfo(VB_HTTP, "Not saving %s/%s: %s\n", KindName(kind), name.c_str(), problems[0].message.c_str());
        return result(400, describeProblems(problems), ConfigProblemsJson(problems));
    }
    std::lock_guard<std::mutex> l(lock);
    return SaveLocked(kind, name, doc, ifMatch, ifNoneMatch, problems, by);
}

bool ShowFiles::KeepLocked(Kind kind, const std::string& name, const std::string& path,
                           const std::string& old) {
    // Without a note of who saved it, the file's own date says when it was made.
    struct stat st;
    int64_t mtimeMs = stat(path.c_str(), &st) == 0 ? int64_t(st.st_mtime) * 1000 : 0;
    return history.keep(KindName(kind), name, old, nowMs(), mtimeMs);
}

ShowFiles::Answer ShowFiles::SaveLocked(Kind kind, const std::string& name, const Json::Value& doc,
                                        const std::string& ifMatch, const std::string& ifNoneMatch,
                                        std::vector<ConfigProblem> problems, const std::string& by) {
    Answer conflict;
    if (Stale(kind, name, ifMatch, conflict)) return conflict;
    std::string path = PathOf(kind, name);
    std::string old;
    bool exists = readFile(path, old);
    if (exists && ifNoneMatch == "*") {
        Json::Value extra;
        extra["etag"] = EtagOf(old);
        return result(409, "There is already a playlist named " + name + "; choose another name", extra);
    }
    std::string text = SaveJsonToString(doc, "\t") + "\n";
    if (exists && old != text && !KeepLocked(kind, name, path, old))
        return result(
            500, "The earlier version of " + name + " could not be kept (is the disk full?); nothing saved");
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
        return result(500, "Cannot create the folder for " + name + ": " + strerror(errno));
    if (!PutFileContents(path, text))
        return result(500, "Writing " + name + " failed (is the disk full?); the file is as it was");
    LogInfo(VB_HTTP, "Saved %s from the web page\n", path.c_str());
    if (!exists || old != text) history.noteCurrent(KindName(kind), name, text, {nowMs(), by});
    bool applied = apply ? apply(kind, name) : true;
    Json::Value extra = ConfigProblemsJson(problems);
    extra.removeMember("errors");
    extra["etag"] = EtagOf(text);
    extra["applied"] = applied;
    extra["restart"] = !applied;
    Answer a = result(200, applied ? "Saved" : "Saved; restart lyrd for it to take effect", extra);
    a.etag = EtagOf(text);
    return a;
}

ShowFiles::Answer ShowFiles::Remove(Kind kind, const std::string& name, const std::string& ifMatch,
                                    const std::string& by) {
    if (kind != Kind::Playlist) return result(405, "Only playlists can be deleted");
    if (!ValidName(kind, name)) return result(404, "No playlist named " + name);
    std::lock_guard<std::mutex> l(lock);
    Answer conflict;
    if (Stale(kind, name, ifMatch, conflict)) return conflict;
    std::string path = PathOf(kind, name), old;
    if (!readFile(path, old)) return result(404, "No playlist named " + name);
    if (!KeepLocked(kind, name, path, old))
        return result(500, "The playlist could not be kept among the earlier versions; it was not deleted");
    if (unlink(path.c_str()) != 0) return result(500, "Deleting " + name + " failed: " + strerror(errno));
    LogInfo(VB_HTTP, "Deleted %s from the web page (%s)\n", path.c_str(), by.empty() ? "?" : by.c_str());
    Json::Value extra;
    Json::Value& refs = extra["references"] = Json::Value(Json::arrayValue);
    for (const auto& r : ReferencesTo(name)) refs.append(r);
    return result(200, "Deleted " + name + " (it can be restored from its earlier versions)", extra);
}

ShowFiles::Answer ShowFiles::Rename(const std::string& name, const std::string& to,
                                    const std::string& ifMatch, const std::string& by) {
    const Kind kind = Kind::Playlist;
    if (!ValidName(kind, name)) return result(404, "No playlist named " + name);
    if (!ValidName(kind, to))
        return result(400, "\"" + to +
                               "\" cannot be a playlist name: use letters, digits, spaces and "
                               "punctuation other than / and \\, not starting with a dot");
    std::lock_guard<std::mutex> l(lock);
    Answer conflict;
    if (Stale(kind, name, ifMatch, conflict)) return conflict;
    std::string from = PathOf(kind, name), dest = PathOf(kind, to), content;
    if (!readFile(from, content)) return result(404, "No playlist named " + name);
    if (to != name && FileExists(dest))
        return result(409, "There is already a playlist named " + to + "; choose another name");
    Json::Value doc;
    std::string error;
    std::string text = content;
    if (ParseJson(content, doc, error) && doc.isObject()) {
        doc["name"] = to;
        text = SaveJsonToString(doc, "\t") + "\n";
    }
    if (!PutFileContents(dest, text)) return result(500, "Writing " + to + " failed; nothing was renamed");
    if (to != name) {
        unlink(from.c_str());
        history.rename(KindName(kind), name, to);
    }
    // The renamed file holds its new name: new bytes, made by the renamer.
    history.noteCurrent(KindName(kind), to, text, {nowMs(), by});
    LogInfo(VB_HTTP, "Renamed playlist %s to %s from the web page\n", name.c_str(), to.c_str());
    Json::Value extra;
    extra["etag"] = EtagOf(text);
    Json::Value& refs = extra["references"] = Json::Value(Json::arrayValue);
    for (const auto& r : ReferencesTo(name)) refs.append(r);
    Answer a = result(200, "Renamed " + name + " to " + to, extra);
    a.etag = EtagOf(text);
    return a;
}

std::vector<std::string> ShowFiles::ReferencesTo(const std::string& playlist) {
    std::vector<std::string> out;
    Json::Value schedule;
    std::string error;
    if (ParseJson(GetFileContents(PathOf(Kind::Schedule, "schedule.json")), schedule, error) &&
        schedule.isArray()) {
        for (Json::ArrayIndex i = 0; i < schedule.size(); i++) {
            const Json::Value& e = schedule[i];
            if (e.isObject() && e.get("playlist", "") == playlist && !e.get("sequence", false).asBool())
                out.push_back("schedule entry " + std::to_string(i + 1));
        }
    }
    std::string dir = mediaDir + "/playlists";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string file = e->d_name;
            if (file[0] == '.' || !endsWith(file, ".json")) continue;
            Json::Value doc;
            if (!ParseJson(GetFileContents(dir + "/" + file), doc, error) || !doc.isObject()) continue;
            bool uses = false;
            for (const char* section : {"leadIn", "mainPlaylist", "leadOut"})
                for (const auto& entry : doc[section])
                    uses |= entry.isObject() && entry.get("type", "") == "playlist" &&
                            entry.get("name", "") == playlist;
            if (uses) out.push_back("playlist " + file.substr(0, file.size() - 5));
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

ShowFiles::Answer ShowFiles::ListPlaylists() {
    Json::Value extra;
    Json::Value& list = extra["playlists"] = Json::Value(Json::arrayValue);
    std::string dir = mediaDir + "/playlists";
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string file = e->d_name;
            if (file[0] != '.' && endsWith(file, ".json")) names.push_back(file.substr(0, file.size() - 5));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        Json::Value p;
        p["name"] = n;
        Json::Value doc;
        std::string error;
        if (ParseJson(GetFileContents(dir + "/" + n + ".json"), doc, error) && doc.isObject()) {
            p["desc"] = doc.get("desc", "").isString() ? doc["desc"].asString() : "";
            int count = 0;
            for (const char* section : {"leadIn", "mainPlaylist", "leadOut"})
                if (doc[section].isArray()) count += int(doc[section].size());
            p["entries"] = count;
        } else {
            p["error"] = error.empty() ? "not a JSON object" : error;
            // Listed, never a failure of the whole list: one broken file is named.
            extra["problems"].append("playlists/" + n + ".json: " + p["error"].asString());
        }
        list.append(p);
    }
    return result(200, "", extra);
}

ShowFiles::Answer ShowFiles::Versions(Kind kind, const std::string& name) {
    if (!ValidName(kind, name)) return result(404, "No such file: " + name);
    Json::Value extra;
    Json::Value& list = extra["versions"] = Json::Value(Json::arrayValue);
    std::lock_guard<std::mutex> l(lock);
    // Seconds, as every time the page shows; null where not known.
    auto origin = [](const History::Origin& o, Json::Value& j) {
        j["made"] = o.madeMs > 0 ? Json::Value(Json::Int64(o.madeMs / 1000)) : Json::Value();
        j["by"] = o.by.empty() ? Json::Value() : Json::Value(o.by);
    };
    for (const auto& v : history.list(KindName(kind), name)) {
        Json::Value j;
        j["version"] = v.id;
        j["time"] = Json::Int64(v.timeMs / 1000);
        j["size"] = Json::UInt64(v.size);
        origin(v.origin, j);
        list.append(j);
    }
    std::string content;
    if (readFile(PathOf(kind, name), content)) {
        Json::Value& cur = extra["current"];
        cur["size"] = Json::UInt64(content.size());
        origin(history.currentOrigin(KindName(kind), name, content), cur);
    }
    return result(200, "", extra);
}

ShowFiles::Answer ShowFiles::Version(Kind kind, const std::string& name, const std::string& id) {
    if (!ValidName(kind, name)) return result(404, "No such file: " + name);
    std::lock_guard<std::mutex> l(lock);
    Answer a;
    if (!history.read(KindName(kind), name, id, a.text))
        return result(404, "No version " + id + " of " + name);
    return a;
}

ShowFiles::Answer ShowFiles::Difference(Kind kind, const std::string& name, const std::string& id) {
    if (!ValidName(kind, name)) return result(404, "No such file: " + name);
    std::string version, current;
    {
        std::lock_guard<std::mutex> l(lock);
        if (!history.read(KindName(kind), name, id, version))
            return result(404, "No version " + id + " of " + name);
        readFile(PathOf(kind, name), current);  // none (deleted): all of the version is new
    }
    linediff::Result d = linediff::Diff(current, version);
    Json::Value extra;
    Json::Value& lines = extra["lines"] = Json::Value(Json::arrayValue);
    for (const auto& l : d.lines) {
        Json::Value j;
        j["op"] = std::string(1, l.op);
        if (l.op == '~')
            j["count"] = Json::UInt64(l.count);
        else
            j["text"] = l.text;
        lines.append(j);
    }
    extra["added"] = Json::UInt64(d.added);
    extra["removed"] = Json::UInt64(d.removed);
    extra["coarse"] = d.coarse;
    extra["truncated"] = d.truncated;
    return result(200, d.added || d.removed ? "" : "The version is the same as the current file", extra);
}

ShowFiles::Answer ShowFiles::Restore(Kind kind, const std::string& name, const std::string& id,
                                     const std::string& ifMatch, const std::string& by) {
    if (!ValidName(kind, name)) return result(404, "No such file: " + name);
    std::string text;
    {
        std::lock_guard<std::mutex> l(lock);
        if (!history.read(KindName(kind), name, id, text))
            return result(404, "No version " + id + " of " + name);
    }
    // The same way in as any save: checked, the current version kept.
    Answer a = Save(kind, name, text, ifMatch, "", by);
    if (a.code == 200) {
        a.body["Message"] = "Restored an earlier version of " + name;
        LogInfo(VB_HTTP, "Restored %s/%s version %s from the web page\n", KindName(kind), name.c_str(),
                id.c_str());
    }
    return a;
}
