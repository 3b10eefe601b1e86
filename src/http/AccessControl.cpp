#include "http/AccessControl.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "common.h"
#include "http/RequestOrigin.h"
#include "http/Routes.h"
#include "platform/Logging.h"
#include "settings.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

std::string cookieValue(const std::string& header, const std::string& name) {
    size_t pos = 0;
    while (pos < header.size()) {
        size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        std::string part = header.substr(pos, end - pos);
        pos = end + 1;
        size_t b = part.find_first_not_of(' ');
        if (b == std::string::npos) continue;
        part.erase(0, b);
        size_t eq = part.find('=');
        if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) {
            std::string v = part.substr(eq + 1);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            return httpserver::url_decode(v);
        }
    }
    return "";
}

std::shared_ptr<http_response> jsonAnswer(const Json::Value& v, int code) {
    return std::make_shared<string_response>(SaveJsonToString(v, ""), code, "application/json");
}

// retryAfter: the seconds of a cooldown, for a page's countdown (0: none).
std::shared_ptr<http_response> resultAnswer(int code, const std::string& message, long retryAfter = 0) {
    Json::Value v;
    v["Status"] = code == 200 ? "OK" : "ERROR";
    v["respCode"] = code;
    v["Message"] = message;
    if (retryAfter > 0) v["retryAfter"] = Json::Int64(retryAfter);
    return jsonAnswer(v, code);
}

}  // namespace

namespace {

std::string systemHostName() {
    char buf[256] = {0};
    return gethostname(buf, sizeof(buf) - 1) == 0 ? std::string(buf) : std::string();
}

std::vector<std::string> settingNames(const char* name) {
    std::vector<std::string> out;
    for (std::string n : split(getSetting(name), ',')) {
        TrimWhiteSpace(n);
        if (!n.empty()) out.push_back(n);
    }
    return out;
}

const std::string COOKIE_TAIL = "; HttpOnly; SameSite=Strict; Path=/";

}  // namespace

AccessControl::AccessControl()
    : AccessControl([] { return getSetting("APIToken"); }, [] { return std::chrono::steady_clock::now(); },
                    Hosts{[] {
                              return std::vector<std::string>{getSetting("HostName"), systemHostName()};
                          },
                          [] { return settingNames("APIAllowedHosts"); }}) {}

AccessControl::AccessControl(TokenProvider token, Clock clock, Hosts hosts)
    : token(std::move(token)), clock(clock), hosts(std::move(hosts)), open(clock) {}

namespace {

bool IsRead(const std::string& method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// The route's own row when the server set it; else the row the daemon's
// table gives the path (requests built without a server, as in tests).
const routes::Route* rowOf(const http_request& req) {
    return req.route ? req.route : routes::Match(routes::Daemon(), req.get_path());
}

// Repeated slashes mean one to the router's resources ("//command/x" runs
// the command), so they do here too.
std::string collapsed(const std::string& path) {
    std::string out;
    for (char c : path)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    return out;
}

}  // namespace

routes::Access AccessControl::AccessOf(const std::string& method, const std::string& path,
                                       const std::map<std::string, std::string>& args) {
    std::string p = collapsed(path);
    return routes::Of(routes::Match(routes::Daemon(), p), method, p, args);
}

AccessControl::Need AccessControl::Classify(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& args) {
    routes::Access a = AccessOf(method, path, args);
    return a == routes::Access::Secret || a == routes::Access::Change ? Need::Token : Need::Open;
}

bool AccessControl::ChangesState(const std::string& method, const std::string& path,
                                 const std::map<std::string, std::string>& args) {
    return AccessOf(method, path, args) >= routes::Access::Change;
}

bool AccessControl::ConstantTimeEquals(const std::string& a, const std::string& b) {
    size_t n = std::max(a.size(), b.size());
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = diff | (x ^ y);
    }
    return diff == 0;
}

std::string AccessControl::BearerToken(const http_request& req) {
    std::string auth = req.get_header("Authorization");
    const std::string scheme = "bearer ";
    if (auth.size() < scheme.size()) return "";
    std::string head = auth.substr(0, scheme.size());
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head != scheme) return "";
    std::string t = auth.substr(scheme.size());
    TrimWhiteSpace(t);
    return t;
}

std::string AccessControl::SessionId(const http_request& req) {
    return cookieValue(req.get_header("Cookie"), COOKIE);
}

