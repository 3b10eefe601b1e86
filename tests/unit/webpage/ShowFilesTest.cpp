// The show's documents over the page's API (ShowApi on ShowFiles, routed
// by the server without the network): saves checked by the loaders, stale
// edits refused, earlier versions kept and restored, renames, the config
// files applied or left for a restart, and the schedule preview.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "settings.h"
#include "support/TestUtil.h"
#include "webpage/LineDiff.h"
#include "webpage/SchedulePreview.h"
#include "webpage/ShowApi.h"
#include "webpage/ShowFiles.h"

using namespace httpserver;
using testutil::TempDir;

namespace {

struct Reply {
    int code = 0;
    std::string body, etag;
    Json::Value json;
};

struct Fixture {
    TempDir dir;
    int64_t now = 1700000000000;
    std::vector<std::string> applied;
    ShowFiles files{dir.path(),
                    [this](ShowFiles::Kind, const std::string& name) {
                        applied.push_back(name);
                        return name != "ci-universes.json";
                    },
                    [this] { return now++; }};
    ShowApi api{files, [] { return time_t(1709744400); }};
    webserver ws{create_webserver(0).bind_address("127.0.0.1")};

    Fixture() {
        for (const char* d : {"playlists", "config", "sequences"}) testutil::makeDir(dir.sub(d));
        ResetLyrDirsForTesting(dir.path(), dir.path());
        for (const char* p : ShowApi::kPaths) ws.register_resource(p, &api, true);
    }
    Reply call(const std::string& method, const std::string& path, const std::string& body = "",
               std::map<std::string, std::string> headers = {}) {
        http_request req(method, path, body, {}, headers);
        auto r = ws.answer(req);
        Reply out;
        out.code = r->get_response_code();
        out.body = r->get_content();
        auto h = r->get_headers();
        if (h.count("ETag")) out.etag = h["ETag"];
        LoadJsonFromString(out.body, out.json);
        return out;
    }
    Reply put(const std::string& path, const std::string& body, const std::string& ifMatch = "") {
        return call("PUT", path, body,
                    ifMatch.empty() ? std::map<std::string, std::string>{}
                                    : std::map<std::string, std::string>{{"if-match", ifMatch}});
    }
    std::string file(const std::string& rel) { return testutil::readFile(dir.sub(rel)); }
};

std::string pause(int seconds) {
    return R"({"mainPlaylist": [{"type": "pause", "duration": )" + std::to_string(seconds) + "}]}";
}

}  // namespace

TEST(ShowFiles, PlaylistsSaveOnlyWhatLoadsAndNeverOverAnotherEdit) {
    Fixture f;
    Reply r = f.call("PUT", "/ui/api/playlists/show", pause(2), {{"if-none-match", "*"}});
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.etag, ShowFiles::EtagOf(f.file("playlists/show.json")));
    EXPECT_EQ(LoadJsonFromString(f.file("playlists/show.json"))["name"], "show");
    Reply got = f.call("GET", "/ui/api/playlists/show");
    EXPECT_EQ(got.body, f.file("playlists/show.json"));
    EXPECT_EQ(got.etag, r.etag);
    EXPECT_EQ(f.call("PUT", "/ui/api/playlists/show", pause(3), {{"if-none-match", "*"}}).code, 409);

    // Another phone saved in between: this edit is refused, theirs stays.
    std::string theirs = f.file("playlists/show.json");
    Reply stale = f.put("/ui/api/playlists/show", pause(9), "\"0123456789abcdef\"");
    EXPECT_EQ(stale.code, 409);
    EXPECT_NE(stale.json["Message"].asString().find("changed elsewhere"), std::string::npos);
    EXPECT_EQ(stale.json["etag"], r.etag);
    EXPECT_EQ(f.file("playlists/show.json"), theirs);
    Reply fresh = f.put("/ui/api/playlists/show", pause(4), r.etag);
    ASSERT_EQ(fresh.code, 200);
    EXPECT_NE(fresh.etag, r.etag);

    // What the loader would leave out is named where it is; nothing changes.
    std::string before = f.file("playlists/show.json");
    Reply bad = f.put("/ui/api/playlists/show", R"({"mainPlaylist": [{"type": "pause", "duration": "soon"},
        {"type": "sequence"}]})");
    EXPECT_EQ(bad.code, 400);
    ASSERT_EQ(bad.json["errors"].size(), 2u) << bad.body;
    EXPECT_EQ(bad.json["errors"][0]["path"], "/mainPlaylist/0/duration");
    EXPECT_EQ(bad.json["errors"][1]["path"], "/mainPlaylist/1/sequenceName");
    Reply broken = f.put("/ui/api/playlists/show", "{\"mainPlaylist\": [");
    EXPECT_EQ(broken.code, 400);
    EXPECT_EQ(broken.json["errors"][0]["message"].asString().rfind("not valid JSON: Line 1", 0), 0u)
        << broken.body;
    EXPECT_EQ(f.file("playlists/show.json"), before);

    for (const char* name :
         {"/ui/api/playlists/.hidden", "/ui/api/playlists/a%2Fb", "/ui/api/playlists/x.lseq"})
        EXPECT_EQ(f.put(name, pause(1)).code, 400) << name;
    EXPECT_EQ(testutil::listDir(f.dir.sub("playlists")), std::vector<std::string>{"show.json"});
    Reply list = f.call("GET", "/ui/api/playlists");
    ASSERT_EQ(list.json["playlists"].size(), 1u);
    EXPECT_EQ(list.json["playlists"][0]["entries"], 1);
}

