// The url entry's headers: what is accepted, and what a status read and a
// debug dump show.
#include <gtest/gtest.h>

#include "common.h"
#include "platform/Logging.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryURL.h"
#include "support/TestUtil.h"

TEST(UrlEntry, HeadersAreCheckedAndNeverShown) {
    Playlist pl(nullptr);
    PlaylistEntryURL entry(&pl);
    Json::Value config = LoadJsonFromString(
        R"({"type": "url", "url": "http://gate:Gate-Pa55@10.0.0.7/open?token=T0k", "method": "POST",
            "data": "{\"password\": \"in-the-body\"}", "headers": {"Authorization": "Bearer H3ader", "X-N": 5}})");
    ASSERT_TRUE(entry.Init(config));
    EXPECT_EQ(entry.headers, (std::vector<std::string>{"Authorization: Bearer H3ader", "X-N: 5"}));
    std::string shown = SaveJsonToString(entry.GetConfig());
    for (const char* secret : {"Gate-Pa55", "T0k", "in-the-body", "H3ader"})
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
    EXPECT_NE(shown.find("\"Authorization\":\"****\""), std::string::npos) << shown;

    std::vector<std::string> out;
    std::string error;
    for (const char* bad : {R"(["Authorization: x"])", R"({"Bad Name": "x"})", R"({"X": "a\r\nInjected: 1"})",
                            R"({"X": {"nested": 1}})", R"({"": "x"})"}) {
        EXPECT_FALSE(PlaylistEntryURL::ParseHeaders(LoadJsonFromString(bad), out, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    config["headers"]["X"] = "a\nb";
    PlaylistEntryURL refused(&pl);
    EXPECT_FALSE(refused.Init(config));
}

// A debug dump shows an entry's own fields from the same masked view as a
// status read, so it logs no secret either.
TEST(UrlEntry, ADebugDumpShowsTheFieldsWithoutTheSecrets) {
    testutil::LogLevels restore;
    VB_PLAYLIST.level = LOG_DEBUG;
    Playlist pl(nullptr);
    PlaylistEntryURL entry(&pl);
    Json::Value config = LoadJsonFromString(
        R"({"type": "url", "url": "http://gate:Gate-Pa55@10.0.0.7/open?token=T0k", "method": "POST",
            "data": "{\"password\": \"in-the-body\"}", "headers": {"Authorization": "Bearer H3ader"}})");
    ASSERT_TRUE(entry.Init(config));
    testutil::LogCapture log;
    entry.Dump();
    std::string all;
    for (const auto& l : log.lines()) all += l.message;
    EXPECT_NE(all.find("Entry Type: url"), std::string::npos) << all;
    EXPECT_NE(all.find("10.0.0.7/open"), std::string::npos) << all;
    EXPECT_NE(all.find("\"method\":\"POST\""), std::string::npos) << all;
    for (const char* secret : {"Gate-Pa55", "T0k", "in-the-body", "H3ader"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
}
