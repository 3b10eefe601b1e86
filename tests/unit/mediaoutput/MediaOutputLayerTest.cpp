// The media-output layer: output creation by extension, the one current
// output the remote side drives, late joining, and the persisted volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MediaTestUtil.h"
#include "common.h"
#include "mediaoutput/CinemaOut.h"
#include "mediaoutput/MediaOutput.h"
#include "platform/Warnings.h"
#include "settings.h"

using namespace mediatest;

namespace {

class MediaOutputLayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        UseNullAudio();
        dir = MakeMediaDir();
        ResetMediaOutputForTesting();
        settings.lyrMode = PLAYER_MODE;
        SetSetting("volume", "");
        SetSetting("VideoOutput", "");
    }
    void TearDown() override {
        ResetMediaOutputForTesting();
        settings.lyrMode = PLAYER_MODE;
        RemoveDir(dir);
    }
    std::string dir;
};

TEST_F(MediaOutputLayerTest, CreatesVlcOutputsForAudioAndVideoOnly) {
    ASSERT_TRUE(WriteWav(dir + "/music/a.WAV", 300));
    std::unique_ptr<MediaOutputBase> a(CreateMediaOutput("a.WAV", "--Disabled--"));
    EXPECT_NE(dynamic_cast<CinemaOutput*>(a.get()), nullptr);
    std::unique_ptr<MediaOutputBase> v(CreateMediaOutput("show.mp4", "--Disabled--"));
    EXPECT_NE(dynamic_cast<CinemaOutput*>(v.get()), nullptr);
    EXPECT_EQ(CreateMediaOutput("notes.txt", "--Disabled--"), nullptr);
    EXPECT_EQ(CreateMediaOutput("noextension", "--Disabled--"), nullptr);
    EXPECT_EQ(CreateMediaOutput("dir.mp3/", "--Disabled--"), nullptr);
}

TEST_F(MediaOutputLayerTest, DefaultVideoOutputFallsBackToDisabled) {
    EXPECT_EQ(ResolveVideoOutput("--Default--"), "--Disabled--");
    SetSetting("VideoOutput", "HDMI-A-1");
    EXPECT_EQ(ResolveVideoOutput("--Default--"), "HDMI-A-1");
    EXPECT_EQ(ResolveVideoOutput("fb1"), "fb1");
    EXPECT_EQ(ResolveVideoOutput(""), "--Disabled--");
}

TEST_F(MediaOutputLayerTest, RemoteSideOpensStartsMatchesAndCloses) {
    ASSERT_TRUE(WriteWav(dir + "/music/song.wav", 3000));
    EXPECT_FALSE(OpenMediaOutput("song"));  // no extension: no handler
    EXPECT_EQ(mediaOutput, nullptr);

    ASSERT_TRUE(OpenMediaOutput("song.wav"));
    EXPECT_TRUE(MatchesRunningMediaFilename("song.wav"));
    EXPECT_FALSE(MatchesRunningMediaFilename("other.wav"));
    EXPECT_FALSE(MatchesRunningMediaFilename(""));
    ASSERT_TRUE(StartMediaOutput("song.wav"));
    EXPECT_EQ(mediaOutputStatus->status, 1);
    MediaOutputBase* first = mediaOutput;
    EXPECT_TRUE(StartMediaOutput("song.wav")) << "already playing: nothing changes";
    EXPECT_EQ(mediaOutput, first);

    // A start for another file replaces the output.
    ASSERT_TRUE(WriteWav(dir + "/music/next.wav", 3000));
    ASSERT_TRUE(StartMediaOutput("next.wav"));
    EXPECT_TRUE(MatchesRunningMediaFilename("next.wav"));

    CloseMediaOutput();
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_EQ(mediaOutputStatus->status, 0);
    CloseMediaOutput();  // twice is harmless
}

TEST_F(MediaOutputLayerTest, StartOfAMissingFileFailsAndLeavesNoOutput) {
    EXPECT_FALSE(StartMediaOutput("missing.wav"));
    EXPECT_EQ(mediaOutput, nullptr);
    EXPECT_EQ(mediaOutputStatus->status, 0);
}

