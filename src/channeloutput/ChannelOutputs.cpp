/*
 * Loads the configured outputs, checks a configuration document for bad entries and channels sent
 * twice, and sends each composed frame to every loaded output. InitializeChannelOutputs builds the
 * new list apart, then swaps it in under outputsLock while holding the output thread's frame lock,
 * so the swap lands between two frames; the replaced outputs then end only the streams the new
 * ones no longer carry. SendChannelData holds outputsLock across every output's send. It counts
 * frames in a per-output counter list that is republished whole on each load, so count readers
 * never wait on the sender. maxChannel bounds how many channels the output thread copies from the
 * sequence each frame.
 */
#include "channeloutput/ChannelOutputs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/ChannelRemaps.h"
#include "channeloutput/FrameSnapshot.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/OutputKinds.h"
#include "channeloutput/Sequence.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/Logging.h"
#include "settings.h"

namespace {

std::mutex outputsLock;  // guards outputs against sending during (re)load

// Per-output frame counts, published whole on every (re)load so readers
// never take outputsLock (which the output thread holds while it sends).
struct OutputCounter {
    // Position in the list of outputs that actually loaded: disabled, unknown, duplicate-device
    // and failed-Init entries leave no gap.
    int index = 0;
    std::string type;
    std::atomic<uint64_t> frames{0}, late{0};
};
using CounterList = std::vector<std::shared_ptr<OutputCounter>>;
// Never changed in place, only replaced: a reader or SendChannelData holding the old shared_ptr
// keeps its list alive after a reload.
std::shared_ptr<const CounterList> counters = std::make_shared<const CounterList>();  // atomic_load/store
std::atomic<bool> frameLate{false};
std::vector<std::unique_ptr<ChannelOutput>> outputs;
std::atomic<bool> outputEnabled{true};
std::atomic<uint32_t> maxChannel{0};

// A missing key reads as 1, so outputs are enabled by default; a string disables only when it is
// "0" or "false" (so "no" enables), and null, arrays or objects count as enabled.
bool isEnabled(const Json::Value& o) {
    const Json::Value& e = o.get("enabled", 1);
    if (e.isBool()) return e.asBool();
    if (e.isNumeric()) return e.asDouble() != 0;
    if (e.isString()) return e.asString() != "0" && e.asString() != "false";
    return true;
}

}  // namespace

std::vector<ConfigProblem> CheckChannelOutputs(const Json::Value& root, OverlapRule rule) {
    std::vector<ConfigProblem> out;
    if (!root.isObject()) {
        out.push_back({"", "the outputs file is a JSON object with a \"channelOutputs\" list", false});
        return out;
    }
    // No "channelOutputs" key is no problem: such a document loads no outputs.
    if (!root.isMember("channelOutputs")) return out;
    const Json::Value& list = root["channelOutputs"];
    if (!list.isArray()) {
        out.push_back({"/channelOutputs", "\"channelOutputs\" is a list of outputs", false});
        return out;
    }
    std::vector<PlacedRange> sent;
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        const Json::Value& o = list[i];
        std::string at = JsonPointer("/channelOutputs", i);
        if (!o.isObject()) {
            out.push_back({at, "an output is a JSON object", false});
            continue;
        }
        // Disabled outputs are neither checked nor counted in overlaps; `i` still counts every
        // entry, so pointers and output numbers match the file.
        if (!isEnabled(o)) continue;
        std::string type = o.get("type", "").isString() ? o.get("type", "").asString() : "";
        const OutputKind* kind = FindOutputKind(type);
        if (!kind) {
            out.push_back({JsonPointer(at, "type"),
                           "unknown output type '" + type + "' (" + OutputKindLabels() + ")", false});
            continue;
        }
        kind->check(o, at, out);
        for (auto& r : kind->ranges(o, at)) sent.push_back({std::move(r), i});
    }
    for (auto& p : ChannelOverlaps(sent)) {
        // A mirror (two outputs sending the same channels on purpose) is
        // marked on the output that repeats them; the page asks for that
        // mark, so an overlap made by a mistyped number is never saved
        // unnoticed.  The daemon's own loader never refuses one.
        const Json::Value& o = list[Json::ArrayIndex(p.output)];
        // Warn marks every overlap as allowed; Refuse allows one only when the later output's
        // "allowOverlap" is nonzero.
        bool allowed = rule == OverlapRule::Warn || OutputConfig::Int(o, "allowOverlap", 0) != 0;
        out.push_back(
            {JsonPointer(JsonPointer("/channelOutputs", p.output), "allowOverlap"), p.message, allowed});
    }
    return out;
}

