#include "config/LastGoodConfig.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "common.h"
#include "config/ConfigShapes.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

std::mutex warningsLock;
std::map<std::string, std::string> raised;  // path -> warning text shown

// The path as users know it: relative to the media directory.
std::string shownName(const std::string& path) {
    std::string media = getLyrMediaDir("/");
    return startsWith(path, media) ? path.substr(media.size()) : path;
}

void setWarning(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> l(warningsLock);
    auto it = raised.find(path);
    if (it != raised.end()) {
        if (it->second == text) return;
        WarningHolder::RemoveWarning(it->second);
        raised.erase(it);
    }
    if (text.empty()) return;
    raised[path] = text;
    WarningHolder::AddWarning(text);
}

// What a write cut short by a power loss leaves: nothing, or blocks of NUL
// bytes where the text should be.  A NUL inside real text is the text's own
// business (a line's reader stops there).
std::string defaultTextCheck(const std::string& text) {
    if (text.empty()) return "the file is empty";
    if (text.find_first_not_of(std::string(" \t\r\n\0", 5)) == std::string::npos)
        return "the file holds only NUL bytes (a write that was cut short)";
    return "";
}

// The file's text is good: keep it as the copy unless the copy already says so.
void remember(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> l(LastGoodConfig::CopiesLock());
    // A restore may have swapped the folder since the text was read: a copy
    // of the text it replaced is no copy of the file now there.
    if (GetFileContents(path) != text) return;
    std::string copy = LastGoodConfig::CopyOf(path);
    if (FileExists(copy) && GetFileContents(copy) == text) return;
    std::string folder = LastGoodConfig::Folder();
    if (mkdir(getLyrMediaDir("/config").c_str(), 0775) != 0 && errno != EEXIST) return;
    if (mkdir(folder.c_str(), 0750) != 0 && errno != EEXIST) return;
    if (PutFileContents(copy, text)) chmod(copy.c_str(), 0640);  // the settings copy holds secrets
}

// Shared by both loaders: judge the file, fall back to the copy.
LastGoodConfig::Source load(const std::string& path,
                            const std::function<std::string(const std::string&)>& judge, std::string& used) {
    used.clear();
    if (!FileExists(path)) {
        setWarning(path, "");
        return LastGoodConfig::Source::Missing;
    }
    std::string text = GetFileContents(path);
    std::string reason = judge(text);
    if (reason.empty()) {
        remember(path, text);
        setWarning(path, "");
        used = text;
        return LastGoodConfig::Source::File;
    }
    std::string name = shownName(path);
    std::string copy = LastGoodConfig::CopyOf(path);
    std::string old = FileExists(copy) ? GetFileContents(copy) : "";
    if (!old.empty() && judge(old).empty()) {
        LogWarn(VB_GENERAL, "%s can not be used (%s); the last good version of it is used instead\n",
                name.c_str(), reason.c_str());
        setWarning(path, name + " can not be used (" + reason + "); the last good version is in use");
        used = old;
        return LastGoodConfig::Source::LastGood;
    }
    LogErr(VB_GENERAL, "%s can not be used (%s) and there is no earlier good version of it\n", name.c_str(),
           reason.c_str());
    setWarning(path, name + " can not be used (" + reason + ")");
    return LastGoodConfig::Source::None;
}

}  // namespace

std::mutex& LastGoodConfig::CopiesLock() {
    static std::mutex m;  // never destroyed before the threads that take it end
    return m;
}

std::string LastGoodConfig::Folder() {
    return getLyrMediaDir("/config/.lastgood");
}

std::string LastGoodConfig::CopyOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return Folder() + "/" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

std::string LastGoodConfig::WarningFor(const std::string& path) {
    std::lock_guard<std::mutex> l(warningsLock);
    auto it = raised.find(path);
    return it == raised.end() ? "" : it->second;
}

std::string LastGoodConfig::ParseJson(const std::string& text, Json::Value& out) {
    out = Json::Value();
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return "the file is empty";
    // The common parser: its depth limit keeps a deeply nested file from
    // taking the stack (or an exception) down with it.
    std::string error;
    return ::ParseJson(text, out, error) ? "" : error;
}

std::string LastGoodConfig::MustBeObject(const Json::Value& v) {
    return v.isObject() ? "" : "it must hold a JSON object";
}

std::string LastGoodConfig::MustBeArray(const Json::Value& v) {
    return v.isArray() ? "" : "it must hold a JSON array";
}

LastGoodConfig::Source LastGoodConfig::LoadJson(const std::string& path, Json::Value& out,
                                                const JsonCheck& check) {
    // Every reader of a known file judges it by the file's one shape: a
    // reader that judged it more leniently would take a bad file as good
    // (and overwrite its last good version) under another reader's warning.
    std::string known = ConfigShapes::KnownFileOf(path);
    auto judge = [&check, &known](const std::string& text) {
        Json::Value v;
        std::string reason = ParseJson(text, v);
        if (reason.empty() && !known.empty()) reason = ConfigShapes::Check(known, v);
        if (reason.empty() && check) reason = check(v);
        return reason;
    };
    std::string used;
    Source s = load(path, judge, used);
    out = Json::Value();
    if (s == Source::File || s == Source::LastGood) ParseJson(used, out);
    return s;
}

LastGoodConfig::Source LastGoodConfig::LoadText(const std::string& path, std::string& out,
                                                const TextCheck& check) {
    auto judge = [&check](const std::string& text) {
        std::string reason = defaultTextCheck(text);
        if (reason.empty() && check) reason = check(text);
        return reason;
    };
    return load(path, judge, out);
}
