#include "channelinput/InputConfig.h"

#include <algorithm>
#include <set>
#include <utility>

#include "channelinput/ArtNetPacket.h"
#include "channelinput/E131Packet.h"
#include "channeloutput/Sequence.h"

namespace {

// -1 when missing, -2 when not a whole number.
long long number(const Json::Value& v, const char* key, long long def) {
    if (!v.isMember(key)) return def;
    const Json::Value& m = v[key];
    if (m.isBool()) return m.asBool() ? 1 : 0;
    if (m.isIntegral()) return m.isInt64() ? m.asInt64() : -2;
    if (m.isString()) {
        const std::string& s = m.asString();
        char* end = nullptr;
        long long r = strtoll(s.c_str(), &end, 10);
        if (end != s.c_str() && *end == 0) return r;
    }
    return -2;
}

bool enabled(const Json::Value& v, const char* key) {
    const Json::Value& e = v.get(key, 1);
    if (e.isString()) return e.asString() != "0" && e.asString() != "false";
    if (e.isBool() || e.isNumeric()) return e.asBool();
    return true;
}

std::string check(const Json::Value& u, InputProtocol& proto, long long& id, long long& start,
                  long long& count, long long& repeat, std::string& key) {
    key = "";
    if (!u.isObject()) return "not an object";
    key = "protocol";
    std::string p = u.get("protocol", "sacn").isString() ? u.get("protocol", "sacn").asString() : "";
    if (p == "sacn" || p == "e1.31" || p == "e131")
        proto = InputProtocol::SACN;
    else if (p == "artnet")
        proto = InputProtocol::ArtNet;
    else
        return "protocol must be \"sacn\" or \"artnet\"";
    id = number(u, "id", -1);
    start = number(u, "startChannel", -1);
    count = number(u, "channelCount", 512);
    repeat = number(u, "universeCount", 1);
    long long lo = proto == InputProtocol::SACN ? 1 : 0;
    long long hi = proto == InputProtocol::SACN ? E131_INPUT_MAX_UNIVERSE : ARTNET_MAX_PORT_ADDRESS;
    if (id < lo || id > hi) return key = "id", "id out of " + std::to_string(lo) + "-" + std::to_string(hi);
    if (count < 1 || count > 512) return key = "channelCount", "channelCount out of 1-512";
    if (start < 1) return key = "startChannel", "startChannel missing or below 1";
    if (repeat < 1 || id + repeat - 1 > hi) return key = "universeCount", "universeCount out of range";
    if (start - 1 + count * repeat > LYRD_MAX_CHANNELS)
        return key = "channelCount", "channels beyond the channel buffer";
    key = "";
    return "";
}

}  // namespace

const char* InputProtocolName(InputProtocol p) {
    return p == InputProtocol::SACN ? "sacn" : "artnet";
}

std::string InputProblemText(const ConfigProblem& p) {
    // "/channelInputs/0/universes/2" -> "channelInputs[0].universes[2]"
    std::string out;
    size_t pos = 1;
    std::vector<std::string> parts;
    while (pos <= p.path.size()) {
        size_t end = p.path.find('/', pos);
        if (end == std::string::npos) end = p.path.size();
        parts.push_back(p.path.substr(pos, end - pos));
        pos = end + 1;
    }
    // The log names the group or universe; the member is in the message.
    if (parts.size() > 1 && parts.back().find_first_not_of("0123456789") != std::string::npos)
        parts.pop_back();
    for (const auto& part : parts) {
        bool index = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        out += index ? "[" + part + "]" : (out.empty() ? "" : ".") + part;
    }
    return out.empty() ? p.message : out + ": " + p.message;
}

std::vector<InputUniverse> ParseInputConfig(const Json::Value& root, std::vector<ConfigProblem>& problems) {
    std::vector<InputUniverse> out;
    std::set<std::pair<int, int>> seen;
    const Json::Value& groups = root.isObject() ? root["channelInputs"] : Json::Value::nullSingleton();
    if (!groups.isArray()) {
        problems.push_back({"", "no \"channelInputs\" list", false});
        return out;
    }
    // Channels [first, end) each universe fills, for the overlap warnings.
    std::vector<std::pair<std::pair<uint64_t, uint64_t>, std::string>> filled;
    for (Json::ArrayIndex g = 0; g < groups.size(); g++) {
        std::string gpos = JsonPointer("/channelInputs", g);
        const Json::Value& group = groups[g];
        if (!group.isObject() || !group["universes"].isArray()) {
            problems.push_back({gpos, "not an object with a \"universes\" list", false});
            continue;
        }
        if (!enabled(group, "enabled")) continue;
        std::string ifname =
            group.get("interface", "").isString() ? group.get("interface", "").asString() : "";
        const Json::Value& list = group["universes"];
        for (Json::ArrayIndex i = 0; i < list.size(); i++) {
            std::string pos = JsonPointer(JsonPointer(gpos, "universes"), i);
            if (list[i].isObject() && !enabled(list[i], "active")) continue;
            InputProtocol proto = InputProtocol::SACN;
            long long id = 0, start = 0, count = 0, repeat = 0;
            std::string key;
            std::string why = check(list[i], proto, id, start, count, repeat, key);
            if (!why.empty()) {
                problems.push_back({key.empty() ? pos : JsonPointer(pos, key), why, false});
                continue;
            }
            for (long long r = 0; r < repeat; r++) {
                if (!seen.insert({int(proto), int(id + r)}).second) {
                    problems.push_back({pos,
                                        std::string(InputProtocolName(proto)) + " universe " +
                                            std::to_string(id + r) + " is configured twice",
                                        false});
                    continue;
                }
                InputUniverse u;
                u.protocol = proto;
                u.universe = uint16_t(id + r);
                u.start = uint32_t(start - 1 + r * count);
                u.count = uint32_t(count);
                u.interface = ifname;
                out.push_back(u);
                filled.push_back({{u.start, uint64_t(u.start) + u.count}, pos});
            }
        }
    }
    std::sort(filled.begin(), filled.end());
    for (size_t i = 0; i + 1 < filled.size(); i++) {
        const auto& a = filled[i];
        const auto& b = filled[i + 1];
        if (b.first.first < a.first.second && a.second != b.second)
            problems.push_back({b.second,
                                "channels " + std::to_string(b.first.first + 1) + "-" +
                                    std::to_string(std::min(a.first.second, b.first.second)) +
                                    " are also filled by " + a.second,
                                true});
    }
    return out;
}
