#include "webpage/ShowApi.h"

#include "http/ResultDocument.h"
#include "webpage/SchedulePreview.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;
using Kind = ShowFiles::Kind;

const char* const ShowApi::kPaths[4] = {"/ui/api/playlists", "/ui/api/schedule", "/ui/api/config",
                                        "/ui/api/history"};

namespace {

std::shared_ptr<http_response> send(const ShowFiles::Answer& a) {
    std::shared_ptr<string_response> r;
    if (a.body.isNull())
        r = std::make_shared<string_response>(a.text, a.code, "application/json");
    else
        r = std::make_shared<string_response>(SaveJsonToString(a.body, ""), a.code, "application/json");
    r->with_header("Cache-Control", "no-store");
    if (!a.etag.empty()) r->with_header("ETag", a.etag);
    return r;
}

std::shared_ptr<http_response> error(int code, const std::string& message) {
    Json::Value v;
    SetErrorResult(v, code, message);
    auto r = std::make_shared<string_response>(SaveJsonToString(v, ""), code, "application/json");
    r->with_header("Cache-Control", "no-store");
    return r;
}

// ui api KIND [NAME [REST...]]: where a request points.
struct Target {
    Kind kind = Kind::Playlist;
    std::string name;
    std::vector<std::string> rest;
    bool list = false;  // GET /ui/api/playlists
};

bool target(const http_request& req, Target& t) {
    std::vector<std::string> p = req.get_decoded_raw_pieces();
    if (p.size() < 3 || p[0] != "ui" || p[1] != "api") return false;
    if (p[2] == "schedule") {
        t.kind = Kind::Schedule;
        t.name = "schedule.json";
        t.rest.assign(p.begin() + 3, p.end());
        return true;
    }
    if (!ShowFiles::ParseKind(p[2], t.kind)) return false;
    if (p.size() == 3) {
        t.list = t.kind == Kind::Playlist;
        return t.list;
    }
    t.name = p[3];
    t.rest.assign(p.begin() + 4, p.end());
    return true;
}

}  // namespace

ShowApi::ShowApi(ShowFiles& files, std::function<time_t()> clock) : files(files), clock(std::move(clock)) {}

std::shared_ptr<http_response> ShowApi::render_GET(const http_request& req) {
    if (req.get_path().rfind("/ui/api/history/", 0) == 0) return history(req, false);
    Target t;
    if (!target(req, t) || !t.rest.empty()) return error(404, "No such endpoint: " + req.get_path());
    if (t.list) return send(files.ListPlaylists());
    return send(files.Read(t.kind, t.name));
}

std::shared_ptr<http_response> ShowApi::render_PUT(const http_request& req) {
    Target t;
    if (req.get_path().rfind("/ui/api/history/", 0) == 0 || !target(req, t) || t.list || !t.rest.empty())
        return error(404, "No such endpoint: " + req.get_path());
    return send(files.Save(t.kind, t.name, req.get_content(), req.get_header("If-Match"),
                           req.get_header("If-None-Match"), req.get_requestor()));
}

std::shared_ptr<http_response> ShowApi::render_DELETE(const http_request& req) {
    Target t;
    if (req.get_path().rfind("/ui/api/history/", 0) == 0 || !target(req, t) || t.list || !t.rest.empty())
        return error(404, "No such endpoint: " + req.get_path());
    return send(files.Remove(t.kind, t.name, req.get_header("If-Match"), req.get_requestor()));
}

std::shared_ptr<http_response> ShowApi::render_POST(const http_request& req) {
    if (req.get_path().rfind("/ui/api/history/", 0) == 0) return history(req, true);
    Target t;
    if (!target(req, t) || t.rest.size() != 1) return error(404, "No such endpoint: " + req.get_path());
    const std::string& action = t.rest[0];
    if (t.kind == Kind::Schedule && action == "preview") return preview(req);
    if (t.kind == Kind::Config && action == "check")
        return send(files.CheckOnly(t.kind, t.name, req.get_content()));
    if (t.kind == Kind::Playlist && action == "rename") {
        Json::Value body;
        std::string why;
        if (!ShowFiles::ParseJson(req.get_content(), body, why) || !body.isObject() || !body["to"].isString())
            return error(400, "Send {\"to\": \"NEW NAME\"}");
        return send(
            files.Rename(t.name, body["to"].asString(), req.get_header("If-Match"), req.get_requestor()));
    }
    return error(404, "No such endpoint: " + req.get_path());
}

std::shared_ptr<http_response> ShowApi::history(const http_request& req, bool restore) {
    // ui api history KIND NAME [VERSION [restore|diff]]
    std::vector<std::string> p = req.get_decoded_raw_pieces();
    Kind kind;
    if (p.size() < 5 || !ShowFiles::ParseKind(p[3], kind))
        return error(404, "No such endpoint: " + req.get_path());
    const std::string& name = p[4];
    if (restore) {
        if (p.size() != 7 || p[6] != "restore") return error(404, "No such endpoint: " + req.get_path());
        return send(files.Restore(kind, name, p[5], req.get_header("If-Match"), req.get_requestor()));
    }
    if (p.size() == 5) return send(files.Versions(kind, name));
    if (p.size() == 6) return send(files.Version(kind, name, p[5]));
    if (p.size() == 7 && p[6] == "diff") return send(files.Difference(kind, name, p[5]));
    return error(404, "No such endpoint: " + req.get_path());
}

std::shared_ptr<http_response> ShowApi::preview(const http_request& req) {
    Json::Value doc, out;
    std::string why;
    std::vector<ConfigProblem> problems;
    if (!ShowFiles::ParseJson(req.get_content(), doc, why)) {
        problems.push_back({"", why, false});
    } else if (SchedulePreview::Build(doc, clock(), 7, out, problems)) {
        SetOKResult(out, "");
        return send({200, out, "", ""});
    }
    Json::Value body = ConfigProblemsJson(problems);
    SetErrorResult(body, 400, "The schedule has problems; no preview");
    return send({400, body, "", ""});
}
