#include "playlist/ShellEntry.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common.h"
#include "platform/Logging.h"
#include "playlist/PlaylistValues.h"
#include "settings.h"

extern char** environ;

// --------------------------------------------------------------- RunScript

bool SplitScriptArgs(const std::string& text, std::vector<std::string>& out) {
    out.clear();
    std::string cur;
    bool inWord = false;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) out.push_back(cur);
            cur.clear();
            inWord = false;
            i++;
        } else if (c == '\'') {
            size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) return false;
            cur += text.substr(i + 1, end - i - 1);
            inWord = true;
            i = end + 1;
        } else if (c == '"') {
            inWord = true;
            i++;
            bool closed = false;
            while (i < text.size()) {
                char d = text[i];
                if (d == '"') {
                    closed = true;
                    i++;
                    break;
                }
                if (d == '\\' && i + 1 < text.size() && strchr("\"\\$`\n", text[i + 1])) {
                    if (text[i + 1] != '\n') cur += text[i + 1];
                    i += 2;
                    continue;
                }
                cur += d;
                i++;
            }
            if (!closed) return false;
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return false;
            if (text[i + 1] != '\n') {
                cur += text[i + 1];
                inWord = true;
            }
            i += 2;
        } else {
            cur += c;
            inWord = true;
            i++;
        }
    }
    if (inWord) out.push_back(cur);
    return true;
}

std::string ScriptPath(const std::string& scriptName) {
    if (scriptName.empty() || scriptName[0] == '/') return "";
    return ConfinedPath(getLyrMediaDir("/scripts"), scriptName);
}

void ReapChildInBackground(pid_t pid) {
    if (pid <= 0) return;
    try {
        std::thread([pid] {
            int st;
            while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::exception&) {
        // No thread to spare: the child stays a zombie until the daemon ends.
    }
}

static void LogScriptOutput(const std::string& scriptName, int fd) {
    auto pump = [scriptName, fd] {
        // Lines are logged whole; one longer than a log line is cut, and the
        // rest of it is dropped rather than logged as lines of its own.
        const size_t kMaxLine = 512;
        std::string line;
        bool cut = false;
        char buf[4096];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++) {
                if (buf[i] == '\n') {
                    LogInfo(VB_PLAYLIST, "Script '%s': %s%s\n", scriptName.c_str(), line.c_str(),
                            cut ? " [...]" : "");
                    line.clear();
                    cut = false;
                } else if (line.size() < kMaxLine) {
                    line += buf[i] == '\r' || buf[i] == '\0' ? ' ' : buf[i];
                } else {
                    cut = true;
                }
            }
        }
        if (!line.empty())
            LogInfo(VB_PLAYLIST, "Script '%s': %s%s\n", scriptName.c_str(), line.c_str(),
                    cut ? " [...]" : "");
        close(fd);
    };
    try {
        std::thread(pump).detach();
    } catch (const std::exception&) {
        // No thread to spare: the script's writes fail (EPIPE) instead of
        // filling a pipe no one reads.
        close(fd);
    }
}

int RunScript(std::string scriptName, std::string scriptArgs) {
    std::string path = ScriptPath(scriptName);
    if (path.empty()) {
        LogErr(VB_PLAYLIST, "Refusing script '%s': scripts must be inside the scripts folder\n",
               scriptName.c_str());
        return -1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogErr(VB_PLAYLIST, "Script '%s' not found (%s)\n", scriptName.c_str(), path.c_str());
        return -1;
    }
    std::vector<std::string> args;
    if (!SplitScriptArgs(scriptArgs, args)) {
        LogErr(VB_PLAYLIST, "Script '%s': arguments have an unterminated quote or escape: %s\n",
               scriptName.c_str(), scriptArgs.c_str());
        return -1;
    }

    std::vector<std::string> argvText;
    std::string program = path;
    if (access(path.c_str(), X_OK) != 0) {
        program = "/bin/sh";
        argvText.push_back("sh");
    }
    argvText.push_back(path);
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(&a[0]);
    argv.push_back(nullptr);

    // The script's output goes to the log through a pipe of its own: the
    // daemon's fds 0-2 are /dev/null (or the terminal), and a script must
    // never write into whatever the daemon holds there.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        LogErr(VB_PLAYLIST, "Could not start script '%s': %s\n", scriptName.c_str(), strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    std::string dir = getLyrMediaDir("/scripts");
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The daemon's sockets and files are none of the script's business.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // Its own process group, so that Stop reaches what the script started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        LogErr(VB_PLAYLIST, "Could not start script '%s': %s\n", scriptName.c_str(), strerror(rc));
        return -1;
    }
    LogScriptOutput(scriptName, out[0]);
    LogInfo(VB_PLAYLIST, "Started script '%s' (pid %d)\n", scriptName.c_str(), (int)pid);
    return (int)pid;
}