void AccessControl::StartCooldown(const std::string& client, TimePoint now) {
    // Called with `lock` held.
    if (until.size() >= MAX_CLIENTS && until.find(client) == until.end()) {
        for (auto it = until.begin(); it != until.end();)
            it = it->second <= now ? until.erase(it) : std::next(it);
        if (until.size() >= MAX_CLIENTS) {
            auto oldest = std::min_element(until.begin(), until.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            until.erase(oldest);
        }
    }
    until[client] = now + std::chrono::milliseconds(COOLDOWN_MS);
}

AccessControl::Verdict AccessControl::Judge(const std::string& client, const std::string& bearer,
                                            const std::string& session, long& remainingMs) {
    std::string expected = token();
    if (!session.empty() && open.Valid(session, expected)) return Verdict::Good;
    if (bearer.empty()) return session.empty() ? Verdict::Missing : Verdict::Ended;
    // The cooldown holds every token, the right one too: were the right one
    // let through, a guesser could send at full speed and wait for the one
    // answer that is not 429.
    TimePoint now = clock();
    std::lock_guard<std::mutex> l(lock);
    auto it = until.find(client);
    if (it != until.end() && now < it->second) {
        remainingMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now).count());
        return Verdict::CoolingDown;
    }
    if (ConstantTimeEquals(bearer, expected)) return Verdict::Good;
    StartCooldown(client, now);
    return Verdict::Wrong;
}

std::shared_ptr<http_response> AccessControl::Refusal(Verdict v, long remainingMs, const http_request& req) {
    if (v == Verdict::CoolingDown) {
        long seconds = (remainingMs + 999) / 1000;
        auto r = resultAnswer(
            429, "Too many wrong tokens from this address; try again in " + std::to_string(seconds) + " s",
            seconds);
        r->with_header("Retry-After", std::to_string(seconds));
        return r;
    }
    if (v == Verdict::Wrong) {
        LogWarn(VB_HTTP, "%s %s from %s: wrong access token; that address waits %d s\n",
                req.get_method().c_str(), routes::LoggedPath(rowOf(req), req.get_path()).c_str(),
                req.get_requestor().c_str(), COOLDOWN_MS / 1000);
    } else {
        LogInfo(VB_HTTP, "%s %s from %s refused: %s\n", req.get_method().c_str(),
                routes::LoggedPath(rowOf(req), req.get_path()).c_str(), req.get_requestor().c_str(),
                v == Verdict::Ended ? "login ended" : "no access token");
    }
    const char* message = v == Verdict::Wrong   ? "Wrong access token"
                          : v == Verdict::Ended ? "The login has ended; log in again"
                                                : "This board needs its access token";
    // A wrong token starts the cooldown: its length goes with the answer, so
    // the page can count down instead of letting the next try be refused.
    auto r = resultAnswer(401, message, v == Verdict::Wrong ? COOLDOWN_MS / 1000 : 0);
    r->with_header("WWW-Authenticate", "Bearer realm=\"lyrd\"");
    if (v == Verdict::Wrong) r->with_header("Retry-After", std::to_string(COOLDOWN_MS / 1000));
    return r;
}

// 421 and 403 carry no credential question; their log lines are limited to
// ten a second, so a page hammering the board cannot fill the log.
std::shared_ptr<http_response> AccessControl::Refuse(int code, const std::string& message,
                                                     const http_request& req, const std::string& why) {
    TimePoint now = clock();
    bool log = false;
    long skipped = 0;
    {
        std::lock_guard<std::mutex> l(lock);
        if (now - logSecond >= std::chrono::seconds(1)) {
            logSecond = now;
            loggedThisSecond = 0;
        }
        if (loggedThisSecond < 10) {
            ++loggedThisSecond;
            log = true;
            skipped = notLogged;
            notLogged = 0;
        } else {
            ++notLogged;
        }
    }
    if (log) {
        // What the client chose (the path below its route, a Host, an
        // Origin) is shown as an opaque tag only: see OpaqueTag.
        LogWarn(VB_HTTP, "%d %s %s from %s refused: %s%s\n", code, req.get_method().c_str(),
                routes::LoggedPath(rowOf(req), req.get_path()).c_str(), req.get_requestor().c_str(),
                why.c_str(),
                skipped ? (" (" + std::to_string(skipped) + " more refusals not logged)").c_str() : "");
    }
    return resultAnswer(code, message);
}

