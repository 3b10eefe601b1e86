// Access control of the HTTP API, checked before any resource sees a request.
// What each route needs is its row in the route table (http/Routes.h):
//
// - Host: a request naming a host that is not this board (an IP address,
//   localhost, the HostName setting or the system's name, with or without
//   ".local", or a name of the "APIAllowedHosts" setting) is answered 421,
//   reads included, so a page whose name was made to resolve to the board
//   (DNS rebinding) cannot read or drive it.
// - Origin: a request that changes something (see ChangesState), sent by a
//   browser from another site (Origin not the board's own, Sec-Fetch-Site
//   cross-site or same-site, or a foreign Referer) is answered 403, token or
//   not.  Requests without those headers (curl, scripts, other boards, Home
//   Assistant) go on.
// - Browser proof: a GET that acts ("/command/...", "volume?set=N") and
//   carries any mark of a browser (RequestOrigin::BrowserMarker) is
//   answered 403 unless it proves it comes from the board's own page
//   (RequestOrigin::PageProof: the X-Lyrd-Page header, or an Origin naming
//   this board) or carries the token as a Bearer header.  Other methods get
//   an Origin from every browser, held to the board's own by the check above.  A session cookie is no proof:
//   a page on the board's own address at another port is same-site and the cookie goes along. This keeps the
//   GET forms that act ("/command/...", "volume?set=N") for scripts and out of reach of <img>, <script>,
//   forms and navigations.
// - Token: with a token set (setting "APIToken"), every request that changes
//   something or reads a secret needs it, as "Authorization: Bearer <token>"
//   or the session cookie the web page's login sets (a random id, never the
//   token).  Open reads stay open.  Without a token nothing more is checked.
//
// Log lines name a request by its route and an opaque tag of the rest
// (routes::LoggedPath), never by what the client sent: the log masks the
// token wherever it appears, so a path holding a guess equal to the token
// would otherwise come out masked.
//
// A wrong token answers 401 and starts a cooldown for that client address:
// for COOLDOWN_MS its wrong tokens answer 429 at once.  Both answers say how
// long the wait is (a Retry-After header and "retryAfter" seconds).
// Only wrong tokens count: the right token or an open session always
// passes.  No thread waits.
//
// The object is also the resource of the page's login endpoints:
//   POST /ui/api/login  {"token": "..."} -> 200 + session cookie, or 401 / 429
//   POST /ui/api/logout                  -> 200, session ended, cookie cleared
//   GET  /ui/api/auth   -> {"required": bool, "authorized": bool}
// Their bodies are small: more than MAX_LOGIN_BODY bytes is refused unread.
//
// Threading: Check and the render_* run on the HTTP worker threads, several
// at once; the cooldown table and the sessions have their own locks.  The
// token and the host names are read through the providers on every request
// (a changed setting applies at once).
#pragma once

#include <json/json.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/Routes.h"
#include "http/Sessions.h"
#include "http/httpserver.h"

class AccessControl : public httpserver::http_resource {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TokenProvider = std::function<std::string()>;
    using NamesProvider = std::function<std::vector<std::string>()>;
    // The board's own names and the extra names allowed in Host headers;
    // unset providers give none.
    struct Hosts {
        NamesProvider own;
        NamesProvider allowed;
    };

    static constexpr int COOLDOWN_MS = 3000;
    // Addresses remembered at most; beyond that the oldest cooldowns go.
    static constexpr size_t MAX_CLIENTS = 4096;
    static constexpr const char* COOKIE = "lyrdSession";
    static constexpr size_t MAX_LOGIN_BODY = 4096;

    // Reads the "APIToken", "HostName" and "APIAllowedHosts" settings, the
    // system's host name and the steady clock.
    AccessControl();
    AccessControl(TokenProvider token, Clock clock, Hosts hosts = {});

    enum class Need { Open, Token };
    // A request's access by the daemon's route table.  Pure: method, decoded
    // path and query arguments only.  HEAD and OPTIONS count as GET.
    static routes::Access AccessOf(const std::string& method, const std::string& path,
                                   const std::map<std::string, std::string>& args);
    // Whether a request needs the token (when one is set): it changes
    // something or reads a secret.  The login and logout check for themselves.
    static Need Classify(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& args);
    // Whether a request changes something: every method but GET, HEAD and
    // OPTIONS, and the GETs that act.  These must come from the board's own
    // page or from no page at all.
    static bool ChangesState(const std::string& method, const std::string& path,
                             const std::map<std::string, std::string>& args);

    // Equal texts; the time taken depends on the lengths only.
    static bool ConstantTimeEquals(const std::string& a, const std::string& b);

    // The Bearer token of the Authorization header; "" without one.
    static std::string BearerToken(const httpserver::http_request& req);
    // The session id of the cookie; "" without one.
    static std::string SessionId(const httpserver::http_request& req);

    // The guard hooked into the server: null lets the request through,
    // otherwise the answer (421, 403, 401, 429) to send instead.
    std::shared_ptr<httpserver::http_response> Check(const httpserver::http_request& req);

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;
    std::shared_ptr<httpserver::http_response> render_POST(const httpserver::http_request& req) override;
    size_t max_body(const httpserver::http_request&) const override { return MAX_LOGIN_BODY; }

    Sessions& sessions() { return open; }

    // A request that proves itself by a signature under the token (the show
    // copy's uploads, showsync/CopySignature.h) instead of carrying it: when
    // `present` says a request bears one, `check` alone decides (true: let
    // through; false: 401 with why).  Set once, before the server starts.
    struct Signed {
        std::function<bool(const httpserver::http_request&)> present;
        std::function<bool(const httpserver::http_request&, const std::string& token, std::string& why)>
            check;
    };
    void setSigned(Signed s) { signedRequests = std::move(s); }

    // Paths of the login endpoints (registered by the API server).
    static constexpr const char* LOGIN_PATH = "/ui/api/login";
    static constexpr const char* LOGOUT_PATH = "/ui/api/logout";
    static constexpr const char* AUTH_PATH = "/ui/api/auth";
    // GET: the registered routes and their access (a secret read: it is
    // there for the owner's tests and tools, see the README).
    static constexpr const char* ROUTES_PATH = "/ui/api/routes";
    void setRouteList(std::function<Json::Value()> list) { routeList = std::move(list); }

private:
    enum class Verdict { Good, Missing, Wrong, CoolingDown, Ended };
    // Looks at the presented credentials; a wrong token starts the
    // client's cooldown, or answers CoolingDown while one runs
    // (remainingMs is then set).
    Verdict Judge(const std::string& client, const std::string& bearer, const std::string& session,
                  long& remainingMs);
    std::shared_ptr<httpserver::http_response> Refusal(Verdict v, long remainingMs,
                                                       const httpserver::http_request& req);
    std::shared_ptr<httpserver::http_response> Refuse(int code, const std::string& message,
                                                      const httpserver::http_request& req,
                                                      const std::string& why);
    std::shared_ptr<httpserver::http_response> Login(const httpserver::http_request& req);
    void StartCooldown(const std::string& client, std::chrono::steady_clock::time_point now);

    TokenProvider token;
    std::function<Json::Value()> routeList;
    Clock clock;
    Hosts hosts;
    Signed signedRequests;
    Sessions open;
    std::mutex lock;  // guards until and the refusal log budget
    std::map<std::string, std::chrono::steady_clock::time_point> until;
    std::chrono::steady_clock::time_point logSecond{};
    int loggedThisSecond = 0;
    long notLogged = 0;
};
