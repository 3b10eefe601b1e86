#include "CrashHandler.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "MainLoop.h"
#include "common.h"
#include "platform/Logging.h"
#include "platform/Version.h"
#include "settings.h"

namespace {

const char* CRASH_LOG = "/tmp/lyrd_crash.log";
volatile sig_atomic_t inCrashHandler = 0;

bool debuggerAttached() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    bool attached = false;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            attached = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return attached;
}

pid_t forkSleeper(int seconds) {
    pid_t p = fork();
    if (p == 0) {
        sleep(seconds);
        _exit(0);
    }
    return p;
}

// Runs gdb against this process with its output in the crash log.  The
// placeholder and timer bound how long a hung debugger can hold the report.
void runDebuggerSupervisor(pid_t target) {
    char exe[512];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    char pidText[32];
    snprintf(pidText, sizeof(pidText), "%d", static_cast<int>(target));

    pid_t placeholder = forkSleeper(10);
    pid_t timer = forkSleeper(20);
    pid_t debugger = fork();
    if (debugger == 0) {
        int fd = open(CRASH_LOG, O_CREAT | O_WRONLY | O_TRUNC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execlp("gdb", "gdb", "--batch", "-n", "-ex", "thread apply all bt", "-ex", "info threads", "-ex",
               "bt", "-ex", "detach", exe, pidText, static_cast<char*>(nullptr));
        _exit(127);
    }
    bool debuggerDone = debugger < 0, timerDone = timer < 0, placeholderDone = placeholder < 0;
    while (!debuggerDone && !timerDone) {
        usleep(100000);
        if (!debuggerDone && waitpid(debugger, nullptr, WNOHANG) != 0) debuggerDone = true;
        if (!timerDone && waitpid(timer, nullptr, WNOHANG) != 0) timerDone = true;
        if (!placeholderDone && waitpid(placeholder, nullptr, WNOHANG) != 0) {
            placeholderDone = true;
            char cmd[64];
            snprintf(cmd, sizeof(cmd), "pkill -KILL -P %d", static_cast<int>(debugger));
            if (system(cmd) != 0) {
                // nothing left to kill
            }
        }
    }
    if (debuggerDone) {
        if (!timerDone) kill(timer, SIGKILL);
        if (!placeholderDone) kill(placeholder, SIGKILL);
    } else {
        kill(debugger, SIGKILL);
    }
    _exit(0);
}

void debuggerDump() {
    if (debuggerAttached()) return;
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    pid_t self = getpid();
    pid_t supervisor = fork();
    if (supervisor < 0) return;
    if (supervisor == 0) runDebuggerSupervisor(self);
    waitpid(supervisor, nullptr, 0);
    if (FileExists(CRASH_LOG)) {
        // Line by line: one line of the log is capped, the stacks are not.
        LogErr(VB_GENERAL, "Stack: \n");
        std::ifstream in(CRASH_LOG);
        std::string line;
        while (std::getline(in, line)) LogErr(VB_GENERAL, "%s\n", line.c_str());
    }
}

void inProcessTrace() {
    void* frames[128];
    int count = backtrace(frames, 128);
    char** symbols = backtrace_symbols(frames, count);
    int fd = open(CRASH_LOG, O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) fchmod(fd, 0600);
    for (int i = 0; i < count; i++) {
        const char* s = symbols ? symbols[i] : "?";
        LogErr(VB_GENERAL, "  %s\n", s);
        printf("%s\n", s);
        if (fd >= 0) {
            if (write(fd, s, strlen(s)) < 0 || write(fd, "\n", 1) < 0) {
                // the daemon log still holds the trace
            }
        }
    }
    fflush(stdout);
    if (fd >= 0) close(fd);
    free(symbols);
}

// Runs argv (no shell: nothing from the settings is ever parsed as a
// command) and waits at most timeoutSeconds; true when it exited 0.
bool runProgram(const std::vector<std::string>& argv, const std::string& dir, int timeoutSeconds) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    for (int i = 0; i < timeoutSeconds * 10; i++) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done < 0) return false;
        usleep(100000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

void uploadArchive(const std::string& archive) {
    std::string server = getSetting("CrashReportServer");
    if (server.empty()) return;  // no collection endpoint configured: keep it local
    runProgram(crash::UploadArguments(archive, server), "", 90);  // the archive stays either way
}

void archiveReport(int level) {
    std::string media = getLyrMediaDir();
    std::string dir = media + "/crashes";
    crash::RotateArchives(dir, 10);
    mkdir(dir.c_str(), 0770);

    char stamp[64];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &tm);
    char name[512];
    snprintf(name, sizeof(name), "%s/lyr-%s-%s-%s.zip", dir.c_str(), "BBB", getLyrVersion().c_str(), stamp);

    // The report is packed from a copy with every secret masked (the
    // settings' passwords and token, addresses' passwords, keys in URLs).
    char stage[] = "/tmp/lyrd-crash-XXXXXX";
    if (!mkdtemp(stage)) return;
    std::vector<std::string> parts = crash::StageReport(stage, media, CRASH_LOG, level);
    if (!runProgram(crash::ZipArguments(name, parts), stage, 120)) {
        // a partial archive is still useful; the crash log stays in /tmp
    }
    runProgram({"rm", "-rf", "--", stage}, "", 30);
    if (FileExists(name)) {
        chmod(name, 0640);
        uploadArchive(name);
    }
}

