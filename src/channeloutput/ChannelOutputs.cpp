#include "channeloutput/ChannelOutputs.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "channeloutput/ArtNetOutput.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/ChannelRemaps.h"
#include "channeloutput/DDPOutput.h"
#include "channeloutput/E131Output.h"
#include "channeloutput/FrameSnapshot.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/SPIPixelOutput.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/SerialDMXOutput.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/Logging.h"
#include "settings.h"

namespace {

std::mutex outputsLock;  // guards outputs against sending during (re)load

// Per-output frame counts, published whole on every (re)load so readers
// never take outputsLock (which the output thread holds while it sends).
struct OutputCounter {
    int index = 0;
    std::string type;
    std::atomic<uint64_t> frames{0}, late{0};
};
using CounterList = std::vector<std::shared_ptr<OutputCounter>>;
std::shared_ptr<const CounterList> counters = std::make_shared<const CounterList>();  // atomic_load/store
std::atomic<bool> frameLate{false};
std::vector<std::unique_ptr<ChannelOutput>> outputs;
std::atomic<bool> outputEnabled{true};
std::atomic<uint32_t> maxChannel{0};

bool isEnabled(const Json::Value& o) {
    const Json::Value& e = o.get("enabled", 1);
    if (e.isBool()) return e.asBool();
    if (e.isNumeric()) return e.asDouble() != 0;
    if (e.isString()) return e.asString() != "0" && e.asString() != "false";
    return true;
}

std::unique_ptr<ChannelOutput> createOutput(const std::string& type) {
    std::string t = toLowerCopy(type);
    if (t == "universes" || t == "e1.31" || t == "e131") return std::make_unique<E131Output>();
    if (t == "artnet" || t == "art-net") return std::make_unique<ArtNetOutput>();
    if (t == "ddp") return std::make_unique<DDPOutput>();
    if (t == "spi-pixels") return std::make_unique<SPIPixelOutput>();
    if (t == "serial-dmx") return std::make_unique<SerialDMXOutput>();
    return nullptr;
}

// Channels [first, end) (0-based) that one universe or output sends.
struct SentRange {
    uint64_t first, end;
    std::string path, what;
};

// An output on one of the board's own devices: its settings as the output
// itself reads them (the reason has no key path, so it is the output's).
void checkDeviceOutput(const Json::Value& o, const std::string& at, const std::string& type,
                       std::vector<ConfigProblem>& out, std::vector<SentRange>& sent) {
    std::string why, device;
    uint64_t first = 0, count = 0;
    if (type == "spi-pixels") {
        SPIPixelOutput::Config c;
        if (SPIPixelOutput::ParseConfig(o, c, why)) {
            device = c.device;
            first = c.start;
            count = uint64_t(c.pixels.pixels) * c.pixels.order.channels;
        }
    } else {
        SerialDMXOutput::Config c;
        if (SerialDMXOutput::ParseConfig(o, c, why)) {
            device = c.device;
            first = c.start;
            count = c.count;
        }
    }
    if (!why.empty()) {
        out.push_back({at, why, false});
        return;
    }
    sent.push_back({first, first + count, at, type + " output to " + device});
}

void checkUniverses(const Json::Value& o, const std::string& at, bool e131, std::vector<ConfigProblem>& out,
                    std::vector<SentRange>& sent) {
    const Json::Value& list = o["universes"];
    std::string listAt = JsonPointer(at, "universes");
    if (!list.isArray() || list.empty()) {
        out.push_back({listAt, "the output has no \"universes\" list", false});
        return;
    }
    std::map<std::string, std::string> ids;  // "id address" -> first path
    int usable = 0;
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        const Json::Value& u = list[i];
        std::string uAt = JsonPointer(listAt, i);
        if (!u.isObject()) {
            out.push_back({uAt, "a universe is a JSON object", false});
            continue;
        }
        OutputConfig::CheckNumbers(
            u, {"active", "id", "startChannel", "channelCount", "priority", "universeCount"}, uAt, out);
        if (!OutputConfig::Int(u, "active", 1)) continue;
        UniverseSpec spec;
        std::string key;
        std::string why =
            e131 ? E131Output::ReadUniverse(u, spec, key) : ArtNetOutput::ReadUniverse(u, spec, key);
        struct in_addr ip {};
        if (why.empty() && !spec.address.empty() && !OutputConfig::ResolveIPv4(spec.address, ip)) {
            key = "address";
            why = "can not resolve address '" + spec.address + "'";
        }
        if (!why.empty()) {
            out.push_back({JsonPointer(uAt, key), why, false});
            continue;
        }
        usable++;
        std::string proto = e131 ? "E1.31 universe " : "Art-Net port address ";
        for (int r = 0; r < spec.repeat; r++) {
            std::string id = std::to_string(spec.id + r) + " " + spec.address;
            auto seen = ids.emplace(id, uAt);
            if (!seen.second)
                out.push_back({uAt,
                               proto + std::to_string(spec.id + r) + " is also sent by " + seen.first->second,
                               true});
        }
        uint64_t first = uint64_t(spec.start) - 1;
        sent.push_back(
            {first, first + uint64_t(spec.count) * spec.repeat, uAt, proto + std::to_string(spec.id)});
    }
    if (usable == 0 && !list.empty()) out.push_back({listAt, "the output has no usable universe", false});
}

}  // namespace