std::shared_ptr<http_response> AccessControl::Check(const http_request& req) {
    std::string host = req.get_header("Host");
    if (!RequestOrigin::HostAllowed(host, hosts.own ? hosts.own() : std::vector<std::string>(),
                                    hosts.allowed ? hosts.allowed() : std::vector<std::string>())) {
        std::string shown = RequestOrigin::HostOf(host).substr(0, 100);
        return Refuse(
            421, "This board does not answer to the name '" + shown + "' (see the APIAllowedHosts setting)",
            req, "Host " + OpaqueTag(shown) + " is not this board");
    }
    std::string path = collapsed(req.get_path());
    const routes::Route* row = req.route ? req.route : routes::Match(routes::Daemon(), path);
    routes::Access access = routes::Of(row, req.get_method(), path, req.get_args());
    if (access >= routes::Access::Change) {
        std::string why = RequestOrigin::CrossSiteReason(req);
        if (!why.empty())
            return Refuse(403, "Refused: sent from another site", req, "cross-site request (" + why + ")");
    }
    if (access == routes::Access::Change && IsRead(req.get_method())) {
        // A browser's GET that acts must prove it comes from the board's own
        // page: a page on another site can make the browser send one (an
        // image, a script, a form, a navigation) with no Origin, Referer or
        // Sec-Fetch-*, never with a header of its own.  The token itself is
        // proof too.  Scripts send no browser markers.  (Every other method
        // gets an Origin from the browser, which the check above holds to
        // the board's own.)
        std::string browser = RequestOrigin::BrowserMarker(req);
        if (!browser.empty() && !RequestOrigin::PageProof(req) && BearerToken(req).empty())
            return Refuse(403,
                          std::string("Refused: a browser must send the ") + RequestOrigin::PAGE_HEADER +
                              " header (the board's own page does) or the access token to change something",
                          req, "browser request (" + browser + ") without the page's header");
    }
    if (access == routes::Access::Open || access == routes::Access::Login) return nullptr;
    if (token().empty()) return nullptr;
    if (signedRequests.present && signedRequests.check && signedRequests.present(req)) {
        std::string why;
        if (signedRequests.check(req, token(), why)) return nullptr;
        return Refuse(401, "Refused: " + why, req, "signed request: " + why);
    }
    long remaining = 0;
    Verdict v = Judge(req.get_requestor(), BearerToken(req), SessionId(req), remaining);
    return v == Verdict::Good ? nullptr : Refusal(v, remaining, req);
}

std::shared_ptr<http_response> AccessControl::render_GET(const http_request& req) {
    if (req.get_path() == ROUTES_PATH && routeList) return jsonAnswer(routeList(), 200);
    if (req.get_path() != AUTH_PATH) return std::make_shared<string_response>("Not Found", 404, "text/plain");
    Json::Value v;
    bool required = !token().empty();
    v["required"] = required;
    bool authorized = !required;
    if (required) {
        // Judged like any other try, so this cannot serve to guess the token
        // faster than the login can.
        long remaining = 0;
        authorized = Judge(req.get_requestor(), BearerToken(req), SessionId(req), remaining) == Verdict::Good;
    }
    v["authorized"] = authorized;
    return jsonAnswer(v, 200);
}

std::shared_ptr<http_response> AccessControl::Login(const http_request& req) {
    Json::Value body;
    std::string error;
    if (!ParseJson(req.get_content(), body, error) || !body.isObject() || !body["token"].isString()) {
        return resultAnswer(400, "Expected {\"token\": \"...\"}");
    }
    std::string expected = token();
    if (expected.empty()) return resultAnswer(200, "This board has no access token");
    long remaining = 0;
    std::string presented = body["token"].asString();
    Verdict v = Judge(req.get_requestor(), presented.empty() ? " " : presented, "", remaining);
    if (v != Verdict::Good) return Refusal(v, remaining, req);
    std::string id = open.Open(expected);
    if (id.empty()) {
        LogErr(VB_HTTP, "Login from %s: no random bytes for a session id\n", req.get_requestor().c_str());
        return resultAnswer(500, "No session could be opened; try again");
    }
    LogInfo(VB_HTTP, "Login from %s: session opened\n", req.get_requestor().c_str());
    auto r = resultAnswer(200, "Logged in");
    r->with_header("Set-Cookie", std::string(COOKIE) + "=" + id + COOKIE_TAIL +
                                     "; Max-Age=" + std::to_string(Sessions::LIFETIME_SECONDS));
    return r;
}

std::shared_ptr<http_response> AccessControl::render_POST(const http_request& req) {
    if (req.get_path() == LOGIN_PATH) return Login(req);
    if (req.get_path() != LOGOUT_PATH)
        return std::make_shared<string_response>("Not Found", 404, "text/plain");
    open.Close(SessionId(req));
    auto r = resultAnswer(200, "Logged out");
    r->with_header("Set-Cookie", std::string(COOKIE) + "=" + COOKIE_TAIL + "; Max-Age=0");
    return r;
}
