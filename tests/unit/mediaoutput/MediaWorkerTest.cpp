// The media worker and what runs on it: libVLC's slow calls leave the
// caller's thread, in the order they were asked for; outputs and entries
// opened ahead of their start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MediaTestUtil.h"
#include "common.h"
#include "mediaoutput/CinemaOut.h"
#include "mediaoutput/MediaOutput.h"
#include "mediaoutput/VLCWorker.h"
#include "platform/MediaDetails.h"
#include "playlist/ClipEntry.h"
#include "playlist/Playlist.h"
#include "settings.h"

using namespace mediatest;

namespace {

// A job that holds the worker until released, as a slow stop of libVLC would.
class Gate {
public:
    ~Gate() { Release(); }  // a failed test must not leave the worker held
    void Hold(VLCWorker& w) {
        w.Post([this] {
            std::unique_lock<std::mutex> l(lock);
            entered = true;
            changed.notify_all();
            changed.wait(l, [this] { return open; });
        });
        std::unique_lock<std::mutex> l(lock);
        changed.wait(l, [this] { return entered; });
    }
    void Release() {
        std::lock_guard<std::mutex> l(lock);
        open = true;
        changed.notify_all();
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

TEST(VLCWorkerTest, RunsJobsInOrderOffTheCallerAndInlineOnceShutDown) {
    VLCWorker w;
    std::mutex lock;
    std::vector<int> order;
    Gate gate;
    gate.Hold(w);
    for (int i = 0; i < 5; i++)
        w.Post([&, i] {
            std::lock_guard<std::mutex> l(lock);
            order.push_back(i);
        });
    EXPECT_EQ(w.Pending(), 6u) << "the caller never waits for the held job";
    gate.Release();
    w.Drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(w.Pending(), 0u);

    w.Shutdown();
    bool ran = false;
    w.Post([&] { ran = true; });
    EXPECT_TRUE(ran) << "after the shutdown a job runs on the caller's thread";
}

class MediaWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseNullAudio();
        dir = MakeMediaDir();
        ResetMediaOutputForTesting();
        SetSetting("VideoOutput", "");
    }
    void TearDown() override {
        ResetMediaOutputForTesting();
        RemoveDir(dir);
    }
    std::string dir;
};

TEST_F(MediaWorkerTest, AStartBehindASlowStopReportsStartingAndPlaysOnceItRan) {
    ASSERT_TRUE(WriteWav(dir + "/music/a.wav", 3000));
    ASSERT_TRUE(WriteWav(dir + "/music/b.wav", 3000));
    MediaOutputStatus statusA, statusB;
    auto a = std::make_unique<CinemaOutput>("a.wav", &statusA, "--Disabled--");
    ASSERT_TRUE(a->Start(0));
    ASSERT_TRUE(PollUntil([&] { return a->Process() && statusA.mediaSeconds > 0.2f; }, 3000));

    Gate gate;
    gate.Hold(VLCWorker::Instance());
    // Off this thread: calls that waited for the worker would wait until the
    // gate opens, which only this thread does.
    std::unique_ptr<CinemaOutput> b;
    auto started = std::async(std::launch::async, [&] {
        a.reset();  // its stop is queued behind the held job
        b = std::make_unique<CinemaOutput>("b.wav", &statusB, "--Disabled--");
        return b->Start(0);
    });
    if (started.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        gate.Release();  // lets them end, and the test with them
        FAIL() << "closing and opening waited for the worker";
    }
    ASSERT_TRUE(started.get());
    for (int i = 0; i < 5; i++) {
        EXPECT_TRUE(b->Process()) << "starting, not ended";
        EXPECT_EQ(statusB.mediaSeconds, 0.0f);
        EXPECT_FALSE(b->PlayerStarted());
        SleepMS(20);
    }
    gate.Release();
    EXPECT_TRUE(PollUntil([&] { return b->Process() && statusB.mediaSeconds > 0.2f; }, 3000));
    EXPECT_TRUE(b->PlayerStarted());
}

TEST_F(MediaWorkerTest, EntryOpenedAheadStartsWithThatOutputAndLeavesTheSharedStatusAlone) {
    ASSERT_TRUE(WriteWav(dir + "/music/next.wav", 2000));
    Playlist pl;
    ClipEntry e(&pl);
    Json::Value cfg = LoadJsonFromString(R"({"type":"media","mediaName":"next.wav"})");
    ASSERT_TRUE(e.Init(cfg));

    // Another entry's song plays meanwhile: its position stays as shown.
    mediaOutputStatus->status = 1;
    mediaOutputStatus->mediaSeconds = 12.5f;
    ASSERT_TRUE(e.Prep());
    EXPECT_TRUE(e.HasPreparedOutput());
    WaitForMediaWorker();
    EXPECT_EQ(mediaOutputStatus->status, 1);
    EXPECT_EQ(mediaOutputStatus->mediaSeconds, 12.5f);

    ASSERT_EQ(e.StartPlaying(), 1);
    EXPECT_FALSE(e.HasPreparedOutput());
    ASSERT_NE(e.mediaOutput, nullptr);
    EXPECT_EQ(e.mediaOutput->m_mediaOutputStatus, mediaOutputStatus);
    EXPECT_EQ(mediaOutputStatus->mediaSeconds, 0.0f);
    EXPECT_TRUE(PollUntil(
        [&] {
            e.Process();
            return mediaOutputStatus->mediaSeconds > 0.2f;
        },
        3000));
    EXPECT_EQ(MediaDetails::INSTANCE.filename, "next.wav") << "the details read ahead are shown";
    e.Stop();

    // An entry that will not play next lets its output go.
    ASSERT_TRUE(e.Prep());
    e.Unprep();
    EXPECT_FALSE(e.HasPreparedOutput());
}

}  // namespace
