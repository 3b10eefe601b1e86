#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"

// Module state is defined before `settings` so that it is constructed first:
// the store's constructor already needs the install directory.
static std::string LYR_BIN_DIR;
static std::string LYR_MEDIA_DIR;
static std::map<std::string, std::string> UPDATES;
// Guards `settings.values` for the getters, which HTTP and worker threads call
// while the main thread may still be setting values (a Json::Value is not safe
// for a concurrent read and insert).
static std::mutex valuesLock;
// One read-modify-write of the settings file at a time.
static std::mutex settingsFileLock;
// The change hooks and the settings waiting for a restart.
static std::mutex hooksLock;
struct HookRow {
    int id;
    std::string name;  // a name, or a prefix when `prefix`
    bool prefix;
    SettingHook hook;
};
static std::vector<HookRow> HOOKS;
static int nextHookId = 1;
static std::mutex restartLock;
static std::vector<std::string> RESTART_NEEDED;

SettingsConfig settings;

namespace {

const char* const DEFAULT_MEDIA_DIR = "/home/lyr/media";

// A member of a JSON object as text, or "" when it is absent or cannot be
// shown as text (an object or array where a string was expected).
std::string memberText(const Json::Value& obj, const char* name) {
    if (!obj.isObject() || !obj.isMember(name)) return "";
    const Json::Value& v = obj[name];
    if (v.isNull() || !v.isConvertibleTo(Json::stringValue)) return "";
    return v.asString();
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

std::string trimmed(const std::string& s, int quotesToo) {
    char* t = trimwhitespace(s.c_str(), quotesToo);
    std::string r(t);
    free(t);
    return r;
}

// One line of the settings file (with or without its newline).  Returns
// true with name and value set for a valid pair; reports a name without a
// value on stderr.
bool parseSettingsLine(const std::string& raw, std::string& name, std::string& value) {
    // The file is text; anything after a NUL byte is not part of the line.
    std::string line(raw.c_str());
    size_t eq = line.find('=');
    name = trimmed(line.substr(0, eq), 1);
    if (name.empty()) return false;
    size_t valueStart = (eq == std::string::npos) ? line.size() : line.find_first_not_of('=', eq);
    if (valueStart == std::string::npos || valueStart >= line.size()) {
        fprintf(stderr, "Error tokenizing value for %s setting\n", name.c_str());
        return false;
    }
    size_t valueEnd = line.find('=', valueStart);
    value = trimmed(
        line.substr(valueStart, valueEnd == std::string::npos ? std::string::npos : valueEnd - valueStart),
        1);
    return true;
}

bool readLine(FILE* f, std::string& line) {
    line.clear();
    int c;
    while ((c = fgetc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n') return true;
    }
    return !line.empty();
}

// Builds the upgraded file content from the current one.  False when the
// current file cannot be read completely.
bool buildUpgradedContent(const std::string& path, std::map<std::string, std::string>& updates,
                          std::string& out);
std::string saveSourceFor(const std::string& path);
bool buildUpgradedContent(const std::string& path, std::map<std::string, std::string>& updates,
                          std::string& out) {
    FILE* in = fopen(path.c_str(), "r");
    if (!in) {
        LogErr(VB_SETTING, "Unable to open %s to upgrade settings: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::string line;
    while (readLine(in, line)) {
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (line.empty()) continue;
        size_t sep = line.find(" = ");
        if (sep != std::string::npos) {
            auto it = updates.find(line.substr(0, sep));
            if (it != updates.end()) {
                line = it->second;
                updates.erase(it);
            }
        }
        out += line;
        out += '\n';
    }
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) {
        LogErr(VB_SETTING, "Error reading %s, leaving it unchanged\n", path.c_str());
        return false;
    }
    for (auto& u : updates) {
        out += u.second;
        out += '\n';
    }
    return true;
}

// Replaces `path` by `content` in one rename, so that a crash or a full disk
// leaves either the old or the new file.  The new file keeps the old one's
// mode and (where allowed) owner.
bool replaceFileKeepingPerms(const std::string& path, const std::string& content) {
    std::string target = path;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) target = resolved;  // keep a symlinked settings file a symlink

    struct stat st;
    bool haveOld = stat(target.c_str(), &st) == 0;
    std::string tmp = target + ".tmp.XXXXXX";  // the pattern the start-up sweep removes
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        LogErr(VB_SETTING, "Unable to create a temporary file beside %s: %s\n", target.c_str(),
               strerror(errno));
        return false;
    }
    bool ok = WriteAll(fd, content) && fsync(fd) == 0;
    // The settings hold the API token and passwords: never more than the
    // owner writing and its group reading, whatever the old file allowed.
    ok = ok && fchmod(fd, haveOld ? (st.st_mode & SETTINGS_FILE_MODE) : SETTINGS_FILE_MODE) == 0;
    if (ok && haveOld) {
        if (fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Not running as root: the file stays ours, which is still readable by us.
        }
    }
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
        LogErr(VB_SETTING, "Unable to replace %s: %s\n", target.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    if (!SyncFolderOf(target))
        LogWarn(VB_SETTING, "Saved %s, but its folder could not be synced: %s\n", target.c_str(),
                strerror(errno));
    return true;
}

// A mode the settings name that does not exist must not end the process:
// under a service manager that is a restart loop and a dark board.  The
// mode stays as it was (player after a load) and the reason is shown.
bool applyMode(const std::string& value) {
    if (value == "player") {
        settings.lyrMode = PLAYER_MODE;
    } else if (value == "remote") {
        settings.lyrMode = REMOTE_MODE;
    } else if (value == "bridge") {
        settings.lyrMode = PLAYER_MODE;
        UPDATES["lyrMode"] = "lyrMode = \"player\"";
    } else if (value == "master") {
        settings.lyrMode = PLAYER_MODE;
        {
            std::lock_guard<std::mutex> l(valuesLock);
            settings.values["lyrMode"] = "player";
            settings.values["LockstepEnabled"] = "1";
        }
        UPDATES["lyrMode"] = "lyrMode = \"player\"";
        UPDATES["LockstepEnabled"] = "LockstepEnabled = \"1\"";
    } else {
        fprintf(stderr, "Error parsing mode\n");
        return false;
    }
    return true;
}

// The operating mode belongs to this store; the log levels to the logger,
// which lives below the settings and cannot register itself.  Both hooks
// are in place before the first value is set.
std::string modeHook(const std::string&, const std::string& value) {
    if (applyMode(value)) return "";
    std::string shown = value.size() > 40 ? value.substr(0, 40) + "..." : value;
    LogErr(VB_SETTING, "lyrMode \"%s\" is not a mode (player or remote); staying in %s mode\n", shown.c_str(),
           getLyrmodeStr().c_str());
    // One such warning at a time, however many bad values arrive.
    static std::mutex warningLock;
    static std::string lastModeWarning;
    std::lock_guard<std::mutex> l(warningLock);
    if (!lastModeWarning.empty()) WarningHolder::RemoveWarning(lastModeWarning);
    lastModeWarning = "The setting lyrMode \"" + shown + "\" is not a mode (player or remote); running as " +
                      getLyrmodeStr();
    WarningHolder::AddWarning(lastModeWarning);
    return "not a mode (player or remote)";
}

std::string logLevelHook(const std::string& name, const std::string& value) {
    std::string level = value.empty() ? "warn" : value;
    if (!LyrLogger::INSTANCE.SetLevel(name, level)) {
        LogWarn(VB_SETTING, "Unknown log facility or level in %s = '%s'\n", name.c_str(), level.c_str());
    }
    return "";
}

void addBuiltInHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        AddSettingHook("lyrMode", modeHook);
        AddSettingHook("LogLevel_*", logLevelHook);
    });
}

