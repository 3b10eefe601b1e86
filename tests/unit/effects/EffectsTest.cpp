// Effect sequences: timing on a fake clock, placement, overlap, loops and
// stops (EffectRunner); files, names and refusals through the daemon's
// functions, the commands and the playlist entry.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "channeloutput/ChannelOutTestUtil.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/LSEQFile.h"
#include "channeloutput/Sequence.h"
#include "commands/CommandManager.h"
#include "commands/EffectCommands.h"
#include "common.h"
#include "effects/EffectRunner.h"
#include "effects/Effects.h"
#include "playlist/PlaylistEntryEffect.h"

namespace {

// Nanoseconds per millisecond. The runner's clock and its draw times are in nanoseconds, so an
// effect step of 50 ms is passed to draw as 50 * MS.
const int64_t MS = 1000000;

// Frame f of a written effect: every channel holds base + f.
bool writeEffect(const std::string& path, uint32_t channels, uint32_t frames, int stepMS, uint8_t base,
                 const std::string& startHeader = "") {
    LSEQWriter w(path, channels, stepMS);
    // Only a non-empty startHeader is written, under the variable header "sc". StartEffect takes
    // it as the effect's own start channel: "101" gives channel 101, and "lots" falls back to
    // channel 1.
    if (!startHeader.empty()) w.addVariableHeader("sc", startHeader);
    std::vector<uint8_t> data(channels);
    for (uint32_t f = 0; f < frames; f++) {
        // The uint8_t cast wraps the value, so base 250 at frame 10 stores 4.
        std::fill(data.begin(), data.end(), uint8_t(base + f));
        w.addFrame(data.data());
    }
    // The writer's result is reported only here, so a failed write shows up as a false return from
    // close.
    return w.close();
}

// The runner reads the fixture's `now` through the lambda each time it needs the time. Tests move
// time by changing `now`, and no real time passes.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = cotest::MakeMediaDir();
        // 64 bytes of channel data, where channel n is at index n - 1.
        buf.assign(64, 0);
    }
    void TearDown() override { cotest::RemoveDir(dir); }

    std::unique_ptr<LSEQFile> effect(const std::string& name, uint32_t channels, uint32_t frames, int stepMS,
                                     uint8_t base) {
        std::string path = dir + "/" + name + ".lseq";
        // A failed write is recorded but the open is still tried, so the caller may get a null
        // file back.
        EXPECT_TRUE(writeEffect(path, channels, frames, stepMS, base));
        return std::unique_ptr<LSEQFile>(LSEQFile::openLSEQFile(path));
    }
    void drawAt(int64_t t) {
        // The buffer is zeroed first, so any nonzero byte afterwards was drawn by an effect in
        // this call.
        std::fill(buf.begin(), buf.end(), 0);
        runner.draw(buf.data(), uint32_t(buf.size()), t);
    }

    std::string dir;
    std::vector<uint8_t> buf;
    // All times in the tests are offsets from this starting 1000 ms.
    int64_t now = 1000 * MS;
    EffectRunner runner{[this] { return now; }};
};

TEST_F(RunnerTest, OneShotShowsEachFrameOnItsIntervalAtItsChannelsThenEnds) {
    // The arguments are the file, a name, start channel 5, no loop and not in the background. On a
    // fresh runner the first id is 1.
    int id = runner.start(effect("a", 4, 3, 50, 10), "a", 5, false, false);
    EXPECT_EQ(id, 1);
    EXPECT_TRUE(runner.anyRunning());

    // Channel 5 is index 4, so the 4 channels fill indexes 4 to 7. With 50 ms frames, frame 0
    // shows over [0, 50), frame 1 over [50, 100) and frame 2 over [100, 150).
    drawAt(now);
    EXPECT_EQ(buf[3], 0) << "channel 4 is before the effect";
    EXPECT_EQ(buf[4], 10);
    EXPECT_EQ(buf[7], 10);
    EXPECT_EQ(buf[8], 0) << "channel 9 is after it";
    drawAt(now + 49 * MS);
    EXPECT_EQ(buf[4], 10);
    drawAt(now + 50 * MS);
    EXPECT_EQ(buf[4], 11);
    drawAt(now + 149 * MS);
    EXPECT_EQ(buf[4], 12);

    // The effect ends at 3 frames × 50 ms = 150 ms, and it is removed from the list at that point.
    drawAt(now + 150 * MS);
    EXPECT_EQ(buf[4], 0) << "after its last frame an effect draws nothing";
    EXPECT_FALSE(runner.anyRunning());
    EXPECT_TRUE(runner.list().empty());
}

