// The base of every playlist entry.
//
// Life of an entry: new, Init(json) (false: discarded), StartPlaying() when
// reached, Process() every playlist tick while IsPlaying(), and the playlist
// advances once IsFinished().  Stop() is only called while playing.
// Subclasses call the base StartPlaying()/Process() last on success.
//
// Base keys read by Init: "enabled" (default true) and "playOnce" (default
// false).  A disabled entry never plays; a play-once entry plays once per
// playlist load.  CanPlay() applies both.
//
// Prep() gets ready ahead what a later StartPlaying needs (the playlist calls
// it on the entry it expects to play next, while the one before plays, and
// then sets `prepared`); Unprep() lets go of it when another entry plays
// next after all.  Starting clears `prepared`.
//
// Threading: entries are used under their playlist's lock.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>

#include "playlist/EntryStatus.h"

class Playlist;

// What every entry kind provides, declared once in each kind's class: the
// constructor its row of the kinds' table (PlaylistEntries) calls, Init
// (false: the entry is discarded), StartPlaying (which begins with
// SkipIfUnplayable) and GetConfig (the base's document plus the kind's own
// fields, secrets masked: status reads and Dump show it).  A kind declares
// beyond these only what it changes.
#define PLAYLIST_ENTRY_KIND(Kind)                                  \
    Kind(Playlist* playlist, PlaylistEntryBase* parent = nullptr); \
    bool Init(Json::Value& config) override;                       \
    int StartPlaying() override;                                   \
    Json::Value GetConfig() override

class PlaylistEntryBase {
public:
    PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent = nullptr);
    virtual ~PlaylistEntryBase();

    virtual bool Init(Json::Value& config);
    virtual int StartPlaying();
    virtual int IsStarted();
    virtual int IsPlaying();
    virtual int IsFinished();
    virtual int Prep();
    virtual void Unprep() { prepared = false; }
    // False for an entry whose Prep() waits on something slow (the network):
    // the playlist then leaves it to prepare when it starts.
    virtual bool CanPrepareAhead() const { return true; }
    virtual int Process();
    virtual int Stop();
    virtual void Pause() {}
    virtual bool IsPaused() { return false; }
    virtual void Resume() {}
    virtual bool HandleSigChild(int pid) { return false; }
    // Logs the entry at debug level: its kind, flags and GetConfig().
    void Dump();
    virtual Json::Value GetConfig();
    virtual Json::Value GetMqttStatus();
    virtual std::string ReplaceMatches(std::string in);
    virtual uint64_t GetLengthInMS() { return 0; }
    virtual uint64_t GetElapsedMS() { return 0; }
    // What the status readers show of this entry while it plays.  The base
    // gives the kind and the times of GetElapsedMS/GetLengthInMS; a kind
    // that plays a file names it (and may take its times from its player).
    virtual EntryStatus GetStatus();
    virtual int GetNextBranchType() { return 0; }
    virtual std::string GetNextSection() { return ""; }
    virtual int GetNextItem() { return 0; }
    virtual std::string GetNextData() { return ""; }

    bool CanPlay();
    void FinishPlay();
    // How every kind's StartPlaying begins: true, with the entry finished,
    // when it may not play (CanPlay); the kind then returns 0.
    bool SkipIfUnplayable();

    std::string type;
    int playlistPosition = 0;
    Playlist* playlist;
    PlaylistEntryBase* parent;
    bool prepared = false;

protected:
    // The whole StartPlaying of a kind that does its work the moment it
    // starts and ends there (command, plugin, playlist, remap): 0 when it
    // may not play, else started, `work` done, finished and 1.
    int PlayAtOnce(const std::function<void()>& work);

    int isStarted = 0;
    int isPlaying = 0;
    int isFinished = 0;
    bool enabled = true;
    bool playOnce = false;
    int playCount = 0;
    Json::Value config;
};