std::vector<ConfigProblem> CheckChannelOutputs(const Json::Value& root) {
    std::vector<ConfigProblem> out;
    if (!root.isObject()) {
        out.push_back({"", "the outputs file is a JSON object with a \"channelOutputs\" list", false});
        return out;
    }
    if (!root.isMember("channelOutputs")) return out;
    const Json::Value& list = root["channelOutputs"];
    if (!list.isArray()) {
        out.push_back({"/channelOutputs", "\"channelOutputs\" is a list of outputs", false});
        return out;
    }
    std::vector<SentRange> sent;
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        const Json::Value& o = list[i];
        std::string at = JsonPointer("/channelOutputs", i);
        if (!o.isObject()) {
            out.push_back({at, "an output is a JSON object", false});
            continue;
        }
        if (!isEnabled(o)) continue;
        std::string type = o.get("type", "").isString() ? toLowerCopy(o.get("type", "").asString()) : "";
        if (!createOutput(type)) {
            out.push_back(
                {JsonPointer(at, "type"),
                 "unknown output type '" + type + "' (E1.31, Art-Net, DDP, spi-pixels or serial-dmx)",
                 false});
            continue;
        }
        if (type == "spi-pixels" || type == "serial-dmx") {
            checkDeviceOutput(o, at, type, out, sent);
            continue;
        }
        if (type == "ddp") {
            OutputConfig::CheckNumbers(o, {"startChannel", "channelCount", "dataType"}, at, out);
            int first = 0, n = 0, dataType = 0;
            struct in_addr ip {};
            std::string key;
            std::string why = DDPOutput::ReadConfig(o, first, n, dataType, ip, key);
            if (!why.empty())
                out.push_back({JsonPointer(at, key), why, false});
            else
                sent.push_back({uint64_t(first) - 1, uint64_t(first) - 1 + uint64_t(n), at,
                                "DDP output to " + OutputConfig::Text(o, "address")});
            continue;
        }
        checkUniverses(o, at, type != "artnet" && type != "art-net", out, sent);
    }
    // Two outputs may well send the same channels on purpose (a mirror), so
    // an overlap is a warning.
    std::sort(sent.begin(), sent.end(),
              [](const SentRange& a, const SentRange& b) { return a.first < b.first; });
    for (size_t i = 0; i < sent.size(); i++) {
        for (size_t j = i + 1; j < sent.size() && sent[j].first < sent[i].end; j++) {
            uint64_t lo = sent[j].first, hi = std::min(sent[i].end, sent[j].end);
            out.push_back({sent[j].path,
                           "channels " + std::to_string(lo + 1) + "-" + std::to_string(hi) +
                               " are also sent by " + sent[i].what + " (" + sent[i].path + ")",
                           true});
        }
    }
    return out;
}

std::string OutputRanges::toString() const {
    std::string s;
    for (const auto& r : *this) {
        if (!s.empty()) s += ",";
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
        std::set<std::string> devices;  // a device has one writer
        for (Json::ArrayIndex i = 0; list.isArray() && i < list.size(); i++) {
            const Json::Value& o = list[i];
            if (!o.isObject() || !isEnabled(o)) continue;
            std::string type = o.get("type", "").isString() ? o.get("type", "").asString() : "";
            auto out = createOutput(type);
            if (!out) {
                LogErr(VB_CHANNELOUT, "Unknown channel output type '%s'; skipped\n", type.c_str());
                continue;
            }
            std::string device = OutputConfig::Text(o, "device");
            if (!device.empty() && !devices.insert(device).second) {
                LogErr(VB_CHANNELOUT, "Output device %s is used by an earlier output; skipped\n",
                       device.c_str());
                continue;
            }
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
    {
        std::lock_guard<std::mutex> l(outputsLock);
        outputs.swap(loaded);
        maxChannel = hi;
        std::atomic_store(&counters, std::shared_ptr<const CounterList>(list));
    }
    LogInfo(VB_CHANNELOUT, "%d channel output(s) initialized\n", n);
    std::string remapError;
    LoadChannelRemaps(remapError);
    return n;
}

void CloseChannelOutputs() {
    std::vector<std::unique_ptr<ChannelOutput>> old;
    {
        std::lock_guard<std::mutex> l(outputsLock);
        old.swap(outputs);
        maxChannel = 0;
        std::atomic_store(&counters, std::make_shared<const CounterList>());
    }
    for (const auto& o : old) o->Stop();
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
    std::lock_guard<std::mutex> l(outputsLock);
    for (const auto& o : outputs) o->Stop();
}

bool ChannelOutputEnabled() {
    return outputEnabled;
}

uint32_t GetChannelOutputMaxChannel() {
    return maxChannel;
}

int SendChannelData(const uint8_t* channels) {
    FrameSnapshot::offer(channels, LYRD_MAX_CHANNELS);
    if (!outputEnabled) return 0;
    std::lock_guard<std::mutex> l(outputsLock);
    std::shared_ptr<const CounterList> c = std::atomic_load(&counters);
    bool late = frameLate.load(std::memory_order_relaxed);
    int n = 0;
    for (size_t i = 0; i < outputs.size(); i++) {
        n += outputs[i]->SendData(channels);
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
