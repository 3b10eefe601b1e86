#include "common.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/Logging.h"
#include "platform/Version.h"

// A show file over 2 GiB and a schedule past January 2038 need both on every
// board; the build sets them (CMakeLists.txt), this keeps a build that lost
// them from compiling.
static_assert(sizeof(off_t) >= 8, "build with _FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) >= 8, "build with _TIME_BITS=64");

// ---------------------------------------------------------------- strings

void TrimWhiteSpace(std::string& s) {
    size_t start = 0;
    while (start < s.size() && isspace(static_cast<unsigned char>(s[start]))) start++;
    size_t end = s.size();
    while (end > start && isspace(static_cast<unsigned char>(s[end - 1]))) end--;
    s = s.substr(start, end - start);
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& s, const std::string& part) {
    return s.find(part) != std::string::npos;
}

void toUpper(std::string& s) {
    for (auto& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}
void toLower(std::string& s) {
    for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}
std::string toUpperCopy(const std::string& s) {
    std::string r = s;
    toUpper(r);
    return r;
}
std::string toLowerCopy(const std::string& s) {
    std::string r = s;
    toLower(r);
    return r;
}

std::vector<std::string>& split(const std::string& s, char delim, std::vector<std::string>& out) {
    std::stringstream ss(s);
    std::string token;
    while (std::getline(ss, token, delim)) out.push_back(token);
    return out;
}

std::vector<std::string> split(const std::string& s, char delim) {
    std::vector<std::string> out;
    split(s, delim, out);
    return out;
}

std::vector<std::string> splitWithQuotes(const std::string& s, char delim) {
    std::vector<std::string> out;
    bool inQuotes = false;
    size_t tokenStart = 0;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (c == '"' || c == '\'') {
            inQuotes = !inQuotes;
        } else if (c == delim && !inQuotes) {
            out.push_back(s.substr(tokenStart, i - tokenStart));
            tokenStart = i + 1;
        }
    }
    out.push_back(s.substr(tokenStart));
    for (auto& t : out) {
        if (t.size() > 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
            t = t.substr(1, t.size() - 2);
        }
    }
    return out;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

void ReplaceString(std::string& s, const std::string& from, const std::string& to) {
    replaceAll(s, from, to);
}

bool replaceStart(std::string& s, const std::string& prefix, const std::string& with) {
    if (!startsWith(s, prefix)) return false;
    s = with + s.substr(prefix.size());
    return true;
}

bool replaceEnd(std::string& s, const std::string& suffix, const std::string& with) {
    if (!endsWith(s, suffix)) return false;
    s = s.substr(0, s.size() - suffix.size()) + with;
    return true;
}

std::string tail(const std::string& s, unsigned n) {
    if (n >= s.size()) return s;
    return s.substr(s.size() - n);
}

std::string getSimpleXMLTag(const std::string& xml, const std::string& tag) {
    std::string open = "<" + tag + ">";
    std::string close = "</" + tag + ">";
    size_t start = xml.find(open);
    if (start == std::string::npos) return "";
    start += open.size();
    size_t end = xml.find(close, start);
    if (end == std::string::npos) return "";
    std::string r = xml.substr(start, end - start);
    TrimWhiteSpace(r);
    return r;
}

std::string getSimpleHTMLTTag(const std::string& html, const std::string& after, const std::string& startTag,
                              const std::string& endTag) {
    size_t pos = 0;
    if (!after.empty()) {
        pos = html.find(after);
        if (pos == std::string::npos) return "";
        pos += after.size();
    }
    size_t start = html.find(startTag, pos);
    if (start == std::string::npos) return "";
    start += startTag.size();
    size_t end = html.find(endTag, start);
    if (end == std::string::npos) return "";
    std::string r = html.substr(start, end - start);
    TrimWhiteSpace(r);
    replaceAll(r, "  ", " ");
    return r;
}

std::string ReplaceKeywords(std::string s, std::map<std::string, std::string>& keywords) {
    for (auto& kw : keywords) replaceAll(s, "%" + kw.first + "%", kw.second);

    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    replaceAll(s, "%TIME%", buf);
    snprintf(buf, sizeof(buf), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    replaceAll(s, "%DATE%", buf);

    replaceAll(s, "%LYR_VERSION%", getLyrVersionTriplet());
    replaceAll(s, "%LYR_SOURCE_VERSION%", getLyrVersion());
    replaceAll(s, "%LYR_BRANCH%", getLyrBranch());
    return s;
}

uint8_t ReverseBitsInByte(uint8_t b) {
    static const uint8_t nibble[16] = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                                       0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};
    return static_cast<uint8_t>((nibble[b & 0x0F] << 4) | nibble[b >> 4]);
}

static const char BASE64_CHARS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const unsigned char* data, unsigned len) {
    std::string out;
    out.reserve(((len + 2) / 3) * 4);
    unsigned i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += BASE64_CHARS[(v >> 18) & 63];
        out += BASE64_CHARS[(v >> 12) & 63];
        out += BASE64_CHARS[(v >> 6) & 63];
        out += BASE64_CHARS[v & 63];
    }
    if (i < len) {
        uint32_t v = data[i] << 16;
        if (i + 1 < len) v |= data[i + 1] << 8;
        out += BASE64_CHARS[(v >> 18) & 63];
        out += BASE64_CHARS[(v >> 12) & 63];
        out += (i + 1 < len) ? BASE64_CHARS[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::vector<unsigned char> base64Decode(const std::string& s) {
    std::vector<unsigned char> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        const char* p = (c == '\0') ? nullptr : strchr(BASE64_CHARS, c);
        if (!p) break;  // stops at "=" or any character outside the alphabet
        acc = (acc << 6) | static_cast<uint32_t>(p - BASE64_CHARS);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// ---------------------------------------------------------------- files

bool FileExists(const char* path) {
    struct stat st;
    return path && stat(path, &st) == 0;
}
bool FileExists(const std::string& path) {
    return FileExists(path.c_str());
}

bool DirectoryExists(const char* path) {
    if (!path) return false;
    DIR* d = opendir(path);
    if (!d) return false;
    closedir(d);
    return true;
}
bool DirectoryExists(const std::string& path) {
    return DirectoryExists(path.c_str());
}

bool Touch(const std::string& path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    close(fd);
    return true;
}

std::string GetFileContents(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary);
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteAll(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool JsonArgText(const Json::Value& v, std::string& out) {
    if (v.isString()) {
        out = v.asString();
        return true;
    }
    if (v.isBool()) {
        out = v.asBool() ? "true" : "false";
        return true;
    }
    if (v.isIntegral()) {
        out = v.isInt64() ? std::to_string(v.asInt64()) : std::to_string(v.asUInt64());
        return true;
    }
    if (v.isDouble()) {
        out = v.asString();
        return true;
    }
    return false;
}

bool PutFileContents(const std::string& path, const std::string& content) {
    // Write beside the target and rename over it, so readers see either the old
    // or the new file, never a truncated one.  The temporary name is unique
    // per call: two threads saving the same file must not share one.
    std::string tmp = path + ".tmp.XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        LogErr(VB_GENERAL, "ERROR: Unable to open %s for writing.\n", path.c_str());
        return false;
    }
    // mkostemp creates it 0600; other accounts (the web front end) must be
    // able to read the file the moment it appears.
    if (fchmod(fd, 0664) != 0) {
        // SetFilePerms below tries again after the rename.
    }
    bool ok = WriteAll(fd, content) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        LogErr(VB_GENERAL, "ERROR: Unable to write %s: %s\n", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    SetFilePerms(path, false);
    // Without this the rename may still be only in memory when the power
    // goes, and the board comes back with the old file after saying "saved".
    if (!SyncFolderOf(path))
        LogWarn(VB_GENERAL, "Saved %s, but its folder could not be synced: %s\n", path.c_str(),
                strerror(errno));
    return true;
}

int64_t JsonInt64(const Json::Value& v, int64_t def) {
    if (v.isInt64()) return v.asInt64();
    if (v.isUInt64()) return int64_t(std::min<uint64_t>(v.asUInt64(), uint64_t(INT64_MAX)));
    if (v.isBool()) return v.asBool() ? 1 : 0;
    if (v.isDouble()) {
        double d = v.asDouble();
        return d > -9.2e18 && d < 9.2e18 ? int64_t(d) : def;
    }
    if (v.isString()) {
        const std::string& s = v.asString();
        char* end = nullptr;
        errno = 0;
        long long r = strtoll(s.c_str(), &end, 10);
        if (end != s.c_str() && *end == 0 && errno == 0) return r;
    }
    return def;
}

int JsonInt(const Json::Value& v, int def) {
    int64_t r = JsonInt64(v, int64_t(def));
    return r >= INT32_MIN && r <= INT32_MAX ? int(r) : def;
}

std::string JsonPointer(const std::string& base, const std::string& key) {
    std::string out = base + "/";
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

std::string JsonPointer(const std::string& base, unsigned index) {
    return base + "/" + std::to_string(index);
}

Json::Value ConfigProblemsJson(const std::vector<ConfigProblem>& problems) {
    Json::Value out(Json::objectValue);
    out["errors"] = Json::Value(Json::arrayValue);
    out["warnings"] = Json::Value(Json::arrayValue);
    for (const auto& p : problems) {
        Json::Value v(Json::objectValue);
        v["path"] = p.path;
        v["message"] = p.message;
        out[p.warning ? "warnings" : "errors"].append(v);
    }
    return out;
}

bool HasConfigErrors(const std::vector<ConfigProblem>& problems) {
    for (const auto& p : problems)
        if (!p.warning) return true;
    return false;
}

bool SyncFolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    bool ok = fsync(d) == 0;
    int saved = errno;
    close(d);
    errno = saved;
    return ok;
}

bool IsSaveTempName(const std::string& name) {
    size_t at = name.rfind(".tmp.");
    return at != std::string::npos && at > 0 && name.size() == at + 5 + 6;
}

int RemoveStaleTempFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int removed = 0;
    while (dirent* e = readdir(d)) {
        if (!IsSaveTempName(e->d_name)) continue;
        std::string p = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (unlink(p.c_str()) == 0) {
            LogInfo(VB_GENERAL, "Removed %s, left by a save that did not finish\n", p.c_str());
            removed++;
        }
    }
    closedir(d);
    return removed;
}

std::vector<std::string> PruneOldestFiles(const std::string& dir, size_t keep,
                                          const std::function<bool(const std::string&)>& match) {
    struct Entry {
        std::string name;
        struct timespec mtime;
    };
    std::vector<Entry> files;
    std::vector<std::string> deleted;
    DIR* d = opendir(dir.c_str());
    if (!d) return deleted;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || !match(name)) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files.push_back({name, st.st_mtim});
    }
    closedir(d);
    // Newest first; names break ties so the order never depends on readdir.
    std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
        return a.name > b.name;
    });
    for (size_t i = keep; i < files.size(); i++) {
        if (unlink((dir + "/" + files[i].name).c_str()) == 0) deleted.push_back(files[i].name);
    }
    return deleted;
}

