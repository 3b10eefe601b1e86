#include "channeloutput/OutputConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>

#include "channeloutput/Sequence.h"
#include "settings.h"

int OutputConfig::Int(const Json::Value& v, const char* key, int def) {
    if (!v.isObject() || !v.isMember(key)) return def;
    const Json::Value& m = v[key];
    if (m.isInt()) return m.asInt();
    if (m.isUInt()) return int(std::min<unsigned>(m.asUInt(), 0x7FFFFFFF));
    if (m.isBool()) return m.asBool() ? 1 : 0;
    if (m.isString()) {
        const std::string& s = m.asString();
        char* end = nullptr;
        long r = strtol(s.c_str(), &end, 10);
        if (end != s.c_str() && *end == 0 && r >= -0x7FFFFFFF && r <= 0x7FFFFFFF) return int(r);
    }
    if (m.isDouble() && m.asDouble() > -2e9 && m.asDouble() < 2e9) return int(m.asDouble());
    return def;
}

double OutputConfig::Real(const Json::Value& v, const char* key, double def) {
    if (!v.isObject() || !v.isMember(key)) return def;
    const Json::Value& m = v[key];
    if (m.isNumeric() && !m.isBool()) return m.asDouble();
    if (m.isString()) {
        const std::string& s = m.asString();
        char* end = nullptr;
        double r = strtod(s.c_str(), &end);
        if (end != s.c_str() && *end == 0 && std::isfinite(r)) return r;
    }
    return def;
}

std::string OutputConfig::Text(const Json::Value& v, const char* key) {
    if (!v.isObject() || !v.isMember(key) || !v[key].isString()) return "";
    return v[key].asString();
}

bool OutputConfig::ResolveIPv4(const std::string& text, struct in_addr& out) {
    if (text.empty()) return false;
    if (inet_pton(AF_INET, text.c_str(), &out) == 1) return true;
    struct addrinfo hints {
    }, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    out = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

bool OutputConfig::BroadcastAddress(const std::string& interface, struct in_addr& out) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (struct ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_BROADCAST)) continue;
        if (!a->ifa_broadaddr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        if (!interface.empty() && interface != a->ifa_name) continue;
        out = reinterpret_cast<struct sockaddr_in*>(a->ifa_broadaddr)->sin_addr;
        found = out.s_addr != 0;
    }
    freeifaddrs(list);
    return found;
}

std::string OutputConfig::ReadUniverse(const Json::Value& u, int idLo, int idHi, int idDefault,
                                       const char* idWhy, bool withPriority, UniverseSpec& out,
                                       std::string& key) {
    out.id = Int(u, "id", idDefault);
    out.start = Int(u, "startChannel", 0);
    out.count = Int(u, "channelCount", 512);
    out.priority = Int(u, "priority", 100);
    out.repeat = Int(u, "universeCount", 1);
    out.address = Text(u, "address");
    if (out.id < idLo || out.id > idHi) return key = "id", idWhy;
    if (out.count < 1 || out.count > 512) return key = "channelCount", "channelCount out of 1-512";
    if (out.start < 1) return key = "startChannel", "startChannel below 1";
    if (out.repeat < 1 || out.id + out.repeat - 1 > idHi)
        return key = "universeCount", "universeCount out of range";
    if (uint64_t(out.start) - 1 + uint64_t(out.count) * out.repeat > LYRD_MAX_CHANNELS)
        return key = "channelCount", "channels beyond the buffer";
    if (withPriority && (out.priority < 0 || out.priority > 200))
        return key = "priority", "priority out of 0-200";
    return "";
}

void OutputConfig::CheckNumbers(const Json::Value& obj, std::initializer_list<const char*> keys,
                                const std::string& at, std::vector<ConfigProblem>& out) {
    if (!obj.isObject()) return;
    for (const char* key : keys) {
        if (!obj.isMember(key)) continue;
        // Two different defaults tell a value Int takes from one it replaces.
        if (Int(obj, key, -0x7FFFFFFF) == -0x7FFFFFFF && Int(obj, key, 0x7FFFFFFE) == 0x7FFFFFFE)
            out.push_back({JsonPointer(at, key), std::string(key) + " must be a whole number", false});
    }
}