std::vector<ChannelOverlap> ChannelOverlaps(std::vector<PlacedRange> sent) {
    // Ranges are half-open [first, end); the stable sort keeps file order among equal starts.
    std::stable_sort(sent.begin(), sent.end(), [](const PlacedRange& a, const PlacedRange& b) {
        return a.range.first < b.range.first;
    });
    uint64_t lastEnd = 0;
    for (const auto& s : sent) lastEnd = std::max(lastEnd, s.range.end);
    // One sentence per pair of outputs, said on the later one in the file
    // (the one added last is the one that moved onto taken channels).
    struct Pair {
        uint64_t lo, hi;
        std::string what;
        bool own;
    };
    std::map<std::pair<unsigned, unsigned>, Pair> pairs;
    for (size_t i = 0; i < sent.size(); i++) {
        // Because starts are sorted, the first range starting at or past sent[i]'s end ends the
        // scan: no later range can meet it.
        for (size_t j = i + 1; j < sent.size() && sent[j].range.first < sent[i].range.end; j++) {
            const PlacedRange *first = &sent[i], *later = &sent[j];
            // Keyed (later output, earlier output) so the sentence lands on the later one; equal
            // outputs mean two universes of one output. Example: output 0 sends [0,512), output 1
            // sends [500,1024): lo 500, hi 512, said on output 1 as "Channels 501-512 are also
            // sent by output 1 (...)", and the first unsent channel is 1025.
            if (later->output < first->output) std::swap(first, later);
            uint64_t lo = sent[j].range.first, hi = std::min(sent[i].range.end, sent[j].range.end);
            auto key = std::make_pair(later->output, first->output);
            auto it = pairs.find(key);
            if (it == pairs.end())
                pairs[key] = {lo, hi, first->range.what, first->output == later->output};
            else
                it->second.lo = std::min(it->second.lo, lo), it->second.hi = std::max(it->second.hi, hi);
        }
    }
    std::vector<ChannelOverlap> out;
    for (const auto& [key, p] : pairs) {
        std::string by = p.own ? "this output's " + p.what
                               : "output " + std::to_string(key.second + 1) + " (" + p.what + ")";
        out.push_back({key.first, "Channels " + std::to_string(p.lo + 1) + "-" + std::to_string(p.hi) +
                                      " are also sent by " + by + ". The first channel no output sends is " +
                                      std::to_string(lastEnd + 1) + "."});
    }
    return out;
}

std::string OutputRanges::toString() const {
    std::string s;
    for (const auto& r : *this) {
        if (!s.empty()) s += ",";
        // r.second is a count, so the inclusive end is first+count-1: (1,512) gives "1-512".
        s += std::to_string(r.first) + "-" + std::to_string(r.first + r.second - 1);
    }
    return s;
}

int InitializeChannelOutputs() {
    SetChannelOutputAlwaysTransmit(getSettingInt("alwaysTransmit") != 0);
    std::vector<std::unique_ptr<ChannelOutput>> loaded;
    std::string path = getLyrMediaDir("/config/co-universes.json");
    Json::Value root;
    LastGoodConfig::Source source = LastGoodConfig::LoadJson(path, root, LastGoodConfig::MustBeObject);
    if (source == LastGoodConfig::Source::Missing) {
        LogInfo(VB_CHANNELOUT, "No channel outputs configured (%s not found)\n", path.c_str());
    } else if (source == LastGoodConfig::Source::None) {
        LogErr(VB_CHANNELOUT, "Error parsing %s; no channel outputs\n", path.c_str());
    } else {
        const Json::Value& list = root["channelOutputs"];
        // Only named devices are tracked: a second enabled output naming the same device is
        // skipped, and an empty name never collides.
        std::set<std::string> devices;  // a device has one writer
        for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); i++) {
            const Json::Value& o = list[i];
            if (!o.isObject() || !isEnabled(o)) continue;
            std::string type = o.get("type", "").isString() ? o.get("type", "").asString() : "";
            const OutputKind* kind = FindOutputKind(type);
            if (!kind) {
                LogErr(VB_CHANNELOUT, "Unknown channel output type '%s'; skipped\n", type.c_str());
                continue;
            }
            std::string device = OutputConfig::Text(o, "device");
            if (!device.empty() && !devices.insert(device).second) {
                LogErr(VB_CHANNELOUT, "Output device %s is used by an earlier output; skipped\n",
                       device.c_str());
                continue;
            }
            std::unique_ptr<ChannelOutput> out = kind->make();
            // An output whose Init fails is dropped; counts, maxChannel and the swap cover only
            // the ones kept.
            if (out->Init(o)) loaded.push_back(std::move(out));
        }
    }
    uint32_t hi = 0;
    for (const auto& o : loaded) hi = std::max(hi, o->MaxChannel());
    int n = int(loaded.size());
    auto list = std::make_shared<CounterList>();
    for (size_t i = 0; i < loaded.size(); i++) {
        auto c = std::make_shared<OutputCounter>();
        c->index = int(i);
        c->type = loaded[i]->TypeName();
        list->push_back(c);
    }
    // The universes the new outputs send go on without a break; those they
    // no longer send end their streams.
    std::set<std::string> kept;
    // Each new output names the streams it sends; after the swap below `loaded` holds the old
    // outputs, which end every stream not in this set.
    for (const auto& o : loaded) o->Streams(kept);
    // The output thread composes and sends under this lock, so no frame is sent between the swap
    // and the old outputs stopping; its next frame reads the new maxChannel.
    WithOutputFrameLocked([&] {
        {
            std::lock_guard<std::mutex> l(outputsLock);
            outputs.swap(loaded);
            maxChannel = hi;
            std::atomic_store(&counters, std::shared_ptr<const CounterList>(list));
        }
        for (const auto& o : loaded) o->StopExcept(kept);
    });
    LogInfo(VB_CHANNELOUT, "%d channel output(s) initialized\n", n);
    std::string remapError;
    LoadChannelRemaps(remapError);
    return n;
}

