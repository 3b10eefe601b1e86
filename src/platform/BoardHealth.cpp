#include "platform/BoardHealth.h"

#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

std::string firstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool cpuZone(const std::string& type) {
    for (const char* word : {"cpu", "soc", "x86_pkg", "core"})
        if (type.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace

bool BoardHealth::CpuTemperature(double& celsius, const std::string& sysfsThermal) {
    std::vector<std::string> zones;
    if (DIR* d = opendir(sysfsThermal.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name.rfind("thermal_zone", 0) == 0) zones.push_back(name);
        }
        closedir(d);
    }
    // thermal_zone2 before thermal_zone10.
    std::sort(zones.begin(), zones.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::string chosen;
    for (const std::string& z : zones) {
        if (cpuZone(firstLine(sysfsThermal + "/" + z + "/type"))) {
            chosen = z;
            break;
        }
    }
    if (chosen.empty() && !zones.empty()) chosen = zones.front();
    if (chosen.empty()) return false;
    std::string text = firstLine(sysfsThermal + "/" + chosen + "/temp");
    char* end = nullptr;
    long milli = strtol(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || (*end && *end != '\n' && *end != ' ')) return false;
    // Millidegrees; a few drivers report whole degrees.
    celsius = (milli > 1000 || milli < -1000) ? milli / 1000.0 : double(milli);
    return true;
}

bool BoardHealth::FreeBytes(const std::string& path, uint64_t& bytes) {
    struct statvfs v;
    if (statvfs(path.c_str(), &v) != 0) return false;
    bytes = uint64_t(v.f_bavail) * v.f_frsize;
    return true;
}