std::vector<SettingHook> hooksFor(const std::string& name) {
    std::vector<SettingHook> out;
    std::lock_guard<std::mutex> l(hooksLock);
    for (const auto& h : HOOKS)
        if (h.prefix ? startsWith(name, h.name) : h.name == name) out.push_back(h.hook);
    return out;
}

}  // namespace

SettingsConfig::SettingsConfig() : lyrMode(static_cast<::lyrMode>(0)), settingsInfo(), values() {
    LoadSettingsInfo();
}

void SettingsConfig::LoadSettingsInfo() {
    std::string path = getLyrDDir("/www/settings.json");
    if (!LoadJsonFromFile(path, settingsInfo)) settingsInfo = Json::Value();
    const Json::Value& info = settingsInfo;
    if (!info.isObject() || !info["settings"].isObject()) {
        if (!info.isNull()) LogWarn(VB_SETTING, "%s has no \"settings\" object; no defaults\n", path.c_str());
        // Nothing that reads the descriptions later has to check their shape.
        settingsInfo = Json::Value();
        return;
    }
    Json::Value all = info["settings"];
    for (const auto& name : all.getMemberNames()) {
        const Json::Value& entry = all[name];
        std::string type = memberText(entry, "type");
        std::string def;
        if (entry.isObject() && entry.isMember("default")) {
            def = memberText(entry, "default");
        } else if (type == "checkbox" || type == "number") {
            def = "0";
        }
        {
            std::lock_guard<std::mutex> l(valuesLock);
            values[name] = def;
        }
        LogExcess(VB_SETTING, "Setting default for '%s' setting to '%s'\n", name.c_str(), def.c_str());
    }
}

