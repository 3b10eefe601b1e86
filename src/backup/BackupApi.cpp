#include "backup/BackupApi.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "backup/Backup.h"
#include "backup/Restore.h"
#include "commands/CommandArgs.h"
#include "commands/CommandManager.h"
#include "common.h"
#include "http/ResultDocument.h"
#include "platform/Logging.h"
#include "settings.h"
#include "webpage/FileStore.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

namespace {

bool flag(const http_request& req, const char* name) {
    std::string v = req.get_arg(name);
    return v == "1" || v == "true" || v == "on";
}

// The archive as it arrives, in a hidden temporary file; checked and put in
// place once it is complete.
class RestoreSink : public httpserver::upload_sink {
public:
    RestoreSink(std::string mediaDir, std::string path, int fd, bool restartAfter,
                std::function<void()> restart)
        : mediaDir(std::move(mediaDir)),
          path(std::move(path)),
          fd(fd),
          restartAfter(restartAfter),
          restart(std::move(restart)) {}
    ~RestoreSink() override {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    bool write(const char* data, size_t len) override {
        uint64_t limit = FileStore::uploadLimit();
        received += len;
        if (limit && received > limit) {
            failure = "The archive is larger than the upload limit (setting uploadSizeLimitMB)";
            failureCode = 413;
            return false;
        }
        if (!WriteAll(fd, std::string(data, len))) {
            failure = std::string("Receiving the archive failed: ") + strerror(errno);
            failureCode = errno == ENOSPC ? 507 : 500;
            return false;
        }
        return true;
    }
    std::shared_ptr<http_response> finish() override {
        close(fd);
        fd = -1;
        if (!failure.empty()) return ResultResponse(failureCode, failure);
        Restore::Result r = Restore::Run(mediaDir, path);
        if (!r.error.empty()) return ResultResponse(r.code, r.error);
        Json::Value extra;
        std::string shown = r.previous.substr(mediaDir.size() + 1);
        extra["previous"] = shown;
        extra["files"] = r.files;
        extra["restart"] = restartAfter;
        if (restartAfter && restart) {
            // After this answer has left: the daemon reads what was restored anew.
            std::thread([f = restart] {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                f();
            }).detach();
        }
        return ResultResponse(200,
                              "Restored " + std::to_string(r.files) +
                                  " files; the configuration before is in " + shown +
                                  (restartAfter ? "; the daemon restarts to use it" : ""),
                              extra);
    }

private:
    std::string mediaDir, path;
    int fd;
    bool restartAfter;
    std::function<void()> restart;
    uint64_t received = 0;
    std::string failure;
    int failureCode = 0;
};

}  // namespace

// The archive of a download, made on a thread of its own while the client
// takes it: the writer waits while kMaxBuffered bytes are not yet taken, so
// a slow download holds that much memory and no disk.  A client that takes
// nothing for kStallSeconds, or leaves, ends the writing.
class BackupStream : public httpserver::stream_source {
public:
    static constexpr size_t kMaxBuffered = 1u << 20;
    static constexpr int kStallSeconds = 120;

    struct State {
        std::mutex m;
        std::condition_variable taken;
        std::string buf;
        size_t at = 0;  // bytes of buf already sent
        bool done = false, failed = false, gone = false;
    };

    ~BackupStream() override {
        {
            std::lock_guard<std::mutex> l(state->m);
            state->gone = true;
        }
        state->taken.notify_all();
    }

    static void Start(const std::shared_ptr<BackupStream>& self, const std::string& mediaDir,
                      const Backup::Options& o, std::shared_ptr<std::atomic<bool>> busy) {
        std::weak_ptr<BackupStream> weak = self;
        std::shared_ptr<State> st = self->state;
        std::thread([weak, st, mediaDir, o, busy] {
            // The show plays on the main loop and the output thread: the
            // compression takes what CPU they leave.
            setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
            auto wake = [&weak] {
                if (auto s = weak.lock()) s->wake();
            };
            Backup::Sink sink = [&](const char* data, size_t len) {
                {
                    std::unique_lock<std::mutex> l(st->m);
                    auto stall = std::chrono::steady_clock::now() + std::chrono::seconds(kStallSeconds);
                    while (!st->gone && st->buf.size() - st->at >= kMaxBuffered) {
                        if (st->taken.wait_until(l, stall) == std::cv_status::timeout &&
                            std::chrono::steady_clock::now() >= stall) {
                            st->gone = true;
                            LogWarn(VB_HTTP, "Backup download ended: the client took nothing for %d s\n",
                                    kStallSeconds);
                        }
                    }
                    if (st->gone) return false;
                    if (st->at > 0 && st->at == st->buf.size()) {
                        st->buf.clear();
                        st->at = 0;
                    } else if (st->at > kMaxBuffered) {
                        st->buf.erase(0, st->at);
                        st->at = 0;
                    }
                    st->buf.append(data, len);
                }
                wake();
                return true;
            };
            std::string error;
            try {
                error = Backup::Write(mediaDir, o, sink);
            } catch (const std::exception& e) {
                error = e.what();
            }
            bool gone;
            {
                std::lock_guard<std::mutex> l(st->m);
                gone = st->gone;
                st->done = true;
                st->failed = !error.empty();
            }
            if (!error.empty() && !gone)
                LogErr(VB_HTTP, "Backup failed: %s\n", error.c_str());
            else if (!gone)
                LogInfo(VB_HTTP, "Backup download written\n");
            busy->store(false);
            wake();
        }).detach();
    }

