#include "backup/ConfigCheck.h"

#include <json/json.h>

#include "channelinput/InputConfig.h"
#include "channeloutput/ChannelRemaps.h"
#include "channeloutput/Sequence.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "scheduler/ScheduleEntry.h"
#include "settings.h"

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

std::string checkSchedule(Json::Value& doc) {
    if (!doc.isArray()) return "it must hold a JSON array of entries";
    for (Json::ArrayIndex i = 0; i < doc.size(); i++) {
        ScheduleEntry e;
        if (!e.LoadFromJson(doc[i], int(i)))
            return "entry " + std::to_string(i) + " is not a valid schedule entry";
    }
    return "";
}

std::string checkJson(const std::string& name, const std::string& text) {
    Json::Value doc;
    std::string reason = LastGoodConfig::ParseJson(text, doc);
    if (!reason.empty()) return reason;
    if (name == "config/schedule.json") return checkSchedule(doc);
    if (name == "config/channelremap.json") {
        ChannelRemaps remaps(LYRD_MAX_CHANNELS);
        std::string error;
        return remaps.Load(doc, error) ? "" : error;
    }
    if (name == "config/ci-universes.json") {
        std::vector<std::string> problems;
        ParseInputConfig(doc, problems);
        return problems.empty() ? "" : problems.front();
    }
    if (name == "config/volume.json")
        return doc.isObject() && doc["volume"].isNumeric() ? "" : "it must hold {\"volume\": a number}";
    if (name == "config/commandPresets.json")
        return doc.isObject() && (doc["commands"].isArray() || doc["commands"].isNull())
                   ? ""
                   : "it must hold {\"commands\": [...]}";
    if (name == "config/co-universes.json" || name == "config/model-overlays.json" ||
        startsWith(name, "playlists/"))
        return LastGoodConfig::MustBeObject(doc);
    return "";
}

}  // namespace

std::string ConfigCheck::Check(const std::string& relPath, const std::string& content) {
    if (relPath == "settings") return checkSettings(content);
    if (endsWith(relPath, ".json") && (startsWith(relPath, "config/") || startsWith(relPath, "playlists/")))
        return checkJson(relPath, content);
    return "";
}
