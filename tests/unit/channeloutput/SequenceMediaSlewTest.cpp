// The sequence player following its own media clock, driven with synthetic
// times (no output thread): a small disagreement is slewed out gently, so
// that remotes following this player's frame reports can keep up; a large
// one is still jumped to at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ChannelOutTestUtil.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/LSEQFile.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/SyncSender.h"
#include "settings.h"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t T0 = 5000 * 1000 * MS;
constexpr int STEP_MS = 25;

class SequenceMediaSlewTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSetting("LockstepEnabled", master ? "1" : "0");
        if (master) SetSyncSender(&reports);
        dir = cotest::MakeMediaDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(WriteLSEQTestSequence(dir + "/sequences/s.lseq", 64, 4000, STEP_MS));
        ASSERT_EQ(1, seq.OpenSequenceFile("s.lseq"));
        seq.StartSequence();
        // This test drives the frames itself.
        StopChannelOutputThread();
        frame.resize(64);
        next = seq.ProduceFrame(T0, frame.data(), uint32_t(frame.size()));  // frame 0 at T0
    }
    void TearDown() override {
        seq.CloseSequenceFile();
        SetSyncSender(nullptr);
        SetSetting("LockstepEnabled", "0");
        cotest::RemoveDir(dir);
    }
    // Plays on to `until`, one frame at each due time, with the media
    // reporting every 10 ms that it is at (t - T0) - mediaLateMS.
    void playTo(int64_t until, double mediaLateMS) {
        for (int64_t t = lastMedia + 10 * MS; t <= until; t += 10 * MS) {
            while (next <= t) {
                int64_t at = next;
                next = seq.ProduceFrame(at, frame.data(), uint32_t(frame.size()));
                seq.AfterFrame();
                if (!reports.frames.empty() && reports.frames.back().at < 0) {
                    reports.frames.back().at = at;
                    reports.frames.back().nextDue = next;
                }
            }
            seq.UpdateMediaPosition(float((t - T0) / 1e9 - mediaLateMS / 1000.0), t);
            lastMedia = t;
        }
    }
    // How much later than from T0 the next frame is due, in ms (asked at the
    // last media report).
    double shiftMS() {
        next = seq.ProduceFrame(lastMedia, frame.data(), uint32_t(frame.size()));
        int64_t f = seq.GetCurrentFrame() + 1;  // the frame `next` is due for
        return double(next - T0 - f * STEP_MS * MS) / MS;
    }

    // The frame reports a master sends: the frame, its seconds, when it was
    // shown and when the next frame was then due.
    struct Reports : SyncSender {
        struct Report {
            int frame;
            double seconds;
            bool urgent;
            int64_t at = -1;
            int64_t nextDue = -1;
        };
        std::vector<Report> frames;
        bool IsSendingSync() const override { return true; }
        void SendSeqOpenPacket(const std::string&) override {}
        void SendSeqSyncStartPacket(const std::string&) override {}
        void SendSeqSyncStopPacket(const std::string&) override {}
        void SendSeqSyncPacket(const std::string&, int f, float seconds, bool urgent) override {
            frames.push_back({f, seconds, urgent});
        }
        void SendMediaOpenPacket(const std::string&) override {}
        void SendMediaSyncStartPacket(const std::string&) override {}
        void SendMediaSyncStopPacket(const std::string&) override {}
        void SendMediaSyncPacket(const std::string&, float) override {}
        void SendBlankingDataPacket() override {}
    } reports;
    bool master = false;
    std::string dir;
    Sequence seq;
    std::vector<uint8_t> frame;
    int64_t next = 0;
    int64_t lastMedia = T0 + 40 * MS;
};

TEST_F(SequenceMediaSlewTest, AFrameOfDisagreementIsSlewedOutAtAFewPercent) {
    // The media's first positions come 24 ms behind the frames shown.
    playTo(T0 + 140 * MS, 24.0);
    EXPECT_GT(shiftMS(), 0.5) << "moving towards the media";
    EXPECT_LT(shiftMS(), 4.0) << "not a frame within a few reports";
    playTo(T0 + 640 * MS, 24.0);
    EXPECT_LT(shiftMS(), 14.0) << "at most a few percent of the time passed";
    playTo(T0 + 3000 * MS, 24.0);
    EXPECT_NEAR(shiftMS(), 24.0, 1.0) << "and it gets there";
}

