// The sequence player following its own media clock, driven with synthetic
// times (no output thread): a small disagreement is slewed out gently, so
// that remotes following this player's frame reports can keep up; a large
// one is still jumped to at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ChannelOutTestUtil.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/LSEQFile.h"
#include "channeloutput/Sequence.h"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t T0 = 5000 * 1000 * MS;
constexpr int STEP_MS = 25;

class SequenceMediaSlewTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        cotest::RemoveDir(dir);
    }
    // Plays on to `until`, one frame at each due time, with the media
    // reporting every 10 ms that it is at (t - T0) - mediaLateMS.
    void playTo(int64_t until, double mediaLateMS) {
        for (int64_t t = lastMedia + 10 * MS; t <= until; t += 10 * MS) {
            while (next <= t) next = seq.ProduceFrame(next, frame.data(), uint32_t(frame.size()));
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

}  // namespace