TEST_F(RunnerTest, EndIsSeenByTheClockWithoutADraw) {
    // 2 frames × 20 ms = 40 ms. At 39 ms the effect is still on frame 1, and at 40 ms isRunning
    // alone reports the end.
    int id = runner.start(effect("a", 4, 2, 20, 1), "a", 1, false, false);
    EXPECT_TRUE(runner.isRunning(id));
    now += 39 * MS;
    EXPECT_TRUE(runner.isRunning(id));
    EXPECT_EQ(runner.list()[0].frame, 1u);
    now += 1 * MS;
    EXPECT_FALSE(runner.isRunning(id));
}

TEST_F(RunnerTest, LoopWrapsUntilStopped) {
    // One loop is 3 frames × 10 ms = 30 ms. At 30 ms it wraps to frame 0 (value 100). At 9025 ms,
    // 9025 mod 30 = 25, which is frame 2 (value 102).
    int id = runner.start(effect("l", 2, 3, 10, 100), "l", 1, true, false);
    drawAt(now + 30 * MS);
    EXPECT_EQ(buf[0], 100);
    drawAt(now + 9000 * MS + 25 * MS);
    EXPECT_EQ(buf[0], 102);
    EXPECT_TRUE(runner.stop(id));
    EXPECT_FALSE(runner.stop(id)) << "a second stop finds nothing";
    drawAt(now + 9000 * MS + 35 * MS);
    EXPECT_EQ(buf[0], 0);
}

TEST_F(RunnerTest, OverlappingEffectsDrawInStartOrderAndStopIndependently) {
    // Effect a covers indexes 0 to 9. Effect b, started later at channel 6 in the background,
    // covers indexes 5 to 14. Where they overlap, b's bytes win.
    int a = runner.start(effect("a", 10, 1, 1000, 1), "a", 1, true, false);
    int b = runner.start(effect("b", 10, 1, 1000, 2), "b", 6, true, true);
    EXPECT_NE(a, b);
    drawAt(now);
    EXPECT_EQ(buf[0], 1);
    EXPECT_EQ(buf[4], 1);
    EXPECT_EQ(buf[5], 2) << "the later effect is on top where they overlap";
    EXPECT_EQ(buf[14], 2);
    EXPECT_EQ(buf[15], 0);

    auto list = runner.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[1].startChannel, 6);
    EXPECT_TRUE(list[1].background);

    // Stopping a clears only its bytes, and b keeps drawing at index 5.
    EXPECT_TRUE(runner.stop(a));
    drawAt(now);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[5], 2);
}

TEST_F(RunnerTest, StopByNameStopsEveryCopyAndStopAllEmpties) {
    runner.start(effect("x", 2, 1, 100, 5), "x", 1, true, false);
    // This is a second effect from another file under the same name "x". Stopping by name removes
    // both copies.
    runner.start(effect("x2", 2, 1, 100, 5), "x", 10, true, false);
    runner.start(effect("y", 2, 1, 100, 6), "y", 20, true, false);
    EXPECT_FALSE(runner.stop("nope"));
    EXPECT_TRUE(runner.stop("x"));
    ASSERT_EQ(runner.list().size(), 1u);
    EXPECT_EQ(runner.list()[0].name, "y");
    // Ids 1 to 3 have already been used, so the next id is 4 even though two of those effects were
    // stopped.
    int next = runner.start(effect("z", 2, 1, 100, 6), "z", 1, true, false);
    EXPECT_EQ(next, 4) << "ids are not reused";
    runner.stopAll();
    EXPECT_FALSE(runner.anyRunning());
}

TEST_F(RunnerTest, ChannelsPastTheBufferAreCutOff) {
    // This effect covers indexes 59 to 78, but only 59 to 63 fit in the 64-byte buffer. The effect
    // at channel 100 lies wholly outside the buffer and draws nothing.
    runner.start(effect("big", 20, 1, 100, 9), "big", 60, true, false);
    runner.start(effect("off", 20, 1, 100, 9), "off", 100, true, false);
    drawAt(now);
    EXPECT_EQ(buf[58], 0);
    EXPECT_EQ(buf[59], 9);
    EXPECT_EQ(buf[63], 9);
}