void SettingsConfig::Init() {
    lyrMode = PLAYER_MODE;
    std::string script = getLyrDDir("/scripts/get_uuid");
    if (access(script.c_str(), F_OK) == 0) {
        FILE* p = popen(shellQuote(script).c_str(), "r");
        if (!p) {
            LogWarn(VB_SETTING, "Couldn't execute get_uuid\n");
        } else {
            char buf[500];
            if (fgets(buf, sizeof(buf), p)) {
                size_t len = strlen(buf);
                if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
                std::lock_guard<std::mutex> l(valuesLock);
                values["SystemUUID"] = buf;
            }
            pclose(p);
        }
    }
    bool haveUUID;
    {
        std::lock_guard<std::mutex> l(valuesLock);
        // The description file gives every setting a default, "SystemUUID"
        // an empty one: empty counts as not found.
        haveUUID = values.isMember("SystemUUID") && !values["SystemUUID"].asString().empty();
        if (!haveUUID) values["SystemUUID"] = "Unknown";
    }
    if (!haveUUID) LogWarn(VB_SETTING, "Couldn't find UUID\n");
}

void RestrictSettingsFileMode(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777 & ~SETTINGS_FILE_MODE) == 0)
        return;
    if (fchmod(fd, st.st_mode & SETTINGS_FILE_MODE) == 0) {
        LogInfo(VB_SETTING, "%s was mode %04o; now %04o (it holds the API token and passwords)\n",
                path.c_str(), static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(st.st_mode & SETTINGS_FILE_MODE));
    } else {
        LogWarn(VB_SETTING, "%s is mode %04o and cannot be narrowed: %s\n", path.c_str(),
                static_cast<unsigned>(st.st_mode & 07777), strerror(errno));
    }
}

namespace {
// Called with valuesLock held.
bool isSecretLocked(const std::string& name) {
    if (endsWith(name, "Password") || endsWith(name, "Token")) return true;
    if (!settings.settingsInfo.isObject()) return false;
    const Json::Value& all = settings.settingsInfo["settings"];
    if (!all.isObject() || !all.isMember(name) || !all[name].isObject()) return false;
    const Json::Value& d = all[name];
    // A description of another shape (a "secret" that is text) is no secret
    // marker, and no reason to throw.
    return (d["secret"].isBool() && d["secret"].asBool()) || memberText(d, "type") == "password";
}
}  // namespace

