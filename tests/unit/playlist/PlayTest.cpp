// Playing playlist files: loading, bad input, nesting, reloads, end
// positions, jumps and inserted playlists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "channeloutput/LSEQFile.h"
#include "platform/Warnings.h"
#include "playlist/PlaylistTestUtil.h"

using namespace pltest;

// Fixture for whole-file playlist tests: it writes playlist documents into the test directory,
// then drives the shared `pl` through Load, Play and Process and checks the preset journal and
// captured log.
class PlayTest : public PlaylistTest {
protected:
    // A section key is written only when its value is non-null, so the default arguments leave
    // "leadIn" and "leadOut" out of the document altogether rather than setting them to null.
    static Json::Value Doc(const std::string& name, const Json::Value& main,
                           const Json::Value& in = Json::Value(), const Json::Value& out = Json::Value()) {
        Json::Value d;
        d["name"] = name;
        d["mainPlaylist"] = main;
        if (!in.isNull()) d["leadIn"] = in;
        if (!out.isNull()) d["leadOut"] = out;
        return d;
    }
    // Starts from an explicit array value, so an empty initializer list still yields an empty JSON
    // array and not a null value.
    static Json::Value List(std::initializer_list<Json::Value> items) {
        Json::Value a(Json::arrayValue);
        for (const auto& i : items) a.append(i);
        return a;
    }
    // Moves the file's modification time `seconds` into the future.
    void Age(const std::string& name, int seconds) {
        std::string path = dir.sub("playlists/" + name + ".json");
        struct timespec t[2];
        // Access and modification times both get the same future stamp. Pushing the stamp ahead
        // keeps a rewrite that lands in the same second as the load from looking unchanged.
        clock_gettime(CLOCK_REALTIME, &t[0]);
        t[0].tv_sec += seconds;
        t[1] = t[0];
        // A flag of 0 follows symlinks. The return value is ignored, so a missing file leaves the
        // test to fail later on its expectations.
        utimensat(AT_FDCWD, path.c_str(), t, 0);
    }
    // Counts the captured lines that contain `text`, so a test can check that a message was logged
    // exactly once and not on every nested step.
    int Count(testutil::LogCapture& log, const std::string& text) {
        int n = 0;
        for (const auto& l : log.lines())
            if (l.message.find(text) != std::string::npos) n++;
        return n;
    }
};

// Positions run on across sections: the two lead-in entries are 0 and 1, so the main entries
// become 2, 3 and 4.
TEST_F(PlayTest, LoadNumbersEntriesAcrossSections) {
    WritePlaylist("p", Doc("p", List({Pause(), Pause(), Pause()}), List({Pause(), Pause()})));
    pl->Load("p");
    ASSERT_EQ(pl->leadIn.size(), 2u);
    ASSERT_EQ(pl->mainPlaylist.size(), 3u);
    EXPECT_EQ(pl->leadIn[1]->playlistPosition, 1);
    EXPECT_EQ(pl->mainPlaylist[0]->playlistPosition, 2);
    EXPECT_EQ(pl->mainPlaylist[2]->playlistPosition, 4);
    EXPECT_TRUE(pl->leadOut.empty());
}

// Play returns 1 when it starts. The journal shows the first entry's command firing before
// PLAYLIST_STARTED, and the pause between the commands leaves no mark.
TEST_F(PlayTest, PlayFiresStartedPresetAndRunsEntries) {
    WritePlaylist("show", Doc("show", List({Command("one"), Pause(), Command("two")})));
    ASSERT_EQ(pl->Play("show", 0, 0, -1, -1), 1);
    RunToIdle();
    EXPECT_EQ(presets, (Journal{"one", "PLAYLIST_STARTED show", "two", "PLAYLIST_STOPPED show"}));
}

