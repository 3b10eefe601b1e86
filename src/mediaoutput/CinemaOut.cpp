#include "mediaoutput/CinemaOut.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/SyncSender.h"
#include "common.h"
#include "mediaoutput/MediaHealth.h"
#include "mediaoutput/MediaOutput.h"
#include "mediaoutput/RemoteMediaSync.h"
#include "mediaoutput/VLCCompat.h"
#include "mediaoutput/VLCWorker.h"
#include "platform/Logging.h"
#include "platform/MediaDetails.h"
#include "platform/Warnings.h"
#include "settings.h"

// libVLC event numbers: 265 is the end of the media, 258 the start of opening.
static constexpr int VLC_EVENT_ENDED = 265;
static constexpr int VLC_EVENT_STARTING = 258;

VLCManager vlcManager;
std::string currentMediaFilename;
RateHistory sharedRateHistory;
std::list<float>& lastRates = sharedRateHistory.lastRates;
float& rateSum = sharedRateHistory.rateSum;

// The libVLC side of one output.  The jobs queued on the worker for the
// output share it, so it lives until the last of them has run: the open job
// fills it in, the start job plays it, the stop job stops and releases it.
struct VLCPlayer {
    explicit VLCPlayer(CinemaOutput* owner, const std::string& path) : owner(owner), path(path) {}
    ~VLCPlayer() { Release(); }

    // On the worker.
    void Open(int volume);
    void Play(int64_t ms, bool restart);
    void Release();

    // Set by the open job before `opened`; read by the owner only after it.
    libvlc_media_player_t* player = nullptr;
    libvlc_media_t* media = nullptr;
    // Created and changed by the owner; attached by the owner once started,
    // released with the player.
    libvlc_equalizer_t* equalizer = nullptr;
    std::atomic<bool> opened{false};   // the open job has run
    std::atomic<bool> started{false};  // a start job has played the player
    PlayClock clock;

    std::mutex ownerLock;  // the event callbacks against Stop()
    CinemaOutput* owner;   // null once the output has let go
    const std::string path;
};

struct CinemaPlayback : public RatePlayer {
    CinemaPlayback() : sync(*this, sharedRateHistory) {}

    // The player once the worker has started it, else null.
    libvlc_media_player_t* Live() const { return vlc && vlc->started ? vlc->player : nullptr; }

    void SetRate(float rate) override {
        if (libvlc_media_player_t* p = Live()) libvlc_media_player_set_rate(p, rate);
    }
    void SeekMS(int64_t ms) override {
        libvlc_media_player_t* p = Live();
        if (!p) return;
        vlcSeekMS(p, ms);
        vlc->clock.Reset();
    }

    std::shared_ptr<VLCPlayer> vlc;  // null once stopped
    std::string fullPath;
    int64_t length = 0;
    int64_t lastTime = 0;
    bool equalizerPending = false;  // to attach once the player has started
    RemoteMediaSync sync;
};

// ---- libVLC instance and its log

static const char* const QUIET_VLC_ERRORS[] = {
    "buffer deadlock prevented",
    "cannot estimate delay: Input/output error",
    "cannot connect to session bus: Unable to autolaunch a dbus-daemon without a $DISPLAY for X11",
};

static void LogFromVLC(void* data, int level, const libvlc_log_t* ctx, const char* fmt, va_list args) {
    if (level == LIBVLC_DEBUG) {
        if (!WillLog(LOG_EXCESS, VB_MEDIAOUT)) return;
        char buf[513];
        vsnprintf(buf, sizeof(buf), fmt, args);
        LogExcess(VB_MEDIAOUT, "%s\n", buf);
    } else if (level == LIBVLC_NOTICE || level == LIBVLC_WARNING) {
        if (!WillLog(LOG_DEBUG, VB_MEDIAOUT)) return;
        char buf[256];
        vsnprintf(buf, sizeof(buf), fmt, args);
        LogDebug(VB_MEDIAOUT, "%s\n", buf);
    } else if (level == LIBVLC_ERROR) {
        // Judged whatever the log level: an error may mean the show cannot
        // be heard or seen, which the status and /healthz must say.
        char buf[256];
        vsnprintf(buf, sizeof(buf), fmt, args);
        for (const char* quiet : QUIET_VLC_ERRORS) {
            if (strcmp(buf, quiet) == 0) return;
        }
        MediaHealth::Cause cause;
        if (MediaHealth::Classify(buf, cause)) MediaHealth::Daemon().Problem(cause, buf);
        // libVLC repeats a failing output's error for every block it cannot
        // play (100 a second): each line is logged once until media plays fine.
        if (WillLog(LOG_WARN, VB_MEDIAOUT) && MediaHealth::Daemon().LogOnce(buf))
            LogWarn(VB_MEDIAOUT, "libVLC: %s\n", buf);
    }
}

