// The playing and remote members of the status document, from the
// documents the player and the outputs report.
#include <gtest/gtest.h>
#include <json/json.h>

#include "Portal.h"
#include "common.h"

namespace {

// Builds a player info document around an entryStatus given as JSON text; the fixed desc, repeat
// and size pass into the status unchanged, so repeat 1 becomes repeat_mode 1 and size 7 becomes
// count "7".
Json::Value info(const std::string& entryStatusJson,
                 const std::string& name = "/media/playlists/Evening Show.json") {
    Json::Value i;
    i["name"] = name;
    i["desc"] = "Front yard";
    i["repeat"] = 1;
    i["size"] = 7;
    i["entryStatus"] = LoadJsonFromString(entryStatusJson);
    return i;
}

// Fills a fresh document with index 3, the only source of current_playlist.index in these tests.
Json::Value playing(const Json::Value& inf) {
    Json::Value r;
    FillPlayingStatus(r, inf, 3);
    return r;
}

}  // namespace

// Each kind's own fields are the entry's report (tests/unit/playlist); the
// status document only formats it.
TEST(PlayingStatus, TheEntrysReportGivesNamesTypeAndTimes) {
    // Times are whole seconds cut from milliseconds. elapsedMS 65400 gives 65, shown as "01:05".
    // Remaining is (3765400 - 65400) / 1000 = 3700 s, shown with hours as "01:01:40".
    Json::Value r = playing(info(R"({"type":"both","sequence":"song.lseq","media":"song.mp3",
        "elapsedMS":65400,"lengthMS":3765400})"));
    EXPECT_EQ(r["current_playlist"]["playlist"].asString(), "Evening Show");
    EXPECT_EQ(r["current_playlist"]["description"].asString(), "Front yard");
    EXPECT_EQ(r["current_playlist"]["index"].asString(), "3");
    EXPECT_EQ(r["current_playlist"]["count"].asString(), "7");
    EXPECT_EQ(r["current_playlist"]["type"].asString(), "both");
    EXPECT_EQ(r["repeat_mode"].asInt(), 1);
    EXPECT_EQ(r["current_sequence"].asString(), "song.lseq");
    EXPECT_EQ(r["current_song"].asString(), "song.mp3");
    EXPECT_EQ(r["seconds_played"].asString(), "65");
    EXPECT_EQ(r["seconds_elapsed"].asString(), "65");
    EXPECT_EQ(r["seconds_remaining"].asString(), "3700");
    EXPECT_EQ(r["time_elapsed"].asString(), "01:05");
    EXPECT_EQ(r["time_remaining"].asString(), "01:01:40");
    // The info document names no next playlist, yet the member is present; only its presence is
    // checked.
    EXPECT_TRUE(r.isMember("next_playlist"));

    // An entry with no end known (a script) reports what ran and nothing remaining.
    r = playing(info(R"({"type":"script","sequence":"lights.sh","media":"","elapsedMS":8200,"lengthMS":0})"));
    EXPECT_EQ(r["current_sequence"].asString(), "lights.sh");
    EXPECT_EQ(r["seconds_played"].asString(), "8");
    // lengthMS 0 yields "0" remaining rather than a negative count from 0 - 8200.
    EXPECT_EQ(r["seconds_remaining"].asString(), "0");
}

TEST(PlayingStatus, PlaylistNameLosesDirectoryAndExtensionButNotLseq) {
    // Backslashes split directories as slashes do. Only a trailing ".json" is dropped, so
    // "xmas.v2" keeps its inner dot, ".lseq" stays, and a bare name passes through.
    EXPECT_EQ(playing(info("{}", "C:\\shows\\xmas.v2.json"))["current_playlist"]["playlist"].asString(),
              "xmas.v2");
    EXPECT_EQ(playing(info("{}", "/seq/tree.lseq"))["current_playlist"]["playlist"].asString(), "tree.lseq");
    EXPECT_EQ(playing(info("{}", "plain"))["current_playlist"]["playlist"].asString(), "plain");
}

TEST(PlayingStatus, MalformedDocumentsReadAsEmptyInsteadOfThrowing) {
    Json::Value bad;
    // Each top-level field has the wrong JSON type, and each reads as 0 or empty.
    bad["name"] = 5;
    bad["size"] = "many";
    bad["repeat"] = Json::Value(Json::arrayValue);
    bad["entryStatus"] = "not an object";
    Json::Value r = playing(bad);
    EXPECT_EQ(r["current_playlist"]["count"].asString(), "0");
    EXPECT_EQ(r["repeat_mode"].asInt(), 0);
    EXPECT_EQ(r["current_playlist"]["type"].asString(), "");
    // Inside entryStatus the same holds: non-string names read as empty, the string "12" is not
    // parsed as a number, and a negative length gives 0 remaining.
    r = playing(info(R"({"type":5,"sequence":["oops"],"media":{},"elapsedMS":"12","lengthMS":-4})"));
    EXPECT_EQ(r["current_sequence"].asString(), "");
    EXPECT_EQ(r["current_song"].asString(), "");
    EXPECT_EQ(r["seconds_played"].asString(), "0");
    EXPECT_EQ(r["seconds_remaining"].asString(), "0");
    // Out-of-range numbers are clamped instead of throwing: 1e300 ms caps seconds_played at the
    // int maximum, and the largest unsigned 64-bit length is taken without error.
    r = playing(info(R"({"type":"media","elapsedMS":1e300,"lengthMS":18446744073709551615})"));
    EXPECT_EQ(r["seconds_played"].asString(), "2147483647");
    // A document that is not an object at all still yields a status, with an empty type.
    r = playing(Json::Value("a string, not an info document"));
    EXPECT_EQ(r["current_playlist"]["type"].asString(), "");
}

TEST(RemoteStatus, KeepsDefaultsWhenNothingPlays) {
    Json::Value r;
    r["status"] = 0;
    r["status_name"] = "idle";
    // With no sequence and no media name, the status and status_name already in the document are
    // kept, and the time fields are filled with zeros ("00:00" for a time).
    FillRemoteStatus(r, "", 0, 0, false, "", 0, 0);
    EXPECT_EQ(r["status"].asInt(), 0);
    EXPECT_EQ(r["status_name"].asString(), "idle");
    EXPECT_EQ(r["current_sequence"].asString(), "");
    EXPECT_EQ(r["seconds_played"].asString(), "0");
    EXPECT_EQ(r["time_remaining"].asString(), "00:00");
}

TEST(RemoteStatus, SequenceOrMediaMakesItPlaying) {
    Json::Value r;
    // A sequence name alone sets status 1, "playing", and the same name fills both playlist and
    // sequence_filename.
    FillRemoteStatus(r, "show.lseq", 10, 20, false, "", 0, 0);
    EXPECT_EQ(r["status"].asInt(), 1);
    EXPECT_EQ(r["status_name"].asString(), "playing");
    EXPECT_EQ(r["playlist"].asString(), "show.lseq");
    EXPECT_EQ(r["sequence_filename"].asString(), "show.lseq");
    EXPECT_EQ(r["seconds_elapsed"].asString(), "10");

    Json::Value m;
    // With the media flag set, seconds_played and time_remaining come from the media pair 11 and
    // 19, not from the sequence's 10 and 20.
    FillRemoteStatus(m, "show.lseq", 10, 20, true, "show.mp3", 11, 19);
    EXPECT_EQ(m["media_filename"].asString(), "show.mp3");
    EXPECT_EQ(m["current_song"].asString(), "show.mp3");
    EXPECT_EQ(m["seconds_played"].asString(), "11");
    EXPECT_EQ(m["time_remaining"].asString(), "00:19");
}
