// Earlier versions of the files the page edits (playlists, the schedule,
// the configuration files), kept in the media directory's
// "history/KIND/NAME/" as one file per version, named by the time it was
// replaced (milliseconds since the epoch).  The newest kKeep are kept.
//
// Where a version came from: each save notes who made the content now
// current ("current.about": the time, the saver's address and a hash of the
// bytes); when that content is replaced, its version takes the note along
// as "ID.about".  A note whose hash does not match the content replaced (the
// file was changed by hand or by a restored backup) is not believed: the
// caller's fallback time (the file's own date) stands and the saver is not
// known.  Versions kept before these notes existed read as not known.
//
// Threading: not synchronised; its owner (ShowFiles) serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class History {
public:
    static constexpr size_t kKeep = 20;

    // Who made a content and when; 0 and "" when not known.
    struct Origin {
        int64_t madeMs = 0;
        std::string by;
    };

    struct Version {
        std::string id;      // the file name: milliseconds since the epoch
        int64_t timeMs = 0;  // when it was replaced
        uint64_t size = 0;
        Origin origin;  // when it was made and by whom
    };

    explicit History(std::string mediaDir);

    // Keeps `content` as the newest version of KIND/NAME, dropping the
    // oldest beyond kKeep.  Its origin is the current note when that note
    // is of these bytes, else {fallbackMadeMs, ""}.  False (logged) when it
    // cannot be stored.
    bool keep(const std::string& kind, const std::string& name, const std::string& content, int64_t nowMs,
              int64_t fallbackMadeMs = 0);
    // Notes that `content` is now KIND/NAME's current file, made as
    // `origin` says.  False (logged) when the note cannot be written; the
    // save it describes stands.
    bool noteCurrent(const std::string& kind, const std::string& name, const std::string& content,
                     const Origin& origin);
    // The origin of `content` as the current note tells it ({} when the
    // note is missing or of other bytes).
    Origin currentOrigin(const std::string& kind, const std::string& name, const std::string& content) const;
    // Newest first.
    std::vector<Version> list(const std::string& kind, const std::string& name) const;
    // False when there is no such version.
    bool read(const std::string& kind, const std::string& name, const std::string& id,
              std::string& out) const;
    // The versions of `from` become those of `to` (a renamed playlist);
    // versions `to` had are dropped.
    void rename(const std::string& kind, const std::string& from, const std::string& to);

    static bool validId(const std::string& id);
    // FNV-1a of the bytes as 16 hex digits: tells one content from another
    // (the notes' check, the editors' ETags), with no secret to guard.
    static std::string ContentHash(const std::string& content);

    // Removes the temporary files of versions whose save a kill or power cut
    // interrupted, from every KIND/NAME folder of `mediaDir`'s history;
    // returns how many went.  At start-up only, before any save can run.
    static int SweepInterruptedSaves(const std::string& mediaDir);

private:
    std::string dirOf(const std::string& kind, const std::string& name) const;

    const std::string root;
};