// The document has no "name" key, so both the playlist's name and the started preset fall back to
// the file name that was asked for.
TEST_F(PlayTest, MissingNameFallsBackToTheRequestedName) {
    Json::Value d;
    d["mainPlaylist"] = List({Pause(100)});
    WritePlaylist("nameless", d);
    pl->Play("nameless", 0, 0, -1, -1);
    EXPECT_EQ(pl->GetPlaylistName(), "nameless");
    EXPECT_EQ(presets.back(), "PLAYLIST_STARTED nameless");
}

// End position 2 stops after the entry at index 2 ("c2"), so "c4" never runs. End position 0 stops
// after the first entry.
TEST_F(PlayTest, EndPositionStopsAfterThatEntry) {
    WritePlaylist("c", Doc("c", List({Command("c0"), Pause(), Command("c2"), Pause(), Command("c4")})));
    pl->Play("c", 0, 0, -1, 2);
    RunToIdle();
    EXPECT_EQ(presets, (Journal{"c0", "PLAYLIST_STARTED c", "c2", "PLAYLIST_STOPPED c"}));

    presets.clear();
    pl->Play("c", 0, 0, -1, 0);
    RunToIdle();
    EXPECT_EQ(presets, (Journal{"c0", "PLAYLIST_STARTED c", "PLAYLIST_STOPPED c"}));
}

// The file is rewritten with a single entry, but the size stays 5, which shows the running copy
// was kept. Start index 4 reads back as position 5 because GetPosition counts from 1.
TEST_F(PlayTest, PlayingTheRunningPlaylistAgainJumpsWithoutReloading) {
    WritePlaylist("j", Doc("j", List({Pause(100), Pause(100), Pause(100), Pause(100), Pause(100)})));
    pl->Play("j", 0, 0, -1, -1);
    WritePlaylist("j", Doc("j", List({Pause(100)})));
    EXPECT_EQ(pl->Play("j", 4, 0, -1, -1), 1);
    EXPECT_EQ(pl->GetSize(), 5);
    EXPECT_EQ(pl->GetPosition(), 5);
}

// Start position -2 asks for a random start. With only two main entries the playlist starts at
// position 1. With three main entries after one lead-in entry it lands at position 2 or later,
// which is inside the main section.
TEST_F(PlayTest, RandomStartPositionNeedsThreeMainEntries) {
    WritePlaylist("two", Doc("two", List({Pause(100), Pause(100)})));
    pl->Play("two", -2, 0, -1, -1);
    EXPECT_EQ(pl->GetPosition(), 1);
    WritePlaylist("three", Doc("three", List({Pause(100), Pause(100), Pause(100)}), List({Pause(100)})));
    pl->Play("three", -2, 0, -1, -1);
    EXPECT_GE(pl->GetPosition(), 2);  // somewhere in the main section
}

// A syntax error, or a top-level array instead of an object, makes Play return 0 and leaves the
// player idle.
TEST_F(PlayTest, UnreadableFilesAndWrongTypesAreLoggedAndSkipped) {
    testutil::LogCapture log;
    testutil::writeFile(dir.sub("playlists/broken.json"), "{ \"name\": ");
    EXPECT_EQ(pl->Play("broken", 0, 0, -1, -1), 0);
    EXPECT_TRUE(log.containsAt(LOG_ERR, "Error loading"));
    EXPECT_EQ(pl->getPlaylistStatus(), PLAYLIST_STATUS_IDLE);

    testutil::writeFile(dir.sub("playlists/array.json"), "[1, 2]");
    EXPECT_EQ(pl->Play("array", 0, 0, -1, -1), 0);

    // A document that is wrong in many places still plays: each bad field or entry is logged and
    // skipped. Of the seven main entries only two load, and "repeat" falls back to 0.
    Json::Value d;
    d["name"] = "bad";
    d["repeat"] = "yes";
    d["loopCount"] = Json::Value(Json::objectValue);
    d["leadIn"] = Json::Value(Json::objectValue);
    Json::Value badPause = Pause();
    badPause["duration"] = Json::Value(Json::objectValue);
    Json::Value noCommand;
    noCommand["type"] = "command";
    Json::Value numericType;
    numericType["type"] = 5;
    Json::Value untyped;
    untyped["duration"] = 1;
    Json::Value unknown;
    unknown["type"] = "bogus";
    d["mainPlaylist"] = List({untyped, unknown, numericType, "text", badPause, noCommand, Command("ok")});
    WritePlaylist("bad", d);
    EXPECT_EQ(pl->Play("bad", 0, 0, -1, -1), 1);
    EXPECT_EQ(pl->GetSize(), 2);
    EXPECT_EQ(pl->GetRepeat(), 0);
    EXPECT_TRUE(log.contains("\"repeat\" should be a number, not 'yes'"));
    EXPECT_TRUE(log.containsAt(LOG_ERR, "Unknown Playlist Entry Type: bogus"));
    EXPECT_TRUE(log.contains("an entry has no \"type\""));
    EXPECT_TRUE(log.contains("a section is not a list"));
    EXPECT_TRUE(log.contains("Missing command entry"));
    RunToIdle();
    EXPECT_EQ(presets.back(), "PLAYLIST_STOPPED bad");
}

