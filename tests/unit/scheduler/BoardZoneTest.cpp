// The board's own zone and place: the zone table's parser byte for byte,
// the zone applied to the whole process, and a scheduler that follows a
// change of zone or place at once.
#include <gtest/gtest.h>

#include <regex>

#include "SchedulerFixture.h"
#include "scheduler/BoardZone.h"
#include "scheduler/SunTimes.h"

namespace {

// The format is ISO 6709, a latitude ±DDMM[SS] followed by a longitude ±DDDMM[SS]. "+5230" is 52 +
// 30/60 = 52.5, "+01322" is 13 + 22/60 ≈ 13.366667, and "-0740023" is -(74 + 0/60 + 23/3600) ≈
// -74.006389.
TEST(ZoneTab, Iso6709CoordinatesInBothLengths) {
    double la = 0, lo = 0;
    ASSERT_TRUE(ParseIso6709("+5230+01322", la, lo));
    EXPECT_DOUBLE_EQ(52.5, la);
    EXPECT_NEAR(13.366667, lo, 1e-6);
    ASSERT_TRUE(ParseIso6709("+404251-0740023", la, lo));
    EXPECT_NEAR(40.714167, la, 1e-6);
    EXPECT_NEAR(-74.006389, lo, 1e-6);
    ASSERT_TRUE(ParseIso6709("-3352+15113", la, lo));
    EXPECT_NEAR(-33.866667, la, 1e-6);
    // These are refused: a missing longitude, no leading sign, a five-digit latitude, 90 minutes,
    // a non-digit, latitude 91, a four-digit longitude and longitude -181.
    for (const char* bad : {"", "+5230", "5230+01322", "+52300+01322", "+5290+01322", "+5230+0132x",
                            "+9100+00000", "+5230+1322", "+5230-18100"}) {
        EXPECT_FALSE(ParseIso6709(bad, la, lo)) << bad;
    }
}

// Only four data lines survive. The row with unparseable coordinates and the row with no zone
// column are dropped, '#' lines and the blank line are skipped, a trailing "\r" stays out of the
// comment, and the last line counts without its newline.
TEST(ZoneTab, RowsOfTheTableAndNothingElse) {
    std::string text =
        "# tzdb timezone descriptions\n"
        "#codes\tcoordinates\tTZ\tcomments\n"
        "DE,DK,NO,SE,SJ\t+5230+01322\tEurope/Berlin\tmost of Germany\n"
        "IN\t+2232+08822\tAsia/Kolkata\n"
        "US\t+404251-0740023\tAmerica/New_York\tEastern (most areas)\r\n"
        "XX\tnot-a-place\tBad/Row\n"
        "YY\t+0000+00000\n"
        "\n"
        "AQ\t-7750+16636\tAntarctica/McMurdo";  // the last line without its newline
    std::vector<ZoneCity> rows = ParseZoneTab(text);
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ("DE,DK,NO,SE,SJ", rows[0].countries);
    EXPECT_EQ("Europe/Berlin", rows[0].zone);
    EXPECT_EQ("most of Germany", rows[0].comment);
    EXPECT_EQ("Asia/Kolkata", rows[1].zone);
    // The comment column is optional and reads as "" when absent.
    EXPECT_EQ("", rows[1].comment);
    EXPECT_EQ("Eastern (most areas)", rows[2].comment);
    EXPECT_NEAR(-74.006389, rows[2].longitude, 1e-6);
    EXPECT_EQ("Antarctica/McMurdo", rows[3].zone);
    // "-7750" is -(77 + 50/60) ≈ -77.833333.
    EXPECT_NEAR(-77.833333, rows[3].latitude, 1e-6);
    EXPECT_TRUE(ParseZoneTab("").empty());
    EXPECT_TRUE(ParseZoneTab(std::string("\0\0\0", 3)).empty());
}

TEST(ZoneTab, PrincipalPlaceFromTheDatabaseFolder) {
    testutil::TempDir dir;
    std::string saved = ZoneInfoDir();
    // ZoneInfoDir returns an assignable reference, pointed here at a temporary folder and set back
    // at the end. Every check is an EXPECT, so the restore is reached even when one fails. Berlin
    // is found in zone1970.tab, New York only in zone.tab, and UTC in neither.
    ZoneInfoDir() = dir.path();
    testutil::writeFile(dir.sub("zone1970.tab"), "DE\t+5230+01322\tEurope/Berlin\tmost of Germany\n");
    testutil::writeFile(dir.sub("zone.tab"), "US\t+404251-0740023\tAmerica/New_York\n");
    double la = 0, lo = 0;
    EXPECT_TRUE(ZonePrincipalPlace("Europe/Berlin", la, lo));
    EXPECT_DOUBLE_EQ(52.5, la);
    EXPECT_TRUE(ZonePrincipalPlace("America/New_York", la, lo));
    EXPECT_FALSE(ZonePrincipalPlace("UTC", la, lo));
    // Names are looked up as files of the folder: no way out of it.
    testutil::writeFile(dir.sub("Good"), "TZif2...");
    testutil::writeFile(dir.sub("Plain"), "not a zone");
    // A name counts only when its file starts like a compiled zone file ("TZif"); "Plain" exists
    // but is refused.
    EXPECT_TRUE(IsKnownZoneName("Good"));
    EXPECT_FALSE(IsKnownZoneName("Plain"));
    // Empty, absolute, parent-walking, spaced and newline-ending names are all refused.
    for (const char* bad : {"", "/etc/passwd", "../x", "Good/../Good", "a b", "Good\n"})
        EXPECT_FALSE(IsKnownZoneName(bad)) << bad;
    ZoneInfoDir() = saved;
}

// SetUp calls InstallBoardZone before any zone change. TearDown sets TimeZone back to "", which
// the first test shows restores the starting zone.
class BoardZoneTest : public SchedulerTest {
protected:
    void SetUp() override {
        SchedulerTest::SetUp();
        InstallBoardZone();
    }
    void TearDown() override {
        SetSetting("TimeZone", "");
        SchedulerTest::TearDown();
    }
    // "start end" of the items of the entry, as seconds since the epoch.
    std::vector<std::pair<time_t, time_t>> Occurrences() {
        std::vector<std::pair<time_t, time_t>> out;
        // The scheduler's recursive lock is held while its item lists are walked.
        std::lock_guard<std::recursive_mutex> l(sched->GetLock());
        for (auto& kv : sched->GetScheduledItems())
            for (ScheduledItem* i : kv.second) out.push_back({i->startTime, i->endTime});
        return out;
    }
    bool Has(time_t start, time_t end) {
        for (auto& o : Occurrences())
            if (o.first == start && o.second == end) return true;
        return false;
    }
    // timegm reads the fields as UTC whatever zone the process is in, so expectations stay put
    // when a test changes TimeZone.
    static time_t Utc(int y, int mo, int d, int h, int mi) {
        struct tm t = {};
        t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi;
        return timegm(&t);
    }
};

TEST_F(BoardZoneTest, ZoneAppliesToTheWholeProcessAndIsRefusedWhenUnknown) {
    // At noon UTC on 19 June, Berlin is on summer time at +7200 s, so localtime_r gives 14:00; the
    // zone is the process's own. An unknown zone returns 0 and changes neither the setting nor the
    // zone.
    time_t noon = Utc(2024, 6, 19, 12, 0);
    EXPECT_EQ(1, SetSetting("TimeZone", "Europe/Berlin"));
    EXPECT_EQ("Europe/Berlin", BoardZoneName());
    EXPECT_EQ(7200, BoardUtcOffset(noon));
    struct tm t;
    localtime_r(&noon, &t);
    EXPECT_EQ(14, t.tm_hour);
    EXPECT_EQ(0, SetSetting("TimeZone", "Mars/Olympus"));
    EXPECT_EQ("Europe/Berlin", getSetting("TimeZone"));
    EXPECT_EQ("Europe/Berlin", BoardZoneName());
    // Empty: the zone the process started with (the fixture's New York).
    EXPECT_EQ(1, SetSetting("TimeZone", ""));
    // -4 * 3600 is New York on daylight time in June.
    EXPECT_EQ(-4 * 3600, BoardUtcOffset(noon));
    Json::Value j = BoardClockJson(noon);
    EXPECT_EQ(-4 * 3600, j["utcOffset"].asInt());
    // No latitude or longitude is set in this test, so the clock reports no location.
    EXPECT_FALSE(j["location"]["set"].asBool());
}

// The phone in New York, the board in Berlin: "sunset to 22:00" runs from
// Berlin's sunset to 22:00 Berlin time as soon as the zone is set, and a
// new place moves the sunset without a restart.
TEST_F(BoardZoneTest, SchedulerFollowsAChangeOfZoneAndPlaceAtOnce) {
    // The sunset instant depends only on the place, so it is the same before and after the zone
    // change. Only the 22:00 end moves: from 02:00 UTC the next day (New York, UTC-4) to 20:00 UTC
    // (Berlin, UTC+2).
    Playlist("show");
    Schedule(R"([{"playlist": "show", "enabled": 1, "day": 7, "startTime": "SunSet",
                  "endTime": "22:00:00", "repeat": 1, "stopType": 0}])");
    SetSetting("Latitude", "52.5");
    SetSetting("Longitude", "13.3667");
    clock.now = Utc(2024, 6, 19, 12, 0);  // 08:00 in New York, 14:00 in Berlin
    Make();
    time_t sunset = ComputeSunTime(SunEvent::SunSet, 2024, 6, 19, 52.5, 13.3667).when;
    EXPECT_TRUE(Has(sunset, Utc(2024, 6, 20, 2, 0)));  // 22:00 in New York

    SetSetting("TimeZone", "Europe/Berlin");
    // Two seconds of scheduler time are enough for the change to show, with no new Make.
    RunUntil(clock.now + 2);
    EXPECT_TRUE(Has(sunset, Utc(2024, 6, 19, 20, 0))) << "22:00 in Berlin";
    EXPECT_FALSE(Has(sunset, Utc(2024, 6, 20, 2, 0)));

    // Munich's sunset, without a restart.
    SetSetting("Latitude", "48.1372");
    SetSetting("Longitude", "11.5756");
    RunUntil(clock.now + 2);
    time_t munich = ComputeSunTime(SunEvent::SunSet, 2024, 6, 19, 48.1372, 11.5756).when;
    EXPECT_NE(sunset, munich);
    // The end stays at 22:00 Berlin time; only the start follows Munich's sunset.
    EXPECT_TRUE(Has(munich, Utc(2024, 6, 19, 20, 0)));
    Json::Value j = BoardClockJson(clock.now);
    EXPECT_EQ("Europe/Berlin", j["timeZone"].asString());
    EXPECT_TRUE(j["location"]["set"].asBool());
    EXPECT_EQ(munich, j["location"]["sunset"].asInt64());
}