VLCManager::~VLCManager() {
    // No job may use the instance after its release.
    VLCWorker::Instance().Shutdown();
    std::lock_guard<std::mutex> l(lock);
    if (vlcInstance) {
        // Logging may already be torn down at program exit.
        libvlc_log_unset(vlcInstance);
        libvlc_release(vlcInstance);
        vlcInstance = nullptr;
    }
}

static constexpr int64_t SLOW_VLC_START_MS = 100;

bool VLCManager::HasInstance() {
    std::lock_guard<std::mutex> l(lock);
    return vlcInstance != nullptr;
}

libvlc_instance_t* VLCManager::Instance() {
    std::lock_guard<std::mutex> l(lock);
    if (vlcInstance) return vlcInstance;
    if (FileExists("/etc/lyr/desktop") && getenv("DISPLAY") == nullptr) setenv("DISPLAY", ":0", 1);
    std::vector<const char*> args = {"--no-osd"};
    if (getSettingInt("HardwareDecoding", 1) == 0) args.push_back("--no-hw-dec");
    for (const char* a : {"-A", "alsa", "-I", "dummy"}) args.push_back(a);
    int64_t began = PlayClock::SteadyMS();
    vlcInstance = libvlc_new(static_cast<int>(args.size()), args.data());
    if (!vlcInstance) {
        WarningHolder::AddWarningTimeout("Could not create Video Ouput Device.", 60);
        return nullptr;
    }
    // With its plug-in cache libVLC starts in a few milliseconds; without it
    // every plug-in is loaded and probed, and a remote starts its first
    // entry that much late.
    int64_t took = PlayClock::SteadyMS() - began;
    if (took > SLOW_VLC_START_MS)
        LogWarn(VB_MEDIAOUT,
                "Starting libVLC took %d ms; its plug-in cache may be missing (package libvlc-bin)\n",
                static_cast<int>(took));
    libvlc_log_set(vlcInstance, LogFromVLC, this);
    return vlcInstance;
}

// ---- event callbacks, on libVLC's threads

static void OnEnded(const libvlc_event_t* event, void* data) {
    VLCPlayer* v = static_cast<VLCPlayer*>(data);
    std::lock_guard<std::mutex> l(v->ownerLock);
    if (v->owner) v->owner->Stopped();
}

static void OnStarting(const libvlc_event_t* event, void* data) {
    VLCPlayer* v = static_cast<VLCPlayer*>(data);
    std::lock_guard<std::mutex> l(v->ownerLock);
    if (v->owner) v->owner->Starting();
}

static void OnTimeChanged(const libvlc_event_t* event, void* data) {
    static_cast<VLCPlayer*>(data)->clock.Refreshed(event->u.media_player_time_changed.new_time,
                                                   PlayClock::SteadyMS());
}

// ---- the jobs on the worker

void VLCPlayer::Open(int volume) {
    libvlc_instance_t* instance = vlcManager.Instance();
    if (instance) {
        media = vlcMediaFromPath(instance, path.c_str());
        if (media) player = vlcPlayerFromMedia(instance, media);
        if (!player) {
            LogErr(VB_MEDIAOUT, "Could not create a player for %s\n", path.c_str());
            MediaHealth::Daemon().Problem(MediaHealth::Cause::OpenFile, "no player could be made for it",
                                          path);
            if (media) libvlc_media_release(media);
            media = nullptr;
        } else {
            libvlc_event_manager_t* events = libvlc_media_player_event_manager(player);
            libvlc_event_attach(events, static_cast<libvlc_event_type_t>(VLC_EVENT_ENDED), OnEnded, this);
            libvlc_event_attach(events, static_cast<libvlc_event_type_t>(VLC_EVENT_STARTING), OnStarting,
                                this);
            libvlc_event_attach(events, libvlc_MediaPlayerTimeChanged, OnTimeChanged, this);
            // Before the first sample: the owner can only set it once started.
            libvlc_audio_set_volume(player, volume);
        }
    }
    opened = true;
}

