#include "backup/ConfigCheck.h"

#include <json/json.h>

#include <algorithm>

#include "common.h"
#include "config/LastGoodConfig.h"
#include "settings.h"
#include "webpage/ShowFiles.h"

namespace {

std::string checkSettings(const std::string& text) {
    if (text.find('\0') != std::string::npos) return "the file holds NUL bytes";
    size_t pos = 0;
    int line = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string l = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        line++;
        TrimWhiteSpace(l);
        if (l.empty()) continue;
        size_t eq = l.find('=');
        if (eq == std::string::npos || eq == 0)
            return "line " + std::to_string(line) + " is not name = \"value\"";
        std::string name = l.substr(0, eq), value = l.substr(eq + 1);
        TrimWhiteSpace(name);
        TrimWhiteSpace(value);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (name == "lyrMode" && !IsKnownModeString(value))
            return "line " + std::to_string(line) + ": lyrMode \"" + value + "\" is not a mode";
    }
    return "";
}

// The first error the daemon's own check of such a file finds (the check
// the page's editors use), "" when it loads.
std::string firstError(const std::vector<ConfigProblem>& problems) {
    for (const auto& p : problems)
        if (!p.warning) return (p.path.empty() ? "" : p.path + ": ") + p.message;
    return "";
}

std::string checkJson(const std::string& name, const std::string& text) {
    Json::Value doc;
    std::string reason = LastGoodConfig::ParseJson(text, doc);
    if (!reason.empty()) return reason;
    if (name == "config/schedule.json") {
        // The playlists and sequences an entry names may come in the same
        // archive, or later: the scheduler loads such a schedule and warns.
        auto problems = ShowFiles::Check(ShowFiles::Kind::Schedule, "", doc);
        problems.erase(
            std::remove_if(problems.begin(), problems.end(),
                           [](const ConfigProblem& p) { return endsWith(p.message, "' does not exist"); }),
            problems.end());
        return firstError(problems);
    }
    if (startsWith(name, "playlists/"))
        return firstError(ShowFiles::Check(ShowFiles::Kind::Playlist, "", doc));
    for (const char* file :
         {"co-universes.json", "ci-universes.json", "model-overlays.json", "channelremap.json"})
        if (name == std::string("config/") + file)
            return firstError(ShowFiles::Check(ShowFiles::Kind::Config, file, doc));
    if (name == "config/volume.json")
        return doc.isObject() && doc["volume"].isNumeric() ? "" : "it must hold {\"volume\": a number}";
    if (name == "config/commandPresets.json")
        return doc.isObject() && (doc["commands"].isArray() || doc["commands"].isNull())
                   ? ""
                   : "it must hold {\"commands\": [...]}";
    return "";
}

}  // namespace

std::string ConfigCheck::Check(const std::string& relPath, const std::string& content) {
    if (relPath == "settings") return checkSettings(content);
    if (endsWith(relPath, ".json") && (startsWith(relPath, "config/") || startsWith(relPath, "playlists/")))
        return checkJson(relPath, content);
    return "";
}
