// The value check the settings page's saves go through, for the clock and
// place settings: a zone of the board's database, a place in range; and
// what a save of a restart setting tells the page.
#include <gtest/gtest.h>

#include "common.h"
#include "settings.h"
#include "support/TestUtil.h"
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

// Changed and changed back before any restart: the board runs the value it
// has, so the page is told nothing waits (no "Restart now" for nothing), and
// the file holds that value again.
TEST(SettingsApiSave, ARestartSettingChangedBackNoLongerWaits) {
    testutil::TempDir dir;
    ResetLyrDirsForTesting(dir.path(), dir.path());
    testutil::writeFile(dir.sub("settings"), "HostName = \"yard\"\n");
    Json::Value savedInfo = settings.settingsInfo, savedValues = settings.values;
    settings.settingsInfo = Desc(R"({"settings":{"HostName":{"type":"text","restart":true},
        "volume":{"type":"number","min":"0","max":"100","restart":true}}})");
    SetSetting("HostName", "yard");
    SetSetting("volume", "70");
    SettingsApi api;
    auto post = [&](const std::string& body) {
        auto r = api.render_POST(httpserver::http_request("POST", "/ui/api/settings", body));
        EXPECT_EQ(r->get_response_code(), 200) << r->get_content();
        return Desc(r->get_content());
    };
    auto has = [](const Json::Value& list, const char* name) {
        for (const auto& n : list)
            if (n.asString() == name) return true;
        return false;
    };

    Json::Value r = post(R"({"values":{"HostName":"porch","volume":"40"}})");
    EXPECT_TRUE(has(r["restart"], "HostName") && has(r["restartNeeded"], "HostName")) << r;
    r = post(R"({"values":{"HostName":"yard"}})");
    EXPECT_FALSE(has(r["restart"], "HostName")) << r;
    EXPECT_FALSE(has(r["restartNeeded"], "HostName")) << r;
    EXPECT_TRUE(has(r["restartNeeded"], "volume")) << r;  // still away from its value
    EXPECT_EQ(testutil::readFile(dir.sub("settings")), "HostName = \"yard\"\nvolume = \"40\"\n");
    r = post(R"({"values":{"volume":70}})");
    EXPECT_FALSE(has(r["restartNeeded"], "volume")) << r;

    settings.settingsInfo = savedInfo;
    settings.values = savedValues;
}

}  // namespace