bool SetFilePerms(const std::string& path, bool executable) {
    return SetFilePerms(path.c_str(), executable);
}

bool SetFilePerms(const char* path, bool executable) {
    chmod(path, executable ? 0775 : 0664);
    struct passwd pwd;
    struct passwd* result = nullptr;
    char buf[1024];
    if (getpwnam_r("lyr", &pwd, buf, sizeof(buf), &result) == 0 && result) {
        if (chown(path, pwd.pw_uid, pwd.pw_gid) != 0) {
            // Not fatal: the file is still usable by the daemon itself.
        }
    }
    return true;
}

bool CheckForHostSpecificFile(const std::string& host, std::string& filename) {
    std::string ext;
    if (filename.size() >= 4 && filename[filename.size() - 4] == '.') {
        ext = filename.substr(filename.size() - 4);
    } else if (filename.size() >= 5 && filename[filename.size() - 5] == '.') {
        ext = filename.substr(filename.size() - 5);
    } else {
        return false;
    }
    std::string base = filename.substr(0, filename.size() - ext.size());
    for (const char* sep : {"-", "_"}) {
        std::string candidate = base + sep + host + ext;
        if (FileExists(candidate)) {
            LogDebug(VB_GENERAL, "Found %s to use instead of %s\n", candidate.c_str(), filename.c_str());
            filename = candidate;
            return true;
        }
    }
    return false;
}

