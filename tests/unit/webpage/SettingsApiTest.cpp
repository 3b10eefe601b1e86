// The value check the settings page's saves go through, for the clock and
// place settings: a zone of the board's database, a place in range.
#include <gtest/gtest.h>

#include "common.h"
#include "webpage/SettingsApi.h"

namespace {

Json::Value Desc(const std::string& text) {
    Json::Value v;
    LoadJsonFromString(text, v);
    return v;
}

TEST(SettingsApiCheck, ZoneNamesComeFromTheBoardsDatabase) {
    Json::Value zone = Desc(R"({"type": "timezone"})");
    EXPECT_EQ("", SettingsApi::check(zone, ""));
    EXPECT_EQ("", SettingsApi::check(zone, "Europe/Berlin"));
    EXPECT_EQ("", SettingsApi::check(zone, "UTC"));
    for (const char* bad : {"Mars/Olympus", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "Europe"})
        EXPECT_EQ("not a time zone this board knows (such as Europe/Berlin)", SettingsApi::check(zone, bad))
            << bad;
}

TEST(SettingsApiCheck, APlaceIsEmptyOrANumberInRange) {
    Json::Value lat = Desc(R"({"type": "text", "min": "-90", "max": "90"})");
    EXPECT_EQ("", SettingsApi::check(lat, ""));
    EXPECT_EQ("", SettingsApi::check(lat, "52.52"));
    EXPECT_EQ("", SettingsApi::check(lat, "-33.8667"));
    EXPECT_EQ("must be between -90 and 90", SettingsApi::check(lat, "91"));
    EXPECT_EQ("must be a number or empty", SettingsApi::check(lat, "52,5"));
    EXPECT_EQ("must be a number or empty", SettingsApi::check(lat, "nan"));
    // A text without a range stays free text.
    EXPECT_EQ("", SettingsApi::check(Desc(R"({"type": "text"})"), "52,5"));
}

}  // namespace