// The editor's budget: the bytes are refused before they are read (the
// server asks max_body), the values are counted before any is built, and a
// file too deep or too large for it is named in the list, not a 500.
TEST(ShowFiles, DocumentsHaveABudgetCheckedBeforeTheyAreBuilt) {
    Fixture f;
    http_request head("PUT", "/ui/api/playlists/show");
    EXPECT_EQ(f.api.max_body(head), ShowFiles::kMaxDocumentBytes);
    std::string big = "{\"mainPlaylist\": [";
    while (big.size() <= ShowFiles::kMaxDocumentBytes) big += R"({"type": "pause", "duration": 1},)";
    big.back() = ']';
    big += "}";
    EXPECT_EQ(f.put("/ui/api/playlists/show", big).code, 413);
    // Small values, many of them: within the bytes, over the values.
    std::string many = "{\"mainPlaylist\": [";
    for (size_t i = 0; i < ShowFiles::kMaxDocumentValues; ++i) many += "0,";
    many += "0]}";
    ASSERT_LT(many.size(), ShowFiles::kMaxDocumentBytes);
    Reply r = f.put("/ui/api/playlists/show", many);
    EXPECT_EQ(r.code, 400);
    EXPECT_NE(r.body.find("more than 1000000 values"), std::string::npos) << r.body.substr(0, 300);
    // Text after the document, or a member twice: what is saved is what was checked.
    EXPECT_EQ(f.put("/ui/api/playlists/show", pause(1) + "{}").code, 400);
    EXPECT_EQ(f.put("/ui/api/playlists/show", R"({"mainPlaylist": [], "mainPlaylist": []})").code, 400);
    EXPECT_NE(access(f.dir.sub("playlists/show.json").c_str(), F_OK), 0);

    testutil::writeFile(f.dir.sub("playlists/deep.json"), std::string(2000, '[') + std::string(2000, ']'));
    ASSERT_EQ(f.put("/ui/api/playlists/fine", pause(1)).code, 200);
    Reply list = f.call("GET", "/ui/api/playlists");
    ASSERT_EQ(list.code, 200) << list.body;
    ASSERT_EQ(list.json["playlists"].size(), 2u);
    EXPECT_EQ(list.json["playlists"][0]["name"], "deep");
    EXPECT_NE(list.json["playlists"][0]["error"].asString().find("nested deeper"), std::string::npos);
    EXPECT_EQ(list.json["playlists"][1]["entries"], 1);
}

