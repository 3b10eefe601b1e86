// Versions whose save was cut by a kill or power cut leave a temporary file
// in their folder that nothing else would ever remove: the start-up sweep
// takes them, and only them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common.h"
#include "support/TestUtil.h"
#include "webpage/History.h"

namespace {

TEST(HistoryTest, TheStartUpSweepRemovesCutSavesAndKeepsTheVersions) {
    char tmpl[] = "/tmp/lyrd-history-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    History h(dir);
    ASSERT_TRUE(h.keep("playlists", "show", "{\"v\": 1}", 1000));
    ASSERT_TRUE(h.keep("config", "co-universes.json", "{}", 2000));
    std::string show = dir + "/history/playlists/show";
    std::string outputs = dir + "/history/config/co-universes.json";
    ASSERT_TRUE(PutFileContents(show + "/3000.tmp.AbC123", "{\"v\": "));
    ASSERT_TRUE(PutFileContents(outputs + "/4000.tmp.x1y2z3", ""));
    ASSERT_TRUE(PutFileContents(dir + "/history/config/5000.tmp.qqqqqq", ""));
    ASSERT_TRUE(PutFileContents(show + "/notes.txt", "a user's own file stays"));

    EXPECT_EQ(3, History::SweepInterruptedSaves(dir));
    EXPECT_FALSE(FileExists(show + "/3000.tmp.AbC123"));
    EXPECT_FALSE(FileExists(outputs + "/4000.tmp.x1y2z3"));
    EXPECT_TRUE(FileExists(show + "/notes.txt"));
    ASSERT_EQ(1u, h.list("playlists", "show").size());
    ASSERT_EQ(1u, h.list("config", "co-universes.json").size());
    EXPECT_EQ(0, History::SweepInterruptedSaves(dir));
    EXPECT_EQ(0, History::SweepInterruptedSaves(dir + "/none"));  // no history yet
    EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
}

// A version's note of origin goes when the version goes: the folder never
// grows past kKeep versions and their notes.
TEST(HistoryTest, NotesArePrunedWithTheirVersions) {
    char tmpl[] = "/tmp/lyrd-history-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    History h(dir);
    for (int i = 0; i < 25; i++) {
        std::string content = "{\"v\": " + std::to_string(i) + "}";
        ASSERT_TRUE(h.noteCurrent("playlists", "show", content, {5000 + i, "10.1.1." + std::to_string(i)}));
        ASSERT_TRUE(h.keep("playlists", "show", content, 1000 + i));
    }
    std::vector<History::Version> v = h.list("playlists", "show");
    ASSERT_EQ(History::kKeep, v.size());
    EXPECT_EQ(v[0].origin.by, "10.1.1.24");  // each keeps the note of its own save
    EXPECT_EQ(v[0].origin.madeMs, 5024);
    EXPECT_EQ(v[19].origin.by, "10.1.1.5");
    EXPECT_EQ(v[19].id, "1005");
    std::vector<std::string> files = testutil::listDir(dir + "/history/playlists/show");
    EXPECT_EQ(files.size(), 2 * History::kKeep + 1);  // versions, their notes, the current note
    EXPECT_EQ(h.currentOrigin("playlists", "show", "{\"v\": 24}").by, "10.1.1.24");
    EXPECT_EQ(h.currentOrigin("playlists", "show", "other bytes").by, "");
    // A note whose version's save was cut goes at start-up; the others stay.
    ASSERT_TRUE(PutFileContents(dir + "/history/playlists/show/9999.about", "{}"));
    EXPECT_EQ(1, History::SweepInterruptedSaves(dir));
    EXPECT_EQ(testutil::listDir(dir + "/history/playlists/show").size(), 2 * History::kKeep + 1);
    EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
}

}  // namespace
