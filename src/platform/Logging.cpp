#include "platform/Logging.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "settings.h"

// Static objects of other modules (the settings store among them) log while
// they are constructed, before main; build the loggers and the output state
// ahead of every ordinary static object.
#define LYRD_EARLY_INIT __attribute__((init_priority(101)))

LyrLogger LyrLogger::INSTANCE LYRD_EARLY_INIT;

namespace {
std::mutex logMutex;
std::string logFileName LYRD_EARLY_INIT;
bool logToStdOut = true;
LogSink logSink LYRD_EARLY_INIT;
std::atomic<LogTap> logTap{nullptr};  // constant-initialised, usable before main
// Size rotation of the log file (under logMutex): 0 bytes turns it off.
uint64_t rotateAtBytes = 10ull << 20;
int keepFiles = 3;
// Standard output is the journal (the service manager's stream): lines get
// the journal's priority prefix.
bool toJournal = false;

// "<3>" style prefix the journal reads as the line's priority.
const char* journalPriority(int level) {
    switch (level) {
        case LOG_ERR:
            return "<3>";
        case LOG_WARN:
            return "<4>";
        case LOG_INFO:
            return "<6>";
        default:
            return "<7>";
    }
}

// Caller holds logMutex.  lyrd.log -> lyrd.log.1 -> ... -> lyrd.log.<keep>;
// the oldest goes.  The next line opens a new lyrd.log (every line opens the
// file by name, so logrotate can rename it too without telling us).
void rotateLog() {
    std::string base = logFileName;
    if (keepFiles <= 0) {
        unlink(base.c_str());
        return;
    }
    unlink((base + "." + std::to_string(keepFiles)).c_str());
    for (int i = keepFiles - 1; i >= 1; i--)
        rename((base + "." + std::to_string(i)).c_str(), (base + "." + std::to_string(i + 1)).c_str());
    rename(base.c_str(), (base + ".1").c_str());
}

const char* const LEVEL_NAMES[] = {"", "error", "warn", "info", "debug", "excess"};

// Built early like the rest, so it outlives the singletons that log from
// their destructors at exit.
std::map<std::string, std::string> secrets LYRD_EARLY_INIT;  // guarded by logMutex

// The message, formatted into at most LOG_LINE_MAX bytes plus some room, so
// a secret that straddles the cut is still whole when it is masked.  n is
// set to the length the whole message would have had.
std::string formatMessage(const char* format, va_list ap, size_t& n) {
    std::string buf(LOG_LINE_MAX + 512, '\0');
    int len = vsnprintf(&buf[0], buf.size(), format, ap);
    if (len < 0) {
        n = 0;
        return std::string();
    }
    n = static_cast<size_t>(len);
    buf.resize(std::min(n, buf.size() - 1));
    return buf;
}

// Known secrets masked, then the line cut to LOG_LINE_MAX; called with
// logMutex held.
void finishMessage(std::string& msg, size_t fullLength) {
    for (const auto& s : secrets) {
        const std::string& v = s.second;
        for (size_t at = msg.find(v); at != std::string::npos; at = msg.find(v, at + 4))
            msg.replace(at, v.size(), "****");
    }
    if (fullLength <= LOG_LINE_MAX && msg.size() <= LOG_LINE_MAX) return;
    msg.resize(std::min(msg.size(), LOG_LINE_MAX));
    msg += " ... (cut: " + std::to_string(fullLength) + " bytes)\n";
}

std::string timestamp() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    size_t len = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
    snprintf(buf + len, sizeof(buf) - len, ".%03d", static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

const char* baseName(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
}  // namespace

int LogLevelFromString(const std::string& text) {
    if (strcasecmp(text.c_str(), "error") == 0 || strcasecmp(text.c_str(), "err") == 0) return LOG_ERR;
    if (strcasecmp(text.c_str(), "warn") == 0 || strcasecmp(text.c_str(), "warning") == 0) return LOG_WARN;
    if (strcasecmp(text.c_str(), "info") == 0) return LOG_INFO;
    if (strcasecmp(text.c_str(), "debug") == 0) return LOG_DEBUG;
    if (strcasecmp(text.c_str(), "excess") == 0) return LOG_EXCESS;
    return -1;
}

const char* LogLevelToString(int level) {
    if (level < LOG_ERR || level > LOG_EXCESS) return "unknown";
    return LEVEL_NAMES[level];
}

void LyrLogger::Init() {
    // The settings store already holds the described defaults; the settings
    // file's own LogLevel_ lines are applied as they are loaded.
    for (auto* l : all()) {
        std::string level = getSetting(("LogLevel_" + l->name).c_str(), "");
        if (!level.empty()) SetLevel(l->name, level);
    }
}

std::vector<LyrLoggerInstance*> LyrLogger::all() {
    return {&ChannelData, &ChannelOut, &Command, &Control,  &E131Bridge, &Effect,  &General, &GPIO, &HTTP,
            &MediaOut,    &Playlist,   &Plugin,  &Schedule, &Sequence,   &Setting, &Sync,    &MQTT};
}

LyrLoggerInstance* LyrLogger::find(const std::string& name) {
    std::string n = name;
    if (strncasecmp(n.c_str(), "LogLevel_", 9) == 0) n = n.substr(9);
    for (auto* l : all()) {
        if (strcasecmp(l->name.c_str(), n.c_str()) == 0) return l;
    }
    // Short aliases used by the web front end and older documentation.
    if (strcasecmp(n.c_str(), "player") == 0) return &Playlist;
    if (strcasecmp(n.c_str(), "channeloutput") == 0) return &ChannelOut;
    return nullptr;
}

bool LyrLogger::SetLevel(const std::string& name, const std::string& level) {
    int lvl = LogLevelFromString(level);
    LyrLoggerInstance* l = find(name);
    if (lvl < 0 || !l) return false;
    l->level = lvl;
    return true;
}

void LyrLogger::SetAllLevels(LogLevel level) {
    for (auto* l : all()) l->level = level;
}

std::string LyrLogger::GetLogLevelString() {
    auto loggers = INSTANCE.all();
    // The most common level becomes the default; the rest are listed per level.
    int counts[6] = {0, 0, 0, 0, 0, 0};
    for (auto* l : loggers) counts[l->level.load()]++;
    int common = LOG_INFO;
    for (int i = LOG_ERR; i <= LOG_EXCESS; i++) {
        if (counts[i] > counts[common]) common = i;
    }
    std::string out = LEVEL_NAMES[common];
    for (int lvl = LOG_ERR; lvl <= LOG_EXCESS; lvl++) {
        if (lvl == common || counts[lvl] == 0) continue;
        out += ";";
        out += LEVEL_NAMES[lvl];
        out += ":";
        bool first = true;
        for (auto* l : loggers) {
            if (l->level.load() != lvl) continue;
            if (!first) out += ",";
            out += l->name;
            first = false;
        }
    }
    return out;
}

int LyrLogger::MinimumLogLevel() {
    int most = LOG_ERR;
    for (auto* l : INSTANCE.all()) most = std::max(most, l->level.load());
    return most;
}

bool WillLog(int level, const LyrLoggerInstance& facility) {
    return facility.willLog(level);
}

void _LogWrite(const char* file, int line, int level, const LyrLoggerInstance& facility, const char* format,
               ...) {
    va_list ap;
    va_start(ap, format);
    size_t fullLength = 0;
    std::string msg = formatMessage(format, ap, fullLength);
    va_end(ap);

    std::string prefix = timestamp() + " (" + std::to_string(static_cast<long>(syscall(SYS_gettid))) + ") [" +
                         facility.name + "] " + baseName(file) + ":" + std::to_string(line) + ": ";
    std::lock_guard<std::mutex> lock(logMutex);
    finishMessage(msg, fullLength);
    if (logSink) logSink(level, facility.name, msg);
    if (LogTap tap = logTap.load()) tap(level, prefix + msg);
    if (!logFileName.empty()) {
        FILE* f = fopen(logFileName.c_str(), "a");
        if (f) {
            fputs(prefix.c_str(), f);
            fputs(msg.c_str(), f);
            long size = ftell(f);
            fclose(f);
            if (rotateAtBytes && size > 0 && uint64_t(size) >= rotateAtBytes) rotateLog();
        }
    }
    if (logToStdOut || logFileName.empty()) {
        if (toJournal) fputs(journalPriority(level), stdout);
        fputs(prefix.c_str(), stdout);
        fputs(msg.c_str(), stdout);
        fflush(stdout);
    }
}

void SetLogFile(const char* file, bool toStdOut) {
    std::lock_guard<std::mutex> lock(logMutex);
    logFileName = file ? file : "";
    logToStdOut = toStdOut;
    // In the foreground the console is the log, as the usage text promises.
    if (toStdOut) logFileName.clear();
}

void SetLogRotation(uint64_t maxBytes, int keep) {
    std::lock_guard<std::mutex> lock(logMutex);
    rotateAtBytes = maxBytes;
    keepFiles = keep < 0 ? 0 : keep;
}

bool StdOutIsJournal() {
    // The service manager names the stream it connected in JOURNAL_STREAM
    // ("device:inode"); it only counts while standard output is still it.
    const char* env = getenv("JOURNAL_STREAM");
    if (!env) return false;
    unsigned long long dev = 0, ino = 0;
    if (sscanf(env, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

void SetLogToJournal(bool on) {
    std::lock_guard<std::mutex> lock(logMutex);
    toJournal = on;
}

bool loggingToFile() {
    std::lock_guard<std::mutex> lock(logMutex);
    return !logFileName.empty();
}

bool SetLogLevelComplex(const std::string& spec) {
    // Parse everything first so that a bad part changes nothing.
    std::vector<std::pair<int, std::vector<LyrLoggerInstance*>>> changes;
    size_t start = 0;
    while (start <= spec.size()) {
        size_t end = spec.find(';', start);
        std::string part = spec.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = (end == std::string::npos) ? spec.size() + 1 : end + 1;
        if (part.empty()) continue;
        size_t colon = part.find(':');
        int lvl = LogLevelFromString(part.substr(0, colon));
        if (lvl < 0) return false;
        std::vector<LyrLoggerInstance*> targets;
        if (colon == std::string::npos) {
            targets = LyrLogger::INSTANCE.all();
        } else {
            std::string names = part.substr(colon + 1);
            size_t s = 0;
            while (s <= names.size()) {
                size_t e = names.find(',', s);
                std::string n = names.substr(s, e == std::string::npos ? std::string::npos : e - s);
                s = (e == std::string::npos) ? names.size() + 1 : e + 1;
                if (n.empty()) continue;
                LyrLoggerInstance* l = LyrLogger::INSTANCE.find(n);
                if (!l) return false;
                targets.push_back(l);
            }
        }
        changes.emplace_back(lvl, targets);
    }
    if (changes.empty()) return false;
    for (auto& c : changes) {
        for (auto* l : c.second) l->level = c.first;
    }
    return true;
}

void SetLogTap(LogTap tap) {
    // Under the log's lock, so no call of the old tap is still running
    // when this returns.
    std::lock_guard<std::mutex> lock(logMutex);
    logTap.store(tap);
}

void SetLogSecret(const std::string& name, const std::string& value) {
    std::lock_guard<std::mutex> lock(logMutex);
    if (value.size() < MIN_LOG_SECRET)
        secrets.erase(name);
    else
        secrets[name] = value;
}

void SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(logMutex);
    logSink = std::move(sink);
}