TEST(ShowFiles, TheLastTwentyVersionsAreKeptAndComeBack) {
    Fixture f;
    for (int i = 0; i <= 21; i++) ASSERT_EQ(f.put("/ui/api/playlists/show", pause(i)).code, 200);
    Reply versions = f.call("GET", "/ui/api/history/playlists/show");
    ASSERT_EQ(versions.json["versions"].size(), 20u);
    std::string newest = versions.json["versions"][0]["version"].asString();
    std::string oldest = versions.json["versions"][19]["version"].asString();
    EXPECT_NE(f.call("GET", "/ui/api/history/playlists/show/" + newest).body.find("\"duration\" : 20,"),
              std::string::npos);

    Reply current = f.call("GET", "/ui/api/playlists/show");
    EXPECT_EQ(
        f.call("POST", "/ui/api/history/playlists/show/" + oldest + "/restore", "", {{"if-match", "\"x\""}})
            .code,
        409);
    Reply restored = f.call("POST", "/ui/api/history/playlists/show/" + oldest + "/restore", "",
                            {{"if-match", current.etag}});
    ASSERT_EQ(restored.code, 200) << restored.body;
    EXPECT_NE(f.file("playlists/show.json").find("\"duration\" : 1,"), std::string::npos)
        << f.file("playlists/show.json");
    // The version it replaced is kept in turn, so a restore can be undone.
    versions = f.call("GET", "/ui/api/history/playlists/show");
    EXPECT_EQ(
        f.call("GET", "/ui/api/history/playlists/show/" + versions.json["versions"][0]["version"].asString())
            .body,
        current.body);

    // A deleted playlist is one restore away.
    EXPECT_EQ(f.call("DELETE", "/ui/api/playlists/show").code, 200);
    EXPECT_FALSE(FileExists(f.dir.sub("playlists/show.json")));
    versions = f.call("GET", "/ui/api/history/playlists/show");
    EXPECT_EQ(f.call("POST", "/ui/api/history/playlists/show/" +
                                 versions.json["versions"][0]["version"].asString() + "/restore")
                  .code,
              200);
    EXPECT_NE(f.file("playlists/show.json").find("\"duration\" : 1,"), std::string::npos);
    EXPECT_EQ(f.call("POST", "/ui/api/history/playlists/show/123/restore").code, 404);
}

