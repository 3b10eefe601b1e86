// The player front: manual and scheduled starts, the stop countdown, stop
// time adjustments, the forced-stop record and the "/player" resource.
#include <gtest/gtest.h>

#include "Player.h"
#include "common.h"
#include "playlist/PlaylistTestUtil.h"

using namespace pltest;

namespace {
// Shared clock for these tests. Player reads time through FakeClock, so countdowns move only when
// a test changes `fakeNow`.
time_t fakeNow = 1000000;
time_t FakeClock() {
    return fakeNow;
}
}  // namespace

// Fixture for the Player singleton. Its state outlives each test, so SetUp and TearDown reset the
// clock and stop whatever is still playing.
class PlayerTest : public PlaylistTest {
protected:
    void SetUp() override {
        PlaylistTest::SetUp();
        // The value is reset here because earlier tests moved it forward.
        fakeNow = 1000000;
        Player::INSTANCE.SetClockForTesting(FakeClock);
        Json::Value d;
        d["name"] = "long";
        // The 1000-second pause keeps "long" playing for the whole test, so a stop can only come
        // from the countdown or an explicit call.
        d["mainPlaylist"].append(Pause(1000));
        d["leadOut"].append(Command("lead-out"));
        WritePlaylist("long", d);
    }
    void TearDown() override {
        // A single StopNow ends only the playlist in charge; an inserted child hands control back
        // to its parent. The loop therefore repeats, at most eight times, until the whole chain is
        // idle.
        for (int i = 0; i < 8 && Player::INSTANCE.GetStatus() != 0; i++) Player::INSTANCE.StopNow(0);
        // The real clock is restored before base teardown, so later tests do not read a frozen
        // time.
        Player::INSTANCE.SetClockForTesting(nullptr);
        PlaylistTest::TearDown();
    }
    // Starts "long" with a start time of now and a stop time `stopIn` seconds later. The priority
    // comes out as 3, as StartingTheRunningPlaylistAgainKeepsItsRecord reads back. The ASSERT can
    // only abort this helper, not the test that calls it.
    void Scheduled(long stopIn, int method) {
        ASSERT_EQ(
            Player::INSTANCE.StartScheduledPlaylist("long", 0, 0, 7, 3, fakeNow, fakeNow + stopIn, method),
            1);
    }
    // Moves the clock one second at a time and runs Process after each step, so every countdown
    // step is seen. It does nothing when `t` is not later than now.
    void TickTo(time_t t) {
        while (fakeNow < t) {
            fakeNow++;
            Player::INSTANCE.Process();
        }
    }
    Player& p = Player::INSTANCE;
};

TEST_F(PlayerTest, CountdownAnnouncesAndUsesTheSingularForOneSecond) {
    testutil::LogCapture log;
    // A stop 601 seconds away: one tick leaves 600 seconds, which is announced. 599 is never
    // announced. One second is written in the singular, and the stop happens when the countdown
    // reaches zero.
    Scheduled(601, PLAYER_STOP_GRACEFUL);
    TickTo(fakeNow + 1);  // 600 left
    EXPECT_TRUE(log.contains("Playlist 'long' will switch to 'Stopping Gracefully' in 600 seconds\n"));
    TickTo(fakeNow + 599);  // 1 left
    EXPECT_TRUE(log.contains("in 1 second\n"));
    EXPECT_FALSE(log.contains("in 599 seconds"));
    TickTo(fakeNow + 1);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_STOPPING_GRACEFULLY);
    // A scheduled stop that arrives on time is not recorded as forced.
    EXPECT_FALSE(p.forceStopped);
}

// The stop moves from 1000 to 400 seconds away. After 400 ticks the playlist is idle, and the
// shortened stop is recorded as a forced stop of "long".
TEST_F(PlayerTest, ShortenedStopTimeEndsWithAForcedStop) {
    Scheduled(1000, PLAYER_STOP_HARD);
    EXPECT_TRUE(p.AdjustPlaylistStopTime(-600));
    TickTo(fakeNow + 400);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_IDLE);
    EXPECT_TRUE(p.forceStopped);
    EXPECT_EQ(p.GetForceStoppedPlaylist(), "long");
}

// The stop moves from 10 to 30 seconds away. After 29 ticks the playlist is still playing, at 30
// it stops after the loop, and the extended stop is not recorded as forced.
TEST_F(PlayerTest, ExtendedStopTimeEndsWithAnUnforcedStop) {
    Scheduled(10, PLAYER_STOP_GRACEFUL_AFTER_LOOP);
    EXPECT_TRUE(p.AdjustPlaylistStopTime(20));
    TickTo(fakeNow + 29);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_PLAYING);
    TickTo(fakeNow + 1);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_STOPPING_AFTER_LOOP);
    EXPECT_FALSE(p.forceStopped);
}