TEST_F(RunnerTest, AFileThatShrankGivesZerosNotACrash) {
    std::string path = dir + "/s.lseq";
    ASSERT_TRUE(writeEffect(path, 8, 4, 10, 50));
    std::unique_ptr<LSEQFile> f(LSEQFile::openLSEQFile(path));
    ASSERT_TRUE(f);
    runner.start(std::move(f), "s", 1, true, false);
    // The file is cut to 30 bytes after it was opened, so reading frame 2 (at 20 ms, with 10 ms
    // steps) no longer finds its data.
    ASSERT_EQ(truncate(path.c_str(), 30), 0);
    // The buffer is filled with 7 first, so the checks can tell bytes the effect wrote (zeros)
    // from bytes it left alone.
    std::fill(buf.begin(), buf.end(), 7);
    runner.draw(buf.data(), uint32_t(buf.size()), now + 20 * MS);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[8], 7) << "channels outside the effect are untouched";
}

// ---- the daemon's functions, commands and the playlist entry

class EffectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = cotest::MakeMediaDir();
        // Effects are looked up in the effects folder, so it must exist before the tests write
        // into it.
        system(("mkdir -p " + dir + "/effects").c_str());
        // This registers the "Effect Start", "Effect Stop" and "Effects Stop All" commands that
        // CommandManager runs later.
        RegisterEffectCommands();
    }
    void TearDown() override {
        // These are global effects that start the output thread. Both are stopped so that the next
        // test begins with neither running.
        StopAllEffects();
        StopChannelOutputThread();
        cotest::RemoveDir(dir);
    }
    std::string path(const std::string& name) { return dir + "/effects/" + name; }

    std::string dir;
};

TEST_F(EffectsTest, RefusesMissingBrokenEmptyAndEscapingNames) {
    std::string error;
    // On a refusal, StartEffect returns -1 and puts the reason in error.
    EXPECT_EQ(StartEffect("missing", 0, 0, false, error), -1);
    EXPECT_NE(error.find("not found"), std::string::npos) << error;

    FILE* f = fopen(path("junk.lseq").c_str(), "w");
    fputs("this is not a sequence", f);
    fclose(f);
    // "junk" is looked up as junk.lseq: a name without the extension gets it added.
    EXPECT_EQ(StartEffect("junk", 0, 0, false, error), -1);
    EXPECT_NE(error.find("not a readable sequence"), std::string::npos) << error;

    ASSERT_TRUE(writeEffect(path("empty.lseq"), 4, 0, 25, 0));
    EXPECT_EQ(StartEffect("empty.lseq", 0, 0, false, error), -1);
    EXPECT_NE(error.find("no frames"), std::string::npos) << error;

    ASSERT_TRUE(writeEffect(dir + "/sequences/outside.lseq", 4, 2, 25, 0));
    // Names that leave the effects folder are refused, whether by "..", by an absolute path or by
    // being empty. Only the last refusal's message is checked.
    EXPECT_EQ(StartEffect("../sequences/outside", 0, 0, false, error), -1);
    EXPECT_EQ(StartEffect("/etc/passwd", 0, 0, false, error), -1);
    EXPECT_EQ(StartEffect("", 0, 0, false, error), -1);
    EXPECT_NE(error.find("effects folder"), std::string::npos) << error;

    EXPECT_FALSE(EffectsRunning()) << "refusals start nothing";
    // With nothing running, the text listing is empty.
    EXPECT_EQ(GetRunningEffects(), "");
}

