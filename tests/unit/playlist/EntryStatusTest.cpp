// What each entry kind reports of itself (EntryStatus): the one report the
// command socket, HTTP and Home Assistant read, and the form it travels in.
#include <gtest/gtest.h>

#include <climits>

#include "playlist/EntryStatus.h"
#include "playlist/FeedEntry.h"
#include "playlist/PlaylistEntryPause.h"
#include "playlist/PlaylistTestUtil.h"
#include "playlist/ShellEntry.h"

using namespace pltest;

TEST(EntryStatus, WholeSecondsNeverNegativeAndTheDocumentRoundTrips) {
    EntryStatus s;
    s.type = "both";
    s.sequence = "carol.lseq";
    s.media = "carol.ogg";
    s.elapsedMS = 65999;
    s.lengthMS = 3765400;
    EXPECT_EQ(s.ElapsedSeconds(), 65);
    EXPECT_EQ(s.RemainingSeconds(), 3699);
    EXPECT_EQ(EntryStatus::FromJSON(s.ToJSON()), s);

    s.elapsedMS = 9000;  // past its length (the media ran long): nothing remains
    s.lengthMS = 4000;
    EXPECT_EQ(s.RemainingSeconds(), 0);
    s.elapsedMS = UINT64_MAX;
    EXPECT_EQ(s.ElapsedSeconds(), INT_MAX);

    EXPECT_EQ(EntryStatus::FromJSON(Json::Value()), EntryStatus());
    EXPECT_EQ(EntryStatus::FromJSON(Json::Value("text")), EntryStatus());
    Json::Value odd = LoadJsonFromString(R"({"type":["x"],"sequence":7,"elapsedMS":-5,"lengthMS":"12"})");
    EXPECT_EQ(EntryStatus::FromJSON(odd), EntryStatus());
}

class EntryStatusKinds : public PlaylistTest {};

TEST_F(EntryStatusKinds, AnEntryWithTimesReportsThemThroughTheBase) {
    // An image, an effect or any kind with a length reports its times
    // without a status of its own (an image once reported none anywhere).
    FakeEntry e(pl, "image", nullptr, 10000);
    e.type = "image";
    e.elapsedMS = 2500;
    EntryStatus s = e.GetStatus();
    EXPECT_EQ(s.type, "image");
    EXPECT_EQ(s.ElapsedSeconds(), 2);
    EXPECT_EQ(s.RemainingSeconds(), 7);
    EXPECT_EQ(s.sequence, "");
    EXPECT_EQ(s.media, "");
}

TEST_F(EntryStatusKinds, APauseReportsItsDuration) {
    PlaylistEntryPause p(pl);
    Json::Value cfg = LoadJsonFromString(R"({"type":"pause","duration":30})");
    ASSERT_TRUE(p.Init(cfg));
    EntryStatus s = p.GetStatus();
    EXPECT_EQ(s.type, "pause");
    EXPECT_EQ(s.lengthMS, 30000u);
    EXPECT_EQ(s.ElapsedSeconds() + s.RemainingSeconds() <= 30, true);
}

TEST_F(EntryStatusKinds, AScriptIsTheSequenceWithNoEndKnown) {
    // The command socket used to leave a script out and HTTP to show it.
    ShellEntry e(pl);
    Json::Value cfg = LoadJsonFromString(R"({"type":"script","scriptName":"lights.sh","blocking":false})");
    ASSERT_TRUE(e.Init(cfg));
    EntryStatus s = e.GetStatus();
    EXPECT_EQ(s.type, "script");
    EXPECT_EQ(s.sequence, "lights.sh");
    EXPECT_EQ(s.media, "");
    EXPECT_EQ(s.lengthMS, 0u);
    EXPECT_EQ(s.RemainingSeconds(), 0);
}

TEST_F(EntryStatusKinds, ADynamicEntryReportsTheEntryItMade) {
    FeedEntry f(pl);
    Json::Value cfg = LoadJsonFromString(R"({"type":"dynamic","subType":"file","dataFile":"x.json"})");
    f.Init(cfg);
    EXPECT_EQ(f.GetStatus().type, "dynamic");
    ASSERT_TRUE(f.ReadFromString(R"({"mainPlaylist":[{"type":"pause","duration":12}]})"));
    EntryStatus s = f.GetStatus();
    EXPECT_EQ(s.type, "pause");
    EXPECT_EQ(s.lengthMS, 12000u);
}