TEST_F(BoardZoneTest, DisableSchedulerTakesEffectAtOnceAndEmptyFormatsStillGiveATime) {
    Playlist("show");
    Schedule(R"([{"playlist": "show", "enabled": 1, "day": 7, "startTime": "20:00:00",
                  "endTime": "22:00:00", "repeat": 1, "stopType": 0}])");
    // Day 7 is shown as "(Everyday)". The pattern fixes only June 2024 and 20:00, leaving the
    // weekday and day of the month open.
    clock.now = Local(2024, 6, 19, 12);
    Make();
    std::string next = sched->GetNextPlaylistStartStr();
    EXPECT_TRUE(std::regex_match(
        next, std::regex("(Sun|Mon|Tue|Wed|Thu|Fri|Sat) 2024-06-\\d\\d @ 20:00 - \\(Everyday\\)")))
        << next;
    // lyrMode is set to PLAYER_MODE for the disable check and restored at the end, so later tests
    // see the mode they started with.
    lyrMode mode = settings.lyrMode;
    settings.lyrMode = PLAYER_MODE;
    // The flag and the warning follow the setting at once, with no Make or RunUntil in between.
    SetSetting("DisableScheduler", "1");
    EXPECT_TRUE(sched->IsDisabled());
    EXPECT_TRUE(HasWarning("Lyr Scheduler is disabled"));
    SetSetting("DisableScheduler", "0");
    EXPECT_FALSE(sched->IsDisabled());
    EXPECT_FALSE(HasWarning("Lyr Scheduler is disabled"));
    settings.lyrMode = mode;
}

}  // namespace
