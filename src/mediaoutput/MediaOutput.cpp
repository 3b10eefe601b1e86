#include "mediaoutput/MediaOutput.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "channeloutput/SyncSender.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "mediaoutput/CinemaOut.h"
#include "mediaoutput/VLCWorker.h"
#include "platform/Logging.h"
#include "platform/MediaDetails.h"
#include "platform/Warnings.h"
#include "settings.h"

static MediaOutputStatus statusStore;
MediaOutputStatus* mediaOutputStatus = &statusStore;
MediaOutputBase* mediaOutput = nullptr;
std::recursive_mutex mediaOutputLock;

static constexpr int DEFAULT_VOLUME = 70;
static std::mutex volumeLock;  // guards volume, volumePersisted, liveOutputs
static int volume = DEFAULT_VOLUME;
static bool volumePersisted = false;  // after InitMediaOutput, changes are saved
static int savedVolume = -1;          // what volume.json holds (-1: not known to hold anything)
static const char* kVolumeNotSaved =
    "The volume could not be saved to config/volume.json (is the card full or read-only?); "
    "it goes back to the saved one at the next start";
// Never destroyed: the player's playlist is released by a static destructor
// at exit and its media entries unregister their outputs then, after a
// plain static set here may already be gone.
static std::set<MediaOutputBase*>& liveOutputs = *new std::set<MediaOutputBase*>;

// A remote that is told the position of a file it could not open does not
// retry it on every sync packet; an explicit open or start clears this.
static std::string lateJoinFailed;

// The file the master's stop just closed here, and when.  A reordering link
// can deliver the master's closing report (the song's whole length) after
// its stop: joined, that song would be opened past its end and its open,
// start and stop would hold up the next song's start on the media worker.
static std::string closedName;
static int64_t closedAtMS = 0;
static constexpr int64_t CLOSED_STRAGGLER_MS = 2000;
static int64_t (*layerClockMS)() = GetMonotonicMS;

bool IsSendingMediaSync() {
    SyncSender* sync = syncSender();
    return sync && sync->IsSendingSync();
}

// ---- volume

static std::string VolumeFile() {
    return getLyrMediaDir("/config/volume.json");
}

static bool ReadSavedVolume(int& out) {
    std::string path = VolumeFile();
    Json::Value v;
    auto check = [](const Json::Value& d) {
        return d.isObject() && d["volume"].isNumeric() ? "" : "it must hold {\"volume\": a number}";
    };
    LastGoodConfig::Source source = LastGoodConfig::LoadJson(path, v, check);
    if (source == LastGoodConfig::Source::Missing) return false;
    if (source == LastGoodConfig::Source::None) {
        LogWarn(VB_MEDIAOUT, "Ignoring unreadable volume file %s\n", path.c_str());
        return false;
    }
    out = JsonInt(v["volume"], DEFAULT_VOLUME);
    return true;
}

static bool SaveVolume(int v) {
    std::string dir = getLyrMediaDir("/config");
    if (!DirectoryExists(dir)) mkdir(dir.c_str(), 0775);
    Json::Value doc(Json::objectValue);
    doc["volume"] = v;
    if (!PutFileContents(VolumeFile(), SaveJsonToString(doc, "\t") + "\n")) {
        LogWarn(VB_MEDIAOUT, "Could not save the volume to %s\n", VolumeFile().c_str());
        WarningHolder::AddWarning(kVolumeNotSaved);
        return false;
    }
    WarningHolder::RemoveWarning(kVolumeNotSaved);
    return true;
}

int setVolume(int v, bool* saved) {
    v = std::max(0, std::min(100, v));
    bool save;
    {
        std::lock_guard<std::mutex> l(volumeLock);
        // Against what the file holds, not what plays: a value whose save
        // failed is tried again when it is set again.
        save = volumePersisted && v != savedVolume;
        volume = v;
        for (MediaOutputBase* o : liveOutputs) o->RequestVolume(v);
    }
    SetSetting("volume", v);
    bool ok = true;
    if (save) {
        ok = SaveVolume(v);
        std::lock_guard<std::mutex> l(volumeLock);
        if (ok) savedVolume = v;
    } else if (volumePersisted) {
        // Back to the volume the file holds (after one that could not be
        // saved): what plays is what a start will read, so nothing is
        // left unsaved and the warning would stand for good.
        WarningHolder::RemoveWarning(kVolumeNotSaved);
    }
    if (saved) *saved = ok;
    LogDebug(VB_MEDIAOUT, "Volume set to %d%s\n", v, ok ? "" : " (not saved)");
    return v;
}