TEST(ShowFiles, RenameTakesTheHistoryAlongAndNamesWhatStillUsesTheOldName) {
    Fixture f;
    ASSERT_EQ(f.put("/ui/api/playlists/show", pause(1)).code, 200);
    ASSERT_EQ(f.put("/ui/api/playlists/show", pause(2)).code, 200);
    ASSERT_EQ(
        f.put("/ui/api/playlists/outer", R"({"mainPlaylist": [{"type": "playlist", "name": "show"}]})").code,
        200);
    ASSERT_EQ(f.put("/ui/api/schedule", R"([{"playlist": "outer"}, {"playlist": "show", "day": 7}])").code,
              200);
    EXPECT_EQ(f.call("POST", "/ui/api/playlists/show/rename", R"({"to": "outer"})").code, 409);
    Reply r = f.call("POST", "/ui/api/playlists/show/rename", R"({"to": "finale"})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_FALSE(FileExists(f.dir.sub("playlists/show.json")));
    EXPECT_EQ(LoadJsonFromString(f.file("playlists/finale.json"))["name"], "finale");
    EXPECT_EQ(r.json["references"].size(), 2u);
    EXPECT_EQ(r.json["references"][0], "playlist outer");
    EXPECT_EQ(r.json["references"][1], "schedule entry 2");
    EXPECT_EQ(f.call("GET", "/ui/api/history/playlists/finale").json["versions"].size(), 1u);
    EXPECT_EQ(f.call("POST", "/ui/api/playlists/finale/rename", "{}").code, 400);
}

TEST(ShowFiles, ConfigFilesAreCheckedThenAppliedOrLeftForARestart) {
    Fixture f;
    Reply empty = f.call("GET", "/ui/api/config/co-universes.json");
    EXPECT_EQ(empty.etag, ShowFiles::EtagOfMissing());
    EXPECT_TRUE(LoadJsonFromString(empty.body)["channelOutputs"].isArray());
    EXPECT_EQ(f.call("GET", "/ui/api/config/settings").code, 404);

    Reply bad =
        f.put("/ui/api/config/co-universes.json", R"({"channelOutputs": [{"type": "universes", "universes": [
        {"id": 70000, "startChannel": 1}, {"id": 2, "startChannel": 1, "channelCount": "lots"}]}]})",
              empty.etag);
    EXPECT_EQ(bad.code, 400);
    ASSERT_EQ(bad.json["errors"].size(), 2u) << bad.body;
    EXPECT_EQ(bad.json["errors"][0]["path"], "/channelOutputs/0/universes/0/id");
    EXPECT_EQ(bad.json["errors"][1]["path"], "/channelOutputs/0/universes/1/channelCount");
    EXPECT_FALSE(FileExists(f.dir.sub("config/co-universes.json")));
    EXPECT_TRUE(f.applied.empty());

    // Two outputs on the same channels: the page refuses it on the later
    // output, in a sentence without pointers, until that output is marked
    // as a mirror; then it is saved and still said.
    std::string mirrored = R"({"channelOutputs": [
        {"type": "universes", "universes": [{"id": 1, "startChannel": 1, "channelCount": 512, "universeCount": 2}]},
        {"type": "ddp", "address": "127.0.0.1", "startChannel": 600, "channelCount": 30}]})";
    Reply check = f.call("POST", "/ui/api/config/co-universes.json/check", mirrored);
    EXPECT_EQ(check.code, 200);
    ASSERT_EQ(check.json["errors"].size(), 1u) << check.body;
    EXPECT_TRUE(check.json["warnings"].empty());
    EXPECT_EQ(check.json["errors"][0]["path"], "/channelOutputs/1/allowOverlap");
    EXPECT_EQ(check.json["errors"][0]["message"],
              "Channels 600-629 are also sent by output 1 (E1.31 universe 1). The first channel no output "
              "sends is 1025.");
    Reply refused = f.put("/ui/api/config/co-universes.json", mirrored, empty.etag);
    EXPECT_EQ(refused.code, 400) << refused.body;
    EXPECT_FALSE(FileExists(f.dir.sub("config/co-universes.json")));
    // The board's own devices are checked by their outputs' own reading.
    Reply devices = f.call("POST", "/ui/api/config/co-universes.json/check", R"({"channelOutputs": [
        {"type": "spi-pixels", "device": "/dev/spidev0.0", "protocol": "ws2812", "pixelCount": 10},
        {"type": "serial-dmx", "device": "/dev/ttyUSB0", "protocol": "enttec-pro", "startChannel": 25,
         "allowOverlap": true},
        {"type": "serial-dmx", "device": "/dev/ttyUSB1", "protocol": "smoke signals"}]})");
    ASSERT_EQ(devices.json["errors"].size(), 1u) << devices.body;
    EXPECT_EQ(devices.json["errors"][0]["path"], "/channelOutputs/2");
    ASSERT_EQ(devices.json["warnings"].size(), 1u) << devices.body;
    EXPECT_EQ(devices.json["warnings"][0]["message"].asString().rfind(
                  "Channels 25-30 are also sent by output 1 (spi-pixels", 0),
              0u);
    Json::Value marked = LoadJsonFromString(mirrored);
    marked["channelOutputs"][1]["allowOverlap"] = true;
    Reply saved = f.put("/ui/api/config/co-universes.json", SaveJsonToString(marked, ""), empty.etag);
    ASSERT_EQ(saved.code, 200) << saved.body;
    EXPECT_TRUE(saved.json["applied"].asBool());
    EXPECT_EQ(saved.json["warnings"].size(), 1u);
    EXPECT_TRUE(
        LoadJsonFromString(f.file("config/co-universes.json"))["channelOutputs"][1]["allowOverlap"].asBool())
        << "the mark is kept, so the next save does not ask again";
    // A file written by hand (or an older page) with an overlap still
    // passes the loader's own verdict, which a restored backup is judged by.
    EXPECT_FALSE(HasConfigErrors(
        ShowFiles::Check(ShowFiles::Kind::Config, "co-universes.json", LoadJsonFromString(mirrored))));

    Reply inputs = f.put("/ui/api/config/ci-universes.json",
                         R"({"channelInputs": [{"universes": [{"id": 1, "startChannel": 1}]}]})");
    EXPECT_EQ(inputs.code, 200);
    EXPECT_TRUE(inputs.json["restart"].asBool());
    EXPECT_EQ(f.applied, (std::vector<std::string>{"co-universes.json", "ci-universes.json"}));

    Reply models = f.put("/ui/api/config/model-overlays.json", R"({"models": [
        {"Name": "A", "StartChannel": 1, "ChannelCount": 30}, {"Name": "A", "StartChannel": 31, "ChannelCount": 30},
        {"Name": "B", "Type": "Sub", "Parent": "nobody"}, {"Name": "C", "Type": "Round"}]})");
    EXPECT_EQ(models.code, 400);
    std::string where;
    for (const auto& e : models.json["errors"]) where += e["path"].asString() + " ";
    EXPECT_EQ(where, "/models/1/Name /models/3 /models/2 ") << models.body;
    Reply remaps = f.put("/ui/api/config/channelremap.json",
                         R"({"remaps": [{"source": 1, "destination": 3, "count": 5}]})");
    EXPECT_EQ(remaps.code, 400);
    EXPECT_EQ(remaps.json["errors"][0]["path"], "/remaps/0");
}

