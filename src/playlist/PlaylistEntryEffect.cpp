/*
 * Starts a named effect when the entry is reached and, unless the effect runs in the background,
 * keeps the entry playing until the effect ends. StartPlaying stores the effect id only for
 * foreground runs. Process polls that id each tick and finishes the entry once the effect stops,
 * and Stop stops the effect by the same id.
 */
#include "playlist/PlaylistEntryEffect.h"

#include "effects/Effects.h"
#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"

PlaylistEntryEffect::PlaylistEntryEffect(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "effect";
}

bool PlaylistEntryEffect::Init(Json::Value& config) {
    std::string where = "effect entry";
    effectName = PlaylistValues::Text(config, "effectName", "", where);
    if (effectName.empty()) return PlaylistValues::Reject("effectName", "Missing effectName entry");
    startChannel = PlaylistValues::Int(config, "startChannel", 0, where);
    loop = PlaylistValues::Bool(config, "loop", false, where);
    background = PlaylistValues::Bool(config, "background", false, where);
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryEffect::StartPlaying() {
    if (SkipIfUnplayable()) return 0;
    PlaylistEntryBase::StartPlaying();
    int id = StartEffect(effectName, startChannel, loop ? 1 : 0, background);
    // A failed start (negative id) finishes with 0, and a background start finishes at once with
    // 1. The id is not kept in either case, so Stop leaves a background effect running.
    if (id < 0 || background) {
        FinishPlay();
        return id < 0 ? 0 : 1;
    }
    effectId = id;
    return 1;
}

int PlaylistEntryEffect::Process() {
    // effectId is reset before finishing, so a later Stop does not act on an effect that has
    // already ended.
    if (isPlaying && effectId >= 0 && !IsEffectRunning(effectId)) {
        effectId = -1;
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryEffect::Stop() {
    if (effectId >= 0) StopEffect(effectId);
    effectId = -1;
    return PlaylistEntryBase::Stop();
}

Json::Value PlaylistEntryEffect::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["effectName"] = effectName;
    result["startChannel"] = startChannel;
    result["loop"] = loop;
    result["background"] = background;
    return result;
}