int getVolume() {
    std::lock_guard<std::mutex> l(volumeLock);
    return volume;
}

void RegisterMediaOutput(MediaOutputBase* output) {
    std::lock_guard<std::mutex> l(volumeLock);
    liveOutputs.insert(output);
}

void UnregisterMediaOutput(MediaOutputBase* output) {
    std::lock_guard<std::mutex> l(volumeLock);
    liveOutputs.erase(output);
}

void InitMediaOutput() {
    int v;
    if (ReadSavedVolume(v)) {
        setVolume(v);
        std::lock_guard<std::mutex> l(volumeLock);
        savedVolume = v;
    } else if (!getSetting("volume").empty()) {
        setVolume(getSettingInt("volume", DEFAULT_VOLUME));
    }
    {
        std::lock_guard<std::mutex> l(volumeLock);
        volumePersisted = true;
    }
    // A remote gets its first song's open and start together with the
    // master's start, and the first output would create libVLC (loading its
    // plug-ins) meanwhile, starting that song a few hundred milliseconds
    // late on a busy board.  So it is created now, on the worker that makes
    // every libVLC call, in the background.
    if (getLyrmode() == REMOTE_MODE && getSettingInt("remotePlaysMedia", 1) != 0)
        VLCWorker::Instance().Post([] { vlcManager.Instance(); });
}

void CleanupMediaOutput() {
    CloseMediaOutput();
    WaitForMediaWorker();
}

// ---- creating outputs

static const char* const AUDIO_EXTENSIONS[] = {"mp3", "ogg",  "oga", "m4a",  "m4p",  "wav", "au",
                                               "wma", "flac", "aac", "opus", "aiff", "aif"};
static const char* const VIDEO_EXTENSIONS[] = {"mp4", "avi", "mov", "mkv", "mpg", "mpeg", "webm",
                                               "flv", "wmv", "m4v", "ogv", "3gp", "ts"};

bool IsExtensionAudio(const std::string& ext) {
    std::string e = toLowerCopy(ext);
    return std::find(std::begin(AUDIO_EXTENSIONS), std::end(AUDIO_EXTENSIONS), e) !=
           std::end(AUDIO_EXTENSIONS);
}

bool IsExtensionVideo(const std::string& ext) {
    std::string e = toLowerCopy(ext);
    return std::find(std::begin(VIDEO_EXTENSIONS), std::end(VIDEO_EXTENSIONS), e) !=
           std::end(VIDEO_EXTENSIONS);
}

MediaOutputBase* CreateMediaOutput(const std::string& mediaFilename, const std::string& videoOut,
                                   MediaOutputStatus* status) {
    size_t dot = mediaFilename.rfind('.');
    std::string ext = dot == std::string::npos ? "" : mediaFilename.substr(dot + 1);
    if (IsExtensionAudio(ext) || IsExtensionVideo(ext)) {
        return new CinemaOutput(mediaFilename, status ? status : mediaOutputStatus, videoOut);
    }
    LogDebug(VB_MEDIAOUT, "No media output plays files of type '%s' (%s)\n", ext.c_str(),
             mediaFilename.c_str());
    return nullptr;
}

std::string ResolveVideoOutput(const std::string& videoOut) {
    std::string out = videoOut == "--Default--" ? getSetting("VideoOutput") : videoOut;
    return out.empty() ? "--Disabled--" : out;
}

// ---- the current output

// A remote that lacks a file the master plays (a yard's remotes often carry
// the sequences only) follows the sequence alone: said once per file at info
// level instead of an error at every open and position.
static bool MissingOnRemote(const std::string& filename) {
    if (getLyrmode() != REMOTE_MODE || filename.empty() || FileExists(ResolveMediaPath(filename)))
        return false;
    if (filename != lateJoinFailed) {
        LogInfo(VB_MEDIAOUT, "Media %s is not on this system; following the sequence only\n",
                filename.c_str());
        lateJoinFailed = filename;
    }
    return true;
}