bool IsSecretSetting(const std::string& name) {
    std::lock_guard<std::mutex> l(valuesLock);
    return isSecretLocked(name);
}

std::vector<std::string> SecretSettingValues(size_t minLength) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> l(valuesLock);
    if (!settings.values.isObject()) return out;
    for (const auto& name : settings.values.getMemberNames()) {
        std::string v = memberText(settings.values, name.c_str());
        if (v.size() >= minLength && isSecretLocked(name)) out.push_back(v);
    }
    return out;
}

namespace {
// The names of the settings a text sets, and how many of its non-blank
// lines are settings and how many are not.
std::vector<std::string> settingNames(const std::string& text, int& good, int& bad) {
    std::vector<std::string> names;
    good = bad = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        size_t eq = line.find('=');
        std::string name = eq == std::string::npos ? "" : trimmed(line.substr(0, eq), 1);
        bool ok = !name.empty() && line.find_first_not_of("= \t\r", eq) != std::string::npos;
        for (char c : name) ok = ok && (isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-');
        if (ok) {
            good++;
            names.push_back(name);
        } else {
            bad++;
        }
    }
    return names;
}
}  // namespace

std::string CheckSettingsText(const std::string& text, const std::string& lastGood,
                              const std::set<std::string>* known) {
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f)
            return "the file holds binary data, not settings";
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first != std::string::npos && (text[first] == '{' || text[first] == '['))
        return "the file holds a JSON document, not settings";
    // A write cut inside the last value: an opening quote and no closing one.
    size_t lastStart = text.rfind('\n', text.empty() ? 0 : text.size() - 1);
    std::string last = text.substr(lastStart == std::string::npos ? 0 : lastStart + 1);
    size_t eq = last.find('=');
    if (eq != std::string::npos) {
        std::string value = trimmed(last.substr(eq + 1), 0);
        if (!value.empty() && value.front() == '"' && (value.size() == 1 || value.back() != '"'))
            return "the file ends inside a value (a write that was cut short)";
    }
    int good = 0, bad = 0;
    std::vector<std::string> names = settingNames(text, good, bad);
    if (bad > good) return "most of its lines are not settings (name = \"value\")";
    int oldGood = 0, oldBad = 0;
    std::vector<std::string> had = settingNames(lastGood, oldGood, oldBad);
    std::set<std::string> present(names.begin(), names.end()), counted;
    std::string lost;
    int lostCount = 0;
    for (const auto& n : had) {
        if (present.count(n) || (known && !known->count(n)) || !counted.insert(n).second) continue;
        if (lostCount++ < 3) lost += " " + n + ",";
    }
    if (lostCount == 0) return "";
    // Nothing where settings were: a write cut short (or a file emptied).
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "the file is empty";
    // A file cut short holds the first settings of a whole one and nothing
    // else; one that a person edited (a line taken out to go back to the
    // default, another added) or that was written afresh does not, and is
    // taken as it is.
    std::vector<std::string> order;
    std::set<std::string> seen;
    for (const auto& n : had)
        if (seen.insert(n).second) order.push_back(n);
    std::vector<std::string> now;
    seen.clear();
    for (const auto& n : names)
        if (seen.insert(n).second) now.push_back(n);
    if (now.size() > order.size() || !std::equal(now.begin(), now.end(), order.begin())) return "";
    lost.pop_back();
    return "the file lost " + std::to_string(lostCount) + " setting(s) of its last good version:" + lost +
           (lostCount > 3 ? ", ..." : "");
}

