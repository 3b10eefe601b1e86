// What the playlist engine asks of the front that starts and stops
// playlists (the daemon's Player): the playlist commands and a stop asked for
// over MQTT go through it, because the front records how a playlist was
// started and stopped (a forced stop makes the scheduler leave that schedule
// entry alone).  The front implements this and hands itself in at start
// (SetPlaylistFront, RegisterPlaylistCommands), so the engine never names it.
//
// Every argument is given: these are the front's own calls, without their
// defaults.  repeat -1 keeps the playlist's own repeat flag; positions -1
// mean "from the start" / "to the end".  GetStatus: 0 idle, 1 playing,
// 2 stopping gracefully, 3 stopping after loop, 4 stopping now, 5 paused.
//
// Threading: called from HTTP, MQTT, command-socket and main-loop threads;
// the front guards itself.  The front is set once, before those threads
// start, and lives until the process ends.
#pragma once

#include <string>

class PlaylistFront {
public:
    virtual ~PlaylistFront() {}

    virtual bool IsPlaying() = 0;
    virtual int GetStatus() = 0;
    virtual std::string GetPlaylistName() = 0;

    virtual int StartPlaylist(const std::string& name, int repeat, int startPosition, int endPosition,
                              int priority) = 0;
    virtual void InsertPlaylistAsNext(const std::string& name, int position, int endPosition) = 0;
    virtual void InsertPlaylistImmediate(const std::string& name, int position, int endPosition) = 0;

    virtual void StopNow(int forced) = 0;
    virtual void StopGracefully(int forced, int afterCurrentLoop) = 0;

    virtual void NextItem() = 0;
    virtual void PrevItem() = 0;
    virtual void RestartItem() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
};

// The front the playlist in charge stops through; null until one is set
// (a playlist without a front, as in the unit tests, stops itself).
void SetPlaylistFront(PlaylistFront* front);
PlaylistFront* GetPlaylistFront();
