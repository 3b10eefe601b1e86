/*
 * Plays a "both" entry: a media `ClipEntry` and a sequence entry that are opened, started, paused,
 * resumed and stopped together. The media half is optional. If it fails to initialise or to open,
 * the sequence plays alone and `media` is null from then on. Every public method holds `pairLock`
 * while it touches the halves, and `bothHalves` applies an action to whichever halves exist. The
 * end comes when either half finishes, and the other half is then stopped.
 */
#include "playlist/PairedEntry.h"

#include <time.h>

#include <cerrno>

#include "common.h"
#include "mediaoutput/MediaOutput.h"
#include "platform/Logging.h"
#include "platform/MediaDetails.h"
#include "playlist/ClipEntry.h"
#include "playlist/PlaylistEntrySequence.h"

using Guard = std::lock_guard<std::recursive_mutex>;

PairedEntry::PairedEntry(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    LogDebug(VB_PLAYLIST, "PairedEntry::PairedEntry()\n");
    type = "both";
}

PairedEntry::~PairedEntry() {
    // Either half may already be null, and deleting a null pointer does nothing.
    delete media;
    delete sequence;
}

bool PairedEntry::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "PairedEntry::Init()\n");
    media = new ClipEntry(playlist, this);
    sequence = new PlaylistEntrySequence(playlist, this);
    // A media half that fails to initialise does not fail the pair. A sequence half that fails
    // does.
    if (!media->Init(config)) {
        // The sequence plays without its media; keep the name for messages.
        mediaName = config.get("mediaName", "").asString();
        delete media;
        media = nullptr;
    } else {
        mediaName = media->mediaName;
    }
    if (!sequence->Init(config)) return false;
    sequenceName = sequence->sequenceName;
    return PlaylistEntryBase::Init(config);
}