namespace {

// The real path of `path` (links followed); "" when it does not resolve.
std::string realPath(const std::string& path) {
    char* r = realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string s = r;
    free(r);
    return s;
}

bool inside(const std::string& path, const std::string& folder) {
    return !folder.empty() && path.size() > folder.size() + 1 &&
           path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

std::string OutputConfig::DeviceRefusal(const std::string& path) {
    if (path.empty() || path[0] != '/') return "the device '" + path + "' is not an absolute path";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "";
    std::string real = realPath(path);
    if (S_ISCHR(st.st_mode)) {
        if (inside(real, "/dev")) return "";
        return "the device '" + path + "' is a character device outside /dev";
    }
    if (S_ISFIFO(st.st_mode)) return "";
    std::string folder = realPath(getLyrMediaDir(std::string("/") + DEVICE_FILE_FOLDER));
    if (S_ISREG(st.st_mode) && inside(real, folder)) return "";
    return "the device '" + path + "' is " + (S_ISREG(st.st_mode) ? "a regular file" : "no device") +
           ": an output writes only to a character device under /dev, a FIFO, or a file in the media "
           "directory's " +
           DEVICE_FILE_FOLDER + "/ folder";
}

void OutputConfig::CheckUniverses(const Json::Value& o, const std::string& at, UniverseReader read,
                                  const std::string& what, std::vector<ConfigProblem>& out) {
    const Json::Value& list = o["universes"];
    std::string listAt = JsonPointer(at, "universes");
    if (!list.isArray() || list.empty()) {
        out.push_back({listAt, "the output has no \"universes\" list", false});
        return;
    }
    std::map<std::string, Json::ArrayIndex> ids;  // "id address" -> the first row sending it
    int usable = 0;
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        const Json::Value& u = list[i];
        std::string uAt = JsonPointer(listAt, i);
        if (!u.isObject()) {
            out.push_back({uAt, "a universe is a JSON object", false});
            continue;
        }
        CheckNumbers(u, {"active", "id", "startChannel", "channelCount", "priority", "universeCount"}, uAt,
                     out);
        if (!Int(u, "active", 1)) continue;
        UniverseSpec spec;
        std::string key;
        std::string why = read(u, spec, key);
        struct in_addr ip {};
        if (why.empty() && !spec.address.empty() && !ResolveIPv4(spec.address, ip)) {
            key = "address";
            why = "can not resolve address '" + spec.address + "'";
        }
        if (!why.empty()) {
            out.push_back({JsonPointer(uAt, key), why, false});
            continue;
        }
        usable++;
        for (int r = 0; r < spec.repeat; r++) {
            auto seen = ids.emplace(std::to_string(spec.id + r) + " " + spec.address, i);
            if (!seen.second)
                out.push_back({uAt,
                               what + std::to_string(spec.id + r) + " is also sent by universe " +
                                   std::to_string(seen.first->second + 1) + " of this output",
                               true});
        }
    }
    if (usable == 0) out.push_back({listAt, "the output has no usable universe", false});
}

std::vector<SentRange> OutputConfig::UniverseRanges(const Json::Value& o, const std::string& at,
                                                    UniverseReader read, const std::string& what,
                                                    const std::vector<bool>* loaded) {
    std::vector<SentRange> sent;
    const Json::Value& list = o["universes"];
    if (!list.isArray()) return sent;
    std::string listAt = JsonPointer(at, "universes");
    for (Json::ArrayIndex i = 0; i < list.size(); i++) {
        const Json::Value& u = list[i];
        UniverseSpec spec;
        std::string key;
        if (loaded && (i >= loaded->size() || !(*loaded)[i])) continue;
        if (!u.isObject() || !Int(u, "active", 1) || !read(u, spec, key).empty()) continue;
        uint64_t first = uint64_t(spec.start) - 1;
        sent.push_back({first, first + uint64_t(spec.count) * uint64_t(spec.repeat), JsonPointer(listAt, i),
                        what + std::to_string(spec.id)});
    }
    return sent;
}
