#include "scheduler/BoardZone.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common.h"
#include "platform/Logging.h"
#include "scheduler/ScheduleEntry.h"
#include "scheduler/SunTimes.h"
#include "settings.h"

namespace {

std::mutex zoneLock;
std::string startZone;     // TZ as the process found it ("" when unset)
std::string zoneInEffect;  // the TimeZone setting applied ("" = startZone)
bool installed = false;

// The IANA name /etc/localtime points at, if it is a link into the database.
std::string systemZoneName() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/etc/localtime", buf, sizeof(buf) - 1);
    if (n > 0) {
        std::string target(buf, static_cast<size_t>(n));
        size_t at = target.find("zoneinfo/");
        if (at != std::string::npos) return target.substr(at + 9);
    }
    std::string name = FileExists("/etc/timezone") ? GetFileContents("/etc/timezone") : "";
    TrimWhiteSpace(name);
    return name.empty() ? "UTC" : name;
}

void setZoneLocked(const std::string& tz) {
    // Replacing the value of a variable that exists does not move the
    // environment array (see the header); it exists from InstallBoardZone on.
    setenv("TZ", tz.c_str(), 1);
    tzset();
}

}  // namespace

std::string& ZoneInfoDir() {
    static std::string dir = "/usr/share/zoneinfo";
    return dir;
}

bool IsKnownZoneName(const std::string& zone) {
    if (zone.empty() || zone.size() > 64 || zone[0] == '/' || zone.find("..") != std::string::npos)
        return false;
    for (char c : zone) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_' && c != '-' && c != '+')
            return false;
    }
    std::string path = ZoneInfoDir() + "/" + zone;
    std::string head = FileExists(path) ? GetFileContents(path).substr(0, 4) : "";
    return head == "TZif";
}

std::string ApplyBoardZone(const std::string& zone) {
    if (!zone.empty() && !IsKnownZoneName(zone)) return "not a time zone of this board's zone database";
    std::lock_guard<std::mutex> l(zoneLock);
    zoneInEffect = zone;
    if (!zone.empty()) {
        setZoneLocked(zone);
    } else {
        // ":/etc/localtime" is glibc's own default when TZ is unset.
        setZoneLocked(startZone.empty() ? ":/etc/localtime" : startZone);
    }
    return "";
}

std::string BoardZoneName() {
    std::lock_guard<std::mutex> l(zoneLock);
    if (!zoneInEffect.empty()) return zoneInEffect;
    std::string tz = startZone;
    if (!tz.empty() && tz[0] == ':') tz = tz.substr(1);
    if (tz.empty() || tz == "/etc/localtime") return systemZoneName();
    if (startsWith(tz, ZoneInfoDir() + "/")) tz = tz.substr(ZoneInfoDir().size() + 1);
    return tz;
}

long BoardUtcOffset(time_t when) {
    struct tm t;
    localtime_r(&when, &t);
    return t.tm_gmtoff;
}

void InstallBoardZone() {
    {
        std::lock_guard<std::mutex> l(zoneLock);
        if (installed) return;
        installed = true;
        // A restart in place (exec) inherits the TZ this process set: the
        // zone it was first started with travels in a variable of its own.
        const char* first = getenv("LYRD_START_TZ");
        const char* tz = getenv("TZ");
        startZone = first ? first : tz ? tz : "";
        setenv("LYRD_START_TZ", startZone.c_str(), 1);
    }
    std::string zone = getSetting("TimeZone");
    std::string why = ApplyBoardZone(zone);
    if (!why.empty()) {
        LogErr(VB_SCHEDULE, "TimeZone \"%s\": %s; the system's zone is used\n", zone.c_str(), why.c_str());
        ApplyBoardZone("");
    }
    AddSettingHook("TimeZone", [](const std::string&, const std::string& value) {
        std::string refused = ApplyBoardZone(value);
        if (refused.empty()) LogInfo(VB_SCHEDULE, "Time zone now %s\n", BoardZoneName().c_str());
        return refused;
    });
}

