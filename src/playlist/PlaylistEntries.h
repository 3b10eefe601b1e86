// The entry kinds a playlist file may name, by their "type": one table that
// the loader's factory, the dynamic entry's allow-list, the page's
// description (www/ui/entries.json, checked against this table by a unit
// test) and the tests all read.  A new kind is its own module, a row here,
// its description in entries.json and its tests.
//
// What a kind reports while it plays (its status: names and times) is its
// class's PlaylistEntryBase::GetStatus, reached through `make`.
//
// Threading: the table is constant; any thread.
#pragma once

#include <string>
#include <vector>

class Playlist;
class PlaylistEntryBase;

struct EntryKind {
    const char* type;  // as playlist files name it (exact, case-sensitive)
    PlaylistEntryBase* (*make)(Playlist* playlist, PlaylistEntryBase* parent);
    // Whether a dynamic entry's fetched document may make one.  Kinds that
    // reach outside the entry's own play (branches, other playlists,
    // plug-ins, images of a model, other dynamic entries) may not.
    bool inDynamic;
};

// Every kind, by type.
const std::vector<EntryKind>& EntryKinds();
// The row of `type`, or null when no kind has that name.
const EntryKind* FindEntryKind(const std::string& type);

// A new, not yet initialised entry of `type`, or null when the type is unknown.
PlaylistEntryBase* CreatePlaylistEntry(const std::string& type, Playlist* playlist,
                                       PlaylistEntryBase* parent);

// The sequence and media file names of an entry: sequence entries give the
// sequence, media entries the media, paired entries both.  Others leave both
// strings unchanged.
void EntryFilenames(PlaylistEntryBase* entry, std::string& sequence, std::string& media);
