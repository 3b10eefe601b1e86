// The route table and what the guard makes of it: each row's access and
// its rules for the GET forms that act, the router refusing a route with
// no row, the browser-or-script decision, and what a log line shows of a
// path an outsider chose.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "common.h"
#include "http/AccessControl.h"
#include "http/RequestOrigin.h"
#include "http/Routes.h"
#include "http/httpserver.h"

using httpserver::http_request;
using routes::Access;
using namespace std::chrono;

namespace {

Access of(const std::string& method, const std::string& path, const routes::Args& args = {}) {
    return AccessControl::AccessOf(method, path, args);
}

http_request request(const std::string& method, const std::string& path,
                     const std::map<std::string, std::string>& headers = {},
                     const std::map<std::string, std::string>& args = {}) {
    http_request r(method, path, "", args, headers);
    r.requestor = "10.0.0.7";
    return r;
}

// What Chromium sends for an <img>, a navigation (or GET form), a
// <script> and a no-cors fetch from a page on plain http with
// "no-referrer": no Origin, Referer or Sec-Fetch-*.
const char* UA =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";
std::map<std::string, std::string> image() {
    return {{"user-agent", UA}, {"accept", "image/avif,image/webp,image/apng,image/*,*/*;q=0.8"}};
}
std::map<std::string, std::string> navigation() {
    return {{"user-agent", UA},
            {"upgrade-insecure-requests", "1"},
            {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}};
}
std::map<std::string, std::string> script() {
    return {{"user-agent", UA}, {"accept", "*/*"}};
}

struct Guard {
    std::string token;
    steady_clock::time_point now = steady_clock::time_point() + hours(1);
    AccessControl ac{[this] { return token; }, [this] { return now; }};
    int code(const http_request& r) {
        auto refused = ac.Check(r);
        return refused ? refused->get_response_code() : 200;
    }
};

}  // namespace

TEST(RouteTable, EveryRowIsOneRouteAndTheLoginRowsOnlyJudgeTheirPost) {
    std::set<std::string> seen;
    for (const routes::Route& r : routes::Daemon()) {
        EXPECT_TRUE(seen.insert(std::string(r.path) + (r.family ? "/*" : "")).second) << r.path;
        EXPECT_EQ(r.path[0], '/') << r.path;
        EXPECT_NE(std::string(r.what), "") << r.path;
        // Only the login's own rows judge their writes themselves.
        EXPECT_TRUE(r.write == Access::Change || r.write == Access::Login) << r.path;
    }
    EXPECT_EQ(of("POST", "/ui/api/login"), Access::Login);
    EXPECT_EQ(of("PUT", "/ui/api/login"), Access::Change);
    EXPECT_EQ(of("POST", "/ui/api/logout"), Access::Login);
}

TEST(RouteTable, MatchesAsTheRouterDoes) {
    const auto& t = routes::Daemon();
    EXPECT_STREQ(routes::Match(t, "/lyrd/testing")->path, "/lyrd/testing");
    EXPECT_STREQ(routes::Match(t, "/lyrd/testing/x")->path, "/lyrd/testing");
    EXPECT_STREQ(routes::Match(t, "/lyrd/status")->path, "/lyrd");
    EXPECT_STREQ(routes::Match(t, "/ui/api/files/scripts/a.sh")->path, "/ui/api/files");
    EXPECT_STREQ(routes::Match(t, "/ui/app.js")->path, "/ui");
    EXPECT_STREQ(routes::Match(t, "/")->path, "/");
    // "/ui/api/log" is one path, not a family: below it is the page's files.
    EXPECT_STREQ(routes::Match(t, "/ui/api/log/x")->path, "/ui");
    EXPECT_EQ(routes::Match(t, "/lyrdx"), nullptr);
    EXPECT_EQ(routes::Match(t, "/nothing/here"), nullptr);
    EXPECT_EQ(routes::Find(t, "/lyrd", false), nullptr);
    EXPECT_NE(routes::Find(t, "/lyrd", true), nullptr);
    EXPECT_EQ(routes::Below(*routes::Find(t, "/lyrd", true), "/lyrd/debug/mainLoop"),
              (std::vector<std::string>{"debug", "mainLoop"}));
}

