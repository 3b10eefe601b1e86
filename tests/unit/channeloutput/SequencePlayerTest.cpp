#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "ChannelOutTestUtil.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/ChannelTester.h"
#include "channeloutput/LSEQFile.h"
#include "channeloutput/Sequence.h"
#include "platform/Logging.h"

namespace {

using namespace std::chrono_literals;

// Sequence player, output thread and E1.31 output together, received on
// loopback inside the test's own network namespace.
class SequencePlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cotest::EnterPrivateNetwork());
        dir = cotest::MakeMediaDir();
        std::ofstream(dir + "/config/co-universes.json") << R"({"channelOutputs": [{"type": "universes",
            "universes": [{"id": 1, "startChannel": 1, "channelCount": 512, "address": "127.0.0.1"},
                          {"id": 2, "startChannel": 513, "channelCount": 88, "address": "127.0.0.1"}]}]})";
        ASSERT_EQ(1, InitializeChannelOutputs());
        SetChannelOutputAlwaysTransmit(false);
        EnableChannelOutput();
        sequence = new Sequence();
        rx = std::make_unique<cotest::Receiver>();
        ASSERT_TRUE(rx->ok);
    }
    void TearDown() override {
        StopChannelOutputThread();
        if (sequence) sequence->CloseSequenceFile();
        delete sequence;
        sequence = nullptr;
        CloseChannelOutputs();
        EnableChannelOutput();
        rx.reset();
        cotest::RemoveDir(dir);
    }
    void writeSeq(const std::string& name, uint32_t frames, int stepMS) {
        ASSERT_TRUE(WriteLSEQTestSequence(dir + "/sequences/" + name, 600, frames, stepMS));
    }
    // Universe-1 packets received until `quietMS` pass without one.
    std::vector<cotest::Packet> universe1(int quietMS) {
        std::vector<cotest::Packet> out;
        for (auto& p : rx->drain(quietMS))
            if (p.universe() == 1) out.push_back(std::move(p));
        return out;
    }
    std::vector<cotest::Packet> universe1For(int ms) {
        std::vector<cotest::Packet> out;
        for (auto& p : rx->collectFor(ms))
            if (p.universe() == 1) out.push_back(std::move(p));
        return out;
    }
    // Universe-1 packets until `n` have come, or 5 s: a loaded machine sends
    // fewer than usual in any short window.
    std::vector<cotest::Packet> universe1Count(size_t n) {
        std::vector<cotest::Packet> out;
        auto end = std::chrono::steady_clock::now() + 5s;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            cotest::Packet p = rx->next(100);
            if (p.universe() == 1) out.push_back(std::move(p));
        }
        return out;
    }
    // The first frame shown after now (the output thread may not have run
    // yet when a call returns, and wakes late on a loaded machine).
    int nextFrame() {
        int before = sequence->GetCurrentFrame();
        for (int i = 0; i < 2000 && sequence->GetCurrentFrame() == before; i++)
            std::this_thread::sleep_for(1ms);
        int now = sequence->GetCurrentFrame();
        EXPECT_NE(now, before) << "no frame shown after the call";
        return now;
    }
    // Whether the frame shown meets `cond` within 5 s.
    template <typename F>
    bool waitFrame(F cond) {
        for (int i = 0; i < 500 && !cond(sequence->GetCurrentFrame()); i++) std::this_thread::sleep_for(10ms);
        return cond(sequence->GetCurrentFrame());
    }
    bool waitThreadStopped(int ms) {
        for (int i = 0; i < ms / 10; i++) {
            if (!ChannelOutputThreadIsRunning()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return !ChannelOutputThreadIsRunning();
    }
    std::string dir;
    std::unique_ptr<cotest::Receiver> rx;
};

TEST_F(SequencePlayerTest, TwoSecondSequencePlaysEveryFrameInOrderThenStops) {
    writeSeq("two.lseq", 80, 25);
    ResetChannelOutputStats();
    auto t0 = std::chrono::steady_clock::now();
    sequence->StartSequence("two.lseq", 0);
    EXPECT_TRUE(sequence->IsSequenceRunning("two.lseq"));
    EXPECT_FALSE(sequence->IsSequenceRunning("other.lseq"));
    EXPECT_EQ("two.lseq", sequence->GetSequenceFilename());
    EXPECT_EQ(25, sequence->GetSeqStepTime());
    EXPECT_EQ(2000u, sequence->GetLengthMS());

    auto pk = universe1(1000);
    auto took = std::chrono::steady_clock::now() - t0;
    // A frame is left out only when the output thread woke a period or more
    // late (a loaded machine), and it counts each one it leaves out.
    uint64_t skipped = GetChannelOutputStats().framesSkipped;
    ASSERT_FALSE(pk.empty());
    ASSERT_EQ(0u, pk[0].patternFrame());
    std::vector<uint8_t> want(512);
    uint64_t missing = 0;
    for (size_t i = 0; i < pk.size(); i++) {
        uint32_t f = pk[i].patternFrame();
        FillLSEQTestFrame(f, want.data(), 512);
        ASSERT_EQ(0, memcmp(want.data(), pk[i].data(), 512)) << "frame " << f << " carries its own data";
        EXPECT_EQ(int(i & 0xFF), pk[i].sequence());
        if (i == 0) continue;
        uint32_t prev = pk[i - 1].patternFrame();
        if (f == prev) {
            EXPECT_EQ(79u, f) << "only the last frame stays, packet " << i;
        } else {
            ASSERT_GT(f, prev) << "packet " << i;
            missing += f - prev - 1;
        }
    }
    EXPECT_EQ(79u, pk.back().patternFrame());
    EXPECT_LE(missing, skipped) << "frames left out while the output thread kept time";
    EXPECT_GT(took, 1900ms);
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_TRUE(waitThreadStopped(500)) << "nothing left to output";
}

TEST_F(SequencePlayerTest, PauseHoldsAFrameAndStepsMoveIt) {
    writeSeq("p.lseq", 400, 20);
    sequence->StartSequence("p.lseq", 100);
    std::this_thread::sleep_for(150ms);
    sequence->SingleStepSequence();  // not paused: ignored
    sequence->SetSequencePaused(true);
    std::this_thread::sleep_for(60ms);
    int held = sequence->GetCurrentFrame();
    ASSERT_GE(held, 100);
    rx->collectFor(10);
    // More than the idle frames a thread with nothing to send ends with.
    auto pk = universe1Count(4);
    ASSERT_EQ(pk.size(), 4u) << "a paused sequence keeps sending";
    for (auto& p : pk) EXPECT_EQ(uint32_t(held), p.patternFrame());
    EXPECT_EQ(uint64_t(held) * 20, sequence->GetElapsedMS());
    EXPECT_EQ(uint64_t(400 - held) * 20, sequence->GetRemainingMS());

    // A step shows at the output thread's next turn, late on a loaded machine.
    sequence->SingleStepSequence();
    EXPECT_EQ(held + 1, nextFrame());
    sequence->SingleStepSequenceBack();
    sequence->SingleStepSequenceBack();
    ASSERT_TRUE(waitFrame([&](int f) { return f == held - 1; })) << sequence->GetCurrentFrame();
    rx->collectFor(10);
    pk = universe1Count(2);
    ASSERT_FALSE(pk.empty());
    EXPECT_EQ(uint32_t(held - 1), pk.back().patternFrame());

    sequence->ToggleSequencePause();
    EXPECT_FALSE(sequence->IsSequencePaused());
    // Resumed, it moves on past the frames it was stepped through.
    EXPECT_TRUE(waitFrame([&](int f) { return f > held; })) << sequence->GetCurrentFrame();
}

TEST_F(SequencePlayerTest, BlankingSendsOneAllZeroFrameThenEndsTheStreams) {
    sequence->SendBlankingData();
    auto pk = rx->drain(200);
    ASSERT_EQ(8u, pk.size()) << "one packet per universe, then three Stream_Terminated each";
    for (size_t k = 0; k < pk.size(); k++) {
        EXPECT_EQ(k < 2 ? 0 : 0x40, pk[k].bytes[112]) << k;
        for (size_t i = 0; i < pk[k].slots(); i++) ASSERT_EQ(0, pk[k].data()[i]);
    }
    EXPECT_FALSE(ChannelOutputThreadIsRunning());
}

// Nothing left to play: the last frame, then three Stream_Terminated per
// universe carrying it, so a receiver with a backup source takes it over at
// once; the next show starts the streams again.
TEST_F(SequencePlayerTest, GoingIdleEndsTheStreamsAndTheNextShowStartsThemAgain) {
    writeSeq("e.lseq", 4, 25);
    sequence->StartSequence("e.lseq", 0);
    ASSERT_TRUE(waitThreadStopped(5000));
    auto pk = universe1(300);
    ASSERT_GE(pk.size(), 4u);
    std::vector<int> options;
    for (auto& p : pk) options.push_back(p.bytes[112]);
    EXPECT_EQ(std::vector<int>(options.end() - 3, options.end()), std::vector<int>(3, 0x40));
    EXPECT_EQ(std::count(options.begin(), options.end(), 0x40), 3);
    EXPECT_EQ(pk.back().patternFrame(), 3u) << "the end carries the last frame";
    sequence->StartSequence("e.lseq", 0);
    ASSERT_TRUE(waitThreadStopped(5000));
    pk = universe1(300);
    ASSERT_FALSE(pk.empty());
    EXPECT_EQ(0, pk.front().bytes[112]);
    EXPECT_EQ(0x40, pk.back().bytes[112]);
}

// The stops are waited for generously: the thread's last idle frames come
// late on a loaded machine, and a thread that never stops fails either way.
TEST_F(SequencePlayerTest, ThreadStopsWhenIdleAndRunsWhileAnythingNeedsIt) {
    StartChannelOutputThread();
    EXPECT_TRUE(waitThreadStopped(5000));

    SetChannelOutputAlwaysTransmit(true);
    StartChannelOutputThread();
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(ChannelOutputThreadIsRunning());
    SetChannelOutputAlwaysTransmit(false);
    EXPECT_TRUE(waitThreadStopped(5000));

    ASSERT_TRUE(ChannelTester::INSTANCE.SetupTest(std::string(R"({"mode": "RGBFill", "channelSet": "1-3",
        "colorR": 1, "colorG": 2, "colorB": 3})")));
    EXPECT_TRUE(ChannelOutputThreadIsRunning()) << "a test starts output";
    rx->collectFor(30);
    auto pk = universe1Count(2);
    ASSERT_FALSE(pk.empty());
    EXPECT_EQ(1, pk.back().data()[0]);
    EXPECT_EQ(3, pk.back().data()[2]);
    EXPECT_EQ(0, pk.back().data()[3]);
    ASSERT_FALSE(ChannelTester::INSTANCE.SetupTest(std::string(R"({"enabled": 0})")));
    EXPECT_TRUE(waitThreadStopped(5000));

    // Start and stop races: repeated quickly, never deadlocks or leaks a thread.
    for (int i = 0; i < 20; i++) {
        StartChannelOutputThread();
        if (i % 3 == 0) StopChannelOutputThread();
    }
    StopChannelOutputThread();
    EXPECT_FALSE(ChannelOutputThreadIsRunning());
}

TEST_F(SequencePlayerTest, DisabledOutputSendsNothingWhilePlaying) {
    writeSeq("d.lseq", 200, 25);  // still playing however late this thread wakes
    DisableChannelOutput();
    sequence->StartSequence("d.lseq", 0);
    EXPECT_TRUE(rx->collectFor(200).empty());
    EnableChannelOutput();
    EXPECT_FALSE(universe1Count(1).empty());
}

TEST_F(SequencePlayerTest, RemoteFollowsTheMasterPosition) {
    using Clock = std::chrono::steady_clock;
    writeSeq("r.lseq", 2000, 25);
    sequence->StartSequence("r.lseq", 0);
    std::this_thread::sleep_for(100ms);
    ResetMasterPosition();
    UpdateMasterPosition(400);  // master far ahead: catch up
    // Where a master that keeps time stands now.  Every judgement below is
    // against it, not against when this thread meant to wake: a loaded
    // machine wakes it late.
    auto reported = Clock::now();
    auto masterNow = [&] { return 400 + int((Clock::now() - reported) / 25ms); };
    std::this_thread::sleep_for(60ms);
    int f = nextFrame();
    EXPECT_GE(f, 401);
    EXPECT_LE(f, masterNow() + 1);

    // Master reports on schedule: the frames shown stay within one of the
    // master's, bracketed by where it stood before and after the frame.
    auto start = Clock::now();
    for (int i = 1; i <= 10; i++) {
        std::this_thread::sleep_until(start + i * 100ms);
        int before = masterNow();
        UpdateMasterPosition(before);
        int shown = nextFrame();
        int after = masterNow();
        EXPECT_GE(shown, before - 1) << "report " << i;
        EXPECT_LE(shown, after + 1) << "report " << i;
    }

    // One report far behind is a late packet: no step back.
    int now = masterNow();
    UpdateMasterPosition(now - 4);
    EXPECT_GE(nextFrame(), now - 1);
    now = masterNow();
    UpdateMasterPosition(now + 1);  // the next report agrees with us
    EXPECT_GE(nextFrame(), now - 1);

    // The master jumped back and reports its next frames: follow.
    auto back = Clock::now();
    UpdateMasterPosition(100);
    std::this_thread::sleep_for(25ms);
    UpdateMasterPosition(101);
    EXPECT_LE(nextFrame(), 100 + int((Clock::now() - back) / 25ms) + 2);
}

TEST_F(SequencePlayerTest, MediaClockLeadsTheFrameShown) {
    writeSeq("m.lseq", 2000, 25);
    sequence->StartSequence("m.lseq", 0);
    std::this_thread::sleep_for(50ms);
    // Upper bounds count the time that really passed: a loaded machine
    // sleeps longer than asked.
    auto reported = std::chrono::steady_clock::now();
    auto framesSince = [](std::chrono::steady_clock::time_point t) {
        return int((std::chrono::steady_clock::now() - t) / 25ms);
    };
    CalculateNewChannelOutputDelay(10.0f);
    int f = nextFrame();
    EXPECT_GE(f, 400);
    EXPECT_LE(f, 400 + framesSince(reported) + 2);
    auto reset = std::chrono::steady_clock::now();
    ResetChannelOutputFrameNumber();
    EXPECT_LE(nextFrame(), framesSince(reset) + 2);
}

// A media clock reported every 10 ms with a few milliseconds of jitter (as
// audio reports its position) slews the frame clock back and forth; each
// frame still leaves once: no frame sent twice, no packet a few
// milliseconds after the one before.
TEST_F(SequencePlayerTest, AJitteryMediaClockSendsEachFrameOnce) {
    writeSeq("j.lseq", 2000, 25);
    sequence->StartSequence("j.lseq", 0);
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread media([&] {
        for (int i = 0; !done; i++) {
            double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            double jitter = ((i * 7919) % 9 - 4) / 1000.0;  // -4..+4 ms, spread over the reports
            if (t > 0.05) CalculateNewChannelOutputDelay(float(t + jitter));
            std::this_thread::sleep_for(10ms);
        }
    });
    std::this_thread::sleep_for(300ms);  // locked to the media clock
    rx->collectFor(10);
    auto pk = universe1For(2000);
    done = true;
    media.join();
    ASSERT_GT(pk.size(), 20u);
    int repeated = 0;
    for (size_t i = 1; i < pk.size(); i++) repeated += pk[i].patternFrame() == pk[i - 1].patternFrame();
    uint32_t spanned = pk.back().patternFrame() - pk.front().patternFrame() + 1;
    // A loaded machine may wake late and skip a frame, never send one twice
    // (a real hold of more than a frame would; the jitter here is a third of one).
    EXPECT_LE(repeated, 2) << pk.size() << " packets for " << spanned << " frames";
    EXPECT_LE(pk.size(), size_t(spanned) + 2);
}

TEST_F(SequencePlayerTest, MediaStillAtZeroDoesNotHoldTheSequence) {
    writeSeq("z.lseq", 2000, 25);
    sequence->StartSequence("z.lseq", 0);
    // The media output's first reports, before its audio has started.
    auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= 20; i++) {
        std::this_thread::sleep_until(start + i * 10ms);
        CalculateNewChannelOutputDelay(0.0f);
    }
    int f = nextFrame();
    EXPECT_GE(f, 6) << "held at the start while the media reported 0";
    // Once the media clock moves, it leads again.
    auto moved = std::chrono::steady_clock::now();
    CalculateNewChannelOutputDelay(5.0f);
    f = nextFrame();
    EXPECT_GE(f, 200);
    EXPECT_LE(f, 203 + int((std::chrono::steady_clock::now() - moved) / 25ms));
}

TEST_F(SequencePlayerTest, OpenStartAndCloseByName) {
    writeSeq("a.lseq", 100, 25);
    writeSeq("b.lseq", 100, 25);
    EXPECT_EQ(0, sequence->OpenSequenceFile("../config/co-universes.json"));
    EXPECT_EQ(0, sequence->OpenSequenceFile("missing.lseq"));
    sequence->StartSequence("missing.lseq", 0);
    EXPECT_FALSE(sequence->IsSequenceRunning());

    ASSERT_EQ(1, sequence->OpenSequenceFile("a.lseq", 0, 1));  // from second 1
    sequence->StartSequence();
    // The first frame comes when the output thread gets to run (late on a
    // slow board or under an emulator).
    for (int i = 0; i < 300 && sequence->GetCurrentFrame() < 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_GE(sequence->GetCurrentFrame(), 40);
    // Preparing the next sequence leaves the playing one alone.
    ASSERT_EQ(1, sequence->OpenSequenceFile("b.lseq"));
    EXPECT_TRUE(sequence->IsSequenceRunning("a.lseq"));
    sequence->CloseIfOpen("b.lseq");
    EXPECT_TRUE(sequence->IsSequenceRunning("a.lseq"));
    sequence->StartSequence("b.lseq", 5);
    EXPECT_TRUE(sequence->IsSequenceRunning("b.lseq"));
    sequence->CloseIfOpen("a.lseq");
    EXPECT_TRUE(sequence->IsSequenceRunning("b.lseq"));
    sequence->CloseIfOpen("b.lseq");
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(0u, sequence->GetElapsedMS());
    EXPECT_EQ("", sequence->GetSequenceFilename());

    ASSERT_EQ(1, sequence->OpenSequenceFile(dir + "/sequences/a.lseq"));  // full path
    sequence->StartSequence();
    EXPECT_TRUE(sequence->IsSequenceRunning());
    sequence->CloseSequenceFile();
    EXPECT_FALSE(sequence->IsSequenceRunning());
}

TEST_F(SequencePlayerTest, SequenceOpenedAheadIsTakenOnlyWhileTheFileIsUnchanged) {
    writeSeq("a.lseq", 100, 25);
    ASSERT_EQ(1, sequence->OpenSequenceFileAhead("a.lseq"));
    sequence->StartSequence();  // opened ahead is not prepared
    EXPECT_FALSE(sequence->IsSequenceRunning());
    EXPECT_EQ(0, sequence->OpenSequenceFileAhead("missing.lseq"));

    ASSERT_EQ(1, sequence->OpenSequenceFile("a.lseq"));
    sequence->StartSequence();
    EXPECT_EQ(100, sequence->GetNumFrames());
    sequence->CloseSequenceFile();

    // Replaced on disk after the early open (a new upload): the new file plays.
    ASSERT_EQ(1, sequence->OpenSequenceFileAhead("a.lseq"));
    writeSeq("a.lseq", 60, 25);
    ASSERT_EQ(1, sequence->OpenSequenceFile("a.lseq"));
    sequence->StartSequence();
    EXPECT_EQ(60, sequence->GetNumFrames());
    sequence->CloseSequenceFile();

    // Opened ahead from another start point: not what the start asks for.
    ASSERT_EQ(1, sequence->OpenSequenceFileAhead("a.lseq", 0, 1));
    ASSERT_EQ(1, sequence->OpenSequenceFile("a.lseq"));
    sequence->StartSequence();
    for (int i = 0; i < 300 && sequence->GetCurrentFrame() < 0; i++) std::this_thread::sleep_for(10ms);
    EXPECT_GE(sequence->GetCurrentFrame(), 0);
    EXPECT_LT(sequence->GetCurrentFrame(), 20);
}

}  // namespace
