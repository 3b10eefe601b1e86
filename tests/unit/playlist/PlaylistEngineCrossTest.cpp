/*
 * Drives Playlist directly, using sections built from FakeEntry objects; a few tests write a JSON
 * file into a per-test temp directory and load it. Each test gets a fresh Playlist and sets it as
 * the global `playlist`. FakeEntry reports the length, elapsed time and branch the test sets on
 * it. `finishCurrent` ends the current entry and runs one Process tick, so the playlist moves on
 * the way it would when an entry ends by itself. The tests cover section order, loop counts,
 * branch clamping, end positions, millisecond positions, loading of nested and bad files, MQTT
 * topics and script argument splitting.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Player.h"
#include "common.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistEntryBase.h"
#include "playlist/ShellEntry.h"
#include "settings.h"

namespace {

// An entry that plays until the test finishes it, with a fixed length.
class FakeEntry : public PlaylistEntryBase {
public:
    // Every fake entry has the type "fake". Its length is fixed at construction.
    FakeEntry(Playlist* p, uint64_t len = 0) : PlaylistEntryBase(p), len(len) { type = "fake"; }
    uint64_t GetLengthInMS() override { return len; }
    uint64_t GetElapsedMS() override { return elapsed; }
    int GetNextBranchType() override { return branchType; }
    int GetNextItem() override { return nextItem; }
    // Counts its own starts before handing over to the base, so loop tests can see an entry being
    // played again.
    int StartPlaying() override {
        starts++;
        return PlaylistEntryBase::StartPlaying();
    }
    // Tests set these directly: `elapsed` feeds the position arithmetic, and `branchType` with
    // `nextItem` choose where the playlist goes after this entry.
    uint64_t len, elapsed = 0;
    int branchType = 0, nextItem = 0, starts = 0;
};

struct Engine : ::testing::Test {
    std::string media;
    Playlist* pl = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/lyrd-playlist-XXXXXX";
        // mkdtemp fills in the X's in `tmpl` and returns a pointer into it. The result is copied
        // into `media` before `tmpl` goes out of scope.
        media = mkdtemp(tmpl);
        ResetLyrDirsForTesting(media, media);
        mkdir((media + "/playlists").c_str(), 0775);
        pl = new Playlist(nullptr);
        // Set as the global so that code reaching the running playlist through `playlist` finds
        // this one.
        playlist = pl;
    }
    void TearDown() override {
        delete pl;
        playlist = nullptr;
    }
    FakeEntry* add(std::vector<PlaylistEntryBase*>& section, uint64_t len = 0) {
        auto* e = new FakeEntry(pl, len);
        section.push_back(e);
        // All three sections are renumbered after every add, in lead-in, main, lead-out order.
        // Adding to the lead-in after the main section therefore shifts every main position up by
        // one.
        int pos = 0;
        for (auto* s : {&pl->leadIn, &pl->mainPlaylist, &pl->leadOut})
            for (auto* x : *s) x->playlistPosition = pos++;
        return e;
    }
    FakeEntry* current() {
        // Finds the entry whose playlistPosition matches the current entry's. It returns nullptr
        // if none matches. The static_cast holds only when every entry was made by `add`.
        Json::Value c = pl->GetCurrentEntry();
        int pos = c["playlistPosition"].asInt();
        for (auto* s : {&pl->leadIn, &pl->mainPlaylist, &pl->leadOut})
            for (auto* x : *s)
                if (x->playlistPosition == pos) return static_cast<FakeEntry*>(x);
        return nullptr;
    }
    void finishCurrent() {
        // `current()` must find an entry here, or this dereferences nullptr.
        current()->FinishPlay();
        pl->Process();
    }
    void writePlaylist(const std::string& name, const std::string& json) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the next line reads it.
        std::ofstream(media + "/playlists/" + name + ".json") << json;
    }
};

}  // namespace

TEST_F(Engine, LeadOutOnlyStartsInTheLeadOut) {
    add(pl->leadOut);
    EXPECT_EQ(pl->Start(), 1);
    EXPECT_EQ(pl->GetCurrentSectionName(), "LeadOut");
    // A playlist with only a lead-out starts in the lead-out, at position 1 (positions count from
    // 1).
    EXPECT_EQ(pl->GetPosition(), 1);
}

TEST_F(Engine, StartPositionAtTheCountRestartsFromTheBeginning) {
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    // SetPosition takes an index from 0. Index 2 is one past the last of two entries, so Start
    // goes back to the first.
    pl->SetPosition(2);
    pl->Start();
    EXPECT_EQ(pl->GetPosition(), 1);
}

// With repeat on and loopCount 2, the single main entry starts twice before the lead-out plays.
// After the lead-out the status is 0.
TEST_F(Engine, LoopCountTwoPlaysMainTwiceThenLeadOut) {
    auto* a = add(pl->mainPlaylist);
    add(pl->leadOut);
    pl->SetRepeat(1);
    pl->loopCount = 2;
    pl->Start();
    finishCurrent();
    EXPECT_EQ(pl->GetCurrentSectionName(), "MainPlaylist");
    EXPECT_EQ(a->starts, 2);
    finishCurrent();
    EXPECT_EQ(pl->GetCurrentSectionName(), "LeadOut");
    finishCurrent();
    EXPECT_EQ(pl->getPlaylistStatus(), 0);
}

TEST_F(Engine, OffsetBranchesAreClampedToTheSection) {
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    auto* c = add(pl->mainPlaylist);
    // Branch type 2 treats `nextItem` as an offset from this entry. -5 from index 2 is clamped to
    // index 0.
    c->branchType = 2;
    c->nextItem = -5;
    pl->SetPosition(2);
    pl->Start();
    finishCurrent();
    EXPECT_EQ(pl->GetSectionPosition(), 0);
    // +10 from the last entry ends the section (no repeat, no lead-out: idle).
    pl->SetPosition(2);
    pl->Start();
    c->nextItem = 10;
    finishCurrent();
    EXPECT_EQ(pl->getPlaylistStatus(), 0);
}

TEST_F(Engine, EndPositionStopsAfterThatEntry) {
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    writePlaylist("four",
                  R"({"mainPlaylist": [{"type": "pause", "duration": 100}, {"type": "pause", "duration": 100},
        {"type": "pause", "duration": 100}, {"type": "pause", "duration": 100}]})");
    // Play loads "four" from the file, replacing the entries added above. End position 0 stops
    // after the first pause.
    ASSERT_EQ(pl->Play("four", 0, 0, -1, 0), 1);
    pl->mainPlaylist[0]->FinishPlay();
    pl->Process();
    EXPECT_EQ(pl->getPlaylistStatus(), 0);
}

TEST_F(Engine, NextAtLastMainEntry) {
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    pl->SetRepeat(1);
    // Index 1 is the last main entry. With repeat on, NextItem wraps around to position 1.
    pl->SetPosition(1);
    pl->Start();
    pl->NextItem();
    EXPECT_EQ(pl->GetPosition(), 1);
    pl->SetRepeat(0);
    pl->NextItem();  // to 2
    pl->NextItem();  // last, no repeat, no lead-out: only stops the entry
    EXPECT_EQ(pl->GetPosition(), 2);
    EXPECT_TRUE(current()->IsFinished());
    pl->Process();
    EXPECT_EQ(pl->getPlaylistStatus(), 0);
}

// The lengths are 5 s of lead-in, then main entries of 8, 10 and 20 s, for a total of 43 s.
TEST_F(Engine, PositionsAndMilliseconds) {
    auto* in = add(pl->leadIn, 5000);
    (void)in;
    add(pl->mainPlaylist, 8000);
    auto* second = add(pl->mainPlaylist, 10000);
    add(pl->mainPlaylist, 20000);
    uint64_t ms = 15000;
    // 15000 ms minus the 13000 ms before index 2 leaves 2000 ms into that entry. At exactly 13000
    // ms the remainder is 0. 43000 ms is the end of the last entry, which gives -1.
    EXPECT_EQ(pl->FindPosForMS(ms), 2);  // 5 s + 8 s, then 2 s into the 10 s entry
    EXPECT_EQ(ms, 2000u);
    ms = 13000;
    EXPECT_EQ(pl->FindPosForMS(ms), 2);
    EXPECT_EQ(ms, 0u);
    ms = 43000;
    EXPECT_EQ(pl->FindPosForMS(ms), -1);
    EXPECT_EQ(ms, 0u);
    pl->SetPosition(2);
    pl->Start();
    second->elapsed = 4000;
    int position;
    uint64_t inEntry;
    // 5000 + 8000 ms before the current entry, plus its 4000 ms elapsed, gives 17000 ms.
    EXPECT_EQ(pl->GetCurrentPosInMS(position, inEntry), 17000u);
    EXPECT_EQ(position, 2);
    EXPECT_EQ(inEntry, 4000u);
}

TEST_F(Engine, LoadingNestedAndBadFiles) {
    writePlaylist("self", R"({"name": "self", "mainPlaylist": [{"type": "pause", "duration": 1},
        {"type": "playlist", "name": "self"}]})");
    // Loading through LoadJSON and the parsed document inlines the self-include the same way
    // loading by name does.
    Json::Value root = pl->LoadJSON((media + "/playlists/self.json").c_str());
    pl->Load(root);
    EXPECT_EQ(pl->mainPlaylist.size(), 5u);  // itself inlined four more times, then cut
    // "repeat" is a string and mainPlaylist is an object, so main comes out empty. In the lead-in,
    // the entry with no type, the unknown type and the bare number are skipped, leaving only the
    // pause. Load still returns 1.
    writePlaylist("bad",
                  R"({"repeat": "yes", "mainPlaylist": {}, "leadIn": [{"notype": 1}, {"type": "zzz"}, 7,
        {"type": "pause"}]})");
    EXPECT_EQ(pl->Load("bad"), 1);
    EXPECT_EQ(pl->leadIn.size(), 1u);
    EXPECT_TRUE(pl->mainPlaylist.empty());
    writePlaylist("broken", "{ not json");
    EXPECT_EQ(pl->Play("broken", 0, 0, -1, -1), 0);
    EXPECT_EQ(pl->getPlaylistStatus(), 0);
}

TEST_F(Engine, MqttTopics) {
    add(pl->mainPlaylist);
    add(pl->mainPlaylist);
    pl->Start();
    // A topic with no slash is refused. The part before the slash is not matched ("anyname", "x"):
    // "next" moves to position 2, and "repeat" with payload "1" turns repeat on.
    EXPECT_FALSE(pl->MQTTHandler("noslash", ""));
    EXPECT_TRUE(pl->MQTTHandler("anyname/next", ""));
    EXPECT_EQ(pl->GetPosition(), 2);
    EXPECT_TRUE(pl->MQTTHandler("x/repeat", "1"));
    EXPECT_EQ(pl->GetRepeat(), 1);
}

TEST(ScriptArguments, SplitLikeAShell) {
    std::vector<std::string> w;
    // Single quotes, double quotes with an escaped quote inside, and a backslash before a space
    // each keep words together. Trailing spaces add no empty word, so there are four words.
    ASSERT_TRUE(SplitScriptArgs("a 'b c' \"d \\\"e\" f\\ g  ", w));
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[1], "b c");
    EXPECT_EQ(w[2], "d \"e");
    EXPECT_EQ(w[3], "f g");
    // A path containing ".." and an absolute path are both refused with -1.
    EXPECT_EQ(RunScript("../etc/passwd", ""), -1);
    EXPECT_EQ(RunScript("/bin/true", ""), -1);
}