TEST(RouteTable, GetFormsThatActOrHoldSecrets) {
    // The GET forms kept for scripts act; the same paths without them read.
    EXPECT_EQ(of("GET", "/lyrd/volume", {{"set", "20"}}), Access::Change);
    EXPECT_EQ(of("GET", "/lyrd/volume", {{"simple", "true"}}), Access::Open);
    EXPECT_EQ(of("GET", "/lyrd/lockstepStats", {{"reset", "1"}}), Access::Change);
    EXPECT_EQ(of("GET", "/lyrd/lockstepStats", {{"reset", "0"}}), Access::Open);
    EXPECT_EQ(of("GET", "/lyrd/debug/mainLoop", {{"reset", "1"}}), Access::Change);
    EXPECT_EQ(of("GET", "/command/Volume Set/5"), Access::Change);
    EXPECT_EQ(of("HEAD", "/command/Stop Now"), Access::Change);
    EXPECT_EQ(of("GET", "//command//Stop Now"), Access::Change);
    EXPECT_EQ(of("GET", "/overlays/model/Tree/clear"), Access::Change);
    EXPECT_EQ(of("GET", "/models/Tree/clear"), Access::Change);
    EXPECT_EQ(of("GET", "/plugin/anything"), Access::Change);
    // Secrets: the backup whatever its options, the schedule's editor
    // document, a file's or a playlist's bytes, the settings.
    EXPECT_EQ(of("GET", "/ui/api/backup"), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/backup", {{"secrets", "0"}}), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/schedule"), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/settings"), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/files/scripts"), Access::Open);
    EXPECT_EQ(of("GET", "/ui/api/files/scripts/lights.sh"), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/playlists"), Access::Open);
    EXPECT_EQ(of("GET", "/ui/api/playlists/Show"), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/history/playlists/Show"), Access::Open);
    EXPECT_EQ(of("GET", "/ui/api/history/playlists/Show/20261213-204805"), Access::Secret);
    // A difference shows the bytes of both versions; a move is a change.
    EXPECT_EQ(of("GET", "/ui/api/history/playlists/Show/1700000000000/diff"), Access::Secret);
    EXPECT_EQ(of("POST", "/ui/api/files/music/song.wav/move"), Access::Change);
    EXPECT_EQ(of("GET", "/ui/api/files/music/song.wav/move"), Access::Secret);
    EXPECT_EQ(of("GET", "/ui/api/routes"), Access::Secret);
    // Open reads: the scripts' and pages' status reads, health, the log.
    for (const char* p : {"/lyrd/status", "/lyrd/schedule", "/healthz", "/metrics", "/ui/api/log", "/ui/",
                          "/ui/events", "/commands", "/player/status", "/ui/api/auth", "/nowhere"})
        EXPECT_EQ(of("GET", p), Access::Open) << p;
    // Every other method changes something, on a known path or not.
    for (const char* m : {"POST", "PUT", "DELETE", "PATCH"}) {
        EXPECT_EQ(of(m, "/lyrd/status"), Access::Change) << m;
        EXPECT_EQ(of(m, "/nowhere"), Access::Change) << m;
    }
}

TEST(RouteTable, TheRouterRegistersOnlyRoutesWithARow) {
    struct Ok : httpserver::http_resource {
        std::shared_ptr<httpserver::http_response> render_GET(const http_request& r) override {
            seen = r.route;
            return std::make_shared<httpserver::string_response>("ok");
        }
        const routes::Route* seen = nullptr;
    } ok;
    httpserver::webserver ws(httpserver::create_webserver(0));
    ws.set_route_table(&routes::Daemon());
    EXPECT_TRUE(ws.register_resource("/lyrd", &ok, true));
    // The wrong family flag is no row either.
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(ws.register_resource("/commands", &ok, false)), "route table");
    EXPECT_DEBUG_DEATH(EXPECT_FALSE(ws.register_resource("/no-policy", &ok, true)), "route table");
    auto listed = ws.registered();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].path, "/lyrd");
    ASSERT_NE(listed[0].route, nullptr);
    EXPECT_EQ(ws.answer(http_request("GET", "/no-policy"))->get_response_code(), 404);
    // The resource and the guard see the row of the registration.
    const routes::Route* guarded = nullptr;
    ws.set_guard([&](const http_request& r) {
        guarded = r.route;
        return std::shared_ptr<httpserver::http_response>();
    });
    EXPECT_EQ(ws.answer(http_request("GET", "/lyrd/status"))->get_response_code(), 200);
    EXPECT_EQ(guarded, listed[0].route);
    EXPECT_EQ(ok.seen, listed[0].route);
}