bool CheckForHostSpecificFile(const char* host, char* filename) {
    // The caller's buffer may not have room for a longer name, so only a name
    // that fits in place of the old one (plus the host) is written back.
    std::string f = filename;
    if (!CheckForHostSpecificFile(std::string(host), f)) return false;
    strcpy(filename, f.c_str());  // callers size the buffer for name + host
    return true;
}

void HexDump(const char* title, const void* data, int len, LyrLoggerInstance& logger) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (title && *title) LogInfo(logger, "%s: (%d bytes)\n", title, len);
    for (int off = 0; off < len; off += 16) {
        char line[128];
        int pos = snprintf(line, sizeof(line), "%06x: ", off);
        int count = std::min(16, len - off);
        for (int i = 0; i < count; i++)
            pos += snprintf(line + pos, sizeof(line) - pos, "%02x ", bytes[off + i]);
        for (int i = count; i < 16; i++) pos += snprintf(line + pos, sizeof(line) - pos, "   ");
        pos += snprintf(line + pos, sizeof(line) - pos, "   ");
        for (int i = 0; i < count; i++) {
            unsigned char c = bytes[off + i];
            bool show = (isgraph(c) || c == ' ') && c != '%' && c != '\\';
            line[pos++] = show ? static_cast<char>(c) : '.';
        }
        line[pos++] = '\n';
        line[pos] = '\0';
        LogInfo(logger, "%s", line);
    }
}

