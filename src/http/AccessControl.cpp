#include "http/AccessControl.h"

#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include "common.h"
#include "http/RequestOrigin.h"
#include "platform/Logging.h"
#include "settings.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

std::vector<std::string> pieces(const std::string& path) {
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

std::string argOf(const std::map<std::string, std::string>& args, const char* name) {
    auto it = args.find(name);
    return it == args.end() ? std::string() : it->second;
}

// GET endpoints that act: the command resource runs its command, the
// status resource sets the volume or starts a statistic (sync, main loop)
// afresh, the overlay resource clears a model; and what holds secrets: the
// page's settings and the show's files.
bool getActs(const std::vector<std::string>& p, const std::map<std::string, std::string>& args) {
    if (p.empty()) return false;
    if (p[0] == "command") return true;
    if (p[0] == "lyrd" && p.size() >= 2) {
        if (p[1] == "volume") return !argOf(args, "set").empty();
        // Statistics (sync, main loop) read with reset=1 start afresh.
        if (argOf(args, "reset") == "1") return true;
    }
    // The page's settings hold this token and the broker's password.
    if (p.size() == 3 && p[0] == "ui" && p[1] == "api" && p[2] == "settings") return true;
    // A backup with the secrets in it, likewise.
    if (p.size() == 3 && p[0] == "ui" && p[1] == "api" && p[2] == "backup") {
        std::string s = argOf(args, "secrets");
        return !s.empty() && s != "0" && s != "false";
    }
    // The files themselves (the list stays open): playlists, presets and
    // scripts may hold the passwords of the devices a show drives.
    if (p.size() >= 5 && p[0] == "ui" && p[1] == "api" && p[2] == "files") return true;
    // The same playlists as the editor reads them, and the kept versions'
    // bytes (their lists stay open).
    if (p.size() >= 4 && p[0] == "ui" && p[1] == "api" && p[2] == "playlists") return true;
    if (p.size() >= 6 && p[0] == "ui" && p[1] == "api" && p[2] == "history") return true;
    size_t o = p.size() > 1 && p[0] == "api" ? 1 : 0;  // the overlay resource drops a leading "api"
    if (p.size() >= o + 4 && p[o] == "overlays" && p[o + 1] == "model" && p[o + 3] == "clear") return true;
    return false;
}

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

AccessControl::Need AccessControl::Classify(const std::string& method, const std::string& path,
                                            const std::map<std::string, std::string>& args) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") {
        return getActs(pieces(path), args) ? Need::Token : Need::Open;
    }
    // The login checks the token it is given itself; logging out only
    // ends the caller's own session.
    if (method == "POST" && (path == LOGIN_PATH || path == LOGOUT_PATH)) return Need::Open;
    return Need::Token;
}

bool AccessControl::ChangesState(const std::string& method, const std::string& path,
                                 const std::map<std::string, std::string>& args) {
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return getActs(pieces(path), args);
    return true;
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
                req.get_method().c_str(), req.get_path().c_str(), req.get_requestor().c_str(),
                COOLDOWN_MS / 1000);
    } else {
        LogInfo(VB_HTTP, "%s %s from %s refused: %s\n", req.get_method().c_str(), req.get_path().c_str(),
                req.get_requestor().c_str(), v == Verdict::Ended ? "login ended" : "no access token");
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
        // The path and the reason carry what the client sent (a Host, an
        // Origin): shown as outside text is, control characters blanked.
        LogWarn(VB_HTTP, "%d %s %s from %s refused: %s%s\n", code, req.get_method().c_str(),
                LoggableExcerpt(req.get_path(), 200).c_str(), req.get_requestor().c_str(),
                LoggableExcerpt(why, 300).c_str(),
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
            req, "Host '" + shown + "' is not this board");
    }
    if (ChangesState(req.get_method(), req.get_path(), req.get_args())) {
        std::string why = RequestOrigin::CrossSiteReason(req);
        if (!why.empty())
            return Refuse(403, "Refused: sent from another site", req, "cross-site request (" + why + ")");
    }
    if (Classify(req.get_method(), req.get_path(), req.get_args()) == Need::Open) return nullptr;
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
