#include "http/Routes.h"

#include <algorithm>

#include "common.h"

namespace routes {

namespace {

std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::string argOf(const Args& args, const char* name) {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
}

// "/lyrd/volume?set=N" sets the volume; a statistic read with "reset=1"
// (lockstepStats, debug/mainLoop) starts afresh.
Access lyrdGet(const std::vector<std::string>& below, const Args& args) {
    if (!below.empty() && below[0] == "volume" && !argOf(args, "set").empty()) return Access::Change;
    if (argOf(args, "reset") == "1") return Access::Change;
    return Access::Open;
}

// ".../model/NAME/clear" blanks an overlay model.
Access overlayGet(const std::vector<std::string>& below, const Args&) {
    return !below.empty() && below.back() == "clear" ? Access::Change : Access::Open;
}

// The list of a folder is open; a file's bytes (scripts, playlists and
// presets hold the passwords of the devices a show drives) are not.
Access filesGet(const std::vector<std::string>& below, const Args&) {
    return below.size() >= 2 ? Access::Secret : Access::Open;
}

// The list of playlists is open; a playlist itself (URL entries with their
// credentials) is not.
Access playlistsGet(const std::vector<std::string>& below, const Args&) {
    return below.empty() ? Access::Open : Access::Secret;
}

// The list of a document's kept versions is open, their bytes are not.
Access historyGet(const std::vector<std::string>& below, const Args&) {
    return below.size() >= 3 ? Access::Secret : Access::Open;
}

constexpr Access O = Access::Open, S = Access::Secret, C = Access::Change, L = Access::Login;

}  // namespace

const char* AccessName(Access a) {
    switch (a) {
        case Access::Open:
            return "open";
        case Access::Secret:
            return "secret";
        case Access::Change:
            return "change";
        case Access::Login:
            return "login";
    }
    return "change";
}

const std::vector<Route>& Daemon() {
    // clang-format off
    static const std::vector<Route> table = {
        // The page's login (checks the token it is given itself).
        {"/ui/api/login", false, O, L, nullptr, "POST: log in with the token, sets the session cookie"},
        {"/ui/api/logout", false, O, L, nullptr, "POST: end this page's session"},
        {"/ui/api/auth", false, O, C, nullptr, "GET: whether a token is needed and this caller has it"},
        {"/ui/api/routes", false, S, C, nullptr, "GET: this table, as the server registered it"},
        // The core API.
        {"/lyrd/testing", true, O, C, nullptr, "GET the channel test; POST starts or stops one"},
        {"/lyrd/clock", false, O, C, nullptr, "GET: what the clock is trusted by; POST sets it from the page"},
        {"/lyrd", true, O, C, lyrdGet, "status and control; GET volume?set=N and GET <statistic>?reset=1 act"},
        {"/command", true, C, C, nullptr, "GET /command/NAME/ARGS and POST run a command"},
        {"/commands", true, O, C, nullptr, "GET: the commands and their arguments"},
        {"/commandPresets", true, O, C, nullptr, "GET: the command presets, secrets masked"},
        {"/player", true, O, C, nullptr, "GET: the player's state, secrets masked"},
        {"/recording", true, O, C, nullptr, "GET: the recording's state; POST start/stop"},
        {"/models", true, O, C, overlayGet, "overlay models; GET .../clear acts"},
        {"/overlays", true, O, C, overlayGet, "overlay models and effects; GET .../model/NAME/clear acts"},
        {"/gpio", true, O, C, nullptr, "GPIO inputs"},
        // A plug-in decides for itself what its GETs do: all of them act.
        {"/plugin", true, C, C, nullptr, "plug-in resources"},
        {"/healthz", false, O, C, nullptr, "GET: health, warnings"},
        {"/metrics", false, O, C, nullptr, "GET: metrics"},
        // The web page.
        {"/", false, O, C, nullptr, "GET: redirect to the page"},
        {"/ui", true, O, C, nullptr, "GET: the page's files"},
        {"/ui/events", false, O, C, nullptr, "GET: the page's event stream"},
        {"/ui/api/files", true, O, C, filesGet,
         "the show's files: lists open, contents need the token; POST uploads, POST .../move moves or renames"},
        {"/ui/api/settings", false, S, C, nullptr, "the settings (hold the token and passwords)"},
        {"/ui/api/playlists", true, O, C, playlistsGet, "the playlist editor: list open, playlists need the token"},
        {"/ui/api/schedule", true, S, C, nullptr, "the schedule editor (URL commands hold credentials)"},
        {"/ui/api/config", true, O, C, nullptr, "the output and overlay configuration editor"},
        {"/ui/api/history", true, O, C, historyGet,
         "kept versions: lists open, contents and differences need the token; POST .../restore"},
        {"/ui/api/log", false, O, C, nullptr, "GET: the log's last lines"},
        {"/ui/api/outputs", false, O, C, nullptr, "GET: the outputs' state"},
        {"/ui/api/channels", false, O, C, nullptr, "GET: channel values"},
        {"/ui/api/backup", false, S, C, nullptr, "GET: a backup of the show (playlists, scripts, presets)"},
        {"/ui/api/restore", false, S, C, nullptr, "POST: restore a backup"},
        // The show copy between boards.
        {"/ui/api/showfiles", false, O, C, nullptr, "the show copy: this board's file list; POST stores"},
        {"/ui/api/showfiles/parts", true, O, C, nullptr,
         "the show copy's unfinished upload parts: GET lists them, DELETE removes"},
        {"/ui/api/remotes/files", false, O, C, nullptr, "the show copy: the remotes' files"},
        {"/ui/api/remotes/copy", false, O, C, nullptr, "the show copy: its state; POST starts one"},
    };
    // clang-format on
    return table;
}

const Route* Find(const std::vector<Route>& table, const std::string& path, bool family) {
    for (const Route& r : table)
        if (r.family == family && path == r.path) return &r;
    return nullptr;
}

const Route* Match(const std::vector<Route>& table, const std::string& path) {
    for (const Route& r : table)
        if (path == r.path) return &r;
    // The longest family row whose path is a whole-piece prefix.
    const Route* best = nullptr;
    size_t bestLen = 0;
    for (const Route& r : table) {
        if (!r.family) continue;
        std::string p = r.path;
        if (p == "/") continue;
        if (path.size() > p.size() && path.compare(0, p.size(), p) == 0 && path[p.size()] == '/' &&
            p.size() > bestLen) {
            best = &r;
            bestLen = p.size();
        }
    }
    return best;
}

std::vector<std::string> Below(const Route& route, const std::string& path) {
    std::vector<std::string> all = split(path);
    size_t own = split(route.path).size();
    if (all.size() <= own) return {};
    return std::vector<std::string>(all.begin() + static_cast<long>(own), all.end());
}

Access Of(const Route* route, const std::string& method, const std::string& path, const Args& args) {
    bool read = method == "GET" || method == "HEAD" || method == "OPTIONS";
    if (!route) return read ? Access::Open : Access::Change;
    // The login judges its own POST; anything else sent to it is a change.
    if (!read) return route->write == Access::Login && method != "POST" ? Access::Change : route->write;
    return route->rule ? std::max(route->get, route->rule(Below(*route, path), args)) : route->get;
}

std::string LoggedPath(const Route* route, const std::string& path) {
    std::string own = route ? route->path : "";
    if (own == "/") own.clear();
    std::string rest = path.substr(std::min(own.size(), path.size()));
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (rest.empty()) return own.empty() ? "/" : own;
    return own + "/" + OpaqueTag(rest);
}

}  // namespace routes