bool ParseIso6709(const std::string& text, double& latitude, double& longitude) {
    // Sign, then 2 (latitude) or 3 (longitude) degree digits, minutes, and
    // optionally seconds: the two halves are 5+6 or 7+8 characters long.
    size_t split = text.find_first_of("+-", 1);
    if (split == std::string::npos || (text[0] != '+' && text[0] != '-')) return false;
    auto half = [](const std::string& s, int degDigits, double& out) {
        size_t len = s.size() - 1;
        if (len != size_t(degDigits + 2) && len != size_t(degDigits + 4)) return false;
        for (size_t i = 1; i < s.size(); i++)
            if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
        double deg = atoi(s.substr(1, degDigits).c_str());
        double min = atoi(s.substr(1 + degDigits, 2).c_str());
        double sec = len == size_t(degDigits + 4) ? atoi(s.substr(3 + degDigits, 2).c_str()) : 0;
        if (min >= 60 || sec >= 60) return false;
        out = (deg + min / 60.0 + sec / 3600.0) * (s[0] == '-' ? -1 : 1);
        return true;
    };
    double la = 0, lo = 0;
    if (!half(text.substr(0, split), 2, la) || !half(text.substr(split), 3, lo)) return false;
    if (la < -90 || la > 90 || lo < -180 || lo > 180) return false;
    latitude = la;
    longitude = lo;
    return true;
}

std::vector<ZoneCity> ParseZoneTab(const std::string& text) {
    std::vector<ZoneCity> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t a = 0;
        while (true) {
            size_t tab = line.find('\t', a);
            f.push_back(line.substr(a, tab == std::string::npos ? std::string::npos : tab - a));
            if (tab == std::string::npos) break;
            a = tab + 1;
        }
        ZoneCity c;
        if (f.size() < 3 || f[0].empty() || f[2].empty() || !ParseIso6709(f[1], c.latitude, c.longitude))
            continue;
        c.countries = f[0];
        c.zone = f[2];
        if (f.size() > 3) c.comment = f[3];
        out.push_back(c);
    }
    return out;
}

bool ZonePrincipalPlace(const std::string& zone, double& latitude, double& longitude) {
    // The status asks every second: the table is read once per folder.
    static std::mutex cacheLock;
    static std::string cachedDir;
    static std::vector<ZoneCity> cached;
    std::lock_guard<std::mutex> l(cacheLock);
    if (cachedDir != ZoneInfoDir()) {
        cachedDir = ZoneInfoDir();
        cached.clear();
        for (const char* file : {"/zone1970.tab", "/zone.tab"}) {
            std::string path = cachedDir + file;
            if (!FileExists(path)) continue;
            for (const ZoneCity& c : ParseZoneTab(GetFileContents(path))) cached.push_back(c);
        }
    }
    for (const ZoneCity& c : cached) {
        if (c.zone != zone) continue;
        latitude = c.latitude;
        longitude = c.longitude;
        return true;
    }
    return false;
}

Json::Value BoardClockJson(time_t now) {
    Json::Value out(Json::objectValue);
    std::string zone = BoardZoneName();
    out["timeZone"] = zone;
    out["utcOffset"] = Json::Int64(BoardUtcOffset(now));
    out["now"] = Json::Int64(now);
    Json::Value& loc = out["location"] = Json::Value(Json::objectValue);
    ScheduleContext ctx = ScheduleContext::FromSettings(now);
    loc["set"] = ctx.haveLocation;
    if (ctx.haveLocation) {
        struct tm t;
        localtime_r(&now, &t);
        loc["latitude"] = ctx.latitude;
        loc["longitude"] = ctx.longitude;
        SunTime rise = ComputeSunTime(SunEvent::SunRise, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                      ctx.latitude, ctx.longitude);
        SunTime set = ComputeSunTime(SunEvent::SunSet, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                     ctx.latitude, ctx.longitude);
        loc["sunrise"] = Json::Int64(rise.when);
        loc["sunset"] = Json::Int64(set.when);
    }
    double la = 0, lo = 0;
    if (ZonePrincipalPlace(zone, la, lo)) {
        Json::Value& p = out["zonePlace"] = Json::Value(Json::objectValue);
        size_t slash = zone.rfind('/');
        std::string name = zone.substr(slash == std::string::npos ? 0 : slash + 1);
        replaceAll(name, "_", " ");
        p["name"] = name;
        p["latitude"] = la;
        p["longitude"] = lo;
    }
    return out;
}
