// Playlist entry "pause": waits "duration" seconds (fractions allowed) and
// ends.  It can be paused itself: the remaining time is kept until Resume.
// GetConfig carries "duration" and "remaining" (seconds).
//
// Threading: playlist thread; status readers see atomics only.
#pragma once

#include <atomic>
#include <cstdint>

#include "playlist/PlaylistEntryBase.h"

class PlaylistEntryPause : public PlaylistEntryBase {
public:
    PLAYLIST_ENTRY_KIND(PlaylistEntryPause);

    virtual int Process() override;
    virtual int Stop() override;
    virtual void Pause() override;
    virtual bool IsPaused() override;
    virtual void Resume() override;
    virtual Json::Value GetMqttStatus() override;
    virtual uint64_t GetLengthInMS() override;
    virtual uint64_t GetElapsedMS() override;

    double duration = 0;  // seconds

    // The longest pause: a week (longer is cut to it with a warning).  The
    // page's form says the same (www/ui/entries.json, checked by a test).
    static constexpr double MAX_SECONDS = 7 * 24 * 3600.0;

    // Test seam: the millisecond clock (GetMonotonicMS when null: a clock
    // step must not cut a pause short or stretch it).
    static int64_t (*clockMS)();

private:
    int64_t NowMS();

    std::atomic<int64_t> startMS{0};      // when it (re)started, shifted back by time already spent
    std::atomic<int64_t> pausedAtMS{-1};  // elapsed ms while paused; -1 when not
    std::atomic<uint64_t> finishedElapsedMS{0};
};