TEST_F(MediaOutputLayerTest, RemoteJoinsAtTheMastersPositionAndGivesUpOnMissingFiles) {
    ASSERT_TRUE(WriteWav(dir + "/music/late.wav", 8000));
    UpdateMasterMediaPosition("late.wav", 3.0f);
    EXPECT_EQ(mediaOutput, nullptr) << "a player does not follow positions on its own";

    settings.lyrMode = REMOTE_MODE;
    UpdateMasterMediaPosition("late.wav", 3.0f);
    ASSERT_TRUE(MatchesRunningMediaFilename("late.wav"));
    ASSERT_TRUE(PollUntil(
        [] {
            std::lock_guard<std::recursive_mutex> l(mediaOutputLock);
            return mediaOutput->Process() && mediaOutputStatus->mediaSeconds > 0.01f;
        },
        3000));
    EXPECT_GE(mediaOutputStatus->mediaSeconds, 2.9f);

    // Further positions trim the rate of the open output.
    UpdateMasterMediaPosition("late.wav", mediaOutputStatus->mediaSeconds + 0.5f);
    auto* vlc = dynamic_cast<CinemaOutput*>(mediaOutput);
    ASSERT_NE(vlc, nullptr);
    EXPECT_GT(vlc->GetSpeedController()->currentRate, 1.0f);

    CloseMediaOutput();
    UpdateMasterMediaPosition("absent.wav", 1.0f);
    EXPECT_EQ(mediaOutput, nullptr);
    UpdateMasterMediaPosition("absent.wav", 1.5f);  // not retried on every packet
    EXPECT_EQ(mediaOutput, nullptr);
}

int64_t fakeNowMS = 0;
int64_t FakeClockMS() {
    return fakeNowMS;
}

// On a reordering link the master's closing report of a song (its whole
// length) can arrive after its stop; joined, the song would be opened past
// its end and hold up the next song's start on the media worker.
TEST_F(MediaOutputLayerTest, APositionOfTheSongJustStoppedDoesNotReopenIt) {
    ASSERT_TRUE(WriteWav(dir + "/music/song.wav", 8000));
    settings.lyrMode = REMOTE_MODE;
    fakeNowMS = 100000;
    SetMediaLayerClockForTesting(FakeClockMS);
    ASSERT_TRUE(StartMediaOutput("song.wav"));
    CloseMediaOutput();  // the master's stop
    fakeNowMS += 5;
    UpdateMasterMediaPosition("song.wav", 20.0f);
    EXPECT_EQ(mediaOutput, nullptr) << "the straggler reopened the song";
    fakeNowMS += 1900;
    UpdateMasterMediaPosition("song.wav", 1.0f);
    EXPECT_EQ(mediaOutput, nullptr);
    // Later on the master really plays it (its open and start were lost):
    // the remote joins.
    fakeNowMS += 200;
    UpdateMasterMediaPosition("song.wav", 1.5f);
    EXPECT_TRUE(MatchesRunningMediaFilename("song.wav"));
    // Another file is joined at once.
    CloseMediaOutput();
    ASSERT_TRUE(WriteWav(dir + "/music/other.wav", 8000));
    UpdateMasterMediaPosition("other.wav", 0.5f);
    EXPECT_TRUE(MatchesRunningMediaFilename("other.wav"));
}