void VLCPlayer::Play(int64_t ms, bool restart) {
    if (!player) return;  // the open failed and said so
    if (restart) libvlc_media_player_set_media(player, media);
    libvlc_media_player_play(player);
    if (ms != 0 || restart) vlcSeekMS(player, ms);
    started = true;
}

void VLCPlayer::Release() {
    if (player) {
        vlcStopAsync(player);
        libvlc_media_player_release(player);
        player = nullptr;
    }
    if (media) libvlc_media_release(media);
    media = nullptr;
    if (equalizer) libvlc_audio_equalizer_release(equalizer);
    equalizer = nullptr;
}

// ---- the output

CinemaOutput::CinemaOutput(const std::string& mediaFilename, MediaOutputStatus* status,
                           const std::string& videoOut) {
    LogExcess(VB_MEDIAOUT, "CinemaOutput::CinemaOutput(%s)\n", mediaFilename.c_str());
    m_mediaOutputStatus = status;
    allowSpeedAdjust = getSettingInt("remoteIgnoreSync", 0) == 0;
    status->status = 0;
    status->secondsElapsed = 0;
    status->subSecondsElapsed = 0;
    status->mediaSeconds = 0.0f;

    std::string path = ResolveMediaPath(mediaFilename);
    MediaHealth::Daemon().SongStarting(path);
    if (!FileExists(path)) {
        LogErr(VB_MEDIAOUT, "%s does not exist!\n", path.c_str());
        MediaHealth::Daemon().Problem(MediaHealth::Cause::OpenFile, "the file does not exist");
        currentMediaFilename = "";
        return;
    }
    currentMediaFilename = mediaFilename;
    m_mediaFilename = mediaFilename;
    data.reset(new CinemaPlayback());
    data->sync.useFine = getSettingInt("remoteFineMediaSync", 0) != 0;
    data->fullPath = path;
    data->vlc = std::make_shared<VLCPlayer>(this, path);
    std::shared_ptr<VLCPlayer> v = data->vlc;
    int volume = m_volume;
    VLCWorker::Instance().Post([v, volume] { v->Open(volume); });

    if (startsWith(getSetting("AudioCardType"), "Dummy")) {
        WarningHolder::AddWarningTimeout("Outputting Audio to Dummy device.", 60);
    }
}

CinemaOutput::~CinemaOutput() {
    LogExcess(VB_MEDIAOUT, "CinemaOutput::~CinemaOutput(%X) %0.3f\n", (unsigned)(uintptr_t)data.get(),
              m_mediaOutputStatus->mediaSeconds);
    Close();
}

void CinemaOutput::FillTotals(int64_t lengthMS) {
    int total = static_cast<int>(lengthMS / 1000);
    m_mediaOutputStatus->secondsRemaining = total;
    m_mediaOutputStatus->subSecondsRemaining = 0;
    m_mediaOutputStatus->minutesTotal = total / 60;
    m_mediaOutputStatus->secondsTotal = total % 60;
}

// Caller: the player has started.
void CinemaOutput::ReadLength() {
    data->length = std::max<int64_t>(0, libvlc_media_player_get_length(data->Live()));
}

void CinemaOutput::ShowStarting() {
    MediaOutputStatus* st = m_mediaOutputStatus;
    st->mediaSeconds = 0.0f;
    st->secondsElapsed = 0;
    st->subSecondsElapsed = 0;
    st->secondsRemaining = static_cast<int>(data->length / 1000);
    st->subSecondsRemaining = static_cast<int>((data->length / 10) % 100);
}

bool CinemaOutput::Start(int msTime) {
    return StartAt(msTime, false);
}

bool CinemaOutput::StartLive(int msTime) {
    return StartAt(msTime, true);
}

