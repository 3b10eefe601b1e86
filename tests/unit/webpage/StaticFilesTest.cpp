// The page's files: types, compression, revalidation, redirects and no way
// out of the folder; and the checks of values saved from the page.
#include <gtest/gtest.h>
#include <json/json.h>

#include "common.h"
#include "settings.h"
#include "support/TestUtil.h"
#include "support/WebTestUtil.h"
#include "webpage/SettingsApi.h"
#include "webpage/StaticFiles.h"

using namespace httpserver;
using namespace webtest;
using testutil::TempDir;

namespace {
// Finds a header only where it starts a line after a CRLF, so the status line can't match, and the
// name match is case-sensitive. The skip of name.size() + 4 covers the two CRLF bytes and the ": "
// separator: for "Location" that is 8 + 4 = 12 characters. An absent header yields "", which the
// tests use to assert that a header was not sent.
std::string header(const std::string& response, const std::string& name) {
    size_t at = response.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return response.substr(at, response.find("\r\n", at) - at);
}
}  // namespace

TEST(StaticFilesServe, TypesCompressionAndRevalidation) {
    TempDir dir;
    testutil::makeDir(dir.sub("ui"));
    // The 4000 spaces make the page large and very repetitive, so the gzip check below can demand
    // a body under a quarter of the original size.
    std::string html = "<!doctype html><title>x</title>" + std::string(4000, ' ') + "<p>end</p>";
    testutil::writeFile(dir.sub("ui/index.html"), html);
    testutil::writeFile(dir.sub("ui/app.js"), "export const a = 1;\n");
    // The dotfile and the file beside the ui folder exist on disk only so the 404 checks at the
    // end show refusal, not mere absence.
    testutil::writeFile(dir.sub("ui/.secret"), "no");
    testutil::writeFile(dir.sub("outside.txt"), "no");
    StaticFiles files(dir.sub("ui"));
    RootRedirect root;
    // Port 0 lets the system pick a free port, which get_bound_port then reports.
    webserver ws(create_webserver(0).bind_address("127.0.0.1").max_threads(1));
    ws.register_resource("/", &root, false);
    // The true flag lets every path under /ui reach StaticFiles, while "/" is registered for
    // itself alone, so "/nothing" falls through to 404.
    ws.register_resource("/ui", &files, true);
    ws.start();
    uint16_t port = ws.get_bound_port();

    std::string r = get(port, "/");
    EXPECT_EQ(statusOf(r), 302);
    EXPECT_EQ(header(r, "Location"), "/ui/");
    EXPECT_EQ(header(get(port, "/ui"), "Location"), "/ui/");
    EXPECT_EQ(statusOf(get(port, "/nothing")), 404);

    r = get(port, "/ui/");
    EXPECT_EQ(statusOf(r), 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    // With no Accept-Encoding in the request, the body must come back uncompressed and identical
    // to the file.
    EXPECT_EQ(header(r, "Content-Encoding"), "");
    EXPECT_EQ(bodyOf(r), html);
    // The tag is kept to revalidate the same file below and to show that it changes after a
    // rewrite.
    std::string etag = header(r, "ETag");
    EXPECT_FALSE(etag.empty());
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    EXPECT_NE(header(r, "Last-Modified").find(" GMT"), std::string::npos);

    r = get(port, "/ui/index.html", "Accept-Encoding: gzip, deflate\r\n");
    EXPECT_EQ(header(r, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(r, "Vary"), "Accept-Encoding");
    EXPECT_LT(bodyOf(r).size(), html.size() / 4);
    // A gzip stream always starts with the magic bytes 1f 8b.
    EXPECT_EQ(bodyOf(r).substr(0, 2), "\x1f\x8b");

    // A matching If-None-Match must yield 304 with an empty body.
    r = get(port, "/ui/index.html", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(statusOf(r), 304);
    EXPECT_EQ(bodyOf(r), "");

    // A changed file gets a new tag.
    testutil::writeFile(dir.sub("ui/index.html"), html + "more");
    // After the rewrite, the old tag no longer matches, so the full file comes back.
    r = get(port, "/ui/index.html", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(statusOf(r), 200);
    EXPECT_NE(header(r, "ETag"), etag);

    EXPECT_EQ(header(get(port, "/ui/app.js"), "Content-Type"), "text/javascript; charset=utf-8");
    // Covers a dotfile, plain "..", percent-encoded dots, an encoded slash and a missing file;
    // each must be 404, and the failing path is printed.
    for (const char* bad : {"/ui/.secret", "/ui/../outside.txt", "/ui/%2e%2e/outside.txt",
                            "/ui/..%2Foutside.txt", "/ui/missing.css"})
        EXPECT_EQ(statusOf(get(port, bad)), 404) << bad;
    ws.stop();
}

// Ten thousand identical bytes must shrink below 200. Content types that carry parameters still
// count as compressible, and time 0 formats as the epoch in HTTP date form.
TEST(StaticFilesServe, GzipRoundTripsThroughZlib) {
    std::string text(10000, 'a');
    std::string gz = StaticFiles::gzip(text);
    ASSERT_FALSE(gz.empty());
    EXPECT_LT(gz.size(), 200u);
    EXPECT_TRUE(StaticFiles::isCompressible("text/css; charset=utf-8"));
    EXPECT_FALSE(StaticFiles::isCompressible("image/png"));
    EXPECT_EQ(StaticFiles::httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// check returns "" for an accepted value and a message otherwise. Number bounds are given as
// strings in the description.
TEST(SettingsCheck, ValuesAreCheckedAgainstTheirDescription) {
    Json::Value num = LoadJsonFromString(R"({"type":"number","min":"1","max":"100"})");
    Json::Value box = LoadJsonFromString(R"({"type":"checkbox"})");
    Json::Value sel = LoadJsonFromString(R"({"type":"select","options":["player","remote"]})");
    Json::Value text = LoadJsonFromString(R"({"type":"text"})");
    EXPECT_EQ(SettingsApi::check(num, "50"), "");
    EXPECT_EQ(SettingsApi::check(num, "0"), "must be at least 1");
    EXPECT_EQ(SettingsApi::check(num, "101"), "must be at most 100");
    // A numeric prefix, hex notation and an empty string are all rejected as not a number.
    EXPECT_EQ(SettingsApi::check(num, "12abc"), "must be a number");
    EXPECT_EQ(SettingsApi::check(num, "0x10"), "must be a number");
    EXPECT_EQ(SettingsApi::check(num, ""), "must be a number");
    EXPECT_EQ(SettingsApi::check(box, "1"), "");
    EXPECT_EQ(SettingsApi::check(box, "yes"), "must be 0 or 1");
    EXPECT_EQ(SettingsApi::check(sel, "remote"), "");
    EXPECT_EQ(SettingsApi::check(sel, "master"), "must be one of the listed choices");
    EXPECT_EQ(SettingsApi::check(text, "Front yard"), "");
    EXPECT_EQ(SettingsApi::check(text, "a=b"), "'=' cannot be stored in a setting");
    EXPECT_EQ(SettingsApi::check(text, "two\nlines"), "control characters are not allowed");
    EXPECT_EQ(SettingsApi::check(text, "\"quoted\""), "cannot start or end with a quote");
    // A null description means the name is not known.
    EXPECT_EQ(SettingsApi::check(Json::Value(), "x"), "unknown setting");
}

TEST(SettingsSave, OneBadValueSavesNothingAndGoodOnesReachTheFile) {
    TempDir dir;
    // Points the settings directories at the temp folder, so reads and writes use its settings
    // file.
    ResetLyrDirsForTesting(dir.path(), dir.path());
    testutil::writeFile(dir.sub("settings"), "HostName = \"yard\"\nDateFormat = \"%Y\"\n");
    // The global description is replaced for this test and put back at the end, so later tests see
    // the original.
    Json::Value saved = settings.settingsInfo;
    settings.settingsInfo = LoadJsonFromString(
        R"({"settings":{"HostName":{"type":"text","restart":true},"DateFormat":{"type":"text","live":true},
            "volume":{"type":"number","min":"0","max":"100","restart":true}}})");
    SettingsApi api;
    auto post = [&](const std::string& body) {
        return api.render_POST(http_request("POST", "/ui/api/settings", body));
    };

    // One out-of-range value rejects the whole post with 400 and a per-field message, and the file
    // must stay byte-for-byte unchanged.
    auto r = post(R"({"values":{"HostName":"porch","volume":"300"}})");
    EXPECT_EQ(r->get_response_code(), 400);
    EXPECT_NE(r->get_content().find("\"volume\":\"must be at most 100\""), std::string::npos)
        << r->get_content();
    EXPECT_EQ(testutil::readFile(dir.sub("settings")), "HostName = \"yard\"\nDateFormat = \"%Y\"\n");

    // volume arrives as a JSON number but is stored quoted. Existing keys are rewritten in place,
    // and the new one is appended.
    r = post(R"({"values":{"HostName":"porch","DateFormat":"%d.%m.","volume":40}})");
    EXPECT_EQ(r->get_response_code(), 200) << r->get_content();
    EXPECT_NE(r->get_content().find("\"restart\":[\"HostName\",\"volume\"]"), std::string::npos)
        << r->get_content();
    EXPECT_EQ(testutil::readFile(dir.sub("settings")),
              "HostName = \"porch\"\nDateFormat = \"%d.%m.\"\nvolume = \"40\"\n");
    EXPECT_EQ(getSetting("DateFormat"), "%d.%m.");  // live at once
    // HostName is marked restart, so its value in memory stays old while the response lists it.
    EXPECT_NE(getSetting("HostName"), "porch");     // after a restart, and said so
    EXPECT_NE(r->get_content().find("\"restartNeeded\":[\"HostName\",\"volume\"]"), std::string::npos)
        << r->get_content();

    // Malformed JSON is refused with 400.
    EXPECT_EQ(post("{")->get_response_code(), 400);

    // Secrets never leave the board.
    SetSetting("MQTTPassword", "hunter2");
    // Giving the secret a description makes GET list it, so the masking can be checked.
    settings.settingsInfo["settings"]["MQTTPassword"]["type"] = "text";
    std::string got = api.render_GET(http_request("GET", "/ui/api/settings"))->get_content();
    EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
    EXPECT_NE(got.find("\"MQTTPassword\":\"(set)\""), std::string::npos) << got;
    // Clears the secret, because the settings are global and shared with other tests.
    SetSetting("MQTTPassword", "");
    settings.settingsInfo = saved;
}