namespace {
// The names the description file describes; empty when there is none
// (then every name counts, see CheckSettingsText).
std::set<std::string> describedNames() {
    std::set<std::string> out;
    std::lock_guard<std::mutex> l(valuesLock);
    const Json::Value& all = settings.settingsInfo["settings"];
    if (all.isObject())
        for (const auto& n : all.getMemberNames()) out.insert(n);
    return out;
}

std::string judgeSettingsText(const std::string& text, const std::string& lastGood) {
    std::set<std::string> known = describedNames();
    return CheckSettingsText(text, lastGood, known.empty() ? nullptr : &known);
}

// What a save builds on: the file, or its last good copy when the file
// itself cannot be used (a save must not carry garbage forward, nor make a
// cut file look good by adding a line to it).
std::string saveSourceFor(const std::string& path) {
    std::string copy = LastGoodConfig::CopyOf(path);
    if (!FileExists(copy) || !FileExists(path)) return path;
    std::string old = GetFileContents(copy);
    if (judgeSettingsText(GetFileContents(path), old).empty() || !judgeSettingsText(old, "").empty())
        return path;
    LogWarn(VB_SETTING, "%s cannot be used; the save starts from its last good version\n", path.c_str());
    return copy;
}
}  // namespace

int LoadSettings(const char* unused) {
    settings.Init();
    addBuiltInHooks();
    std::string path = getLyrMediaDir("/settings");
    // A board that never saved a setting has no file: the defaults, silently.
    if (!FileExists(path)) {
        LogDebug(VB_SETTING, "No settings file %s yet; the defaults are used\n", path.c_str());
        return 0;
    }
    if (access(path.c_str(), R_OK) != 0) {
        LogWarn(VB_SETTING, "Warning: couldn't open settings file: '%s'!\n", path.c_str());
        return -1;
    }
    // It holds the API token and passwords: narrowed before anything else.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        RestrictSettingsFileMode(fd, path);
        close(fd);
    }
    // A file that cannot be used (cut short by a power loss, garbage written
    // over it, a file that lost settings its last good version had) is not
    // taken: the last good version is read instead and a warning stays
    // until the file is good again.  The copy is never replaced by it.
    std::string copy = LastGoodConfig::CopyOf(path);
    std::string old = FileExists(copy) ? GetFileContents(copy) : "";
    // An empty file where no settings were before is a new board (older
    // packages made one): the defaults, without a warning.
    if (judgeSettingsText(GetFileContents(path), old).empty() &&
        GetFileContents(path).find_first_not_of(" \t\r\n") == std::string::npos) {
        LogInfo(VB_SETTING, "The settings file %s is empty; the defaults are used\n", path.c_str());
        return 0;
    }
    std::string text;
    if (LastGoodConfig::LoadText(path, text, [&old](const std::string& t) {
            return judgeSettingsText(t, old);
        }) == LastGoodConfig::Source::None)
        return -1;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.size() <= 1) continue;
        std::string name, value;
        if (parseSettingsLine(line, name, value)) SetSetting(name, value);
    }
    UpgradeSettings();
    return 0;
}

std::string getSetting(const char* name, const char* def) {
    std::string fallback = def ? def : "";
    if (!name || !*name) {
        LogErr(VB_SETTING, "getSetting() called with NULL or empty value\n");
        return fallback;
    }
    std::string result = fallback;
    {
        std::lock_guard<std::mutex> l(valuesLock);
        const Json::Value& v = settings.values;
        if (v.isObject() && v.isMember(name)) result = memberText(v, name);
    }
    if (WillLog(LOG_EXCESS, VB_SETTING)) {
        LogExcess(VB_SETTING, "getSetting(%s) returning '%s'\n", name,
                  IsSecretSetting(name) && !result.empty() ? "****" : result.c_str());
    }
    return result;
}

