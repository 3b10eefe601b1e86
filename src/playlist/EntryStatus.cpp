/*
 * Converts entry status between milliseconds, whole seconds and its JSON form, and builds the
 * status a remote shows from whatever it is playing. The two helpers `seconds` and `millis` do the
 * clamping, so every reader gets the same bounded numbers. `OfRemote` reads the sequence player
 * first and then lets a playing media output replace the times, taking `mediaOutputLock` only for
 * the media part.
 */
#include "playlist/EntryStatus.h"

#include <climits>
#include <cmath>
#include <mutex>

#include "channeloutput/Sequence.h"
#include "mediaoutput/MediaOutput.h"

namespace {

// Whole seconds, truncated and capped at INT_MAX so the int never overflows; for example 5999 ms
// gives 5.
int seconds(uint64_t ms) {
    return ms / 1000 > uint64_t(INT_MAX) ? INT_MAX : static_cast<int>(ms / 1000);
}

std::string text(const Json::Value& v, const char* key) {
    const Json::Value& f = v[key];
    return f.isString() ? f.asString() : std::string();
}

// Anything that is not a finite positive number reads as 0. Values at or above 1.8e19 become
// UINT64_MAX, because converting a double beyond uint64's range is undefined. Fractions truncate,
// so 1500.7 gives 1500.
uint64_t millis(const Json::Value& v, const char* key) {
    const Json::Value& f = v[key];
    if (!f.isNumeric()) return 0;
    double d = f.asDouble();
    if (!std::isfinite(d) || d <= 0) return 0;
    return d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d);
}

}  // namespace

int EntryStatus::ElapsedSeconds() const {
    return seconds(elapsedMS);
}

// When elapsed has run past the length, the remaining time is 0 rather than a wrapped unsigned
// value.
int EntryStatus::RemainingSeconds() const {
    return seconds(lengthMS > elapsedMS ? lengthMS - elapsedMS : 0);
}

Json::Value EntryStatus::ToJSON() const {
    Json::Value v(Json::objectValue);
    v["type"] = type;
    v["sequence"] = sequence;
    v["media"] = media;
    v["elapsedMS"] = Json::UInt64(elapsedMS);
    v["lengthMS"] = Json::UInt64(lengthMS);
    return v;
}

EntryStatus EntryStatus::FromJSON(const Json::Value& v) {
    EntryStatus s;
    if (!v.isObject()) return s;
    s.type = text(v, "type");
    s.sequence = text(v, "sequence");
    s.media = text(v, "media");
    s.elapsedMS = millis(v, "elapsedMS");
    s.lengthMS = millis(v, "lengthMS");
    return s;
}

EntryStatus EntryStatus::OfRemote() {
    EntryStatus s;
    Sequence* player = ::sequence;  // the daemon's sequence player (the member of that name is a file name)
    if (player && player->IsSequenceRunning()) {
        s.sequence = player->GetSequenceFilename();
        s.elapsedMS = player->GetElapsedMS();
        s.lengthMS = s.elapsedMS + player->GetRemainingMS();
    }
    // The lock keeps `mediaOutput` from being swapped or freed while its file name and status are
    // read.
    std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
    if (mediaOutput) {
        s.media = mediaOutput->m_mediaFilename;
        const MediaOutputStatus* st =
            mediaOutput->m_mediaOutputStatus ? mediaOutput->m_mediaOutputStatus : mediaOutputStatus;
        // While media plays, its times replace the sequence's, including zeros when no status is
        // known. Negative seconds count as 0, and the length is elapsed plus remaining.
        s.elapsedMS = s.lengthMS = 0;
        if (st) {
            s.elapsedMS = uint64_t(std::max(0, st->secondsElapsed)) * 1000;
            s.lengthMS = s.elapsedMS + uint64_t(std::max(0, st->secondsRemaining)) * 1000;
        }
    }
    return s;
}

bool EntryStatus::operator==(const EntryStatus& o) const {
    return type == o.type && sequence == o.sequence && media == o.media && elapsedMS == o.elapsedMS &&
           lengthMS == o.lengthMS;
}