bool CinemaOutput::StartAt(int msTime, bool live) {
    LogDebug(VB_MEDIAOUT, "CinemaOutput::Start(%X, %d) %0.3f\n", (unsigned)(uintptr_t)data.get(), msTime,
             m_mediaOutputStatus->mediaSeconds);
    if (!data || !data->vlc) {
        m_mediaOutputStatus->status = 0;
        return false;
    }
    std::shared_ptr<VLCPlayer> v = data->vlc;
    if (v->started) v->clock.Reset();  // else the start job comes first
    int64_t asked = PlayClock::SteadyMS();
    VLCWorker::Instance().Post([v, msTime, live, asked] {
        int64_t late = live ? PlayClock::SteadyMS() - asked : 0;
        v->Play(msTime + late, false);
    });
    FillTotals(data->length);
    m_mediaOutputStatus->status = 1;
    return true;
}

bool CinemaOutput::Stop() {
    LogDebug(VB_MEDIAOUT, "CinemaOutput::Stop(%X) %0.3f\n", (unsigned)(uintptr_t)data.get(),
             m_mediaOutputStatus->mediaSeconds);
    if (data && data->vlc) {
        std::shared_ptr<VLCPlayer> v = std::move(data->vlc);
        {
            std::lock_guard<std::mutex> l(v->ownerLock);
            v->owner = nullptr;
        }
        // The stop waits for libVLC's input to end; the worker does it, before
        // any later start (see VLCWorker).
        VLCWorker::Instance().Post([v] { v->Release(); });
    }
    m_mediaOutputStatus->status = 0;
    return true;
}

bool CinemaOutput::Restart() {
    LogDebug(VB_MEDIAOUT, "CinemaOutput::Restart(%X) %0.3f\n", (unsigned)(uintptr_t)data.get(),
             m_mediaOutputStatus->mediaSeconds);
    if (!data) {
        m_mediaOutputStatus->status = 0;
        return false;
    }
    if (data->vlc) {
        std::shared_ptr<VLCPlayer> v = data->vlc;
        if (v->started) v->clock.Reset();
        VLCWorker::Instance().Post([v] { v->Play(0, true); });
    }
    FillTotals(data->length);
    m_mediaOutputStatus->status = 1;
    return true;
}

bool CinemaOutput::Close() {
    LogDebug(VB_MEDIAOUT, "CinemaOutput::Close() %0.3f\n", m_mediaOutputStatus->mediaSeconds);
    Stop();
    return false;
}

bool CinemaOutput::IsPlaying() {
    LogExcess(VB_MEDIAOUT, "CinemaOutput::IsPlaying() %0.3f\n", m_mediaOutputStatus->mediaSeconds);
    return m_mediaOutputStatus->status == 1;
}

// Only an end, an error or a stop means the media is over: right after
// play() the state still reads "nothing special" until the input reports in,
// and opening or buffering are part of playing.
static bool PlayerIsPlaying(libvlc_media_player_t* player) {
    libvlc_state_t state = libvlc_media_player_get_state(player);
    return state != libvlc_Stopped && state != libvlc_Ended && state != libvlc_Error;
}

static bool PlayerFailedOrEnded(libvlc_media_player_t* player) {
    libvlc_state_t state = libvlc_media_player_get_state(player);
    return state == libvlc_Error || state == libvlc_Ended;
}