// ---------------------------------------------------------------- names from outside

std::string ConfinedPath(const std::string& folder, const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return "";
    std::string rest = name;
    if (rest[0] == '/') {
        // An absolute path is taken only when it names something in folder.
        if (folder.empty() || !startsWith(rest, folder + "/")) return "";
        rest = rest.substr(folder.size() + 1);
    }
    size_t start = 0;
    bool any = false;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part == "..") return "";
        if (!part.empty() && part != ".") any = true;
        start = end + 1;
    }
    if (!any) return "";
    return folder + "/" + rest;
}

// ---------------------------------------------------------------- secrets

bool IsSecretKeyName(const std::string& name) {
    std::string n = toLowerCopy(name);
    for (const char* word : {"token", "password", "passwd", "secret", "apikey", "api_key", "api-key"})
        if (n.find(word) != std::string::npos) return true;
    return n == "key" || n == "pass" || n == "pwd" || n == "auth" || n == "authorization" || n == "sig" ||
           n == "signature" || endsWith(n, "_key") || endsWith(n, "-key");
}

namespace {

const char* const MASK = "****";

bool keyChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

// scheme://user:password@host -> scheme://user:****@host
void maskUserInfo(std::string& s) {
    size_t from = 0;
    while ((from = s.find("://", from)) != std::string::npos) {
        size_t start = from + 3;
        size_t end = s.find_first_of("/?#@ \t\r\n\"'<>", start);
        from = start;
        if (end == std::string::npos || s[end] != '@' || end == start) continue;
        std::string info = s.substr(start, end - start);
        size_t colon = info.find(':');
        std::string masked = colon == std::string::npos ? MASK : info.substr(0, colon + 1) + MASK;
        s.replace(start, end - start, masked);
        from = start + masked.size() + 1;
    }
}

// key=value where key names a secret (queries, forms, "token=..." in text).
void maskKeyValues(std::string& s) {
    for (size_t eq = s.find('='); eq != std::string::npos; eq = s.find('=', eq + 1)) {
        // Settings files write `key = "value"`: blanks around '=' and quotes.
        size_t keyEnd = eq;
        while (keyEnd > 0 && (s[keyEnd - 1] == ' ' || s[keyEnd - 1] == '\t')) --keyEnd;
        size_t k = keyEnd;
        while (k > 0 && keyChar(s[k - 1])) --k;
        if (k == keyEnd || !IsSecretKeyName(s.substr(k, keyEnd - k))) continue;
        size_t quote = s.find_first_not_of(" \t", eq + 1);
        if (quote != std::string::npos && s[quote] == '"') {
            size_t close = s.find('"', quote + 1);
            if (close == std::string::npos) close = s.size();
            if (close > quote + 1) s.replace(quote + 1, close - quote - 1, MASK);
            continue;
        }
        size_t end = s.find_first_of("&; \t\r\n\"'#,", eq + 1);
        if (end == std::string::npos) end = s.size();
        if (end == eq + 1) continue;
        s.replace(eq + 1, end - eq - 1, MASK);
    }
}

// "key": "value" where key names a secret.
void maskJsonMembers(std::string& s) {
    size_t q = 0;
    while ((q = s.find('"', q)) != std::string::npos) {
        size_t close = s.find('"', q + 1);
        if (close == std::string::npos) return;
        std::string key = s.substr(q + 1, close - q - 1);
        size_t p = close + 1;
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) ++p;
        if (p >= s.size() || s[p] != ':' || !IsSecretKeyName(key)) {
            q = close + 1;
            continue;
        }
        ++p;
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) ++p;
        if (p >= s.size() || s[p] != '"') {
            q = p;
            continue;
        }
        size_t e = p + 1;
        while (e < s.size() && s[e] != '"') e += s[e] == '\\' ? 2 : 1;
        size_t len = std::min(e, s.size()) - (p + 1);
        s.replace(p + 1, len, MASK);
        q = p + 1 + strlen(MASK) + 1;
    }
}