// Copies src to dst with secrets masked, line by line (a log may be large).
void copyMasked(const std::string& src, const std::string& dst, const std::vector<std::string>& secrets) {
    std::ifstream in(src, std::ios::binary);
    if (!in) return;
    std::ofstream out(dst, std::ios::binary | std::ios::trunc);
    std::string line;
    while (std::getline(in, line)) {
        for (const auto& v : secrets)
            for (size_t at = line.find(v); at != std::string::npos; at = line.find(v, at + 4))
                line.replace(at, v.size(), "****");
        out << MaskSecrets(line) << '\n';
    }
}

constexpr off_t REPORT_FILE_MAX_BYTES = 4 << 20;

void copyTreeMasked(const std::string& src, const std::string& dst, const std::vector<std::string>& secrets) {
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        // Configuration and state files are small; what is larger (an
        // upload on its way, a restore being unpacked) tells nothing about
        // a crash and would fill /tmp.
        if (st.st_size <= REPORT_FILE_MAX_BYTES) copyMasked(src, dst, secrets);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;  // links, sockets and devices stay out
    mkdir(dst.c_str(), 0700);
    DIR* d = opendir(src.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        copyTreeMasked(src + "/" + n, dst + "/" + n, secrets);
    }
    closedir(d);
}

std::chrono::steady_clock::time_point lastPublish;
bool lastPublishSet = false;

}  // namespace

namespace crash {

void RotateArchives(const std::string& dir, size_t keep) {
    // By age, not by name: names carry the version, and after an upgrade the
    // newest archive may well sort first.
    PruneOldestFiles(dir, keep, [](const std::string& name) { return name[0] != '.'; });
}

std::vector<std::string> StageReport(const std::string& stage, const std::string& mediaDir,
                                     const std::string& crashLog, int level) {
    std::vector<std::string> secrets = SecretSettingValues(MIN_LOG_SECRET);
    std::vector<std::string> parts;
    copyMasked(crashLog, stage + "/lyrd_crash.log", secrets);
    parts.push_back("lyrd_crash.log");
    if (level == 1) return parts;
    // The settings file: secret settings' values never leave the board.
    std::ifstream in(mediaDir + "/settings");
    std::ofstream out(stage + "/settings");
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        TrimWhiteSpace(key);
        if (eq != std::string::npos && IsSecretSetting(key)) line = line.substr(0, eq) + "= \"****\"";
        for (const auto& v : secrets)
            for (size_t at = line.find(v); at != std::string::npos; at = line.find(v, at + 4))
                line.replace(at, v.size(), "****");
        out << MaskSecrets(line) << '\n';
    }
    parts.push_back("settings");
    if (level == 2) return parts;
    for (const char* p : {"config", "tmp"}) {
        copyTreeMasked(mediaDir + "/" + p, stage + "/" + p, secrets);
        if (DirectoryExists(stage + "/" + p)) parts.push_back(p);
    }
    if (FileExists(mediaDir + "/logs/lyrd.log")) {
        mkdir((stage + "/logs").c_str(), 0700);
        copyMasked(mediaDir + "/logs/lyrd.log", stage + "/logs/lyrd.log", secrets);
        parts.push_back("logs/lyrd.log");
    }
    return parts;
}

std::vector<std::string> ZipArguments(const std::string& archive, const std::vector<std::string>& parts) {
    std::vector<std::string> argv = {"zip", "-q", "-r", archive};
    argv.insert(argv.end(), parts.begin(), parts.end());
    return argv;
}

std::vector<std::string> UploadArguments(const std::string& archive, const std::string& server) {
    // The server's address is an argument of --url: whatever it holds, it
    // is never taken as an option.
    return {
        "curl", "-s", "-m", "60", "-F", "userfile=@" + archive, "--url", server + "/crashUpload/index.php"};
}

void ResetStatsClockForTesting() {
    lastPublishSet = false;
}

}  // namespace crash

void handleCrash(int sig) {
    if (inCrashHandler) return;
    inCrashHandler = 1;

    LogErr(VB_GENERAL, "Crash handler called:  %d\n", sig);
    debuggerDump();
    inProcessTrace();

    int level = getSettingInt("ShareCrashData", 3);
    if (level > 0) archiveReport(level);

    inCrashHandler = 0;
    runMainLYRDLoop = 0;
    if (sig != SIGQUIT && sig != SIGUSR1) exit(-1);
}

void PublishStatsBackground(std::string reason) {
    auto now = std::chrono::steady_clock::now();
    if (!lastPublishSet) {
        lastPublish = now - std::chrono::hours(24 * 10);
        lastPublishSet = true;
    }
    if (now - lastPublish < std::chrono::seconds(864000)) {
        LogDebug(VB_GENERAL, "PublishStats called, but not been 10 days yet.\n");
        return;
    }
    lastPublish = now;
    std::string mode = getSetting("statsPublish");
    if (mode == "Enabled") {
        std::thread(PublishStatsForce, reason).detach();
    } else {
        LogInfo(VB_GENERAL, "Not Publishing statistics as mode is '%s'\n", mode.c_str());
    }
}

void PublishStatsForce(std::string reason) {
    std::string resp;
    urlPost("http://127.0.0.1/api/statistics/usage?reason=" + reason, "", resp);
    LogInfo(VB_GENERAL, "Publishing statistics because of \"%s\" = %s\n", reason.c_str(), resp.c_str());
}