void CloseChannelOutputs() {
    std::vector<std::unique_ptr<ChannelOutput>> old;
    {
        std::lock_guard<std::mutex> l(outputsLock);
        // Swapped out under outputsLock, then stopped under the frame lock, so a frame in flight
        // completes on the old outputs before they stop.
        old.swap(outputs);
        maxChannel = 0;
        std::atomic_store(&counters, std::make_shared<const CounterList>());
    }
    WithOutputFrameLocked([&old] {
        for (const auto& o : old) o->Stop();
    });
}

// Takes outputsLock itself, so a caller must not hold it; the idle output thread and
// DisableChannelOutput call it holding only the frame lock.
void EndChannelOutputStreams() {
    std::lock_guard<std::mutex> l(outputsLock);
    for (const auto& o : outputs) o->Stop();
}

OutputRanges GetOutputRanges(bool precise) {
    OutputRanges all;
    {
        std::lock_guard<std::mutex> l(outputsLock);
        for (const auto& o : outputs) o->GetRanges(all, precise);
    }
    std::sort(all.begin(), all.end());
    OutputRanges merged;
    for (const auto& r : all) {
        if (!merged.empty()) {
            auto& last = merged.back();
            // Sorted by start, a range that starts at or before the last one's end joins it:
            // (1,512) then (513,512) gives lastEnd 513, so they merge into (1,1024).
            int lastEnd = last.first + last.second;  // one past
            if (r.first <= lastEnd) {
                last.second = std::max(lastEnd, r.first + r.second) - last.first;
                continue;
            }
        }
        merged.push_back(r);
    }
    return merged;
}

Json::Value GetChannelOutputInfo() {
    Json::Value all(Json::arrayValue);
    std::lock_guard<std::mutex> l(outputsLock);
    for (const auto& o : outputs) {
        Json::Value v = o->Info();
        // Outputs with nothing to report return null and are left out.
        if (!v.isNull()) all.append(v);
    }
    return all;
}

void EnableChannelOutput() {
    LogInfo(VB_CHANNELOUT, "Channel output enabled\n");
    outputEnabled = true;
}

void DisableChannelOutput() {
    LogInfo(VB_CHANNELOUT, "Channel output disabled\n");
    outputEnabled = false;
    // Taken under the frame lock so a frame already being sent finishes first; later frames stop
    // at SendChannelData's enabled check.
    WithOutputFrameLocked(EndChannelOutputStreams);
}

bool ChannelOutputEnabled() {
    return outputEnabled;
}

uint32_t GetChannelOutputMaxChannel() {
    return maxChannel;
}

int SendChannelData(const uint8_t* channels) {
    // Offered before the enabled check, so the snapshot keeps seeing frames while output is
    // disabled.
    FrameSnapshot::offer(channels, LYRD_MAX_CHANNELS);
    if (!outputEnabled) return 0;
    std::lock_guard<std::mutex> l(outputsLock);
    std::shared_ptr<const CounterList> c = std::atomic_load(&counters);
    // Set by the output thread itself just before it sends, so a relaxed load sees its own store.
    bool late = frameLate.load(std::memory_order_relaxed);
    int n = 0;
    for (size_t i = 0; i < outputs.size(); i++) {
        n += outputs[i]->SendData(channels);
        // Counters and outputs are replaced together under outputsLock, so their lengths normally
        // match; the check keeps a shorter list from being indexed past its end.
        if (i < c->size()) {
            (*c)[i]->frames.fetch_add(1, std::memory_order_relaxed);
            if (late) (*c)[i]->late.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return n;
}

void SetChannelOutputFrameLate(bool late) {
    frameLate.store(late, std::memory_order_relaxed);
}

std::vector<ChannelOutputCount> GetChannelOutputCounts() {
    // Reads no lock: a count may trail the sender by a frame, and a reload shows fresh zeroed
    // counters.
    std::shared_ptr<const CounterList> c = std::atomic_load(&counters);
    std::vector<ChannelOutputCount> out;
    for (const auto& o : *c) {
        ChannelOutputCount r;
        r.index = o->index;
        r.type = o->type;
        r.frames = o->frames.load(std::memory_order_relaxed);
        r.late = o->late.load(std::memory_order_relaxed);
        out.push_back(r);
    }
    return out;
}