// "Authorization: anything" -> "Authorization: ****"; "Bearer abc" -> "Bearer ****"
void maskCredentials(std::string& s) {
    std::string lower = toLowerCopy(s);
    for (const char* lead : {"authorization:", "bearer "}) {
        bool wholeValue = lead[strlen(lead) - 1] == ':';
        size_t from = 0;
        while ((from = lower.find(lead, from)) != std::string::npos) {
            size_t start = from + strlen(lead);
            while (wholeValue && start < s.size() && s[start] == ' ') ++start;
            size_t end = start;
            while (end < s.size() && s[end] != '"' && s[end] != '\'' && s[end] != '\n' && s[end] != '\r' &&
                   (wholeValue || (!isspace(static_cast<unsigned char>(s[end])) && s[end] != ',')))
                ++end;
            if (end > start && s.compare(start, end - start, MASK) != 0) {
                s.replace(start, end - start, MASK);
                lower.replace(start, end - start, MASK);
            }
            from = start;
        }
    }
}

}  // namespace

void MaskSecretsInJson(Json::Value& v) {
    if (v.isString()) {
        std::string s = v.asString();
        std::string masked = MaskSecrets(s);
        if (masked != s) v = masked;
    } else if (v.isObject()) {
        for (const auto& name : v.getMemberNames()) {
            Json::Value& child = v[name];
            if (IsSecretKeyName(name) && child.isString() && !child.asString().empty())
                child = "****";
            else
                MaskSecretsInJson(child);
        }
    } else if (v.isArray()) {
        for (auto& child : v) MaskSecretsInJson(child);
    }
}

std::string LoggableExcerpt(const std::string& text, size_t max) {
    // Masked before it is cut, so a secret that the cut would split is
    // still recognised (its address or key name is whole).
    std::string p = MaskSecrets(text.substr(0, max + 1024));
    if (p.size() > max) p.resize(max);
    for (auto& c : p)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    if (text.size() > max) p += "...";
    return p;
}

std::string OpaqueTag(const std::string& text) {
    // FNV-1a over a per-process random key and the text: not a proof
    // against a determined offline search, but the key never leaves the
    // process, so a reader of the log cannot test guesses against a tag.
    static const std::string key = [] {
        std::string k(16, '\0');
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t got = read(fd, &k[0], k.size());
            (void)got;
            close(fd);
        }
        return k;
    }();
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const std::string& s) {
        for (unsigned char c : s) {
            h ^= c;
            h *= 1099511628211ULL;
        }
    };
    mix(key);
    mix(text);
    mix(key);
    char buf[48];
    snprintf(buf, sizeof(buf), "~%zu#%08llx", text.size(), static_cast<unsigned long long>(h >> 32));
    return buf;
}

std::string MaskSecrets(const std::string& text) {
    std::string s = text;
    maskUserInfo(s);
    maskKeyValues(s);
    maskJsonMembers(s);
    maskCredentials(s);
    return s;
}

// ---------------------------------------------------------------- JSON

namespace {

// The deepest nesting of arrays and objects in text, looking no further
// than limit + 1 (strings and their escapes are skipped).  Also counts
// the values (a string, an opening bracket, or the first character of a
// number or literal each start one) up to valueLimit + 1.
unsigned JsonDepth(const std::string& text, unsigned limit, size_t& values, size_t valueLimit) {
    unsigned depth = 0, deepest = 0;
    bool inString = false;
    bool inWord = false;  // inside a number, true, false or null
    values = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        bool word = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '+' || c == '.';
        if (word && !inWord) ++values;
        inWord = word;
        if (c == '"') {
            inString = true;
            ++values;  // member names count too: they cost as much as values
        } else if (c == '[' || c == '{') {
            ++values;
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) break;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
        if (valueLimit && values > valueLimit) break;
    }
    return deepest;
}

}  // namespace

