// What every status reader shows of the entry that plays: the command
// socket's status reply, GET /lyrd/status, MQTT and Home Assistant.  Each
// entry kind fills its own (PlaylistEntryBase::GetStatus); the readers only
// format it, so a kind is described in one place and they cannot disagree.
//
// Threading: a plain value; made under the playlist's lock, read anywhere.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

struct EntryStatus {
    std::string type;      // the kind ("both", "media", ...); a dynamic entry reports the entry it made
    std::string sequence;  // the sequence file, or a script entry's script
    std::string media;     // the media file
    uint64_t elapsedMS = 0;
    uint64_t lengthMS = 0;  // 0: no end known (nothing remains to report)

    // Whole seconds, as every reader reports them (never negative, at most INT_MAX).
    int ElapsedSeconds() const;
    int RemainingSeconds() const;

    // The form it travels in inside the player's status document
    // ("entryStatus"), and back; a missing or malformed document reads as an
    // empty status, never as an error.
    Json::Value ToJSON() const;
    static EntryStatus FromJSON(const Json::Value& v);

    // What a remote plays, driven by its master rather than a playlist: the
    // sequence player's file and times, the media output's when media plays.
    static EntryStatus OfRemote();

    bool operator==(const EntryStatus& o) const;
};
