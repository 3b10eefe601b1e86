// Playlist entry "both": a channel-data sequence played together with its
// audio or video file.  Both halves start together (honouring the sync
// open-to-start delay) and both end as soon as either ends.  Media that
// cannot be prepared leaves the sequence playing alone.  Prep() opens both
// halves ahead (see ClipEntry and PlaylistEntrySequence).
//
// Threading: `pairLock` (recursive) serialises the playlist thread with status
// readers (GetConfig, GetMqttStatus, GetLengthInMS, GetElapsedMS).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "playlist/PlaylistEntryBase.h"

class ClipEntry;
class PlaylistEntrySequence;

class PairedEntry : public PlaylistEntryBase {
public:
    PLAYLIST_ENTRY_KIND(PairedEntry);
    virtual ~PairedEntry();

    virtual int Process() override;
    virtual int Stop() override;
    virtual void Pause() override;
    virtual bool IsPaused() override;
    virtual void Resume() override;
    virtual int Prep() override;
    virtual void Unprep() override;
    // Both names; the times of the media when there is media, else the sequence's.
    virtual EntryStatus GetStatus() override;
    virtual Json::Value GetMqttStatus() override;
    virtual uint64_t GetLengthInMS() override;
    virtual uint64_t GetElapsedMS() override;

    std::string sequenceName;
    std::string mediaName;
    ClipEntry* media = nullptr;
    PlaylistEntrySequence* sequence = nullptr;
    std::recursive_mutex pairLock;

private:
    // `f` on the media half, then on the sequence half, each when there.
    void bothHalves(const std::function<void(PlaylistEntryBase&)>& f);
};
