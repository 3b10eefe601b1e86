// The master's media position as a remote estimates it from media sync
// reports (MediaPositionFilter), and a remote's media following those
// reports in a closed loop (RemoteMediaSync): lost, late and bursting
// reports must not move the remote's media; a real move of the master's
// timeline is followed by rate, not by a jump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mediaoutput/MediaPositionFilter.h"
#include "mediaoutput/RemoteMediaSync.h"

namespace {

constexpr int64_t MS = 1000000;
constexpr int64_t S = 1000 * MS;
// The master reports every half second of its media.
constexpr int64_t REPORT = 500 * MS;
constexpr int64_t T0 = 1000 * S;  // an arbitrary monotonic origin

using Verdict = MediaPositionFilter::Verdict;

// The master started its media at T0 + start: at monotonic time t it is at
// (t - T0 - start) seconds.
double masterAt(int64_t t, int64_t start = 0) {
    return static_cast<double>(t - T0 - start) / 1e9;
}

class MediaPositionFilterTest : public ::testing::Test {
protected:
    // Reports n..n+count-1 on time, with a small alternating jitter of the
    // master's reading (+-jitterMS).
    void onTime(int n, int count, double jitterMS = 0.8) {
        for (int i = n; i < n + count; i++) {
            int64_t t = T0 + i * REPORT;
            double jitter = (i % 2 ? jitterMS : -jitterMS) / 1000.0;
            EXPECT_EQ(filter.Add(t, masterAt(t) + jitter), Verdict::Taken) << "report " << i;
        }
    }
    double errorMS(int64_t t, int64_t start = 0) {
        return (filter.EstimateAt(t) - masterAt(t, start)) * 1000.0;
    }

    MediaPositionFilter filter;
};

TEST_F(MediaPositionFilterTest, ReportsOnTimeGiveTheMastersLineAndLostOnesLeaveIt) {
    EXPECT_FALSE(filter.HasEstimate());
    onTime(1, 6);
    ASSERT_TRUE(filter.HasEstimate());
    EXPECT_NEAR(errorMS(T0 + 6 * REPORT + 100 * MS), 0.0, 1.0);
    // Reports 7 to 9 are lost: the estimate still runs on with the master.
    EXPECT_NEAR(errorMS(T0 + 9 * REPORT + 400 * MS), 0.0, 1.0);
    onTime(10, 2);
    EXPECT_NEAR(errorMS(T0 + 11 * REPORT), 0.0, 1.0);
    EXPECT_EQ(filter.dropped, 0);
}

TEST_F(MediaPositionFilterTest, ALateReportIsDroppedAndMovesNothing) {
    onTime(1, 6);
    int64_t t = T0 + 7 * REPORT;
    double before = filter.EstimateAt(t + 40 * MS);
    // Held up 40 ms (the network, a busy board): it names where the master
    // was 40 ms before it arrived.
    EXPECT_EQ(filter.Add(t + 40 * MS, masterAt(t)), Verdict::Dropped);
    EXPECT_DOUBLE_EQ(filter.EstimateAt(t + 40 * MS), before);
    onTime(8, 1);
    EXPECT_NEAR(errorMS(T0 + 8 * REPORT), 0.0, 1.0);
    // A report a few milliseconds late is within the line's spread: taken,
    // and the median does not follow it.
    t = T0 + 9 * REPORT;
    EXPECT_EQ(filter.Add(t + 6 * MS, masterAt(t)), Verdict::Taken);
    EXPECT_NEAR(errorMS(t + 6 * MS), 0.0, 1.0);
    // So is the master's closing report, which names the song's whole
    // length when its output ended early.
    EXPECT_EQ(filter.Add(T0 + 10 * REPORT, 12.0), Verdict::Dropped);
    EXPECT_NEAR(errorMS(T0 + 10 * REPORT), 0.0, 1.0);
}

TEST_F(MediaPositionFilterTest, ABurstOfHeldBackReportsMovesNothing) {
    onTime(1, 6);
    // Reports 7 to 10 were held back and arrive together, 2 ms apart, with
    // the newest on time.
    int64_t arrival = T0 + 10 * REPORT - 6 * MS;
    for (int i = 7; i <= 10; i++) {
        int64_t at = arrival + (i - 7) * 2 * MS;
        Verdict v = filter.Add(at, masterAt(T0 + i * REPORT));
        EXPECT_NE(v, Verdict::Moved) << "report " << i;
        EXPECT_NEAR(errorMS(at), 0.0, 1.0) << "report " << i;
    }
    EXPECT_EQ(filter.moved, 0);
    EXPECT_GE(filter.dropped, 3);
    onTime(11, 2);
    EXPECT_NEAR(errorMS(T0 + 12 * REPORT), 0.0, 1.0);
}

TEST_F(MediaPositionFilterTest, AStepOfTheMastersClockIsFollowedOnceASecondReportAgrees) {
    onTime(1, 6);
    // The master's media jumps 300 ms ahead (its clock stepped, or it seeked)
    // and plays on from there.
    const int64_t step = -300 * MS;
    int64_t t = T0 + 7 * REPORT;
    EXPECT_EQ(filter.Add(t, masterAt(t, step)), Verdict::Dropped);
    EXPECT_NEAR(errorMS(t), 0.0, 1.0) << "one report alone moves nothing";
    t += REPORT;
    EXPECT_EQ(filter.Add(t, masterAt(t, step)), Verdict::Moved);
    EXPECT_NEAR(errorMS(t, step), 0.0, 1.0);
    t += REPORT;
    EXPECT_EQ(filter.Add(t, masterAt(t, step)), Verdict::Taken);
    EXPECT_NEAR(errorMS(t, step), 0.0, 1.0);

    // A step back of 40 ms (libVLC's clock at the end of a song) the same.
    const int64_t back = step + 40 * MS;
    t += REPORT;
    EXPECT_EQ(filter.Add(t, masterAt(t, back)), Verdict::Dropped);
    t += REPORT;
    EXPECT_EQ(filter.Add(t, masterAt(t, back)), Verdict::Moved);
    EXPECT_NEAR(errorMS(t, back), 0.0, 1.0);
    EXPECT_EQ(filter.moved, 2);
}

TEST_F(MediaPositionFilterTest, AfterASilenceLongerThanTheWindowTheFirstReportIsTaken) {
    onTime(1, 4);
    int64_t t = T0 + 4 * REPORT + MediaPositionFilter::WINDOW_NS + REPORT;
    // The master went on elsewhere meanwhile (a new song of the same name).
    EXPECT_EQ(filter.Add(t, 1.25), Verdict::Taken);
    EXPECT_NEAR(filter.EstimateAt(t + REPORT), 1.75, 1e-6);
    filter.Reset();
    EXPECT_FALSE(filter.HasEstimate());
    EXPECT_EQ(filter.Add(t, std::nan("")), Verdict::Dropped);
    EXPECT_FALSE(filter.HasEstimate());
}

// ---- a remote's media in a closed loop

// A player whose position runs at the rate it was last given.
struct SimPlayer : RatePlayer {
    double position = 0;  // seconds
    float rate = 1.0f;
    std::vector<float> rates;
    std::vector<int64_t> seeks;
    void SetRate(float r) override {
        rate = r;
        rates.push_back(r);
    }
    void SeekMS(int64_t ms) override {
        position = ms / 1000.0;
        seeks.push_back(ms);
    }
    void run(int64_t ns) { position += rate * (ns / 1e9); }
};

class RemoteMediaSyncTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { sync.useFine = GetParam(); }

