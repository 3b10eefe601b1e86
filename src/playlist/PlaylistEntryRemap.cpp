#include "playlist/PlaylistEntryRemap.h"

#include "common.h"
#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"

PlaylistEntryRemap::PlaylistEntryRemap(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "remap";
}

bool PlaylistEntryRemap::Init(Json::Value& config) {
    action = toLowerCopy(PlaylistValues::Text(config, "action", "", "remap entry"));
    if (action.empty()) return PlaylistValues::Reject("action", "Missing action entry");
    if (action == "on") action = "enable";
    if (action == "off") action = "disable";
    name = PlaylistValues::Text(config, "name", "", "remap entry");
    if (action != "enable" && action != "disable" && action != "add" && action != "remove")
        return PlaylistValues::Reject(
            "action", "Remap entry: unknown action '" + action + "' (enable, disable, add or remove)");
    if (action == "add") {
        std::string why = ChannelRemaps::Parse(config, remap);
        if (!why.empty()) return PlaylistValues::Reject("", "Remap entry: " + why);
        remap.name = name;
        remap.active = true;
    } else if (name.empty()) {
        return PlaylistValues::Reject("name", "Remap entry: action '" + action + "' needs a \"name\"");
    }
    return PlaylistEntryBase::Init(config);
}

void PlaylistEntryRemap::apply() {
    if (action == "add") {
        std::string error;
        if (AddChannelRemap(remap, error))
            LogInfo(VB_PLAYLIST, "Channel remap '%s' added: %u channels from %u to %u, %u time(s)\n",
                    name.c_str(), remap.count, remap.source, remap.destination, remap.loops);
        else
            LogErr(VB_PLAYLIST, "Channel remap '%s' refused: %s\n", name.c_str(), error.c_str());
        return;
    }
    int n = action == "remove" ? RemoveChannelRemap(name) : SetChannelRemapActive(name, action == "enable");
    if (n == 0)
        LogErr(VB_PLAYLIST, "Remap entry: no channel remap named '%s'\n", name.c_str());
    else
        LogInfo(VB_PLAYLIST, "Channel remap '%s': %s (%d)\n", name.c_str(), action.c_str(), n);
}

int PlaylistEntryRemap::StartPlaying() {
    return PlayAtOnce([this] { apply(); });
}

Json::Value PlaylistEntryRemap::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["action"] = action;
    result["name"] = name;
    if (action == "add") {
        result["source"] = remap.source;
        result["destination"] = remap.destination;
        result["count"] = remap.count;
        result["loops"] = remap.loops;
    }
    return result;
}