bool OpenMediaOutput(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    LogDebug(VB_MEDIAOUT, "OpenMediaOutput(%s)\n", filename.c_str());
    if (mediaOutput) CloseMediaOutput();
    if (MissingOnRemote(filename)) return false;
    if (filename == lateJoinFailed) lateJoinFailed.clear();
    mediaOutput = CreateMediaOutput(filename, ResolveVideoOutput("--Default--"));
    if (!mediaOutput) {
        LogErr(VB_MEDIAOUT, "No Media Output handler for %s\n", filename.c_str());
        return false;
    }
    return true;
}

// `live`: msTime is the position now, and moves on until the player starts.
static bool StartAt(const std::string& filename, int msTime, bool live) {
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    LogDebug(VB_MEDIAOUT, "StartMediaOutput(%s, %d)\n", filename.c_str(), msTime);
    if (!MatchesRunningMediaFilename(filename)) {
        if (!OpenMediaOutput(filename)) return false;
    } else if (mediaOutput->IsPlaying()) {
        return true;
    }
    if (!(live ? mediaOutput->StartLive(msTime) : mediaOutput->Start(msTime))) {
        LogErr(VB_MEDIAOUT, "Could not start media %s\n", filename.c_str());
        CloseMediaOutput();
        return false;
    }
    return true;
}

bool StartMediaOutputAt(const std::string& filename, int msTime) {
    return StartAt(filename, msTime, false);
}

bool StartMediaOutput(const std::string& filename) {
    return StartMediaOutputAt(filename, 0);
}

void CloseMediaOutput() {
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    mediaOutputStatus->status = 0;
    if (!mediaOutput) return;
    LogDebug(VB_MEDIAOUT, "CloseMediaOutput(%s)\n", mediaOutput->m_mediaFilename.c_str());
    MediaOutputBase* old = mediaOutput;
    closedName = old->m_mediaFilename;
    closedAtMS = layerClockMS();
    mediaOutput = nullptr;
    old->Close();
    delete old;
    mediaOutputStatus->status = 0;
}

bool MatchesRunningMediaFilename(const std::string& filename) {
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    return mediaOutput && !filename.empty() && mediaOutput->m_mediaFilename == filename;
}

void UpdateMasterMediaPosition(const std::string& filename, float seconds) {
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    if (MatchesRunningMediaFilename(filename)) {
        mediaOutput->AdjustSpeed(seconds);
        return;
    }
    // A remote that missed the open and start (it came up late, or the
    // packets were lost) joins at the master's position.
    if (getLyrmode() != REMOTE_MODE || filename.empty() || filename == lateJoinFailed) return;
    if (MissingOnRemote(filename)) return;
    if (filename == closedName && layerClockMS() - closedAtMS < CLOSED_STRAGGLER_MS) {
        LogDebug(VB_MEDIAOUT, "Media position %0.3f of %s after it was closed: a straggler, ignored\n",
                 seconds, filename.c_str());
        return;
    }
    LogInfo(VB_MEDIAOUT, "Joining media %s at %0.3f\n", filename.c_str(), seconds);
    int ms = static_cast<int>(std::max(0.0f, seconds) * 1000.0f);
    if (!StartAt(filename, ms, true)) lateJoinFailed = filename;
}

void WaitForMediaWorker() {
    VLCWorker::Instance().Drain();
}

void ResetMediaOutputForTesting() {
    CloseMediaOutput();
    WaitForMediaWorker();
    std::lock_guard<std::mutex> l(volumeLock);
    volume = DEFAULT_VOLUME;
    volumePersisted = false;
    savedVolume = -1;
    lateJoinFailed.clear();
    closedName.clear();
    closedAtMS = 0;
    layerClockMS = GetMonotonicMS;
}

void SetMediaLayerClockForTesting(int64_t (*clockMS)()) {
    layerClockMS = clockMS ? clockMS : GetMonotonicMS;
}