TEST_F(EffectsTest, StartsAtItsOwnChannelOrTheOneAskedForAndIsListed) {
    ASSERT_TRUE(writeEffect(path("own.lseq"), 6, 1, 1000, 1, "101"));
    ASSERT_TRUE(writeEffect(path("plain.lseq"), 6, 1, 1000, 1));
    ASSERT_TRUE(writeEffect(path("badsc.lseq"), 6, 1, 1000, 1, "lots"));
    // The third argument of 1 is reported below as loop true. A start channel of 0 or a negative
    // one falls back to the file's "sc" header, and to channel 1 without a readable header.
    int own = StartEffect("own", 0, 1, false);
    int asked = StartEffect("own.lseq", 300, 1, true);
    int plain = StartEffect("plain", -5, 1, false);
    int bad = StartEffect("badsc", 0, 1, false);
    ASSERT_GT(own, 0);
    ASSERT_GT(asked, own);
    Json::Value list = GetRunningEffectsJson();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["startChannel"].asInt(), 101);
    EXPECT_EQ(list[0]["name"].asString(), "own");
    EXPECT_EQ(list[1]["startChannel"].asInt(), 300);
    EXPECT_TRUE(list[1]["background"].asBool());
    EXPECT_EQ(list[2]["startChannel"].asInt(), 1);
    EXPECT_EQ(list[3]["startChannel"].asInt(), 1) << "an unreadable start header falls back to channel 1";
    EXPECT_TRUE(list[0]["loop"].asBool());
    EXPECT_EQ(list[0]["channelCount"].asInt(), 6);
    // Each entry is a newline followed by "id,name", with the name shown without the extension.
    EXPECT_EQ(GetRunningEffects(), "\n" + std::to_string(own) + ",own\n" + std::to_string(asked) + ",own\n" +
                                       std::to_string(plain) + ",plain\n" + std::to_string(bad) + ",badsc");
    EXPECT_TRUE(ChannelOutputThreadIsRunning()) << "a running effect needs the output thread";

    // Both running copies named "own" stop, so 2 of the 4 effects remain.
    EXPECT_TRUE(StopEffect("own.lseq")) << "a name with the extension finds the running effect";
    EXPECT_EQ(GetRunningEffectsJson().size(), 2u);
    EXPECT_TRUE(StopEffect(plain));
    // The id is already gone, so a second stop returns false.
    EXPECT_FALSE(StopEffect(plain));
    StopAllEffects();
    EXPECT_FALSE(EffectsRunning());
}

TEST_F(EffectsTest, CommandsCheckTheirArgumentsAndReportTheReason) {
    ASSERT_TRUE(writeEffect(path("fx.lseq"), 3, 1, 1000, 1));
    CommandManager& cm = CommandManager::INSTANCE;
    // With no arguments the command fails. A start channel that is not a number fails, and so do
    // "maybe" and "sometimes" as the third and fourth arguments.
    EXPECT_TRUE(cm.run("Effect Start", {})->isError());
    EXPECT_TRUE(cm.run("Effect Start", {"fx", "abc"})->isError());
    EXPECT_TRUE(cm.run("Effect Start", {"fx", "1", "maybe"})->isError());
    EXPECT_TRUE(cm.run("Effect Start", {"fx", "1", "true", "sometimes"})->isError());
    auto missing = cm.run("Effect Start", {"nothere"});
    EXPECT_TRUE(missing->isError());
    // StartEffect's own reason is passed through in the command's reply.
    EXPECT_NE(missing->get().find("not found"), std::string::npos) << missing->get();
    EXPECT_FALSE(EffectsRunning());

    auto ok = cm.run("Effect Start", {"fx", "10", "true"});
    ASSERT_FALSE(ok->isError()) << ok->get();
    EXPECT_NE(ok->get().find("started with id"), std::string::npos);
    // The reply is only searched for text, so the id is taken from the running list instead.
    int id = GetRunningEffectsJson()[0]["id"].asInt();
    EXPECT_TRUE(cm.run("Effect Stop", {})->isError());
    // "other" is neither a running id nor a running name, so the stop fails.
    EXPECT_TRUE(cm.run("Effect Stop", {"other"})->isError());
    EXPECT_FALSE(cm.run("Effect Stop", {std::to_string(id)})->isError()) << "stop by id";
    EXPECT_FALSE(EffectsRunning());

    // An empty start channel is accepted. The two copies of fx are then stopped together by name.
    cm.run("Effect Start", {"fx", "", "1"});
    cm.run("Effect Start", {"fx", "", "1"});
    EXPECT_FALSE(cm.run("Effect Stop", {"fx"})->isError()) << "stop by name";
    EXPECT_FALSE(EffectsRunning());
    cm.run("Effect Start", {"fx", "", "1"});
    EXPECT_FALSE(cm.run("Effects Stop All", {})->isError());
    EXPECT_FALSE(EffectsRunning());

    Json::Value d = cm.getDescriptions();
    bool described = false;
    for (const auto& c : d)
        if (c["name"].asString() == "Effect Start") described = c["args"].size() == 4;
    EXPECT_TRUE(described) << "Effect Start lists its four arguments";
}