bool ParseJson(const std::string& text, Json::Value& out, std::string& error, const JsonLimits& limits) {
    out = Json::Value();
    if (text.size() > limits.maxBytes) {
        error = "larger than " + std::to_string(limits.maxBytes) + " bytes";
        return false;
    }
    size_t values = 0;
    if (JsonDepth(text, limits.maxDepth, values, limits.maxValues) > limits.maxDepth) {
        error = "nested deeper than " + std::to_string(limits.maxDepth) + " levels";
        return false;
    }
    if (limits.maxValues && values > limits.maxValues) {
        error = "more than " + std::to_string(limits.maxValues) + " values";
        return false;
    }
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        if (limits.strict) {
            builder["failIfExtra"] = true;
            builder["rejectDupKeys"] = true;
        }
        // A second guard behind the depth scan above: the reader refuses
        // (by exception) what is deeper still.
        builder["stackLimit"] = static_cast<int>(limits.maxDepth) + 1;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        Json::Value parsed;
        if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) {
            // The reader's report spans lines ("* Line 3, Column 1\n  Syntax
            // error..."): one line, "Line 3, Column 1: Syntax error...".
            std::string one;
            std::istringstream in(errors);
            std::string line;
            while (std::getline(in, line)) {
                TrimWhiteSpace(line);
                if (!line.empty() && line[0] == '*') line = line.substr(1);
                TrimWhiteSpace(line);
                if (line.empty()) continue;
                if (!one.empty()) one += ": ";
                one += line;
                if (one.size() > 200) break;
            }
            error = one.empty() ? "not valid JSON" : "not valid JSON: " + one.substr(0, 200);
            return false;
        }
        out.swap(parsed);
        return true;
    } catch (const std::exception& e) {
        error = std::string("not valid JSON: ") + e.what();
    } catch (...) {
        error = "not valid JSON";
    }
    out = Json::Value();
    return false;
}

bool LoadJsonFromString(const std::string& text, Json::Value& out) {
    std::string error;
    if (ParseJson(text, out, error)) {
        if (WillLog(LOG_DEBUG, VB_GENERAL))
            LogDebug(VB_GENERAL, "LoadJsonFromString() loaded %s\n", OpaqueTag(text).c_str());
        return true;
    }
    // The text itself may be a request body: only its size and the reason
    // go to the error line, and an opaque tag of it to the debug line.  Never
    // its start, even masked: the log masks the token by value, so a guess
    // equal to it would show as "****" and tell the guesser.
    LogErr(VB_GENERAL, "Error parsing JSON string in LoadJsonFromString(): %zu bytes, %s\n", text.size(),
           error.c_str());
    if (WillLog(LOG_DEBUG, VB_GENERAL))
        LogDebug(VB_GENERAL, "The JSON string was %s\n", OpaqueTag(text).c_str());
    return false;
}

Json::Value LoadJsonFromString(const std::string& text) {
    Json::Value v;
    LoadJsonFromString(text, v);
    return v;
}

bool LoadJsonFromFile(const std::string& path, Json::Value& out) {
    if (!FileExists(path)) {
        LogErr(VB_GENERAL, "JSON File %s does not exist\n", path.c_str());
        return false;
    }
    return LoadJsonFromString(GetFileContents(path), out);
}

bool LoadJsonFromFile(const char* path, Json::Value& out) {
    return LoadJsonFromFile(std::string(path), out);
}

Json::Value LoadJsonFromFile(const std::string& path) {
    Json::Value v;
    LoadJsonFromFile(path, v);
    return v;
}

std::string SaveJsonToString(const Json::Value& v, const std::string& indentation) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = indentation;
    return Json::writeString(builder, v);
}

bool SaveJsonToString(const Json::Value& v, std::string& out, const std::string& indentation) {
    out = SaveJsonToString(v, indentation);
    return !out.empty();
}

bool SaveJsonToFile(const Json::Value& v, const std::string& path, const std::string& indentation) {
    std::string text;
    if (!SaveJsonToString(v, text, indentation)) {
        LogErr(VB_GENERAL, "Error converting Json::Value to std::string()\n");
        return false;
    }
    return PutFileContents(path, text);
}

bool SaveJsonToFile(const Json::Value& v, const char* path, const char* indentation) {
    return SaveJsonToFile(v, std::string(path), std::string(indentation ? indentation : ""));
}

void MergeJsonValues(Json::Value& into, Json::Value& from) {
    if (!from.isObject()) return;
    if (!into.isObject()) into = Json::Value(Json::objectValue);
    for (const auto& name : from.getMemberNames()) {
        if (into.isMember(name) && into[name].isObject() && from[name].isObject()) {
            MergeJsonValues(into[name], from[name]);
        } else {
            into[name] = from[name];
        }
    }
}