TEST_F(MediaOutputLayerTest, VolumeIsClampedAppliedToLiveOutputsAndSurvivesARestart) {
    ASSERT_TRUE(WriteWav(dir + "/music/v.wav", 2000));
    InitMediaOutput();
    EXPECT_EQ(getVolume(), 70);
    EXPECT_EQ(setVolume(150), 100);
    EXPECT_EQ(setVolume(-4), 0);
    EXPECT_EQ(setVolume(35), 35);
    EXPECT_EQ(getSetting("volume"), "35");

    std::unique_ptr<MediaOutputBase> out(CreateMediaOutput("v.wav", "--Disabled--"));
    EXPECT_EQ(out->GetVolume(), 35) << "a new output starts at the current volume";
    ASSERT_TRUE(out->Start(0));
    setVolume(60);
    out->Process();  // the owner applies it on its own thread
    EXPECT_EQ(out->GetVolume(), 60);
    out.reset();

    Json::Value saved;
    ASSERT_TRUE(LoadJsonFromFile(dir + "/config/volume.json", saved));
    EXPECT_EQ(saved["volume"].asInt(), 60);

    // As after a restart: the saved file wins over the settings file's value.
    ResetMediaOutputForTesting();
    SetSetting("volume", "20");
    InitMediaOutput();
    EXPECT_EQ(getVolume(), 60);
}

TEST_F(MediaOutputLayerTest, UnreadableVolumeFileFallsBackToTheSetting) {
    ASSERT_TRUE(WriteFile(dir + "/config/volume.json", "{ not json"));
    SetSetting("volume", "25");
    InitMediaOutput();
    EXPECT_EQ(getVolume(), 25);
    // The next change replaces the broken file with a good one.
    setVolume(30);
    Json::Value saved;
    ASSERT_TRUE(LoadJsonFromFile(dir + "/config/volume.json", saved));
    EXPECT_EQ(saved["volume"].asInt(), 30);
}

// On a full or broken card the answer was "Volume set" though nothing was
// saved: the caller learns it, a warning stands until a save succeeds, and
// the same value set again is tried again.
TEST_F(MediaOutputLayerTest, AVolumeThatCannotBeSavedIsReportedAndTriedAgain) {
    InitMediaOutput();
    std::string file = dir + "/config/volume.json";
    unlink(file.c_str());
    ASSERT_EQ(0, mkdir(file.c_str(), 0755));  // a rename over it fails, even for root
    auto warned = [] {
        for (const auto& w : WarningHolder::GetWarnings())
            if (w.find("volume could not be saved") != std::string::npos) return true;
        return false;
    };
    bool saved = true;
    EXPECT_EQ(45, setVolume(45, &saved));
    EXPECT_FALSE(saved);
    EXPECT_EQ(45, getVolume()) << "it still plays at the new volume";
    EXPECT_TRUE(warned());
    saved = true;
    setVolume(45, &saved);
    EXPECT_FALSE(saved);

    ASSERT_EQ(0, rmdir(file.c_str()));
    setVolume(45, &saved);
    EXPECT_TRUE(saved);
    EXPECT_FALSE(warned());
    Json::Value doc;
    ASSERT_TRUE(LoadJsonFromFile(file, doc));
    EXPECT_EQ(45, doc["volume"].asInt());

    // A full card again (the folder with the saved 45 set aside), then
    // mended, and the volume set back to the 45 the file holds: nothing
    // needs saving, and the warning goes too.
    std::string config = dir + "/config";
    std::string aside = dir + "/config-aside";
    ASSERT_EQ(0, rename(config.c_str(), aside.c_str()));
    ASSERT_EQ(0, mkdir(config.c_str(), 0755));
    ASSERT_EQ(0, mkdir(file.c_str(), 0755));
    setVolume(50, &saved);
    EXPECT_FALSE(saved);
    EXPECT_TRUE(warned());
    ASSERT_EQ(0, rmdir(file.c_str()));
    ASSERT_EQ(0, rmdir(config.c_str()));
    ASSERT_EQ(0, rename(aside.c_str(), config.c_str()));
    setVolume(45, &saved);
    EXPECT_TRUE(saved);
    EXPECT_FALSE(warned()) << "the volume in effect is the saved one";
}

TEST_F(MediaOutputLayerTest, VolumeGivenBeforeStartUpIsNotSaved) {
    setVolume(10);  // as the command line's -v does, before the layer starts
    EXPECT_FALSE(FileExists(dir + "/config/volume.json"));
    InitMediaOutput();
    EXPECT_EQ(getVolume(), 10) << "nothing saved: the command line value stays";
}

}  // namespace
