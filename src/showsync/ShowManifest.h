// Which files a show needs on a board, worked out from the master's
// playlists and schedule alone (no file system, no network): the sequences
// of every sequence and paired entry, the audio and video of media and
// paired entries, the effects and pictures, and the playlists themselves
// (with what the schedule starts).
//
// Collect() lists what the show refers to; ForBoard() turns that into the
// files one board needs, by what the board does: a remote that plays no
// media gets no media, and only a board that runs playlists gets them.
// Where a media file lives (music or videos) and which media a sequence
// names in its header are asked of callbacks, so the caller decides how to
// look (the master looks in its own media directory).
//
// Threading: pure functions; the callbacks are called on the caller's thread.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

class ShowManifest {
public:
    enum class Kind { Sequence, Media, Effect, Image, Playlist, MediaFolder };

    // One thing the show refers to, and the first place that does.
    struct Item {
        Kind kind;
        std::string name;  // a file name (Media: without folder; MediaFolder: "music" or "videos")
        std::string from;  // e.g. "playlist show" or "schedule entry 3"
        bool operator==(const Item& o) const { return kind == o.kind && name == o.name; }
    };

    // A file of the media directory: folder ("sequences", "music", ...) and name.
    struct File {
        std::string folder;
        std::string name;
        std::string from;
        std::string path() const { return folder + "/" + name; }
        bool operator<(const File& o) const { return path() < o.path(); }
        bool operator==(const File& o) const { return folder == o.folder && name == o.name; }
    };

    // What a board does with the show.
    struct Role {
        bool playsMedia = true;
        bool runsPlaylists = false;
    };

    // The media file a sequence's header names ("" for none).
    using MediaOfSequence = std::function<std::string(const std::string& sequence)>;
    // The folder ("music" or "videos") that holds a media file, "" when neither.
    using MediaFolder = std::function<std::string(const std::string& media)>;
    // The file names of a folder (for entries that pick a random file of it).
    using FolderFiles = std::function<std::vector<std::string>(const std::string& folder)>;

    // Everything `playlists` (name -> document) and `schedule` (the schedule
    // file's array) refer to, each item once, in the order first met.
    // Disabled entries and disabled schedule entries are left out.
    static std::vector<Item> Collect(const std::map<std::string, Json::Value>& playlists,
                                     const Json::Value& schedule, const MediaOfSequence& mediaOfSequence);

    // The files a board of `role` needs, sorted and without duplicates.
    // Media that is in neither folder, and names that cannot be a file of
    // a folder (a path, a hidden name), go to `unresolved` as text.
    static std::vector<File> ForBoard(const std::vector<Item>& items, const Role& role,
                                      const MediaFolder& mediaFolder, const FolderFiles& folderFiles,
                                      std::vector<std::string>& unresolved);

    // A playlist's file name: "show" -> "show.json".
    static std::string PlaylistFile(const std::string& name);
    // An effect's file name: "snow" or "snow.lseq" -> "snow.lseq".
    static std::string EffectFile(const std::string& name);
};