    ssize_t read(char* out, size_t max) override {
        size_t n;
        {
            std::lock_guard<std::mutex> l(state->m);
            n = std::min(max, state->buf.size() - state->at);
            if (n == 0) return !state->done ? 0 : state->failed ? -2 : -1;
            memcpy(out, state->buf.data() + state->at, n);
            state->at += n;
        }
        state->taken.notify_all();
        return ssize_t(n);
    }

private:
    std::shared_ptr<State> state = std::make_shared<State>();
};

BackupApi::BackupApi(std::string dir, std::function<void()> r)
    : mediaDir(std::move(dir)), restart(std::move(r)), busy(std::make_shared<std::atomic<bool>>(false)) {}

BackupApi::~BackupApi() {
    // A download's writer ends at its next write once the server has let go
    // of the download (the server stops first); it must not outlive the
    // daemon's settings and logging.
    for (int i = 0; i < 500 && busy->load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::shared_ptr<http_response> BackupApi::render_GET(const http_request& req) {
    if (req.get_path() != BACKUP_PATH) return ResultResponse(404, "Use " + std::string(BACKUP_PATH));
    Backup::Options o;
    o.secrets = flag(req, "secrets");
    o.sequences = flag(req, "sequences");
    o.media = flag(req, "media");
    o.effects = flag(req, "effects");
    o.images = flag(req, "images");
    // One at a time: each one reads (and compresses) every file it holds.
    bool expected = false;
    if (!busy->compare_exchange_strong(expected, true)) {
        auto r = ResultResponse(503, "A backup is being downloaded; try again when it has finished");
        r->with_header("Retry-After", "30");
        return r;
    }
    auto source = std::make_shared<BackupStream>();
    BackupStream::Start(source, mediaDir, o, busy);
    LogInfo(VB_HTTP, "Backup download started%s\n", o.secrets ? " (with secrets)" : "");
    auto res = std::make_shared<httpserver::stream_response>(source, "application/gzip");
    res->with_header("Content-Disposition", "attachment; filename=\"" + Backup::FileName() + "\"");
    res->with_header("Cache-Control", "no-store");
    return res;
}

std::shared_ptr<http_response> BackupApi::render_POST(const http_request& req) {
    // Only reached when open_upload took no body.
    if (req.get_path() != RESTORE_PATH) return ResultResponse(404, "Use POST " + std::string(RESTORE_PATH));
    return ResultResponse(400, "Send the archive as the body of the request");
}

std::shared_ptr<http_response> BackupApi::open_upload(const http_request& req,
                                                      std::unique_ptr<httpserver::upload_sink>& sink) {
    if (req.get_method() != "POST" || req.get_path() != RESTORE_PATH)
        return ResultResponse(405, "Restore with POST " + std::string(RESTORE_PATH));
    std::string dir = mediaDir + "/tmp";
    mkdir(dir.c_str(), 0775);
    std::string tmp = dir + "/.restore-upload-XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return ResultResponse(500, std::string("Cannot receive the archive: ") + strerror(errno));
    sink.reset(new RestoreSink(mediaDir, tmp, fd, req.get_arg("restart") != "0", restart));
    return nullptr;
}

void BackupApi::RegisterCommand(const std::string& mediaDir) {
    auto* cmd = new CommandArgs::FunctionCommand(
        "Backup Configuration",
        "Writes a backup of the configuration into the media directory's backups folder, keeping the newest "
        "ones",
        [mediaDir](const std::vector<std::string>& args) -> std::unique_ptr<Command::Result> {
            int keep = getSettingInt("BackupKeep", 7);
            if (!args.empty() && !args[0].empty()) keep = atoi(args[0].c_str());
            if (keep < 1) keep = 1;
            std::string dir = mediaDir + "/backups";
            mkdir(dir.c_str(), 0775);
            std::string name = Backup::FileName();
            std::string error = Backup::WriteFile(mediaDir, Backup::Options(), dir + "/" + name);
            if (!error.empty()) {
                LogErr(VB_COMMAND, "Backup Configuration failed: %s\n", error.c_str());
                return std::make_unique<Command::ErrorResult>("Backup failed: " + error);
            }
            PruneOldestFiles(dir, size_t(keep), [](const std::string& n) {
                return startsWith(n, "lyrd-backup-") && endsWith(n, ".tar.gz");
            });
            LogInfo(VB_COMMAND, "Backup written: backups/%s\n", name.c_str());
            return std::make_unique<Command::Result>("Backup written: backups/" + name);
        });
    cmd->arg("keep", "int", "Backups to keep", true, "");
    CommandManager::INSTANCE.addCommand(cmd);
}
