/*
 * Maps the type strings of playlist files to entry classes through one static table, so creation,
 * lookup and the type names stay in one place. CreatePlaylistEntry finds the row by exact string
 * comparison and calls its factory, which only constructs; the caller still runs Init.
 * EntryFilenames takes the file names out of the three kinds that carry them, using runtime type
 * checks.
 */
#include "playlist/PlaylistEntries.h"

#include "playlist/ClipEntry.h"
#include "playlist/FeedEntry.h"
#include "playlist/PairedEntry.h"
#include "playlist/PlaylistEntryBranch.h"
#include "playlist/PlaylistEntryCommand.h"
#include "playlist/PlaylistEntryEffect.h"
#include "playlist/PlaylistEntryImage.h"
#include "playlist/PlaylistEntryPause.h"
#include "playlist/PlaylistEntryPlaylist.h"
#include "playlist/PlaylistEntryPlugin.h"
#include "playlist/PlaylistEntryRemap.h"
#include "playlist/PlaylistEntrySequence.h"
#include "playlist/PlaylistEntryURL.h"
#include "playlist/ShellEntry.h"

namespace {
// One factory per kind, instantiated for each row of the table; every listed kind must offer the
// (playlist, parent) constructor.
template <class Kind>
PlaylistEntryBase* make(Playlist* pl, PlaylistEntryBase* parent) {
    return new Kind(pl, parent);
}
}  // namespace

const std::vector<EntryKind>& EntryKinds() {
    // Built once on first use, since initialisation of a function-local static is thread-safe from
    // C++11 on; the returned reference stays valid for the life of the program.
    static const std::vector<EntryKind> kinds = {
        {"both", make<PairedEntry>, true},
        {"branch", make<PlaylistEntryBranch>, false},
        {"command", make<PlaylistEntryCommand>, true},
        {"dynamic", make<FeedEntry>, false},
        {"effect", make<PlaylistEntryEffect>, true},
        {"image", make<PlaylistEntryImage>, false},
        {"media", make<ClipEntry>, true},
        {"pause", make<PlaylistEntryPause>, true},
        {"playlist", make<PlaylistEntryPlaylist>, false},
        {"plugin", make<PlaylistEntryPlugin>, false},
        {"remap", make<PlaylistEntryRemap>, true},
        {"script", make<ShellEntry>, true},
        {"sequence", make<PlaylistEntrySequence>, true},
        {"url", make<PlaylistEntryURL>, true},
    };
    return kinds;
}

const EntryKind* FindEntryKind(const std::string& type) {
    // Linear scan in table order with a case-sensitive comparison, so "Media" matches nothing and
    // the caller gets null.
    for (const EntryKind& k : EntryKinds())
        if (type == k.type) return &k;
    return nullptr;
}

PlaylistEntryBase* CreatePlaylistEntry(const std::string& type, Playlist* pl, PlaylistEntryBase* parent) {
    const EntryKind* k = FindEntryKind(type);
    return k ? k->make(pl, parent) : nullptr;
}

void EntryFilenames(PlaylistEntryBase* entry, std::string& sequence, std::string& media) {
    // Only the matching fields are assigned; any string the kind does not carry keeps whatever the
    // caller passed in.
    if (auto* s = dynamic_cast<PlaylistEntrySequence*>(entry)) {
        sequence = s->sequenceName;
    } else if (auto* c = dynamic_cast<ClipEntry*>(entry)) {
        media = c->mediaName;
    } else if (auto* p = dynamic_cast<PairedEntry*>(entry)) {
        sequence = p->sequenceName;
        media = p->mediaName;
    }
}