    // Plays `reports` half seconds; `report(i, t)` gives the master position
    // the report arriving at t carries (NaN: lost).  The remote's media is
    // `offsetMS` ahead of the master at the start.
    template <typename F>
    void play(int reports, F report) {
        for (int i = 0; i < reports; i++) {
            int64_t t = now + REPORT;
            player.run(REPORT);
            now = t;
            double m = report(i, t);
            if (!std::isnan(m)) sync.Follow(t, static_cast<float>(player.position), static_cast<float>(m));
        }
    }
    void start(double masterSeconds, double offsetMS) {
        now = T0;
        player.position = masterSeconds + offsetMS / 1000.0;
        master0 = masterSeconds;
    }
    double master(int64_t t) const { return master0 + (t - T0) / 1e9; }
    double errorMS() const { return (player.position - master(now)) * 1000.0; }

    SimPlayer player;
    RateHistory history;
    RemoteMediaSync sync{player, history};
    int64_t now = T0;
    double master0 = 0;
};

TEST_P(RemoteMediaSyncTest, LateLostAndBurstingReportsDoNotMoveTheMedia) {
    start(20.0, 0.0);
    play(6, [&](int, int64_t t) { return master(t); });
    ASSERT_TRUE(player.rates.empty());
    // One report 40 ms late, one lost, the master's closing report, then
    // three held back and delivered with the fourth.
    play(1, [&](int, int64_t t) { return master(t - 40 * MS); });
    play(1, [&](int, int64_t) { return std::nan(""); });
    play(1, [&](int, int64_t t) { return master(t) + 1.2; });
    play(1, [&](int, int64_t t) { return master(t); });
    for (int back = 3; back >= 0; back--)
        sync.Follow(now, float(player.position), float(master(now - back * REPORT)));
    play(4, [&](int, int64_t t) { return master(t); });
    EXPECT_TRUE(player.rates.empty()) << "first rate " << (player.rates.empty() ? 0 : player.rates[0]);
    EXPECT_TRUE(player.seeks.empty());
    EXPECT_EQ(sync.rateChanges, 0);
}

TEST_P(RemoteMediaSyncTest, AStartOffsetIsTrimmedOutByRateAndTheRateReturnsToNormal) {
    // 15 ms behind: inside the step controller's old dead band, which left
    // it for the whole song.
    start(0.5, -15.0);
    play(20, [&](int, int64_t t) { return master(t); });
    EXPECT_LE(std::fabs(errorMS()), RemoteMediaSync::FILTERED_DEAD_BAND_MS + 0.5);
    EXPECT_FALSE(player.rates.empty());
    EXPECT_LE(sync.rateChanges, 8) << "a few corrections, not one per report";
    EXPECT_FLOAT_EQ(player.rate, 1.0f);
    EXPECT_TRUE(player.seeks.empty());
}

TEST_P(RemoteMediaSyncTest, AStepOfTheMastersClockIsTrimmedByRateNotByAJump) {
    start(20.0, 0.0);
    play(6, [&](int, int64_t t) { return master(t); });
    master0 += 0.3;  // the master's media is 300 ms further on from now
    size_t before = player.rates.size();
    play(1, [&](int, int64_t t) { return master(t); });
    EXPECT_EQ(player.rates.size(), before) << "one report alone moves nothing";
    play(40, [&](int, int64_t t) { return master(t); });
    EXPECT_TRUE(player.seeks.empty());
    EXPECT_LT(std::fabs(errorMS()), 5.0);
    EXPECT_FLOAT_EQ(player.rate, 1.0f);
    // Far away (a seek on the master) the remote jumps, once.
    master0 += 30.0;
    play(4, [&](int, int64_t t) { return master(t); });
    EXPECT_EQ(player.seeks.size(), 1u);
    EXPECT_EQ(sync.seeks, 1);
}

INSTANTIATE_TEST_SUITE_P(Controllers, RemoteMediaSyncTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Fine" : "Steps"; });

}  // namespace
