/*
 * Implements the default life cycle shared by the entry kinds. Init stores the raw config and
 * reads the two base flags, StartPlaying and FinishPlay move the three state flags, and CanPlay
 * and SkipIfUnplayable decide whether a start may proceed. The flag ints and playCount are the
 * shared state that kinds expose through IsStarted, IsPlaying, IsFinished and the status and
 * config views.
 */
#include "playlist/PlaylistEntryBase.h"

#include "common.h"
#include "platform/Logging.h"

PlaylistEntryBase::PlaylistEntryBase(Playlist* playlist, PlaylistEntryBase* parent)
    : type("base"), playlist(playlist), parent(parent) {}

PlaylistEntryBase::~PlaylistEntryBase() {}

bool PlaylistEntryBase::Init(Json::Value& cfg) {
    // The whole document is kept so GetConfig can echo it back; keys are read only when present,
    // so absent ones keep the member defaults.
    config = cfg;
    if (cfg.isMember("enabled")) enabled = cfg["enabled"].asBool();
    if (cfg.isMember("playOnce")) playOnce = cfg["playOnce"].asBool();
    return true;
}

bool PlaylistEntryBase::CanPlay() {
    if (!enabled) return false;
    // playCount rises in StartPlaying, so a play-once entry is refused from its second start on.
    if (playOnce && playCount > 0) return false;
    return true;
}

bool PlaylistEntryBase::SkipIfUnplayable() {
    if (CanPlay()) return false;
    // Marking the entry finished lets the playlist move past it instead of waiting on an entry
    // that never started.
    FinishPlay();
    return true;
}

int PlaylistEntryBase::PlayAtOnce(const std::function<void()>& work) {
    if (SkipIfUnplayable()) return 0;
    // Qualified call: a virtual call would reach the kind's own StartPlaying, which calls
    // PlayAtOnce itself, and would recurse.
    PlaylistEntryBase::StartPlaying();
    work();
    FinishPlay();
    return 1;
}

int PlaylistEntryBase::StartPlaying() {
    isStarted = 1;
    isPlaying = 1;
    isFinished = 0;
    // A start uses up whatever Prep made ready, so prepared is cleared for the next Prep.
    prepared = false;
    playCount++;
    return 1;
}

int PlaylistEntryBase::IsStarted() {
    return isStarted;
}
int PlaylistEntryBase::IsPlaying() {
    return isPlaying;
}
int PlaylistEntryBase::IsFinished() {
    return isFinished;
}
int PlaylistEntryBase::Prep() {
    return 1;
}
int PlaylistEntryBase::Process() {
    return 1;
}

int PlaylistEntryBase::Stop() {
    FinishPlay();
    return 1;
}

void PlaylistEntryBase::FinishPlay() {
    // isStarted is set to 1 here too, so even an entry finished by SkipIfUnplayable without
    // starting reads as started.
    isStarted = 1;
    isPlaying = 0;
    isFinished = 1;
}

void PlaylistEntryBase::Dump() {
    LogDebug(VB_PLAYLIST, "---- Playlist Entry ----\n");
    LogDebug(VB_PLAYLIST, "Entry Type: %s\n", type.c_str());
    LogDebug(VB_PLAYLIST, "Enabled   : %d, Play Once: %d\n", enabled ? 1 : 0, playOnce ? 1 : 0);
    // A kind's own fields come from GetConfig, the view status reads show
    // (secrets masked), so no kind writes its fields out a second time.
    LogDebug(VB_PLAYLIST, "Config    : %s\n", SaveJsonToString(GetConfig()).c_str());
}

Json::Value PlaylistEntryBase::GetConfig() {
    Json::Value result = config;
    // Live values are written over the stored config, so keys of the same name in the file are
    // replaced by the current state.
    result["type"] = type;
    result["enabled"] = enabled ? 1 : 0;
    result["playOnce"] = playOnce ? 1 : 0;
    result["isStarted"] = isStarted;
    result["isPlaying"] = isPlaying;
    result["isFinished"] = isFinished;
    result["playlistPosition"] = playlistPosition;
    return result;
}

EntryStatus PlaylistEntryBase::GetStatus() {
    EntryStatus s;
    s.type = type;
    s.elapsedMS = GetElapsedMS();
    s.lengthMS = GetLengthInMS();
    return s;
}

Json::Value PlaylistEntryBase::GetMqttStatus() {
    Json::Value result;
    result["type"] = type;
    result["playlistPosition"] = playlistPosition;
    return result;
}

std::string PlaylistEntryBase::ReplaceMatches(std::string in) {
    std::map<std::string, std::string> keywords;
    return ReplaceKeywords(in, keywords);
}