int getSettingInt(const char* name, int def) {
    if (!name || !*name) {
        LogErr(VB_SETTING, "getSettingInt() called with NULL or empty value\n");
        return def;
    }
    int result = def;
    {
        std::lock_guard<std::mutex> l(valuesLock);
        const Json::Value& v = settings.values;
        if (v.isObject() && v.isMember(name)) {
            result = static_cast<int>(strtol(memberText(v, name).c_str(), nullptr, 10));
        }
    }
    LogExcess(VB_SETTING, "getSettingInt(%s) returning %d\n", name, result);
    return result;
}

int SetSetting(std::string name, std::string value) {
    addBuiltInHooks();
    std::string previous;
    {
        std::lock_guard<std::mutex> l(valuesLock);
        previous = memberText(settings.values, name.c_str());
        settings.values[name] = value;
    }
    if (IsSecretSetting(name)) SetLogSecret(name, value);
    std::vector<SettingHook> hooks = hooksFor(name);
    for (size_t i = 0; i < hooks.size(); i++) {
        std::string why = hooks[i](name, value);
        if (why.empty()) continue;
        {
            std::lock_guard<std::mutex> l(valuesLock);
            settings.values[name] = previous;
        }
        for (size_t j = 0; j < i; j++) hooks[j](name, previous);
        LogWarn(VB_SETTING, "Setting %s not changed: %s\n", name.c_str(), why.c_str());
        return 0;
    }
    return 1;
}

int AddSettingHook(const std::string& name, SettingHook hook) {
    std::lock_guard<std::mutex> l(hooksLock);
    bool prefix = !name.empty() && name.back() == '*';
    HOOKS.push_back({nextHookId, prefix ? name.substr(0, name.size() - 1) : name, prefix, std::move(hook)});
    return nextHookId++;
}

void RemoveSettingHook(int id) {
    std::lock_guard<std::mutex> l(hooksLock);
    for (auto it = HOOKS.begin(); it != HOOKS.end(); ++it) {
        if (it->id == id) {
            HOOKS.erase(it);
            return;
        }
    }
}

void MarkRestartNeeded(const std::string& name) {
    std::lock_guard<std::mutex> l(restartLock);
    for (const auto& n : RESTART_NEEDED)
        if (n == name) return;
    RESTART_NEEDED.push_back(name);
}

bool NoteSavedRestartSetting(const std::string& name, const std::string& saved) {
    // A restart setting is never set in memory by a save, so the value held
    // is the one the running daemon uses.
    if (getSetting(name.c_str()) != saved) {
        MarkRestartNeeded(name);
        return true;
    }
    std::lock_guard<std::mutex> l(restartLock);
    RESTART_NEEDED.erase(std::remove(RESTART_NEEDED.begin(), RESTART_NEEDED.end(), name),
                         RESTART_NEEDED.end());
    return false;
}

std::vector<std::string> RestartNeededSettings() {
    std::lock_guard<std::mutex> l(restartLock);
    return RESTART_NEEDED;
}

bool SettingNeedsRestart(const std::string& name) {
    std::lock_guard<std::mutex> l(valuesLock);
    if (!settings.settingsInfo.isObject()) return false;
    const Json::Value& all = settings.settingsInfo["settings"];
    if (!all.isObject() || !all.isMember(name) || !all[name].isObject()) return false;
    const Json::Value& r = all[name]["restart"];
    return r.isBool() && r.asBool();
}

int SetSetting(std::string name, int value) {
    return SetSetting(std::move(name), std::to_string(value));
}

int SaveSettings() {
    return 0;
}

bool WriteSettingsFile(const std::map<std::string, std::string>& values) {
    // Each save reads the file and writes it back whole: two at once (two
    // HTTP workers) would each miss the other's change.
    std::lock_guard<std::mutex> l(settingsFileLock);
    std::string path = getLyrMediaDir("/settings");
    if (access(path.c_str(), F_OK) != 0) {
        // A first save on a board with no settings file yet.
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, SETTINGS_FILE_MODE);
        if (fd >= 0) close(fd);
    }
    std::map<std::string, std::string> lines;
    for (const auto& v : values) lines[v.first] = v.first + " = \"" + v.second + "\"";
    std::string content;
    if (!buildUpgradedContent(saveSourceFor(path), lines, content)) return false;
    return replaceFileKeepingPerms(path, content);
}