// --------------------------------------------------------------- the entry

ShellEntry::ShellEntry(Playlist* playlist, PlaylistEntryBase* parent) : PlaylistEntryBase(playlist, parent) {
    type = "script";
    LogDebug(VB_PLAYLIST, "ShellEntry::ShellEntry()\n");
}

ShellEntry::~ShellEntry() {
    TerminateChild();
}

bool ShellEntry::Init(Json::Value& config) {
    LogDebug(VB_PLAYLIST, "ShellEntry::Init()\n");
    std::string where = "script entry";
    if (!config.isMember("scriptName"))
        return PlaylistValues::Reject("scriptName", "Missing scriptName entry");
    scriptName = PlaylistValues::Text(config, "scriptName", "", where);
    if (scriptName.empty()) return PlaylistValues::Reject("scriptName", "Missing scriptName entry");
    scriptArgs = PlaylistValues::Text(config, "scriptArgs", "", where);
    blocking = PlaylistValues::Bool(config, "blocking", false, where);
    return PlaylistEntryBase::Init(config);
}

int ShellEntry::StartPlaying() {
    LogDebug(VB_PLAYLIST, "ShellEntry::StartPlaying()\n");
    if (SkipIfUnplayable()) return 0;
    scriptStartTime = (uint64_t)GetMonotonicMS();
    PlaylistEntryBase::StartPlaying();
    int pid = RunScript(scriptName, scriptArgs);
    if (blocking && pid > 0) {
        childPid = pid;
        return PlaylistEntryBase::StartPlaying();
    }
    ReapChildInBackground(pid);
    childPid = 0;
    FinishPlay();
    return 0;
}

bool ShellEntry::isChildRunning() {
    int pid = childPid;
    if (pid <= 0) return false;
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == 0) return true;
    if (r == pid) {
        if (WIFEXITED(st)) {
            LogInfo(VB_PLAYLIST, "Script '%s' exited with status %d\n", scriptName.c_str(), WEXITSTATUS(st));
        } else if (WIFSIGNALED(st)) {
            LogInfo(VB_PLAYLIST, "Script '%s' ended by signal %d\n", scriptName.c_str(), WTERMSIG(st));
        }
    }
    // Reaped now, or already gone (children reaped by the system).
    return false;
}

int ShellEntry::Process() {
    if (childPid > 0 && !isChildRunning()) {
        childPid = 0;
        FinishPlay();
    }
    return PlaylistEntryBase::Process();
}

void ShellEntry::TerminateChild() {
    int pid = childPid;
    if (pid <= 0) return;
    childPid = 0;
    // Only signal a process we have not reaped: its id can not have been
    // reused yet.
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        LogInfo(VB_PLAYLIST, "Stopping script '%s' (pid %d)\n", scriptName.c_str(), pid);
        if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
        ReapChildInBackground(pid);
    }
}

int ShellEntry::Stop() {
    LogDebug(VB_PLAYLIST, "ShellEntry::Stop()\n");
    if (childPid > 0) {
        TerminateChild();
        FinishPlay();
    }
    return PlaylistEntryBase::Stop();
}

void ShellEntry::AddScriptFields(Json::Value& result) {
    result["scriptFilename"] = scriptName;
    result["blocking"] = blocking;
    uint64_t start = scriptStartTime;
    uint64_t now = (uint64_t)GetMonotonicMS();
    result["secondsElapsed"] = (Json::UInt64)(start && now > start ? (now - start) / 1000 : 0);
}

EntryStatus ShellEntry::GetStatus() {
    EntryStatus s = PlaylistEntryBase::GetStatus();
    s.sequence = scriptName;
    uint64_t start = scriptStartTime;
    uint64_t now = (uint64_t)GetMonotonicMS();
    s.elapsedMS = start && now > start ? now - start : 0;
    s.lengthMS = 0;
    return s;
}

Json::Value ShellEntry::GetConfig() {
    Json::Value result = PlaylistEntryBase::GetConfig();
    AddScriptFields(result);
    return result;
}

Json::Value ShellEntry::GetMqttStatus() {
    Json::Value result = PlaylistEntryBase::GetMqttStatus();
    AddScriptFields(result);
    return result;
}