// ---------------------------------------------------------------- time and dates

int64_t GetTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

int64_t GetTimeMS() {
    return GetTime() / 1000;
}

int64_t GetMonotonicMS() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int DateStrToInt(const char* s) {
    if (!s || strlen(s) != 10 || s[4] != '-' || s[7] != '-') return 0;
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return 0;
    }
    int y = atoi(s), m = atoi(s + 5), d = atoi(s + 8);
    return y * 10000 + m * 100 + d;
}

int GetCurrentDateInt(int offsetDays) {
    time_t t = time(nullptr) + static_cast<time_t>(offsetDays) * 86400;
    struct tm tm;
    localtime_r(&t, &tm);
    return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool DateInRange(int date, int start, int end) {
    LogExcess(VB_GENERAL, "DateInRange, checking if %d (s) <= %d (c) <= %d (e)\n", start, date, end);
    if (start < 10000 || end < 10000) {
        start %= 10000;
        end %= 10000;
        date %= 10000;
        if (end < start) {
            if (end >= date) date += 10000;
            end += 10000;
            if (start >= 100) {
                LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", start, date, end);
                return start <= date && date <= end;
            }
        }
    }
    if (start >= 100 && end >= 100) {
        LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", start, date, end);
        if (start == 0 && end == 0) return true;
        return start <= date && date <= end;
    }
    start %= 100;
    end %= 100;
    date %= 100;
    if (end >= start) {
        LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", start, date, end);
        if (start == 0 && end == 0) return true;
        return start <= date && date <= end;
    }
    if (end >= date) date += 100;
    LogExcess(VB_GENERAL, "Actual compare is: %d (s) <= %d (c) <= %d (e)\n", start, date, end + 100);
    return start <= date && date <= end + 100;
}

bool DateInRange(time_t when, int start, int end) {
    struct tm tm;
    localtime_r(&when, &tm);
    int date = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    return DateInRange(date, start, end);
}

bool CurrentDateInRange(int start, int end) {
    return DateInRange(time(nullptr), start, end);
}

std::string FormatTime(time_t t, const char* format, bool utc) {
    struct tm tm;
    if (utc)
        gmtime_r(&t, &tm);
    else
        localtime_r(&t, &tm);
    char buf[256];
    size_t n = strftime(buf, sizeof(buf), format, &tm);
    return std::string(buf, n);
}

std::string GetTimeStr(std::string format) {
    return FormatTime(time(nullptr), format.c_str());
}

std::string GetDateStr(std::string format) {
    return GetTimeStr(format);
}

// ---------------------------------------------------------------- network

int GetInterfaceAddress(const char* ifname, char* addr, char* mask, char* gateway) {
    if (addr) strcpy(addr, "127.0.0.1");
    if (mask) strcpy(mask, "255.255.255.255");
    if (gateway) gateway[0] = '\0';

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ifname && strlen(ifname) < IFNAMSIZ) {
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        ifr.ifr_addr.sa_family = AF_INET;
        strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
        if (addr && ioctl(fd, SIOCGIFADDR, &ifr) == 0) {
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr, addr,
                      INET_ADDRSTRLEN);
        }
        if (mask && ioctl(fd, SIOCGIFNETMASK, &ifr) == 0) {
            inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_netmask)->sin_addr, mask,
                      INET_ADDRSTRLEN);
        }
    }
    if (fd >= 0) close(fd);

    if (gateway && ifname) {
        FILE* f = fopen("/proc/net/route", "r");
        if (f) {
            char line[256];
            while (fgets(line, sizeof(line), f)) {
                char iface[64];
                unsigned long dest = 0, gw = 0;
                if (sscanf(line, "%63s %lx %lx", iface, &dest, &gw) != 3) continue;
                if (strcmp(iface, ifname) == 0 && dest == 0) {
                    struct in_addr a;
                    a.s_addr = static_cast<in_addr_t>(gw);
                    inet_ntop(AF_INET, &a, gateway, INET_ADDRSTRLEN);
                    break;
                }
            }
            fclose(f);
        }
    }
    return 0;
}

