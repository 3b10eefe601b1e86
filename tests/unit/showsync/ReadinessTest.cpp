// The master's judgement of its boards: which take part, what each lacks,
// the warning that names them, when the check before a show is due, and
// which file a board is playing.
#include <gtest/gtest.h>

#include "common.h"
#include "settings.h"
#include "showsync/ReadinessCheck.h"
#include "showsync/ShowSync.h"

namespace {

ShowPlan::Needed needed(const std::string& folder, const std::string& name, uint64_t size,
                        const std::string& sha) {
    ShowPlan::Needed n;
    n.folder = folder;
    n.name = name;
    n.size = size;
    n.sha256 = sha;
    return n;
}

LockstepSystem system(const std::string& address, const std::string& host, int mode, bool capable = true,
                      bool sync = false, const std::string& uuid = "") {
    LockstepSystem s;
    s.address = address;
    s.hostname = host;
    s.lyrMode = mode;
    s.lockstepCapable = capable;
    s.lockstep = sync;
    s.uuid = uuid;
    return s;
}

}  // namespace

TEST(ReadinessCompare, MissingAndDifferentBySizeAndHash) {
    std::vector<ShowPlan::Needed> want{
        needed("sequences", "a.lseq", 10, "aa"), needed("sequences", "b.lseq", 10, "bb"),
        needed("sequences", "c.lseq", 10, "cc"), needed("music", "d.mp3", 5, "dd"),
        needed("images", "e.png", 1, "ee"),      needed("sequences", "f.lseq", 10, "ff")};
    // Another board's answer is taken in any shape: a negative size or a
    // hash that is no text makes the file different, never an exception.
    Json::Value folders = LoadJsonFromString(R"({"sequences": [
        {"name": "a.lseq", "size": 10, "sha256": "aa"},
        {"name": "b.lseq", "size": 11, "sha256": "bb"},
        {"name": "c.lseq", "size": 10, "sha256": "xx"},
        {"name": "f.lseq", "size": -10, "sha256": {"x": 1}}, 7, {"name": ["f.lseq"]}],
      "music": [{"name": "d.mp3", "size": 5, "error": "Permission denied"}]})");
    std::vector<ShowPlan::Needed> missing, different;
    ReadinessCheck::Compare(want, folders, missing, different);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].path(), "images/e.png");
    std::vector<std::string> diff;
    for (const auto& d : different) diff.push_back(d.path());
    // A file the board could not hash counts as different: it must be sent again.
    EXPECT_EQ(diff, (std::vector<std::string>{"sequences/b.lseq", "sequences/c.lseq", "music/d.mp3",
                                              "sequences/f.lseq"}));
}

TEST(ReadinessWarning, NamesTheRemoteAndItsFiles) {
    ReadinessCheck::BoardReport r;
    r.board.address = "10.0.0.3";
    r.board.hostname = "garage";
    EXPECT_EQ(ReadinessCheck::WarningFor(r), "");
    r.missing = {needed("sequences", "a.lseq", 1, "a")};
    EXPECT_EQ(ReadinessCheck::WarningFor(r),
              "Remote garage (10.0.0.3) is not ready for the show: sequences/a.lseq (missing)");
    r.missing.push_back(needed("sequences", "b.lseq", 1, "b"));
    r.different = {needed("music", "c.mp3", 1, "c"), needed("music", "d.mp3", 1, "d"),
                   needed("music", "e.mp3", 1, "e")};
    EXPECT_EQ(
        ReadinessCheck::WarningFor(r),
        "Remote garage (10.0.0.3) is not ready for the show: sequences/a.lseq (missing), sequences/b.lseq "
        "(missing), music/c.mp3 (different) and 2 more files");
    r.error = "Connection refused";
    EXPECT_EQ(ReadinessCheck::WarningFor(r),
              "Remote garage (10.0.0.3) did not answer the check of the show's files: Connection refused");
}

TEST(ReadinessSchedule, TheNextPlaylistStartAfterNow) {
    Json::Value s = LoadJsonFromString(R"({"items": [
        {"command": "Start Playlist", "startTime": 1000, "args": ["past"]},
        {"command": "Run Script", "startTime": 1500, "args": ["x"]},
        {"command": "Start Playlist", "startTime": 3000, "args": ["later"]},
        {"command": "Start Playlist", "startTime": 2000, "args": ["next"]}]})");
    time_t start = 0;
    std::string playlist;
    ASSERT_TRUE(ReadinessCheck::NextStart(s, 1200, start, playlist));
    EXPECT_EQ(start, 2000);
    EXPECT_EQ(playlist, "next");
    EXPECT_FALSE(ReadinessCheck::NextStart(s, 3000, start, playlist));
    EXPECT_FALSE(ReadinessCheck::NextStart(Json::Value(), 0, start, playlist));
}

TEST(ShowPlanBoards, RemotesAndNamedPlayersOnceEach) {
    std::vector<LockstepSystem> table{
        system("10.0.0.2", "garage", REMOTE_MODE, true, false, "u-garage"),
        system("10.0.1.2", "garage", REMOTE_MODE, true, false, "u-garage"),  // its second address
        system("10.0.0.3", "shed", PLAYER_MODE),                             // a player of its own
        system("10.0.0.4", "porch", PLAYER_MODE),                            // runs this show's playlists
        system("10.0.0.5", "other", PLAYER_MODE, true, true),                // another master
        system("10.0.0.6", "wled", REMOTE_MODE, false),                      // a controller found by HTTP
    };
    auto boards = ShowPlan::Boards(table, " porch , other");
    ASSERT_EQ(boards.size(), 2u);
    EXPECT_EQ(boards[0].address, "10.0.0.2");
    EXPECT_EQ(boards[0].mode, "remote");
    EXPECT_FALSE(boards[0].runsPlaylists);
    EXPECT_EQ(boards[1].hostname, "porch");
    EXPECT_EQ(boards[1].mode, "player");
    EXPECT_TRUE(boards[1].runsPlaylists);
    EXPECT_EQ(ShowPlan::Find(boards, "porch"), &boards[1]);
    EXPECT_EQ(ShowPlan::Find(boards, "10.0.0.2"), &boards[0]);
    EXPECT_EQ(ShowPlan::Find(boards, "shed"), nullptr);
}

TEST(ShowSyncInUse, WhatTheStatusSaysIsPlaying) {
    Json::Value st = LoadJsonFromString(R"({"status": 1, "current_sequence": "carol.lseq",
        "current_song": "carol.mp3", "current_playlist": {"playlist": "evening"}})");
    EXPECT_TRUE(ShowSync::InUse(st, "sequences", "carol.lseq"));
    EXPECT_TRUE(ShowSync::InUse(st, "music", "carol.mp3"));
    EXPECT_TRUE(ShowSync::InUse(st, "videos", "carol.mp3"));
    EXPECT_TRUE(ShowSync::InUse(st, "playlists", "evening.json"));
    EXPECT_FALSE(ShowSync::InUse(st, "sequences", "sparkle.lseq"));
    EXPECT_FALSE(ShowSync::InUse(st, "effects", "carol.lseq"));
    st["status"] = 0;
    st["current_sequence"] = "";
    EXPECT_FALSE(ShowSync::InUse(st, "playlists", "evening.json"));
    EXPECT_FALSE(ShowSync::InUse(st, "sequences", "carol.lseq"));
}