TEST(BrowserOrScript, ScriptsCarryNoBrowserMarkers) {
    // curl, Python, Home Assistant's aiohttp, Node's fetch, the daemon's peers.
    for (const auto& headers : std::vector<std::map<std::string, std::string>>{
             {},
             {{"user-agent", "curl/7.88.1"}, {"accept", "*/*"}},
             {{"user-agent", "python-requests/2.28.1"}, {"accept", "*/*"}},
             {{"user-agent", "HomeAssistant/2024.1 aiohttp/3.9.1 Python/3.11"}, {"accept", "*/*"}},
             {{"user-agent", "node"}, {"sec-fetch-mode", "cors"}, {"accept", "*/*"}},
             {{"user-agent", "lyrd show copy"}, {"authorization", "Bearer x"}},
         }) {
        EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", headers)), "");
    }
}

TEST(BrowserOrScript, BrowsersAreKnownByWhatTheyAlwaysSend) {
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", image())), "User-Agent Mozilla/");
    // Without the user agent, what the request asks for still tells.
    auto img = image();
    img.erase("user-agent");
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", img)), "Accept image/");
    auto nav = navigation();
    nav.erase("user-agent");
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", nav)), "Upgrade-Insecure-Requests");
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", {{"accept", "text/html"}})),
              "Accept text/html");
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", {{"cookie", "lyrdSession=ab"}})), "Cookie");
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", {{"referer", "http://x/"}})), "Referer");
    EXPECT_EQ(RequestOrigin::BrowserMarker(request("GET", "/", {{"sec-fetch-dest", "image"}})),
              "Sec-Fetch-Dest");
}

TEST(BrowserOrScript, OnlyWhatAnotherSiteCannotSendIsProof) {
    auto with = [](std::map<std::string, std::string> h) {
        h["host"] = "10.0.0.1:32322";
        return RequestOrigin::PageProof(request("GET", "/", h));
    };
    EXPECT_TRUE(with({{"x-lyrd-page", "1"}}));
    EXPECT_TRUE(with({{"origin", "http://10.0.0.1:32322"}}));
    EXPECT_TRUE(with({{"sec-fetch-site", "same-origin"}}));
    // The same address at another port is another origin; a cookie goes
    // along with any same-site request; a Referer is not enough.
    EXPECT_FALSE(with({{"origin", "http://10.0.0.1:8080"}}));
    EXPECT_FALSE(with({{"origin", "null"}}));
    EXPECT_FALSE(with({{"cookie", "lyrdSession=abc"}}));
    EXPECT_FALSE(with({{"referer", "http://10.0.0.1:32322/ui/"}}));
    EXPECT_FALSE(with({{"sec-fetch-site", "same-site"}}));
    EXPECT_FALSE(with({}));
}