void UpgradeSettings() {
    if (UPDATES.empty()) return;
    std::lock_guard<std::mutex> l(settingsFileLock);
    std::string path = getLyrMediaDir("/settings");
    std::map<std::string, std::string> updates;
    updates.swap(UPDATES);
    std::string content;
    if (!buildUpgradedContent(saveSourceFor(path), updates, content)) return;
    if (replaceFileKeepingPerms(path, content)) {
        LogInfo(VB_SETTING, "Upgraded legacy mode values in %s\n", path.c_str());
    }
}

::lyrMode getLyrmode() {
    return settings.lyrMode;
}

char* modeToString(int mode) {
    switch (mode) {
        case BRIDGE_MODE:
            return strdup("bridge");
        case PLAYER_MODE:
            return strdup("player");
        case MASTER_MODE:
            return strdup("master");
        case REMOTE_MODE:
            return strdup("remote");
        default:
            return strdup("unknown");
    }
}

std::string getLyrmodeStr(::lyrMode mode) {
    char* text = modeToString(mode == 0 ? settings.lyrMode : mode);
    if (!text) return "unknown";
    std::string r(text);
    free(text);
    return r;
}

bool IsKnownModeString(const std::string& text) {
    return text == "player" || text == "remote" || text == "bridge" || text == "master";
}

std::string getLyrDDir(const std::string& suffix) {
    if (LYR_BIN_DIR.empty()) {
        char buf[2048];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
        for (int i = 0; i < 2; i++) {
            size_t slash = exe.rfind('/');
            exe = (slash == std::string::npos) ? std::string() : exe.substr(0, slash);
        }
        LYR_BIN_DIR = exe;
    }
    return LYR_BIN_DIR + suffix;
}

std::string getLyrMediaDir(const std::string& suffix) {
    if (LYR_MEDIA_DIR.empty()) {
        std::string pointer = getLyrDDir("/www/media_root.txt");
        std::string dir, stored;
        if (FileExists(pointer)) {
            stored = dir = GetFileContents(pointer);
            TrimWhiteSpace(dir);
        }
        if (dir.empty()) dir = DEFAULT_MEDIA_DIR;
        LYR_MEDIA_DIR = dir;
        // The pointer is written back only when it does not already say so:
        // an installed tree is read-only to the service account, and a
        // packaged pointer is a link to the administrator's file in /etc,
        // which a rewrite would replace by a plain file.
        if (stored != dir && stored != dir + "\n" && !PutFileContents(pointer, dir)) {
            LogWarn(VB_SETTING, "Media directory %s is not recorded in %s (read-only install?)\n",
                    dir.c_str(), pointer.c_str());
        }
    }
    return LYR_MEDIA_DIR + suffix;
}

char* trimwhitespace(const char* s, int quotesToo) {
    if (!s) s = "";
    auto strip = [quotesToo](unsigned char c) { return isspace(c) || (quotesToo && c == '"'); };
    const char* start = s;
    while (*start && strip(static_cast<unsigned char>(*start))) start++;
    const char* end = start + strlen(start);
    while (end > start && strip(static_cast<unsigned char>(end[-1]))) end--;
    size_t len = static_cast<size_t>(end - start);
    char* out = static_cast<char*>(malloc(len + 1));
    if (!out) {
        fprintf(stderr, "Failed to allocate memory for string trimming\n");
        exit(1);
    }
    memcpy(out, start, len);
    out[len] = '\0';
    return out;
}

void ResetLyrDirsForTesting(const std::string& binDir, const std::string& mediaDir) {
    LYR_BIN_DIR = binDir;
    LYR_MEDIA_DIR = mediaDir;
    UPDATES.clear();
}
