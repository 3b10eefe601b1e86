// Whether the media outputs can actually play, told where a person looks.
//
// A show whose song cannot be heard used to look healthy: libVLC said why in
// its log (with no usable audio device, "failed to create audio output" 100
// times a second) while the status listed the song and /healthz said "ok".
// Here each cause (no audio device, no video device, a file libVLC cannot
// open, an output that fails mid-song) raises a warning that names the file
// and libVLC's reason (status, page, Home Assistant), marks /healthz
// degraded, and is counted for /metrics.  The warnings go when a later song
// plays fine (media time past kFineMS with no problem reported during it).
//
// libVLC's error lines pass through LogOnce, so that a message repeated by
// the second is logged once, until a song plays fine again.
//
// Threading: any thread (libVLC's log and event threads, the main loop, the
// HTTP workers); one lock, held for copies and small map updates only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

class MediaHealth {
public:
    enum class Cause { AudioDevice, VideoDevice, OpenFile, FailedMidSong };
    static constexpr int kCauses = 4;
    static constexpr int64_t kFineMS = 2000;
    // Distinct libVLC messages remembered for LogOnce; beyond it, new ones
    // are counted, not logged.
    static constexpr size_t kMaxRemembered = 64;

    // The name used in /metrics ("audio_device", "video_device",
    // "open_file", "failed_mid_song").
    static const char* CauseName(Cause c);
    // Whether a libVLC error line says an output cannot play, and why.
    // Pure: the text as libVLC formatted it.
    static bool Classify(const std::string& text, Cause& cause);

    // The daemon's one instance.
    static MediaHealth& Daemon();

    // A song is about to play: problems are judged against it from now on.
    void SongStarting(const std::string& file);
    // Something keeps the song (or the current one when `file` is "") from
    // being seen or heard.  Raises or replaces the cause's warning and
    // counts it once per song.
    void Problem(Cause cause, const std::string& detail, const std::string& file = "");
    // The current song's media time reached `ms`: past kFineMS with no
    // problem since SongStarting, every warning goes and LogOnce forgets.
    void Played(int64_t ms);

    // True when `text` (a libVLC error line) should be logged now: the first
    // time it is seen since the last song that played fine.
    bool LogOnce(const std::string& text);

    // Counted problems of a cause since start.
    uint64_t Count(Cause c) const;
    // The warnings raised now, one line each joined by "; " ("" when none):
    // what makes /healthz degraded.
    std::string Degraded() const;
    // How many repeated libVLC lines were left out of the log.
    uint64_t Suppressed() const;

    // Forgets everything (tests).
    void Reset();

private:
    mutable std::mutex lock;
    std::string song;
    bool songHadProblem = false;
    bool songFine = false;
    std::set<int> countedThisSong;
    std::map<int, std::string> raised;  // cause -> warning text
    uint64_t counts[kCauses] = {0, 0, 0, 0};
    std::map<std::string, uint64_t> seen;  // libVLC line -> times seen
    uint64_t suppressed = 0;
};