const char* FindInterfaceForIP(char* ip) {
    static char interfaceName[IFNAMSIZ + 1] = "";
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1) {
        LogErr(VB_GENERAL, "Error getting interfaces list: %s\n", strerror(errno));
        return interfaceName;
    }
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        if (getnameinfo(i->ifa_addr, sizeof(struct sockaddr_in), host, NI_MAXHOST, nullptr, 0,
                        NI_NUMERICHOST) != 0) {
            LogErr(VB_GENERAL, "getnameinfo failed\n");
            break;
        }
        if (strcmp(host, ip) == 0) {
            strncpy(interfaceName, i->ifa_name, IFNAMSIZ);
            interfaceName[IFNAMSIZ] = '\0';
            break;
        }
    }
    freeifaddrs(list);
    return interfaceName;
}

// ---------------------------------------------------------------- HTTP client

static size_t appendToString(char* data, size_t size, size_t nmemb, void* userp) {
    auto* s = static_cast<std::string*>(userp);
    size_t n = size * nmemb;
    if (s->size() + n > MAX_URL_RESPONSE) return 0;  // ends the transfer
    s->append(data, n);
    return n;
}

bool urlGet(std::string url, std::string& resp) {
    return urlHelper("GET", url, "", resp, 30);
}
bool urlPost(std::string url, std::string data, std::string& resp) {
    return urlHelper("POST", url, data, resp, 30);
}
bool urlPut(std::string url, std::string data, std::string& resp) {
    return urlHelper("PUT", url, data, resp, 30);
}
bool urlDelete(std::string url, std::string data, std::string& resp) {
    return urlHelper("DELETE", url, data, resp, 30);
}
bool urlDelete(std::string url, std::string& resp) {
    return urlHelper("DELETE", url, "", resp, 30);
}

bool urlHelper(std::string method, const std::string& url, const std::string& data, std::string& resp,
               unsigned timeoutSeconds, const std::vector<std::string>& extraHeaders) {
    resp.clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
        LogErr(VB_GENERAL, "Unable to create curl instance in urlHelper()\n");
        return false;
    }
    std::string agent = "LYR/" + getLyrVersionTriplet();
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // safe in threads
    CURLcode rc = curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendToString);
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting write callback function: %s\n",
               curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return false;
    }
    rc = curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp);
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting class pointer: %s\n", curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return false;
    }
    rc = curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_setopt() Error setting URL: %s\n", curl_easy_strerror(rc));
        curl_easy_cleanup(curl);
        return false;
    }
    struct curl_slist* headers = nullptr;
    if (startsWith(data, "{") && endsWith(data, "}")) {
        headers = curl_slist_append(headers, "Accept: application/json");
        headers = curl_slist_append(headers, "Content-Type: application/json");
    }
    for (const auto& h : extraHeaders) headers = curl_slist_append(headers, h.c_str());
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (method == "POST" || method == "PUT") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        rc = curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, data.c_str());
        if (rc != CURLE_OK) {
            LogErr(VB_GENERAL, "curl_easy_setopt() Error setting postfields data: %s\n",
                   curl_easy_strerror(rc));
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
            return false;
        }
    } else if (method == "DELETE" && !data.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
        curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, data.c_str());
    }
    if (method == "PUT" || method == "DELETE") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeoutSeconds));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 2L);

    std::string shown = MaskSecrets(url);
    LogDebug(VB_GENERAL, "Calling %s %s\n", method.c_str(), shown.c_str());
    rc = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        LogErr(VB_GENERAL, "curl_easy_perform() failed: %s (%s %s)\n",
               rc == CURLE_WRITE_ERROR ? "answer too long" : curl_easy_strerror(rc), method.c_str(),
               shown.c_str());
        return false;
    }
    if (WillLog(LOG_DEBUG, VB_GENERAL))
        LogDebug(VB_GENERAL, "%s %s resp: %s\n", method.c_str(), shown.c_str(),
                 LoggableExcerpt(resp).c_str());
    return true;
}

// ---------------------------------------------------------------- process

void CloseOpenFiles() {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0) max = 1024;
    for (long fd = 3; fd < max; fd++) close(static_cast<int>(fd));
}

namespace {
std::mutex shutdownMutex;
std::function<void(bool)> shutdownHandler;
}  // namespace

void RegisterShutdownHandler(std::function<void(bool)> handler) {
    std::lock_guard<std::mutex> l(shutdownMutex);
    shutdownHandler = std::move(handler);
}

void ShutdownLYRD(bool restart) {
    // Called from signal handlers too, so never block on the lock there.
    std::function<void(bool)> h;
    if (shutdownMutex.try_lock()) {
        h = shutdownHandler;
        shutdownMutex.unlock();
    }
    if (h) h(restart);
}