// This polls cond every 5 ms until it holds or ms have passed. cond is called once more at the
// end, so the return value is its final state.
bool waitUntil(const std::function<bool()>& cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
}

TEST_F(EffectsTest, EntryWaitsForItsEffectUnlessInTheBackground) {
    ASSERT_TRUE(writeEffect(path("short.lseq"), 3, 3, 20, 1));
    ASSERT_TRUE(writeEffect(path("long.lseq"), 3, 2, 10000, 1));

    Json::Value cfg;
    cfg["effectName"] = "short";
    // The entry's parent is nullptr. Init only needs "effectName".
    PlaylistEntryEffect wait(nullptr);
    ASSERT_TRUE(wait.Init(cfg));
    // StartPlaying returns 1 when the effect has started.
    EXPECT_EQ(wait.StartPlaying(), 1);
    EXPECT_TRUE(wait.IsPlaying());
    EXPECT_TRUE(waitUntil(
        [&] {
            // The entry learns that its effect has ended only through Process, so each poll calls
            // it. The effect takes 3 frames × 20 ms = 60 ms.
            wait.Process();
            return wait.IsFinished();
        },
        5000))
        << "the entry ends with its 60 ms effect";

    Json::Value bg;
    bg["effectName"] = "long";
    bg["background"] = true;
    PlaylistEntryEffect background(nullptr);
    ASSERT_TRUE(background.Init(bg));
    // "long" runs 2 frames × 10000 ms = 20 s, yet the background entry reports finished at once
    // while the effect keeps running.
    background.StartPlaying();
    EXPECT_TRUE(background.IsFinished()) << "a background effect does not hold the playlist";
    EXPECT_TRUE(EffectsRunning());
    StopAllEffects();

    Json::Value held;
    held["effectName"] = "long";
    // The entry's startChannel is passed on to the effect and kept in GetConfig.
    held["startChannel"] = 7;
    PlaylistEntryEffect stopped(nullptr);
    ASSERT_TRUE(stopped.Init(held));
    stopped.StartPlaying();
    EXPECT_EQ(GetRunningEffectsJson()[0]["startChannel"].asInt(), 7);
    stopped.Stop();
    EXPECT_FALSE(EffectsRunning()) << "stopping the entry stops its effect";
    EXPECT_EQ(stopped.GetConfig()["startChannel"].asInt(), 7);

    Json::Value gone;
    gone["effectName"] = "gone";
    PlaylistEntryEffect missing(nullptr);
    ASSERT_TRUE(missing.Init(gone));
    // Init accepts an effect that does not exist, because the name is only checked when playing
    // starts. StartPlaying then returns 0.
    EXPECT_EQ(missing.StartPlaying(), 0);
    EXPECT_TRUE(missing.IsFinished()) << "a missing effect lets the playlist go on";

    Json::Value none;
    PlaylistEntryEffect unnamed(nullptr);
    EXPECT_FALSE(unnamed.Init(none));
}

TEST_F(EffectsTest, OutputThreadComposesEffectsOverTheSequenceData) {
    // The same function the output thread calls, on a full-size buffer.
    ASSERT_TRUE(writeEffect(path("fx.lseq"), 4, 1, 1000, 200, "3"));
    // The "sc" header of "3" puts the 4 channels at indexes 2 to 5.
    ASSERT_GT(StartEffect("fx", 0, 1, false), 0);
    std::vector<uint8_t> frame(LYRD_MAX_CHANNELS, 17);
    // This uses the real monotonic clock. The effect has one 1000 ms frame, so frame 0 is drawn.
    OverlayEffectData(frame.data(), uint32_t(frame.size()), ChannelOutputMonotonicNS());
    // The bytes next to the effect keep the sequence's 17, so the overlay only overwrites the
    // effect's own channels.
    EXPECT_EQ(frame[1], 17);
    EXPECT_EQ(frame[2], 200);
    EXPECT_EQ(frame[5], 200);
    EXPECT_EQ(frame[6], 17);
}

}  // namespace
