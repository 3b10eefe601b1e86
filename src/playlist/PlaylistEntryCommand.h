// Playlist entry "command": runs one command of the command registry with
// "command" (its name, required) and "args" (a list; numbers and booleans
// are passed as text) and ends at once.  A failing command is logged; the
// playlist goes on.
//
// Threading: playlist thread.
#pragma once

#include <string>
#include <vector>

#include "playlist/PlaylistEntryBase.h"

class PlaylistEntryCommand : public PlaylistEntryBase {
public:
    PLAYLIST_ENTRY_KIND(PlaylistEntryCommand);

    std::string command;
    std::vector<std::string> args;
    std::string lastResult;
    bool lastFailed = false;

private:
    void run();
};
