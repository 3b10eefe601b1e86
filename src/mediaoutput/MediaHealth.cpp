#include "mediaoutput/MediaHealth.h"

#include <algorithm>
#include <cctype>

#include "platform/Logging.h"
#include "platform/Warnings.h"

namespace {

bool has(const std::string& text, const char* part) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower.find(part) != std::string::npos;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string warningText(MediaHealth::Cause cause, const std::string& file, const std::string& detail) {
    std::string name = file.empty() ? std::string("the media") : "'" + baseName(file) + "'";
    std::string why = detail.empty() ? "" : " (libVLC: " + detail + ")";
    switch (cause) {
        case MediaHealth::Cause::AudioDevice:
            return "No sound: the audio output could not be opened for " + name + why;
        case MediaHealth::Cause::VideoDevice:
            return "No picture: the video output could not be opened for " + name + why;
        case MediaHealth::Cause::OpenFile:
            return "Media " + name + " could not be played: libVLC cannot open it" +
                   (detail.empty() ? "" : " (" + detail + ")");
        case MediaHealth::Cause::FailedMidSong:
            return "Media " + name + " stopped playing: the output failed mid-song" + why;
    }
    return "";
}

}  // namespace

const char* MediaHealth::CauseName(Cause c) {
    switch (c) {
        case Cause::AudioDevice:
            return "audio_device";
        case Cause::VideoDevice:
            return "video_device";
        case Cause::OpenFile:
            return "open_file";
        case Cause::FailedMidSong:
            return "failed_mid_song";
    }
    return "unknown";
}

bool MediaHealth::Classify(const std::string& text, Cause& cause) {
    // What libVLC 3 says when an output cannot be made: the ALSA module
    // names the device it could not open, the decoder says it has no audio
    // (or video) output; an input it cannot read it calls unopenable.
    if (has(text, "alsa device") || has(text, "audio output") || has(text, "audio device") ||
        has(text, "no suitable aout")) {
        cause = Cause::AudioDevice;
        return true;
    }
    if (has(text, "video output") || has(text, "vout display") || has(text, "cannot open display")) {
        cause = Cause::VideoDevice;
        return true;
    }
    if (has(text, "can't be opened") || has(text, "unable to open") || has(text, "cannot open the mrl") ||
        has(text, "no suitable demux") || has(text, "could not open ")) {
        cause = Cause::OpenFile;
        return true;
    }
    return false;
}

MediaHealth& MediaHealth::Daemon() {
    static MediaHealth* instance = new MediaHealth();  // used from libVLC's threads up to exit
    return *instance;
}

void MediaHealth::SongStarting(const std::string& file) {
    std::lock_guard<std::mutex> l(lock);
    song = file;
    songHadProblem = false;
    songFine = false;
    countedThisSong.clear();
}

void MediaHealth::Problem(Cause cause, const std::string& detail, const std::string& file) {
    std::string text;
    std::string old;
    bool first = false;
    {
        std::lock_guard<std::mutex> l(lock);
        songHadProblem = true;
        // The first reason of a song stands: libVLC gives several lines for
        // one failure, and the warning must not flicker between them.
        if (!countedThisSong.insert(int(cause)).second) return;
        counts[int(cause)]++;
        first = true;
        text = warningText(cause, file.empty() ? song : file, detail);
        auto it = raised.find(int(cause));
        if (it != raised.end()) {
            if (it->second == text) return;
            old = it->second;
        }
        raised[int(cause)] = text;
    }
    if (!old.empty()) WarningHolder::RemoveWarning(old);
    WarningHolder::AddWarning(text);
    if (first) LogErr(VB_MEDIAOUT, "%s\n", text.c_str());
}

void MediaHealth::Played(int64_t ms) {
    std::map<int, std::string> gone;
    uint64_t left = 0;
    {
        std::lock_guard<std::mutex> l(lock);
        if (songFine || songHadProblem || ms < kFineMS) return;
        songFine = true;
        gone.swap(raised);
        left = suppressed;
        seen.clear();
        suppressed = 0;
    }
    for (const auto& w : gone) WarningHolder::RemoveWarning(w.second);
    if (!gone.empty())
        LogInfo(VB_MEDIAOUT, "Media plays again (%llu repeated libVLC lines were left out of the log)\n",
                static_cast<unsigned long long>(left));
}

bool MediaHealth::LogOnce(const std::string& text) {
    std::lock_guard<std::mutex> l(lock);
    auto it = seen.find(text);
    if (it != seen.end()) {
        it->second++;
        suppressed++;
        return false;
    }
    if (seen.size() >= kMaxRemembered) {
        suppressed++;
        return false;
    }
    seen[text] = 1;
    return true;
}

uint64_t MediaHealth::Count(Cause c) const {
    std::lock_guard<std::mutex> l(lock);
    return counts[int(c)];
}

std::string MediaHealth::Degraded() const {
    std::lock_guard<std::mutex> l(lock);
    std::string out;
    for (const auto& w : raised) out += (out.empty() ? "" : "; ") + w.second;
    return out;
}

uint64_t MediaHealth::Suppressed() const {
    std::lock_guard<std::mutex> l(lock);
    return suppressed;
}

void MediaHealth::Reset() {
    std::map<int, std::string> gone;
    {
        std::lock_guard<std::mutex> l(lock);
        gone.swap(raised);
        song.clear();
        songHadProblem = songFine = false;
        countedThisSong.clear();
        std::fill(std::begin(counts), std::end(counts), 0);
        seen.clear();
        suppressed = 0;
    }
    for (const auto& w : gone) WarningHolder::RemoveWarning(w.second);
}
