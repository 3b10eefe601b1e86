// Earlier versions of the files the page edits (playlists, the schedule,
// the configuration files), kept in the media directory's
// "history/KIND/NAME/" as one file per version, named by the time it was
// replaced (milliseconds since the epoch).  The newest kKeep are kept.
//
// Threading: not synchronised; its owner (ShowFiles) serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class History {
public:
    static constexpr size_t kKeep = 20;

    struct Version {
        std::string id;  // the file name: milliseconds since the epoch
        int64_t timeMs = 0;
        uint64_t size = 0;
    };

    explicit History(std::string mediaDir);

    // Keeps `content` as the newest version of KIND/NAME, dropping the
    // oldest beyond kKeep.  False (logged) when it cannot be stored.
    bool keep(const std::string& kind, const std::string& name, const std::string& content, int64_t nowMs);
    // Newest first.
    std::vector<Version> list(const std::string& kind, const std::string& name) const;
    // False when there is no such version.
    bool read(const std::string& kind, const std::string& name, const std::string& id,
              std::string& out) const;
    // The versions of `from` become those of `to` (a renamed playlist);
    // versions `to` had are dropped.
    void rename(const std::string& kind, const std::string& from, const std::string& to);

    static bool validId(const std::string& id);

    // Removes the temporary files of versions whose save a kill or power cut
    // interrupted, from every KIND/NAME folder of `mediaDir`'s history;
    // returns how many went.  At start-up only, before any save can run.
    static int SweepInterruptedSaves(const std::string& mediaDir);

private:
    std::string dirOf(const std::string& kind, const std::string& name) const;

    const std::string root;
};