TEST(ShowFiles, SchedulePreviewUsesTheSchedulersExpansion) {
    setenv("TZ", "America/New_York", 1);
    tzset();
    TempDir dir;
    testutil::makeDir(dir.sub("playlists"));
    ResetLyrDirsForTesting(dir.path(), dir.path());
    testutil::writeFile(dir.sub("playlists/show.json"), "{}");
    // Wednesday 6 March 2024, 18:30: the first show is under way; the clocks
    // go forward on Sunday and the shows stay at 18:00 wall-clock time.
    time_t now = 1709767800;
    Json::Value doc = LoadJsonFromString(R"([
        {"playlist": "show", "startTime": "18:00:00", "endTime": "19:00:00", "repeat": true},
        {"enabled": false, "playlist": "gone"},
        {"command": "Volume Set", "args": ["50"], "day": "Saturday", "startTime": "07:00"}])");
    Json::Value out;
    std::vector<ConfigProblem> problems;
    ASSERT_TRUE(SchedulePreview::Build(doc, now, 7, out, problems));
    std::vector<std::string> got;
    for (const auto& i : out["items"])
        got.push_back(i["startText"].asString() + " " + std::to_string(i["entry"].asInt()) + " " +
                      (i.isMember("playlist") ? i["endText"].asString() : i["command"].asString()));
    EXPECT_EQ(got, (std::vector<std::string>{
                       "Wed 2024-03-06 18:00:00 0 Wed 2024-03-06 19:00:00",
                       "Thu 2024-03-07 18:00:00 0 Thu 2024-03-07 19:00:00",
                       "Fri 2024-03-08 18:00:00 0 Fri 2024-03-08 19:00:00",
                       "Sat 2024-03-09 07:00:00 2 Volume Set",
                       "Sat 2024-03-09 18:00:00 0 Sat 2024-03-09 19:00:00",
                       "Sun 2024-03-10 18:00:00 0 Sun 2024-03-10 19:00:00",
                       "Mon 2024-03-11 18:00:00 0 Mon 2024-03-11 19:00:00",
                       "Tue 2024-03-12 18:00:00 0 Tue 2024-03-12 19:00:00",
                       "Wed 2024-03-13 18:00:00 0 Wed 2024-03-13 19:00:00",
                   }));
    doc[1]["enabled"] = true;
    EXPECT_FALSE(SchedulePreview::Build(doc, now, 7, out, problems));
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].path, "/1/playlist");
    setenv("TZ", "UTC", 1);
    tzset();
}