// The description alone is 33 MiB. Play refuses the file with 0 and logs "is too large", without
// getting as far as parsing it.
TEST_F(PlayTest, OversizedFileIsRefused) {
    testutil::LogCapture log;
    std::string big = "{\"name\": \"big\", \"desc\": \"" + std::string(33 * 1024 * 1024, 'x') + "\"}";
    testutil::writeFile(dir.sub("playlists/big.json"), big);
    EXPECT_EQ(pl->Play("big", 0, 0, -1, -1), 0);
    EXPECT_TRUE(log.contains("is too large"));
}

// Each include level adds its own Command("x"). The top level plus four nested copies gives five
// entries, the fifth include is refused, and the depth message appears only once.
TEST_F(PlayTest, SelfIncludingPlaylistIsCutAtDepthFive) {
    testutil::LogCapture log;
    Json::Value self;
    self["type"] = "playlist";
    self["name"] = "self";
    WritePlaylist("self", Doc("self", List({Command("x"), self})));
    pl->Load("self");
    EXPECT_EQ(pl->mainPlaylist.size(), 5u);  // the top level and four nested copies
    EXPECT_EQ(Count(log, "Sub-playlist depth exceeded 5 trying to include 'self'"), 1);
}

// The inner playlist's lead-in, main and lead-out are all inlined, in that order, at the include's
// place, which gives five main entries. Load and Start are used instead of Play, so there is no
// PLAYLIST_STARTED preset.
TEST_F(PlayTest, NestedPlaylistsAreInlinedInPlace) {
    WritePlaylist("inner",
                  Doc("inner", List({Command("i-main")}), List({Command("i-in")}), List({Command("i-out")})));
    Json::Value inner;
    inner["type"] = "playlist";
    inner["name"] = "inner";
    WritePlaylist("outer", Doc("outer", List({Command("o1"), inner, Command("o2")})));
    pl->Load("outer");
    ASSERT_EQ(pl->mainPlaylist.size(), 5u);
    pl->Start();
    RunToIdle();
    EXPECT_EQ(presets, (Journal{"o1", "i-in", "i-main", "i-out", "o2", "PLAYLIST_STOPPED outer"}));
}

// After the first Process the playlist is on the second lead-in pause, so the rewrite is picked up
// only when the lead-in ends. The new main entry plays and "old-main" never fires.
TEST_F(PlayTest, ChangedFileIsReloadedAtTheNextSectionBoundary) {
    testutil::LogCapture log;
    WritePlaylist("r", Doc("r", List({Command("old-main")}), List({Pause(), Pause()})));
    pl->Play("r", 0, 0, -1, -1);
    pl->Process();  // second lead-in entry: no section boundary yet
    WritePlaylist("r", Doc("r", List({Command("new-main")}), List({Pause(), Pause()})));
    Age("r", 2);
    RunToIdle();
    EXPECT_TRUE(log.contains("Playlist .json file has been modified, reloading playlist"));
    EXPECT_EQ(presets, (Journal{"PLAYLIST_STARTED r", "new-main", "PLAYLIST_STOPPED r"}));
}

