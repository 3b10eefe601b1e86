// Whether a configuration file would load: the check a restore runs on
// every file of an archive before anything is replaced.  Each kind of file
// is read the way its loader reads it (the schedule entry by entry, the
// remaps and the input universes by their own parsers); a file whose kind
// is not known here only has to be readable (JSON when it is named .json).
//
// Threading: any thread; no state.
#pragma once

#include <string>

class ConfigCheck {
public:
    // relPath: the file's path in the media directory ("settings",
    // "config/schedule.json", "playlists/show.json", ...).  "" when the
    // content would load, else the reason.
    static std::string Check(const std::string& relPath, const std::string& content);
};