// Each earlier version says when its content was made and from which
// address (not only when it was replaced), and what restoring it would
// change; versions kept before these notes existed, and files changed by
// hand, read as not known instead of borrowing another version's origin.
TEST(ShowFiles, VersionsSayWhenAndByWhomTheyWereMadeAndWhatARestoreChanges) {
    Fixture f;
    auto from = [&](const std::string& by, const std::string& method, const std::string& path,
                    const std::string& body = "") {
        http_request req(method, path, body);
        req.requestor = by;
        auto r = f.ws.answer(req);
        Reply out;
        out.code = r->get_response_code();
        out.body = r->get_content();
        LoadJsonFromString(out.body, out.json);
        return out;
    };
    f.now = 1700000000000;
    ASSERT_EQ(from("10.0.0.1", "PUT", "/ui/api/playlists/show", pause(1)).code, 200);
    f.now = 1700000100000;
    ASSERT_EQ(from("10.0.0.2", "PUT", "/ui/api/playlists/show", pause(22)).code, 200);
    f.now = 1700000200000;
    ASSERT_EQ(from("10.0.0.3", "PUT", "/ui/api/playlists/show", pause(333)).code, 200);

    Reply v = f.call("GET", "/ui/api/history/playlists/show");
    ASSERT_EQ(v.json["versions"].size(), 2u) << v.body;
    const Json::Value& newest = v.json["versions"][0];
    const Json::Value& oldest = v.json["versions"][1];
    EXPECT_EQ(newest["by"], "10.0.0.2");
    EXPECT_EQ(newest["made"].asInt64(), 1700000100);  // made at the second save...
    EXPECT_EQ(newest["time"].asInt64(), 1700000200);  // ...replaced at the third
    EXPECT_EQ(oldest["by"], "10.0.0.1");
    EXPECT_EQ(oldest["made"].asInt64(), 1700000000);
    EXPECT_EQ(newest["size"].asUInt64(), oldest["size"].asUInt64() + 1);  // each its own size
    EXPECT_EQ(v.json["current"]["by"], "10.0.0.3");
    EXPECT_EQ(v.json["current"]["size"].asUInt64(), f.file("playlists/show.json").size());
    const std::string oldestId = oldest["version"].asString();

    // What restoring the oldest would change, from the current file.
    Reply d = f.call("GET", "/ui/api/history/playlists/show/" + oldestId + "/diff");
    ASSERT_EQ(d.code, 200) << d.body;
    EXPECT_EQ(d.json["removed"], 1);
    EXPECT_EQ(d.json["added"], 1);
    std::string ops;
    for (const auto& l : d.json["lines"])
        ops += l["op"].asString() + (l["op"] == "~" ? l["count"].asString() : l["text"].asString()) + "|";
    EXPECT_NE(ops.find("-\t\t\t\"duration\" : 333,|+\t\t\t\"duration\" : 1,|"), std::string::npos) << ops;
    EXPECT_EQ(f.call("GET", "/ui/api/history/playlists/show/999/diff").code, 404);

    // Changed by hand, then saved: the hand-made version has no saver, and
    // its time is the file's own date, not the last note's.
    testutil::writeFile(f.dir.sub("playlists/show.json"), pause(4444));
    struct stat st;
    ASSERT_EQ(stat(f.dir.sub("playlists/show.json").c_str(), &st), 0);
    ASSERT_EQ(from("10.0.0.4", "PUT", "/ui/api/playlists/show", pause(5)).code, 200);
    v = f.call("GET", "/ui/api/history/playlists/show");
    EXPECT_TRUE(v.json["versions"][0]["by"].isNull()) << v.body;
    EXPECT_EQ(v.json["versions"][0]["made"].asInt64(), int64_t(st.st_mtime));
    // A version kept before notes existed: listed and readable, origin not known.
    testutil::writeFile(f.dir.sub("history/playlists/show/1600000000000"), pause(6));
    v = f.call("GET", "/ui/api/history/playlists/show");
    const Json::Value& old = v.json["versions"][v.json["versions"].size() - 1];
    EXPECT_EQ(old["version"], "1600000000000");
    EXPECT_TRUE(old["made"].isNull() && old["by"].isNull()) << v.body;
    EXPECT_EQ(f.call("GET", "/ui/api/history/playlists/show/1600000000000").body, pause(6));

    // A restore and a rename are saves by their sender; the notes move with the playlist.
    ASSERT_EQ(from("10.0.0.5", "POST", "/ui/api/history/playlists/show/" + oldestId + "/restore").code, 200);
    ASSERT_EQ(from("10.0.0.6", "POST", "/ui/api/playlists/show/rename", R"({"to": "finale"})").code, 200);
    v = f.call("GET", "/ui/api/history/playlists/finale");
    EXPECT_EQ(v.json["current"]["by"], "10.0.0.6") << v.body;
    EXPECT_EQ(v.json["versions"][0]["by"], "10.0.0.4");  // the save the restore replaced
    // A deleted playlist: restoring its last version would add all of it.
    ASSERT_EQ(from("10.0.0.7", "DELETE", "/ui/api/playlists/finale").code, 200);
    v = f.call("GET", "/ui/api/history/playlists/finale");
    EXPECT_EQ(v.json["versions"][0]["by"], "10.0.0.6");
    EXPECT_FALSE(v.json.isMember("current"));
    const std::string last =
        "/ui/api/history/playlists/finale/" + v.json["versions"][0]["version"].asString();
    d = f.call("GET", last + "/diff");
    EXPECT_EQ(d.json["removed"], 0);
    EXPECT_EQ(d.json["added"].asUInt(), linediff::SplitLines(f.call("GET", last).body).size());
}
