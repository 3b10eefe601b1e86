// The url entry's headers: what is accepted, and what a status read shows.
#include <gtest/gtest.h>

#include "common.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryURL.h"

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