TEST_F(PlayerTest, AdjustStopTimeLimits) {
    testutil::LogCapture log;
    // A stop time can be adjusted only for a running, scheduled playlist. Both refusals are logged
    // with their reason.
    EXPECT_FALSE(p.AdjustPlaylistStopTime(10));
    EXPECT_TRUE(log.contains("there is no playlist running"));
    p.StartPlaylist("long", 0, -1, -1, 0);
    EXPECT_FALSE(p.AdjustPlaylistStopTime(10));
    EXPECT_TRUE(log.contains("it was manually started"));
    p.StopNow(0);

    Scheduled(50000, PLAYER_STOP_GRACEFUL);
    time_t stop = p.GetStopTime();
    // Per call, +43200 and -10800 seconds are accepted and one second more in either direction is
    // refused. Refused calls leave the stop time alone, so the net change is +32400.
    EXPECT_TRUE(p.AdjustPlaylistStopTime(43200));
    EXPECT_FALSE(p.AdjustPlaylistStopTime(43201));
    EXPECT_TRUE(p.AdjustPlaylistStopTime(-10800));
    EXPECT_FALSE(p.AdjustPlaylistStopTime(-10801));
    EXPECT_EQ(p.GetStopTime(), stop + 43200 - 10800);
}

// Starting the playlist that is already running keeps its start time, stop time and priority, even
// though a new priority of 9 was passed.
TEST_F(PlayerTest, StartingTheRunningPlaylistAgainKeepsItsRecord) {
    Scheduled(500, PLAYER_STOP_GRACEFUL);
    time_t started = p.GetStartTime();
    fakeNow += 50;
    p.StartPlaylist("long", 0, -1, -1, 9);
    EXPECT_EQ(p.GetStartTime(), started);
    EXPECT_EQ(p.GetStopTime(), started + 500);
    EXPECT_EQ(p.GetPriority(), 3);

    // A different name resets the record: stop time 0, priority 9. This happens even though no
    // such playlist file exists.
    p.StartPlaylist("other-name-not-running", 0, -1, -1, 9);
    EXPECT_EQ(p.GetStopTime(), 0);
    EXPECT_EQ(p.GetPriority(), 9);
}

// A graceful stop of a manually started playlist records a forced stop of it. StopNow clears that
// record, and so does the next start.
TEST_F(PlayerTest, ForcedStopRecordIsClearedByTheNextStart) {
    p.StartPlaylist("long", 0, -1, -1, 0);
    p.StopGracefully(1, 0);
    EXPECT_TRUE(p.forceStopped);
    EXPECT_EQ(p.GetForceStoppedPlaylist(), "long");
    p.StopNow(0);
    EXPECT_FALSE(p.forceStopped);
    p.StopGracefully(1, 0);
    p.StartPlaylist("long", 0, -1, -1, 0);
    EXPECT_FALSE(p.forceStopped);
    EXPECT_EQ(p.GetForceStoppedPlaylist(), "");
}

// One stop ends the playlist in charge: an inserted playlist hands control
// back to its parent, which goes on; the hard-stop countdown repeats the stop
// until the whole chain is idle.
TEST_F(PlayerTest, StopNowEndsTheInsertedPlaylistAndItsParentGoesOn) {
    p.StartPlaylist("long", 0, -1, -1, 0);
    p.InsertPlaylistImmediate("long", 0, -1);
    // The Process call makes the inserted copy the playlist in charge.
    p.Process();
    ASSERT_NE(playlist, pl);
    p.StopNow(1);
    EXPECT_EQ(playlist, pl);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_PLAYING);
    p.StopNow(1);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_IDLE);
}

TEST_F(PlayerTest, HardStopCountdownIdlesTheWholeChain) {
    // The hard stop falls five seconds out, with a child inserted and running. Six ticks pass the
    // stop, and the repeated stops idle both the child and the parent.
    Scheduled(5, PLAYER_STOP_HARD);
    p.InsertPlaylistImmediate("long", 0, -1);
    p.Process();
    ASSERT_NE(playlist, pl);
    TickTo(fakeNow + 6);
    EXPECT_EQ(playlist, pl);
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_IDLE);
}