bool CinemaOutput::Process() {
    if (!data || !data->vlc) return false;
    VLCPlayer& v = *data->vlc;
    MediaOutputStatus* st = m_mediaOutputStatus;
    if (!v.opened || (v.player && !v.started)) {
        // The worker has not yet opened or started the player.
        if (st->status != 1) return false;
        ApplyRequestedVolume();  // taken now, applied once it plays
        ShowStarting();
        return true;
    }
    libvlc_media_player_t* player = v.player;
    if (!player) {
        st->status = 0;  // the open failed and said so
        return false;
    }
    int64_t t = v.clock.Now(player);
    if (data->length == 0) {
        ReadLength();
        FillTotals(data->length);
    }
    if (t != data->lastTime) data->lastTime = t;
    ApplyRequestedVolume();
    if (data->equalizerPending) {
        libvlc_media_player_set_equalizer(player, v.equalizer);
        data->equalizerPending = false;
    }

    int64_t length = data->length;
    bool ended = false;
    if (t == 0) {
        // A file libVLC cannot open reports time 0 and position 0 forever;
        // its error state is what tells it from one that is still opening.
        if (PlayerFailedOrEnded(player)) {
            if (libvlc_media_player_get_state(player) == libvlc_Error)
                MediaHealth::Daemon().Problem(MediaHealth::Cause::OpenFile, "");
            ended = true;
        } else if (libvlc_media_player_get_position(player) >= -0.5f) {
            ShowStarting();
        } else {
            ended = true;
        }
    } else if (PlayerIsPlaying(player)) {
        int64_t left = std::max<int64_t>(0, length - t);
        st->mediaSeconds = static_cast<float>(t) / 1000.0f;
        st->secondsElapsed = static_cast<int>(st->mediaSeconds);
        st->subSecondsElapsed = static_cast<int>((t / 10) % 100);
        st->secondsRemaining = static_cast<int>(left / 1000);
        st->subSecondsRemaining = static_cast<int>((left / 10) % 100);
        MediaHealth::Daemon().Played(t);
    } else {
        if (libvlc_media_player_get_state(player) == libvlc_Error)
            MediaHealth::Daemon().Problem(MediaHealth::Cause::FailedMidSong, "");
        else if (data->lastTime > 0)
            MediaHealth::Daemon().Played(MediaHealth::kFineMS);  // a short song that played to its end
        ended = true;
    }
    if (ended) {
        st->status = 0;
        st->mediaSeconds = static_cast<float>(length) / 1000.0f;
        st->secondsElapsed = static_cast<int>(st->mediaSeconds);
        st->subSecondsElapsed = static_cast<int>((length / 10) % 100);
        st->secondsRemaining = 0;
        st->subSecondsRemaining = 0;
    }

    if (IsSendingMediaSync()) syncSender()->SendMediaSyncPacket(m_mediaFilename, st->mediaSeconds);

    LogExcess(VB_MEDIAOUT, "Elapsed: %.2d.%.3d  Remaining: %.2d  Total %.2d:%.2d\n", st->secondsElapsed,
              st->subSecondsElapsed, st->secondsRemaining, st->minutesTotal, st->secondsTotal);
    CalculateNewChannelOutputDelay(st->mediaSeconds);
    return st->status == 1;
}

bool CinemaOutput::AdjustSpeed(float masterMediaSeconds) {
    libvlc_media_player_t* player = data ? data->Live() : nullptr;
    if (!player || !allowSpeedAdjust) return true;
    // A sync packet wakes the main loop between two Process() calls; compare
    // against the position now rather than the one of the last call.
    // An output at its end reads the file's whole length (and one ending
    // holds its last time): nothing there to trim, and a rate change would
    // only be counted against the next song.
    if (!PlayerIsPlaying(player)) return true;
    int64_t t = data->vlc->clock.Now(player);
    if (t > 0) m_mediaOutputStatus->mediaSeconds = static_cast<float>(t) / 1000.0f;
    int64_t nowNS = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    data->sync.Follow(nowNS, m_mediaOutputStatus->mediaSeconds, masterMediaSeconds);
    return true;
}

void CinemaOutput::Starting() {}

void CinemaOutput::Stopped() {}

void CinemaOutput::SetVolumeAdjustment(int percent) {
    if (!data || !data->vlc || percent == 0) return;
    LogDebug(VB_MEDIAOUT, "Volume Adjustment:\t%d\n", percent);
    VLCPlayer& v = *data->vlc;
    if (!v.equalizer) v.equalizer = libvlc_audio_equalizer_new_from_preset(0);
    if (!v.equalizer) return;
    float p = libvlc_audio_equalizer_get_preamp(v.equalizer);
    float adjusted = percent > 0 ? p + percent * (20.0f - p) / 100.0f : p + percent * (p + 20.0f) / 100.0f;
    libvlc_audio_equalizer_set_preamp(v.equalizer, adjusted);
    if (libvlc_media_player_t* player = data->Live()) {
        libvlc_media_player_set_equalizer(player, v.equalizer);
    } else {
        data->equalizerPending = true;  // Process attaches it once started
    }
}

const SpeedController* CinemaOutput::GetSpeedController() const {
    return data && data->Live() ? &data->sync.steps : nullptr;
}

int64_t CinemaOutput::GetPlayerTimeMS() {
    libvlc_media_player_t* player = data ? data->Live() : nullptr;
    return player ? data->vlc->clock.Now(player) : -1;
}

bool CinemaOutput::PlayerStarted() const {
    return data && data->Live();
}

bool CinemaOutput::ApplyVolume(int volume) {
    libvlc_media_player_t* player = data ? data->Live() : nullptr;
    return player && libvlc_audio_set_volume(player, volume) == 0;
}