TEST(BrowserOrScript, TheGuardRefusesABrowsersActingGetWithoutProof) {
    Guard open;  // no token: the default
    auto volume = [](std::map<std::string, std::string> h) {
        return request("GET", "/lyrd/volume", h, {{"set", "5"}});
    };
    // <img>, <script>, a navigation or GET form: refused.
    EXPECT_EQ(open.code(volume(image())), 403);
    EXPECT_EQ(open.code(volume(script())), 403);
    EXPECT_EQ(open.code(volume(navigation())), 403);
    EXPECT_EQ(open.code(request("GET", "/command/Volume Set/5", navigation())), 403);
    // The page's header, or a script: taken.
    auto page = script();
    page["x-lyrd-page"] = "1";
    EXPECT_EQ(open.code(volume(page)), 200);
    EXPECT_EQ(open.code(volume({{"user-agent", "curl/7.88.1"}})), 200);
    // The same browser reads freely.
    EXPECT_EQ(open.code(request("GET", "/lyrd/volume", image())), 200);
    EXPECT_EQ(open.code(request("GET", "/lyrd/status", navigation())), 200);
    // A POST from the board's own origin is the page's (the browser sets
    // Origin on every POST; another site cannot set it to the board's).
    EXPECT_EQ(open.code(request(
                  "POST", "/command",
                  {{"user-agent", UA}, {"host", "10.0.0.1:32322"}, {"origin", "http://10.0.0.1:32322"}})),
              200);

    Guard locked;
    locked.token = "the-Right-T0ken";
    std::string session = locked.ac.sessions().Open(locked.token);
    ASSERT_FALSE(session.empty());
    // A cookie alone is no proof: a page on the board's address at another
    // port is same-site, and the SameSite=Strict cookie goes along.
    auto withCookie = image();
    withCookie["cookie"] = std::string(AccessControl::COOKIE) + "=" + session;
    EXPECT_EQ(locked.code(volume(withCookie)), 403);
    withCookie["x-lyrd-page"] = "1";
    EXPECT_EQ(locked.code(volume(withCookie)), 200);
    // The page's header without the token: the token is still needed.
    EXPECT_EQ(locked.code(volume(page)), 401);
    // The token itself is proof: no page can add an Authorization header.
    auto bearer = script();
    bearer["authorization"] = "Bearer the-Right-T0ken";
    EXPECT_EQ(locked.code(volume(bearer)), 200);
    EXPECT_EQ(locked.code(volume({{"authorization", "Bearer the-Right-T0ken"}})), 200);
    // Secrets need the token when one is set, from anyone.
    EXPECT_EQ(locked.code(request("GET", "/ui/api/backup")), 401);
    EXPECT_EQ(locked.code(request("GET", "/ui/api/schedule")), 401);
    EXPECT_EQ(open.code(request("GET", "/ui/api/backup")), 200);
}

TEST(LoggedPaths, AGuessEqualToTheTokenLooksLikeAnyOtherGuess) {
    const auto& t = routes::Daemon();
    EXPECT_EQ(routes::LoggedPath(routes::Match(t, "/lyrd"), "/lyrd"), "/lyrd");
    EXPECT_EQ(routes::LoggedPath(routes::Match(t, "/"), "/"), "/");
    std::string token = "Sh0w-Night-Token-42";
    std::string guess = "Sh0w-Night-Token-43";
    std::string a = routes::LoggedPath(routes::Match(t, "/command/" + token), "/command/" + token);
    std::string b = routes::LoggedPath(routes::Match(t, "/command/" + guess), "/command/" + guess);
    // Same shape ("/command/~19#xxxxxxxx"), neither text in it.
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(a.substr(0, 13), "/command/~19#");
    EXPECT_EQ(b.substr(0, 13), "/command/~19#");
    EXPECT_EQ(a.find(token), std::string::npos);
    EXPECT_NE(a, b);
    // The same text tags the same within a run (lines can be matched up).
    EXPECT_EQ(OpaqueTag(token), OpaqueTag(token));
    // A path no route answers is all tag.
    EXPECT_EQ(routes::LoggedPath(nullptr, "/" + token).find(token), std::string::npos);
}