// The rewritten file does not parse. The reload fails with an error, and the copy already loaded
// plays on to its end.
TEST_F(PlayTest, FailedReloadKeepsPlayingTheOldCopy) {
    testutil::LogCapture log;
    WritePlaylist("r", Doc("r", List({Command("main")}), List({Pause()})));
    pl->Play("r", 0, 0, -1, -1);
    testutil::writeFile(dir.sub("playlists/r.json"), "not json");
    Age("r", 2);
    RunToIdle();
    EXPECT_TRUE(log.containsAt(LOG_ERR, "Error reloading playlist, continuing with existing copy."));
    EXPECT_EQ(presets, (Journal{"PLAYLIST_STARTED r", "main", "PLAYLIST_STOPPED r"}));
}

// The inserted playlist runs after the parent's current pause. Its single command finishes within
// one Process tick, control passes back to `pl`, and PL_CLEANUPS shows the inserted playlist was
// disposed of.
TEST_F(PlayTest, InsertedPlaylistPlaysAfterTheCurrentEntryAndReturns) {
    WritePlaylist("a", Doc("a", List({Pause(), Command("a-after")})));
    WritePlaylist("b", Doc("b", List({Command("b1")})));
    pl->Play("a", 0, 0, -1, -1);
    pl->InsertPlaylistAsNext("b", 0, -1);
    pl->Process();
    EXPECT_EQ(playlist, pl);  // b ran through in one tick and handed back
    RunToIdle();
    EXPECT_EQ(presets, (Journal{"PLAYLIST_STARTED a", "b1", "PLAYLIST_STARTED b", "PLAYLIST_STOPPED b",
                                "a-after", "PLAYLIST_STOPPED a"}));
    EXPECT_TRUE(PL_CLEANUPS.empty());
}

// An immediate insert pauses the parent at once. The next Process makes "b" the current playlist,
// with `pl` as its parent. Once "b" ends, the parent resumes at position 1, still inside its long
// pause.
TEST_F(PlayTest, ImmediateInsertPausesAndResumesTheParent) {
    WritePlaylist("a", Doc("a", List({Pause(100), Command("a-after")})));
    WritePlaylist("b", Doc("b", List({Pause(100), Command("b1")})));
    pl->Play("a", 0, 0, -1, -1);
    pl->InsertPlaylistImmediate("b", 0, -1);
    EXPECT_EQ(pl->getPlaylistStatus(), PLAYLIST_STATUS_PAUSED);
    pl->Process();
    ASSERT_NE(playlist, pl);
    EXPECT_EQ(playlist->GetPlaylistName(), "b");
    EXPECT_EQ(playlist->GetParentPlaylist(), pl);
    playlist->NextItem();  // b: on to its last entry, which finishes at once
    RunToIdle(3);
    EXPECT_EQ(playlist, pl);
    EXPECT_EQ(pl->getPlaylistStatus(), PLAYLIST_STATUS_PLAYING);
    EXPECT_EQ(pl->GetPosition(), 1);  // still in the long pause
    EXPECT_EQ(presets.back(), "PLAYLIST_STOPPED b");
}

// The named playlist does not exist, so the insert is dropped and the parent goes straight on to
// "a-after".
TEST_F(PlayTest, InsertedPlaylistThatCannotStartIsDiscarded) {
    WritePlaylist("a", Doc("a", List({Pause(), Command("a-after")})));
    pl->Play("a", 0, 0, -1, -1);
    pl->InsertPlaylistAsNext("missing", 0, -1);
    RunToIdle();
    EXPECT_EQ(presets, (Journal{"PLAYLIST_STARTED a", "a-after", "PLAYLIST_STOPPED a"}));
}