TEST_F(PlayerTest, StatusDocumentAndResource) {
    Scheduled(100, PLAYER_STOP_HARD);
    // The status document holds one record per playlist, with its name, status, scheduled flag,
    // 1-based position, stop time and method, priority, and the loaded sections under "details".
    Json::Value st = p.GetStatusJSON();
    ASSERT_EQ(st["playlists"].size(), 1u);
    const Json::Value& one = st["playlists"][0];
    EXPECT_EQ(one["name"].asString(), "long");
    EXPECT_EQ(one["status"].asInt(), 1);
    EXPECT_TRUE(one["scheduled"].asBool());
    EXPECT_EQ(one["position"].asInt(), 1);
    EXPECT_EQ(one["stopTime"].asInt64(), (int64_t)fakeNow + 100);
    EXPECT_EQ(one["stopMethod"].asInt(), PLAYER_STOP_HARD);
    EXPECT_EQ(one["priority"].asInt(), 3);
    EXPECT_EQ(one["details"]["mainPlaylist"].size(), 1u);

    // "/player" and "/player/status" serve the same JSON. Any other path, and any PUT, gets 404
    // "Not Found".
    auto a = p.render_GET(httpserver::http_request("GET", "/player"));
    auto b = p.render_GET(httpserver::http_request("GET", "/player/status"));
    auto c = p.render_GET(httpserver::http_request("GET", "/player/other"));
    auto d = p.render_PUT(httpserver::http_request("PUT", "/player"));
    EXPECT_EQ(a->get_response_code(), 200);
    EXPECT_EQ(a->get_content_type(), "application/json");
    Json::Value ja, jb;
    ASSERT_TRUE(LoadJsonFromString(a->get_content(), ja));
    ASSERT_TRUE(LoadJsonFromString(b->get_content(), jb));
    // The live parts (elapsed seconds, config time) may tick between the two.
    for (Json::Value* j : {&ja, &jb}) {
        (*j)["playlists"][0].removeMember("details");
        (*j)["playlists"][0].removeMember("currentEntry");
        (*j)["playlists"][0].removeMember("entryStatus");
    }
    EXPECT_EQ(ja, jb);
    EXPECT_EQ(c->get_response_code(), 404);
    EXPECT_EQ(c->get_content(), "Not Found");
    EXPECT_EQ(d->get_response_code(), 404);
}

TEST_F(PlayerTest, PlaylistCommandsDriveThePlayer) {
    CommandManager& cm = CommandManager::INSTANCE;
    p.Init();
    // A missing name, or a repeat argument that is not a boolean, is an error. "true" turns repeat
    // on.
    EXPECT_TRUE(cm.run("Start Playlist", {})->isError());
    EXPECT_TRUE(cm.run("Start Playlist", {"long", "maybe"})->isError());
    EXPECT_FALSE(cm.run("Start Playlist", {"long", "true"})->isError());
    EXPECT_EQ(p.GetRepeat(), 1);
    // A third argument of "true" on a playlist that is already playing returns a message instead
    // of an error.
    EXPECT_EQ(cm.run("Start Playlist", {"long", "false", "true"})->get(),
              "Playlist 'long' is already playing");
    EXPECT_TRUE(cm.run("Start Playlist", {"no-such-playlist"})->isError());

    EXPECT_FALSE(cm.run("Start Playlist", {"long"})->isError());
    cm.run("Pause Playlist", {});
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_PAUSED);
    cm.run("Resume Playlist", {});
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_PLAYING);
    cm.run("Next Playlist Item", {});
    EXPECT_EQ(p.GetPosition(), 2);
    // Stopping after the loop by command counts as a forced stop, because the playlist was started
    // by hand.
    cm.run("Stop Gracefully After Loop", {});
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_STOPPING_AFTER_LOOP);
    EXPECT_TRUE(p.forceStopped);
    cm.run("Stop Now", {});
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_IDLE);

    // Without a repeat argument (or with an empty one) the file's "repeat"
    // holds; an explicit one overrides it.
    Json::Value r;
    r["name"] = "looping";
    r["repeat"] = 1;
    r["mainPlaylist"].append(Pause(1000));
    WritePlaylist("looping", r);
    EXPECT_FALSE(cm.run("Start Playlist", {"looping"})->isError());
    EXPECT_EQ(p.GetRepeat(), 1);
    cm.run("Stop Now", {});
    // An empty repeat argument counts as absent, so the file's "repeat" of 1 holds. Only an
    // explicit "false" overrides it.
    EXPECT_FALSE(cm.run("Start Playlist", {"looping", ""})->isError());
    EXPECT_EQ(p.GetRepeat(), 1);
    cm.run("Stop Now", {});
    EXPECT_FALSE(cm.run("Start Playlist", {"looping", "false"})->isError());
    EXPECT_EQ(p.GetRepeat(), 0);
    cm.run("Stop Now", {});

    // A volume that is missing or not a number is an error.
    EXPECT_TRUE(cm.run("Volume Set", {"loud"})->isError());
    EXPECT_TRUE(cm.run("Volume Set", {})->isError());
}

// The main loop cleans up after it has seen the playlist go idle; a start from
// an HTTP thread can come in between, and that playlist must keep playing.
TEST_F(PlayerTest, CleanupAfterAStopLeavesAPlaylistStartedSinceAlone) {
    testutil::LogCapture log;
    ASSERT_EQ(p.StartPlaylist("long"), 1);
    // A start arrives after the stop but before Cleanup runs, which is the gap described above.
    p.StopNow(0);
    ASSERT_EQ(p.GetStatus(), PLAYLIST_STATUS_IDLE);
    ASSERT_EQ(p.StartPlaylist("long"), 1);
    p.Cleanup();
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_PLAYING);
    p.Process();
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_PLAYING);
    // No "is outside of section" message shows that Cleanup left the new playlist's position
    // alone.
    EXPECT_FALSE(log.contains("is outside of section"));
    p.StopNow(0);
    p.Cleanup();
    EXPECT_EQ(p.GetStatus(), PLAYLIST_STATUS_IDLE);
}
