/*
 * Shows an image on a named overlay model for a set time and then restores the model. Init checks
 * the path, model name, duration and state. StartPlaying draws the image, remembers the model's
 * previous state and applies the configured one. Process ends the entry once elapsed time reaches
 * the length, and release, called from Process, Stop and the destructor, clears the model and puts
 * the old state back.
 */
#include "playlist/PlaylistEntryImage.h"

#include <cmath>

#include "common.h"
#include "overlays/Glaze.h"
#include "overlays/GlazeImage.h"
#include "overlays/GlazeModel.h"
#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"

// Test seam: when null, NowMS uses the monotonic clock.
int64_t (*PlaylistEntryImage::clockMS)() = nullptr;

// A week, like pauses: longer is almost surely a unit typo.
static const double MAX_IMAGE_SECONDS = 7 * 24 * 3600.0;

PlaylistEntryImage::PlaylistEntryImage(Playlist* playlist, PlaylistEntryBase* parent)
    : PlaylistEntryBase(playlist, parent) {
    type = "image";
}

PlaylistEntryImage::~PlaylistEntryImage() {
    // An entry destroyed while its image is still shown gives the model back; release does nothing
    // if it has already run.
    release();
}

int64_t PlaylistEntryImage::NowMS() {
    return clockMS ? clockMS() : GetMonotonicMS();
}

bool PlaylistEntryImage::Init(Json::Value& config) {
    std::string where = "image entry";
    imagePath = PlaylistValues::Text(config, "imagePath", "", where);
    if (imagePath.empty()) return PlaylistValues::Reject("imagePath", "Missing imagePath entry");
    // ImagePath gives an empty string for a path that is not a file inside the images folder, so
    // such entries are refused at load.
    if (ImagePath(imagePath).empty())
        return PlaylistValues::Reject(
            "imagePath", "Image entry '" + imagePath + "' is not a file inside the images folder");
    modelName = PlaylistValues::Text(config, "modelName", "", where);
    if (modelName.empty())
        return PlaylistValues::Reject("modelName",
                                      "Image entry '" + imagePath + "' names no overlay model (modelName)");
    duration = PlaylistValues::Double(config, "duration", 10, where);
    // NaN, infinite or negative durations become 0, so the image ends on the first Process after
    // it starts; anything over a week is capped at 604800 seconds.
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    if (duration > MAX_IMAGE_SECONDS) duration = MAX_IMAGE_SECONDS;
    stateText = PlaylistValues::Text(config, "state", "Enabled", where);
    if (!GlazeState(stateText).isActive())
        return PlaylistValues::Reject(
            "state", "Image entry state '" + stateText + "' is not Enabled, Transparent or TransparentRGB");
    return PlaylistEntryBase::Init(config);
}

int PlaylistEntryImage::StartPlaying() {
    if (SkipIfUnplayable()) return 0;
    PlaylistEntryBase::StartPlaying();
    // The start time is taken before the model checks; if they fail, the entry is finished anyway.
    startMS = NowMS();
    GlazeModel* model = GlazeManager::INSTANCE.getModel(modelName);
    if (!model) {
        LogErr(VB_PLAYLIST, "Image entry: no overlay model '%s'\n", modelName.c_str());
        FinishPlay();
        return 0;
    }
    std::string error;
    if (!ShowImageOnModel(model, ImagePath(imagePath), error)) {
        LogErr(VB_PLAYLIST, "Image entry '%s': %s\n", imagePath.c_str(), error.c_str());
        FinishPlay();
        return 0;
    }
    shownOn = model;
    // The previous state is saved only after the image is shown, so a failed show leaves nothing
    // to restore.
    previousState = model->getState();
    model->setState(GlazeState(stateText));
    LogDebug(VB_PLAYLIST, "Showing image '%s' on '%s' for %.3f seconds\n", imagePath.c_str(),
             modelName.c_str(), duration);
    return 1;
}

uint64_t PlaylistEntryImage::GetLengthInMS() {
    // Rounded to whole milliseconds: 2.5 seconds gives 2500 and 0.0004 gives 0.
    return uint64_t(std::llround(duration * 1000.0));
}

uint64_t PlaylistEntryImage::GetElapsedMS() {
    if (!isPlaying) return 0;
    int64_t e = NowMS() - startMS;
    // Clamped to [0, length], so a clock that goes back reads 0 and elapsed time stops at the
    // length; this is why Process compares with >=.
    return e < 0 ? 0 : std::min<uint64_t>(uint64_t(e), GetLengthInMS());
}

int PlaylistEntryImage::Process() {
    if (isPlaying && GetElapsedMS() >= GetLengthInMS()) {
        release();
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

int PlaylistEntryImage::Stop() {
    release();
    return PlaylistEntryBase::Stop();
}

// The model is looked up again: a reloaded model map may have replaced it.
void PlaylistEntryImage::release() {
    if (!shownOn) return;
    // Cleared first so later calls from Process, Stop or the destructor return at once instead of
    // clearing the model again.
    shownOn = nullptr;
    GlazeModel* model = GlazeManager::INSTANCE.getModel(modelName);
    if (!model) return;
    model->clear();
    model->setState(previousState);
}

Json::Value PlaylistEntryImage::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    result["imagePath"] = imagePath;
    result["modelName"] = modelName;
    result["duration"] = duration;
    result["state"] = stateText;
    return result;
}