// The child is stopped gracefully and its pause is ended by hand. RunToIdle then lets it play
// "b-out" and hand control back. The final StopNow ends the parent, which would otherwise keep
// stopping gracefully.
TEST_F(PlayTest, GracefulStopOfAChildLeavesItsPausedParentRunning) {
    WritePlaylist("a",
                  Doc("a", List({Pause(100), Command("a-after")}), Json::Value(), List({Command("a-out")})));
    WritePlaylist("b",
                  Doc("b", List({Pause(100), Command("b-more")}), Json::Value(), List({Command("b-out")})));
    pl->Play("a", 0, 0, -1, -1);
    pl->InsertPlaylistImmediate("b", 0, -1);
    pl->Process();
    ASSERT_NE(playlist, pl);
    playlist->StopGracefully(0, 0);
    EXPECT_EQ(pl->getPlaylistStatus(), PLAYLIST_STATUS_STOPPING_GRACEFULLY);
    playlist->mainPlaylist[0]->Stop();  // b's pause ends
    RunToIdle(3);
    // b played its lead-out and handed back; a's paused entry goes on
    // instead of waiting for a resume that would never come.
    EXPECT_EQ(playlist, pl);
    EXPECT_EQ(presets[presets.size() - 2], "b-out");
    EXPECT_EQ(presets.back(), "PLAYLIST_STOPPED b");
    EXPECT_FALSE(pl->mainPlaylist[0]->IsPaused());
    EXPECT_EQ(pl->GetCurrentState(), "stoppingGracefully");
    pl->StopNow(1);
}

// The sequence names its media with a Windows path. Only the base name is looked up, and it is
// found in the music folder. A sequence whose media is missing still gets a one-entry playlist,
// plus a warning.
TEST_F(PlayTest, OnTheFlyPlaylistForASequence) {
    testutil::LogCapture log;
    ASSERT_TRUE(WriteLSEQTestSequence(dir.sub("sequences/show.lseq"), 3, 4, 25, "C:\\Shows\\song.mp3"));
    testutil::writeFile(dir.sub("music/song.mp3"), "");
    pl->Load("show.lseq");
    EXPECT_TRUE(log.contains("Generated an on-the-fly playlist for show.lseq/song.mp3"));

    ASSERT_TRUE(WriteLSEQTestSequence(dir.sub("sequences/lost.lseq"), 3, 4, 25, "/media/lost.mp3"));
    pl->Load("lost.lseq");
    EXPECT_TRUE(log.contains("Generated an on-the-fly playlist for lost.lseq\n"));
    bool warned = false;
    for (const auto& w : WarningHolder::GetWarnings())
        if (w == "lseq \"lost.lseq\" lists a media file of \"lost.mp3\" but it can not be found")
            warned = true;
    EXPECT_TRUE(warned);
    // A generated playlist has no JSON file behind it, so FileHasBeenModified reports false for
    // it.
    ASSERT_EQ(pl->mainPlaylist.size(), 1u);
    EXPECT_EQ(pl->mainPlaylist[0]->type, "sequence");
    EXPECT_EQ(pl->mainPlaylist[0]->GetLengthInMS(), 100u);
    EXPECT_FALSE(pl->FileHasBeenModified());
}

// A name with stray characters resolves to the cleaned file name when that file exists. A name
// that is already clean, spaces and parentheses included, comes back unchanged. A name with no
// matching file comes back as an empty string.
TEST_F(PlayTest, SanitizeMediaNameFindsTheCleanedName) {
    testutil::writeFile(dir.sub("music/song.mp3"), "");
    testutil::writeFile(dir.sub("videos/clip (1).mp4"), "");
    EXPECT_EQ(sanitizeMediaName("so!ng.mp3"), "song.mp3");
    EXPECT_EQ(sanitizeMediaName("song.mp3"), "song.mp3");
    EXPECT_EQ(sanitizeMediaName("clip (1).mp4"), "clip (1).mp4");
    EXPECT_EQ(sanitizeMediaName("absent.mp3"), "");
}
