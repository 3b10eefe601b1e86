// The web page's backup and restore:
//   GET  /ui/api/backup[?secrets=1&sequences=1&media=1&effects=1&images=1]
//        the archive (Backup.h) as a download; secrets=1 needs the API
//        token (AccessControl), like every read of a secret
//   POST /ui/api/restore   the body is an archive; checked whole, then put
//        in place (Restore.h); 200 {"previous": where the replaced
//        configuration was kept, "files", "restart": true} and the daemon
//        restarts so every part reads what was restored (?restart=0 skips
//        that); 400/413/422/507 with the reason, and nothing changed.
// The download's archive is made while it is sent (a thread of its own,
// at most BackupStream::kMaxBuffered bytes ahead of the client), so it
// takes no disk; one download at a time, a second is answered 503 with
// Retry-After.  A restore's archive is received into a temporary file of
// the media directory's "tmp" folder, never held in memory.
//
// Threading: HTTP workers; one restore at a time (Restore's lock); a
// download's archive is written on a thread of its own that ends when the
// client has it all or leaves.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "http/httpserver.h"

class BackupApi : public httpserver::http_resource {
public:
    // restart: asks the daemon to restart after a restore (ShutdownLYRD).
    BackupApi(std::string mediaDir, std::function<void()> restart);
    // Waits (a few seconds at most) for a download's writer to end.
    ~BackupApi() override;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> open_upload(
        const httpserver::http_request& req, std::unique_ptr<httpserver::upload_sink>& sink) override;

    static constexpr const char* BACKUP_PATH = "/ui/api/backup";
    static constexpr const char* RESTORE_PATH = "/ui/api/restore";

    // The "Backup Configuration" command: an archive into the media
    // directory's "backups" folder, keeping the newest `keep` (setting
    // "BackupKeep", default 7).
    static void RegisterCommand(const std::string& mediaDir);

private:
    const std::string mediaDir;
    std::function<void()> restart;
    // A download's archive is being written (one at a time; shared with
    // the writing thread, which may outlive this object).
    std::shared_ptr<std::atomic<bool>> busy;
};
