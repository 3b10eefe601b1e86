// The page's endpoints for building a show (also for scripts; README
// "Building the show from the page"), over ShowFiles:
//
//   GET    /ui/api/playlists                 {"playlists": [{"name", "desc", "entries"}]}
//   GET    /ui/api/playlists/NAME            the file, with its ETag
//   PUT    /ui/api/playlists/NAME            save (If-Match; If-None-Match: * for a new one)
//   DELETE /ui/api/playlists/NAME            (If-Match)
//   POST   /ui/api/playlists/NAME/rename     {"to": "NEW"} (If-Match)
//   GET    /ui/api/schedule                  the schedule file ("[]" when none)
//   PUT    /ui/api/schedule                  save; the scheduler reloads it
//   POST   /ui/api/schedule/preview          a schedule document in: its starts
//                                            and ends over the next 7 days
//                                            (SchedulePreview.h); nothing saved
//   GET    /ui/api/config/FILE               FILE: co-universes.json,
//   PUT    /ui/api/config/FILE               ci-universes.json, model-overlays.json,
//   POST   /ui/api/config/FILE/check         channelremap.json; "check" answers the
//                                            errors and warnings without saving
//   GET    /ui/api/history/KIND/NAME         {"versions": [{"version", "time", "made",
//                                            "by", "size"}], "current"}: replaced,
//                                            made and by whom (null: not known)
//   GET    /ui/api/history/KIND/NAME/V       that version's bytes
//   GET    /ui/api/history/KIND/NAME/V/diff  what restoring it would change, by line
//   POST   /ui/api/history/KIND/NAME/V/restore
//   (KIND: playlists, schedule (NAME schedule.json), config)
//
// Bad documents answer 400 {"errors": [{"path", "message"}], ...}, a stale
// If-Match 409.  Every method but GET passes the access control first (the
// server's guard).
//
// Threading: HTTP workers; ShowFiles serialises the changes.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "http/httpserver.h"
#include "webpage/ShowFiles.h"

class ShowApi : public httpserver::http_resource {
public:
    // clock: the time the schedule preview starts from.
    ShowApi(ShowFiles& files, std::function<time_t()> clock);

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_PUT(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_DELETE(const httpserver::http_request& req) override;
    // A larger document is refused (413) before a byte of it is read.
    size_t max_body(const httpserver::http_request&) const override { return ShowFiles::kMaxDocumentBytes; }

    // The paths it is registered for (families).
    static const char* const kPaths[4];

private:
    std::shared_ptr<httpserver::http_response> history(const httpserver::http_request& req, bool restore);
    std::shared_ptr<httpserver::http_response> preview(const httpserver::http_request& req);

    ShowFiles& files;
    std::function<time_t()> clock;
};
