// A media output that cannot play is told, not only logged: the causes
// libVLC names, one warning per cause naming the file, counted once per
// song, libVLC's repeated lines logged once, and all of it gone when a later
// song plays fine.
#include <gtest/gtest.h>

#include <string>

#include "mediaoutput/MediaHealth.h"
#include "platform/Warnings.h"

namespace {

using Cause = MediaHealth::Cause;

// Classify returns whether a libVLC line is a problem and, if it is, writes its cause. Late-buffer
// and late-picture lines are not problems.
TEST(MediaHealthTest, LibVLCErrorsAreSortedByCause) {
    struct Case {
        const char* text;
        bool problem;
        Cause cause;
    };
    const Case cases[] = {
        {"cannot open ALSA device \"hw:7,0\": No such file or directory", true, Cause::AudioDevice},
        {"failed to create audio output", true, Cause::AudioDevice},
        {"audio output creation failed", true, Cause::AudioDevice},
        {"failed to create video output", true, Cause::VideoDevice},
        {"Your input can't be opened", true, Cause::OpenFile},
        {"Could not open /media/music/broken.mp4: Unknown error 1094995529", true, Cause::OpenFile},
        {"VLC is unable to open the MRL 'file:///x.mp3'. Check the log for details.", true, Cause::OpenFile},
        {"buffer too late (123 us): dropped", false, Cause::AudioDevice},
        {"picture is too late to be displayed", false, Cause::AudioDevice},
    };
    for (const Case& c : cases) {
        // FailedMidSong is never an expected cause here, so a problem line that left got unwritten
        // would fail the cause check.
        Cause got = Cause::FailedMidSong;
        EXPECT_EQ(c.problem, MediaHealth::Classify(c.text, got)) << c.text;
        if (c.problem) {
            EXPECT_EQ(int(c.cause), int(got)) << c.text;
        }
    }
    EXPECT_STREQ("audio_device", MediaHealth::CauseName(Cause::AudioDevice));
    EXPECT_STREQ("failed_mid_song", MediaHealth::CauseName(Cause::FailedMidSong));
}

TEST(MediaHealthTest, AWarningNamesTheSongUntilALaterSongPlaysFine) {
    WarningHolder::ClearWarnings();
    MediaHealth h;
    h.SongStarting("/media/music/first.wav");
    const std::string alsa = "cannot open ALSA device \"hw:7,0\": No such file or directory";
    int logged = 0;
    // There are 300 rounds of two LogOnce calls, 600 in all; only the first call of each distinct
    // line logs, giving 2 logged and 598 suppressed.
    for (int i = 0; i < 300; i++) {  // three seconds of libVLC's complaints
        h.Problem(Cause::AudioDevice, alsa);
        if (h.LogOnce(alsa)) logged++;
        if (h.LogOnce("failed to create audio output")) logged++;
    }
    EXPECT_EQ(2, logged);
    EXPECT_EQ(598u, h.Suppressed());
    // 300 reports of the same cause within one song count once.
    EXPECT_EQ(1u, h.Count(Cause::AudioDevice)) << "once per song";
    auto warnings = WarningHolder::GetWarnings();
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ("No sound: the audio output could not be opened for 'first.wav' (libVLC: " + alsa + ")",
              warnings.front());
    EXPECT_EQ(warnings.front(), h.Degraded());

    // A song that had a problem does not clear the warning, no matter how long it plays.
    h.Played(5000);  // the song with no sound plays on: still not fine
    EXPECT_EQ(1u, WarningHolder::GetWarnings().size());

    // A new song with the same cause counts again and rewrites the single warning with the new
    // file name.
    h.SongStarting("/media/music/second.wav");
    h.Problem(Cause::AudioDevice, alsa);
    EXPECT_EQ(2u, h.Count(Cause::AudioDevice));
    ASSERT_EQ(1u, WarningHolder::GetWarnings().size()) << "replaced, not added";
    EXPECT_NE(WarningHolder::GetWarnings().front().find("'second.wav'"), std::string::npos);

    h.SongStarting("/media/music/third.wav");
    // A song without problems clears everything only once it has played kFineMS; 1500 ms is not
    // enough.
    h.Played(1500);
    EXPECT_EQ(1u, WarningHolder::GetWarnings().size()) << "not yet long enough to tell";
    h.Played(MediaHealth::kFineMS);
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
    EXPECT_EQ("", h.Degraded());
    // Clearing also forgets the remembered lines, so a failure that comes back is logged again.
    EXPECT_TRUE(h.LogOnce(alsa)) << "a new failure is logged again";
    EXPECT_EQ(2u, h.Count(Cause::AudioDevice)) << "counters never go back";
}

TEST(MediaHealthTest, DistinctLinesAreBoundedAndCausesKeepTheirOwnWarnings) {
    WarningHolder::ClearWarnings();
    MediaHealth h;
    size_t logged = 0;
    for (int i = 0; i < 1000; i++)
        if (h.LogOnce("error number " + std::to_string(i))) logged++;
    EXPECT_EQ(MediaHealth::kMaxRemembered, logged);
    h.SongStarting("clip.mp4");
    h.Problem(Cause::VideoDevice, "failed to create video output");
    // Each cause keeps its own warning, even with empty text, and Degraded joins the warnings with
    // "; ".
    h.Problem(Cause::OpenFile, "");
    EXPECT_EQ(2u, WarningHolder::GetWarnings().size());
    EXPECT_NE(h.Degraded().find("; "), std::string::npos);
    h.Reset();
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

}  // namespace