static void SleepMS(int64_t ms) {
    // Splits milliseconds for nanosleep; for example 1250 ms becomes 1 s and 250,000,000 ns.
    struct timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    struct timespec rem;
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int PairedEntry::StartPlaying() {
    LogDebug(VB_PLAYLIST, "PairedEntry::StartPlaying()\n");
    Guard g(pairLock);
    if (SkipIfUnplayable()) return 0;
    // Opening the media first lets its open time be measured against the sync delay below.
    if (media && !media->PreparePlay()) {
        delete media;
        media = nullptr;
    }
    if (!media)
        LogInfo(VB_PLAYLIST, "Skipping media playlist entry, likely blacklisted audio: %s\n",
                mediaName.c_str());
    if (!sequence->PreparePlay(0))
        LogErr(VB_PLAYLIST, "Problems starting sequence: %s\n", sequenceName.c_str());

    // Sending sync requires at least `m_openStartDelay` ms between the media open and the start.
    // For example, with a delay of 100 and an open 30 ms ago, it sleeps 100 − 30 − 2 = 68 ms.
    // While the delay is still −1, elapsed time is never below it, so there is no wait. The lock
    // stays held while sleeping.
    if (media && IsSendingMediaSync() && media->openTimeMS) {
        int64_t e = GetMonotonicMS() - static_cast<int64_t>(media->openTimeMS);
        if (e < ClipEntry::m_openStartDelay) {
            int64_t wait = ClipEntry::m_openStartDelay - e - 2;
            if (wait >= 1) SleepMS(wait);
        }
    }
    // The sequence starts before the media. If either start fails, the other half is stopped and
    // the pair finishes.
    if (!sequence->StartPlaying()) {
        LogErr(VB_PLAYLIST, "Could not start sequence: %s\n", sequenceName.c_str());
        if (media) media->Stop();
        FinishPlay();
        return 0;
    }
    if (media && !media->StartPlaying()) {
        LogErr(VB_PLAYLIST, "Could not start media: %s\n", mediaName.c_str());
        delete media;
        media = nullptr;
        sequence->Stop();
        FinishPlay();
        return 0;
    }
    return PlaylistEntryBase::StartPlaying();
}

int PairedEntry::Process() {
    LogExcess(VB_PLAYLIST, "PairedEntry::Process()\n");
    Guard g(pairLock);
    if (media) media->Process();
    sequence->Process();
    // Whichever half finishes first ends the pair, and the other is stopped if it still plays.
    if (media && media->IsFinished()) {
        FinishPlay();
        if (sequence->IsPlaying()) sequence->Stop();
    }
    if (sequence->IsFinished()) {
        FinishPlay();
        if (media && media->IsPlaying()) media->Stop();
    }
    return PlaylistEntryBase::Process();
}

void PairedEntry::bothHalves(const std::function<void(PlaylistEntryBase&)>& f) {
    if (media) f(*media);
    if (sequence) f(*sequence);
}

int PairedEntry::Stop() {
    LogDebug(VB_PLAYLIST, "PairedEntry::Stop()\n");
    Guard g(pairLock);
    bothHalves([](PlaylistEntryBase& h) { h.Stop(); });
    return PlaylistEntryBase::Stop();
}

void PairedEntry::Pause() {
    Guard g(pairLock);
    bothHalves([](PlaylistEntryBase& h) { h.Pause(); });
}

bool PairedEntry::IsPaused() {
    Guard g(pairLock);
    // When media is present, its pause state stands for the pair.
    if (media) return media->IsPaused();
    return sequence ? sequence->IsPaused() : false;
}

void PairedEntry::Resume() {
    Guard g(pairLock);
    bothHalves([](PlaylistEntryBase& h) { h.Resume(); });
}

int PairedEntry::Prep() {
    Guard g(pairLock);
    if (!CanPlay()) return 0;
    // A half that cannot be opened ahead is opened at the start as before.
    bothHalves([](PlaylistEntryBase& h) { h.Prep(); });
    return PlaylistEntryBase::Prep();
}

void PairedEntry::Unprep() {
    Guard g(pairLock);
    bothHalves([](PlaylistEntryBase& h) { h.Unprep(); });
    PlaylistEntryBase::Unprep();
}

Json::Value PairedEntry::GetConfig() {
    Guard g(pairLock);
    Json::Value result = PlaylistEntryBase::GetConfig();
    if (media) {
        result["media"] = media->GetConfig();
    } else if (sequence) {
        result["media"] = sequence->GetConfig();
    }
    if (sequence) result["sequence"] = sequence->GetConfig();
    return result;
}

EntryStatus PairedEntry::GetStatus() {
    Guard g(pairLock);
    EntryStatus s;
    if (media)
        s = media->GetStatus();
    else if (sequence)
        s = sequence->GetStatus();
    // The pair's own type and sequence name replace whatever the half reported.
    s.type = type;
    s.sequence = sequence ? sequenceName : std::string();
    return s;
}

Json::Value PairedEntry::GetMqttStatus() {
    Guard g(pairLock);
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    // Media times are written first. Any of these keys the sequence reports then overwrite them.
    // For example, media at 50,000 of 200,000 ms gives 150, 200 and 50 seconds unless the sequence
    // supplies its own.
    if (media) {
        uint64_t length = media->GetLengthInMS();
        uint64_t elapsed = media->GetElapsedMS();
        result["secondsRemaining"] = Json::UInt64(length > elapsed ? (length - elapsed) / 1000 : 0);
        result["secondsTotal"] = Json::UInt64(length / 1000);
        result["secondsElapsed"] = Json::UInt64(elapsed / 1000);
        result["mediaName"] = mediaName;
    }
    if (sequence) {
        Json::Value s = sequence->GetMqttStatus();
        for (const char* key : {"sequenceName", "secondsRemaining", "secondsTotal", "secondsElapsed"}) {
            if (s.isMember(key)) result[key] = s[key];
        }
    }
    // Title and artist come from the shared media details, not from either half.
    result["mediaTitle"] = MediaDetails::INSTANCE.title;
    result["mediaArtist"] = MediaDetails::INSTANCE.artist;
    return result;
}

uint64_t PairedEntry::GetLengthInMS() {
    Guard g(pairLock);
    uint64_t seqLength = sequence ? sequence->GetLengthInMS() : 0;
    if (media) {
        uint64_t mediaLength = media->GetLengthInMS();
        // The shorter nonzero length wins. Media of 180,000 ms against a 200,000 ms sequence gives
        // 180,000, and a media length of 0 falls back to the sequence.
        if (mediaLength && (mediaLength < seqLength || !sequence)) return mediaLength;
    }
    return seqLength;
}

uint64_t PairedEntry::GetElapsedMS() {
    Guard g(pairLock);
    // Elapsed time follows the media when present, matching the length above in the usual case.
    if (media) return media->GetElapsedMS();
    if (sequence) return sequence->GetElapsedMS();
    return 0;
}
