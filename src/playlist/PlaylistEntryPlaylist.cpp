#include "playlist/PlaylistEntryPlaylist.h"

#include "platform/Logging.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistValues.h"

PlaylistEntryPlaylist::PlaylistEntryPlaylist(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "playlist";
}

bool PlaylistEntryPlaylist::Init(Json::Value& config) {
    playlistName = PlaylistValues::Text(config, "name", "", "playlist entry");
    if (playlistName.empty()) return PlaylistValues::Reject("name", "Missing name entry");
    return PlaylistEntryBase::Init(config);
}

// Finishing at once lets the owning playlist switch to the inserted one in
// the same tick.
int PlaylistEntryPlaylist::StartPlaying() {
    return PlayAtOnce([this] {
        if (playlist && playlistName == playlist->GetPlaylistName()) {
            LogErr(VB_PLAYLIST, "Playlist '%s' can not play itself; entry skipped\n", playlistName.c_str());
        } else if (playlist) {
            playlist->InsertPlaylistAsNext(playlistName, 0, -1);
        }
    });
}

Json::Value PlaylistEntryPlaylist::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["name"] = playlistName;
    return result;
}
