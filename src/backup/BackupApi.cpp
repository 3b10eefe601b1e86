#include "backup/BackupApi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "http/ResultDocument.h"
#include "backup/Backup.h"
#include "backup/Restore.h"
#include "commands/CommandArgs.h"
#include "commands/CommandManager.h"
#include "common.h"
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

BackupApi::BackupApi(std::string dir, std::function<void()> r)
    : mediaDir(std::move(dir)), restart(std::move(r)) {}

std::shared_ptr<http_response> BackupApi::render_GET(const http_request& req) {
    if (req.get_path() != BACKUP_PATH) return ResultResponse(404, "Use " + std::string(BACKUP_PATH));
    Backup::Options o;
    o.secrets = flag(req, "secrets");
    o.sequences = flag(req, "sequences");
    o.media = flag(req, "media");
    o.effects = flag(req, "effects");
    o.images = flag(req, "images");
    std::string dir = mediaDir + "/tmp";
    mkdir(dir.c_str(), 0775);
    std::string tmp = dir + "/.backup-XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return ResultResponse(500, std::string("Cannot make the archive: ") + strerror(errno));
    unlink(tmp.c_str());  // the open descriptor keeps it until the download ends
    std::string error = Backup::Write(mediaDir, o, fd);
    struct stat st;
    if (error.empty() && (fstat(fd, &st) != 0 || lseek(fd, 0, SEEK_SET) != 0)) error = strerror(errno);
    if (!error.empty()) {
        close(fd);
        LogErr(VB_HTTP, "Backup failed: %s\n", error.c_str());
        return ResultResponse(errno == ENOSPC ? 507 : 500, "The backup could not be made: " + error);
    }
    LogInfo(VB_HTTP, "Backup of %lld bytes sent%s\n", (long long)st.st_size,
            o.secrets ? " (with secrets)" : "");
    auto res = std::make_shared<httpserver::file_response>(fd, uint64_t(st.st_size), "application/gzip");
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
