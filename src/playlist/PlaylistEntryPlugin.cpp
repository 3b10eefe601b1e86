#include "playlist/PlaylistEntryPlugin.h"

#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"

PlaylistEntryPlugin::PlaylistEntryPlugin(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "plugin";
}

bool PlaylistEntryPlugin::Init(Json::Value& config) {
    plugin = PlaylistValues::Text(config, "plugin", "", "plugin entry");
    if (plugin.empty()) return PlaylistValues::Reject("plugin", "Missing plugin entry");
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryPlugin::StartPlaying() {
    return PlayAtOnce(
        [this] { LogInfo(VB_PLAYLIST, "Plug-in '%s' requested; no plug-ins are loaded\n", plugin.c_str()); });
}

Json::Value PlaylistEntryPlugin::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["plugin"] = plugin;
    return result;
}