TEST_F(SequenceMediaSlewTest, MoreThanTwoFramesOffIsJumpedToAtOnce) {
    playTo(T0 + 100 * MS, 0.0);
    EXPECT_NEAR(shiftMS(), 0.0, 0.5);
    playTo(T0 + 120 * MS, 110.0);  // over four frames behind: re-anchored
    EXPECT_NEAR(shiftMS(), 110.0, 1.0);
}

// A remote following its master's frame reports, each dated by its arrival:
// one report held up on the way (a busy relay) puts the master behind by as
// much.  It is not followed until a second agrees; a master that really fell
// behind is followed from its second report.
TEST_F(SequenceMediaSlewTest, ALateMasterReportWaitsForASecondThatAgrees) {
    auto reportAt = [&](int64_t t, double lateMS) {
        while (next <= t) {
            int64_t at = next;
            next = seq.ProduceFrame(at, frame.data(), uint32_t(frame.size()));
        }
        seq.UpdateMasterPosition(double(t - T0) / (STEP_MS * MS) - lateMS / STEP_MS, t, 0.0);
        lastMedia = t;
    };
    int64_t t = T0 + 100 * MS;
    for (int i = 0; i < 10; i++, t += 100 * MS) reportAt(t, 0.0);
    EXPECT_NEAR(shiftMS(), 0.0, 0.2) << "locked to a master on time";

    reportAt(t, 10.0);  // held up 10 ms
    EXPECT_NEAR(shiftMS(), 0.0, 0.2) << "one late report moves nothing";
    reportAt(t += 100 * MS, 0.0);
    EXPECT_NEAR(shiftMS(), 0.0, 0.2);
    reportAt(t += 100 * MS, 1.0);  // jitter under the limit is followed as before
    EXPECT_NEAR(shiftMS(), 0.5, 0.2);

    reportAt(t += 100 * MS, 10.0);  // the master fell behind: two reports say so
    reportAt(t += 100 * MS, 10.0);
    EXPECT_GT(shiftMS(), 4.0) << "followed from the second report";
}

class MasterMediaSlewTest : public SequenceMediaSlewTest {
protected:
    MasterMediaSlewTest() { master = true; }
};

// A master slewing to its media moves its timeline only right after a frame
// it reports, and that report's seconds say where the timeline then stands:
// a remote reading them knows when the next frame comes, to the
// microsecond, before it comes.
TEST_F(MasterMediaSlewTest, EachMoveIsToldInTheReportOfTheFrameBeforeIt) {
    playTo(T0 + 1500 * MS, 24.0);
    int told = 0;
    for (const auto& r : reports.frames) {
        ASSERT_GE(r.at, 0);
        double position = r.seconds * 1000.0 / STEP_MS;  // at the moment the frame was shown
        double expectedNext = double(r.at) + (r.frame + 1 - position) * STEP_MS * MS;
        EXPECT_NEAR(double(r.nextDue), expectedNext, 0.01 * MS) << "frame " << r.frame;
        if (std::fabs(position - r.frame) > 1e-4) {
            told++;
            EXPECT_TRUE(r.urgent) << "a told move goes at once, frame " << r.frame;
        }
    }
    EXPECT_GT(told, 10) << "the slew is told in steps, not one jump";
    EXPECT_NEAR(shiftMS(), 24.0, 2.0) << "and the master still follows its media";
}

// A master's smaller wobbles of its media clock are held back: no report
// tells of them and its timeline stays where it is.
TEST_F(MasterMediaSlewTest, WobblesUnderHalfAMillisecondMoveNothing) {
    playTo(T0 + 500 * MS, 0.3);
    EXPECT_NEAR(shiftMS(), 0.0, 0.01);
    for (const auto& r : reports.frames) EXPECT_NEAR(r.seconds, r.frame * STEP_MS / 1000.0, 1e-6);
}

}  // namespace
