// The pieces of health: the one-line verdict, the exposition text and the
// clock's trust, each over inputs the test sets.
#include <gtest/gtest.h>

#include "common.h"
#include "health/ClockWatch.h"
#include "health/Health.h"
#include "health/Metrics.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

// Nanoseconds per second, which is the unit of every *NS input.
const int64_t S = 1000000000;

// A passing baseline: the main loop turned 20 ms ago, the output thread sent 25 ms ago, and there
// is 500 MB free against a 100 MB minimum. The clock fields keep their defaults, which Judge
// reports as "clock synchronised".
Health::Inputs healthy() {
    Health::Inputs in;
    in.nowNS = 1000 * S;
    in.mainLoopLastTurnNS = 1000 * S - S / 50;
    in.outputThreadRunning = true;
    in.outputLastTurnNS = 1000 * S - S / 40;
    // 500 << 20 bytes prints as "500 MB", so MB here means 2^20 bytes.
    in.freeBytes = 500ull << 20;
    in.minFreeBytes = 100ull << 20;
    return in;
}

TEST(Health, EachFaultIsNamedAndTheFirstWins) {
    Health::Result ok = Health::Judge(healthy());
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ("ok: main loop turning, outputs sending, 500 MB free, clock synchronised", ok.reason);
    Health::Inputs rtc = healthy();
    // The clock clause names the source. "rtc" reads as trusted because it was set from the
    // hardware clock at boot.
    rtc.clockSource = "rtc";
    EXPECT_EQ(
        "ok: main loop turning, outputs sending, 500 MB free, clock trusted: set from the hardware clock at "
        "boot",
        Health::Judge(rtc).reason);

    // Warnings follow an ok line and never make it fail: the first in full.
    Health::Inputs warned = healthy();
    // A single warning is added after "; 1 warning: " in full, and the result stays ok.
    warned.warnings = {"Art-Net: polled by 192.168.1.50, which is on none of this board's subnets"};
    Health::Result w = Health::Judge(warned);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(
        "ok: main loop turning, outputs sending, 500 MB free, clock synchronised; 1 warning: Art-Net: "
        "polled by 192.168.1.50, which is on none of this board's subnets",
        w.reason);
    // With three warnings the count is plural, only the first is written out, and the rest are
    // counted as "(and 2 more in /lyrd/status)".
    warned.warnings.push_back("A Log Level is set to Debug");
    warned.warnings.push_back("third");
    EXPECT_NE(Health::Judge(warned).reason.find(
                  "; 3 warnings: Art-Net: polled by 192.168.1.50, which is on none of "
                  "this board's subnets (and 2 more in /lyrd/status)"),
              std::string::npos);
    // A nearly full disk is a fault, and a fault's reason leaves out the warnings.
    warned.freeBytes = 1;
    EXPECT_EQ(Health::Judge(warned).reason.find("warning"), std::string::npos) << "a fault is said alone";

    Health::Inputs in = healthy();
    // A last turn of 0 means the loop has never turned, which is reported differently from a
    // stall.
    in.mainLoopLastTurnNS = 0;
    EXPECT_EQ("main loop not running yet", Health::Judge(in).reason);
    in = healthy();
    // 7 s since the last turn prints with one decimal as "7.0 s". The loop check comes before the
    // disk check, so the full disk goes unmentioned.
    in.mainLoopLastTurnNS = in.nowNS - 7 * S;
    in.freeBytes = 1;  // also full: the stalled loop is said first
    EXPECT_EQ("main loop stalled: no turn for 7.0 s", Health::Judge(in).reason);
    in = healthy();
    in.outputLastTurnNS = in.nowNS - 3 * S;
    EXPECT_EQ("output thread stalled: no frame for 3.0 s", Health::Judge(in).reason);
    // With the thread not running its old turn time is not checked, so the same input is ok.
    in.outputThreadRunning = false;  // a thread that stopped itself is idle, not stalled
    EXPECT_TRUE(Health::Judge(in).ok);
    in = healthy();
    // 42 MB is under the 100 MB minimum, and both figures appear in the reason.
    in.freeBytes = 42ull << 20;
    EXPECT_EQ("disk nearly full: 42 MB free in the media directory (less than 100 MB)",
              Health::Judge(in).reason);
    in = healthy();
    in.clockTrusted = false;
    in.clockReason = "The clock is not synchronised to network time";
    EXPECT_TRUE(Health::Judge(in).ok);  // nothing scheduled: nothing at stake
    // An untrusted clock is a fault only while a schedule is active, and the reason then carries
    // clockReason.
    in.scheduleActive = true;
    Health::Result r = Health::Judge(in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(
        "clock not synchronised while a schedule is active: The clock is not synchronised to network time",
        r.reason);
}

TEST(Health, DeadOutputDestinationsAreNamedAFewAtATime) {
    Health::Inputs in = healthy();
    in.deadOutputs = {"E1.31 to 10.0.0.7 (universe 5)"};
    Health::Result r = Health::Judge(in);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ("degraded: output destinations get no packets through: E1.31 to 10.0.0.7 (universe 5)",
              r.reason);
    // Indexes 8 to 37 add 30 entries, making 31 dead outputs. The reason names the first five (.7
    // to .11) and counts the other 26.
    for (int i = 8; i < 38; i++) in.deadOutputs.push_back("E1.31 to 10.0.0." + std::to_string(i));
    r = Health::Judge(in);
    EXPECT_NE(r.reason.find("10.0.0.11 and 26 more"), std::string::npos) << r.reason;
    EXPECT_EQ(r.reason.find("10.0.0.12"), std::string::npos) << r.reason;
}

// A board that runs but cannot be heard is not "ok": degraded, with every
// reason, after the faults that stop it altogether.
TEST(Health, ADegradedBoardSaysWhyAfterTheHardFaults) {
    Health::Inputs in = healthy();
    in.degraded = {"No sound: the audio output could not be opened for 'a.wav'", "second"};
    Health::Result r = Health::Judge(in);
    EXPECT_FALSE(r.ok);
    // Degraded reasons are joined with "; " in order.
    EXPECT_EQ("degraded: No sound: the audio output could not be opened for 'a.wav'; second", r.reason);
    in.deadOutputs = {"DDP to 10.0.0.9"};
    // Dead outputs come after the other degraded reasons in the same line.
    EXPECT_EQ(
        "degraded: No sound: the audio output could not be opened for 'a.wav'; second; "
        "output destinations get no packets through: DDP to 10.0.0.9",
        Health::Judge(in).reason);
    in.mainLoopLastTurnNS = in.nowNS - 7 * S;
    // A stalled loop replaces the whole degraded line.
    EXPECT_EQ("main loop stalled: no turn for 7.0 s", Health::Judge(in).reason);
}

TEST(Metrics, FamiliesAreWholeEscapedAndLeftOutWhenEmpty) {
    Metrics::Writer w;
    w.Family("lyrd_a_total", "counter", "A counter.");
    w.Sample("lyrd_a_total", {{"name", "say \"hi\"\\\nthere"}}, 3);
    w.Sample("lyrd_a_total", {{"name", "b"}}, 4.5);
    // A family with no samples writes neither its HELP nor its TYPE line.
    w.Family("lyrd_empty", "gauge", "Nothing to say.");
    w.Family("lyrd_b", "gauge", "A gauge.");
    // A sample without labels is written as the bare name and value.
    w.Sample("lyrd_b", 0.000125);
    EXPECT_EQ(
        "# HELP lyrd_a_total A counter.\n# TYPE lyrd_a_total counter\n"
        "lyrd_a_total{name=\"say \\\"hi\\\"\\\\\\nthere\"} 3\nlyrd_a_total{name=\"b\"} 4.5\n"
        "# HELP lyrd_b A gauge.\n# TYPE lyrd_b gauge\nlyrd_b 0.000125\n",
        w.Text());
    // Infinity prints as "+Inf", and large whole numbers print in full without an exponent.
    EXPECT_EQ("+Inf", Metrics::Writer::FormatValue(1.0 / 0.0));
    EXPECT_EQ("12345678901", Metrics::Writer::FormatValue(12345678901.0));
}

class ClockWatchTest : public ::testing::Test {
protected:
    // ClockWatch posts and removes its own warning, so each test starts and ends with none.
    void SetUp() override { WarningHolder::ClearWarnings(); }
    void TearDown() override {
        // This puts the hold setting back after tests that change it. With it left like this, the
        // first test still gets a hold reason.
        SetSetting("HoldScheduleUntilClockSync", "");
        WarningHolder::ClearWarnings();
    }
    ClockWatch::Reading reading;
    // Each Check reads the fixture's `reading`. In these tests, readings of 0 and 946684800 are
    // judged implausible against the second argument, and 1900000000 is not.
    ClockWatch watch{[this] { return reading; }, 1800000000};
};

const std::string UNTRUSTED =
    "The clock is not synchronised to network time, no hardware clock set it at boot, and it was not set by "
    "hand: give the board a time server, a battery clock, or set it from the page";

TEST_F(ClockWatchTest, AnUnsynchronisedOrEarlyClockIsNotTrustedAndHoldsTheSchedule) {
    // Unsynchronised with a plausible time and no other source: not trusted, the source is empty
    // and the schedule is held. One warning is posted, made of the reason plus a suffix.
    reading = {ClockWatch::Sync::Unsynchronized, 1900000000};
    watch.Check();
    EXPECT_FALSE(watch.Get().trusted());
    EXPECT_EQ("", watch.Get().source);
    EXPECT_EQ(UNTRUSTED, watch.Get().reason);
    EXPECT_EQ("Scheduled shows are held until the clock can be trusted: " + UNTRUSTED, watch.HoldReason());
    ASSERT_EQ(1u, WarningHolder::GetWarnings().size());
    EXPECT_EQ(UNTRUSTED + "; scheduled shows wait until it is", WarningHolder::GetWarnings().front());

    // Synchronised (a reading the kernel refused counts so) but before the build: still wrong.
    reading = {ClockWatch::Sync::Unknown, 0};
    watch.Check();
    EXPECT_FALSE(watch.Get().plausible);
    EXPECT_EQ(0u,
              watch.Get().reason.find("The clock reads 1970-01-01 00:00 UTC, before this software was built "
                                      "(2027-01-15 08:00 UTC): it is wrong"));
    // The count stays at one because the new warning replaces the old one.
    ASSERT_EQ(1u, WarningHolder::GetWarnings().size());  // the old warning replaced

    // "0" turns the hold off even while the clock is untrusted.
    SetSetting("HoldScheduleUntilClockSync", "0");
    EXPECT_EQ("", watch.HoldReason());
    SetSetting("HoldScheduleUntilClockSync", "1");
    // A synchronised, plausible reading is trusted, so the hold is released and the warning
    // removed.
    reading = {ClockWatch::Sync::Synchronized, 1900000000};
    watch.Check();
    EXPECT_TRUE(watch.Get().trusted());
    EXPECT_EQ("", watch.HoldReason());
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

// A yard without internet: a battery clock that set the time at boot, a
// master the remote follows, or a person with a phone are trusted too; the
// build date still catches a clock that is plainly wrong.
TEST_F(ClockWatchTest, AHardwareClockAMasterOrAHandSetTimeIsTrustedButNotBeforeTheBuild) {
    // For each case, the flags say whether the hardware clock, a master or a person set the time,
    // and source is the name reported.
    struct Case {
        bool rtc, master, hand;
        ClockWatch::Sync sync;
        std::string source;
    };
    using S = ClockWatch::Sync;
    SetSetting("HoldScheduleUntilClockSync", "1");
    for (const Case& c : {Case{true, false, false, S::Unsynchronized, "rtc"},
                          Case{false, true, false, S::Unsynchronized, "master"},
                          Case{false, false, true, S::Unsynchronized, "manual"},
                          Case{true, true, true, S::Synchronized, "network"},
                          Case{false, false, false, S::Unknown, "unknown"}}) {
        reading = {c.sync, 1900000000, c.rtc, c.master, c.hand};
        watch.Check();
        EXPECT_TRUE(watch.Get().trusted()) << c.source;
        EXPECT_EQ(c.source, watch.Get().source);
        EXPECT_EQ("", watch.HoldReason()) << c.source;
        EXPECT_EQ(c.source, watch.ToJSON()["source"].asString());
        EXPECT_TRUE(WarningHolder::GetWarnings().empty()) << c.source;
    }
    // A dead battery: the hardware clock set 2000-01-01.
    reading = {S::Unsynchronized, 946684800, true, false, false};
    watch.Check();
    EXPECT_FALSE(watch.Get().trusted());
    EXPECT_EQ(0u,
              watch.HoldReason().find("Scheduled shows are held until the clock can be trusted: The clock "
                                      "reads 2000-01-01 00:00 UTC"));
}

// The kernel's word, the hardware clock's flag and the hand-set record as
// the daemon reads them, through the test seams (a fake sysfs, a state
// file, a setter file instead of the system clock).
TEST_F(ClockWatchTest, TheDaemonReadsTheHardwareClockFlagAndAHandSetTimeThroughItsSeams) {
    char tmpl[] = "/tmp/lyrd-clock-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // This points the daemon's directories at the temporary directory, where the hand-set record
    // is written.
    ResetLyrDirsForTesting(dir, dir);
    ASSERT_EQ(0, system(("mkdir -p " + dir + "/sys/class/rtc/rtc0").c_str()));
    PutFileContents(dir + "/state", "unsynchronized\n");
    // These variables redirect the sync state file, the sysfs root and the file the hand-set time
    // goes to.
    setenv("LYRD_CLOCK_STATE_FILE", (dir + "/state").c_str(), 1);
    setenv("LYRD_SYSFS_ROOT", (dir + "/sys").c_str(), 1);
    setenv("LYRD_CLOCK_SET_FILE", (dir + "/set").c_str(), 1);

    ClockWatch::Reading r = ClockWatch::KernelReading();
    EXPECT_EQ(ClockWatch::Sync::Unsynchronized, r.sync);
    // With no hctosys file under rtc0, the reading is not counted as set at boot.
    EXPECT_FALSE(r.rtcSetAtBoot) << "no hardware clock";
    EXPECT_FALSE(r.setByHand);
    PutFileContents(dir + "/sys/class/rtc/rtc0/hctosys", "0\n");
    EXPECT_FALSE(ClockWatch::KernelReading().rtcSetAtBoot) << "a clock that did not set the time";
    PutFileContents(dir + "/sys/class/rtc/rtc0/hctosys", "1\n");
    EXPECT_TRUE(ClockWatch::KernelReading().rtcSetAtBoot);

    std::string error;
    using R = ClockWatch::SetResult;
    // SetByHand takes milliseconds. 1000 ms is before the build, and 5e12 ms is refused as well.
    EXPECT_EQ(R::BadTime, ClockWatch::SetByHand(1000, error));
    EXPECT_NE(std::string::npos, error.find("before this software was built")) << error;
    EXPECT_EQ(R::BadTime, ClockWatch::SetByHand(int64_t(5000000000) * 1000, error));
    EXPECT_FALSE(FileExists(dir + "/set")) << "a refused time sets nothing";
    // This is one day after BuildEpoch plus 250 ms. It is written to the set file as decimal
    // milliseconds followed by a newline.
    int64_t ms = (int64_t(ClockWatch::BuildEpoch()) + 86400) * 1000 + 250;
    ASSERT_EQ(R::Set, ClockWatch::SetByHand(ms, error)) << error;
    EXPECT_EQ(std::to_string(ms) + "\n", GetFileContents(dir + "/set"));
    EXPECT_TRUE(ClockWatch::KernelReading().setByHand) << "remembered for this boot";
    // Once the record is overwritten with a value for another boot, it no longer counts as set by
    // hand.
    PutFileContents(dir + "/clock-set-by-hand", "another-boot\n");
    EXPECT_FALSE(ClockWatch::KernelReading().setByHand) << "a record of another boot";

    // The environment is restored and the temporary tree removed, so later tests read the real
    // sources again.
    unsetenv("LYRD_CLOCK_STATE_FILE");
    unsetenv("LYRD_SYSFS_ROOT");
    unsetenv("LYRD_CLOCK_SET_FILE");
    ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
}

TEST_F(ClockWatchTest, ChecksEveryMinuteOrAtOnceWhenTheWallClockSteps) {
    int reads = 0;
    ClockWatch counted(
        [&] {
            reads++;
            return ClockWatch::Reading{ClockWatch::Sync::Synchronized, time(nullptr)};
        },
        0);
    int64_t mono = 5000 * S;
    time_t wall = 1900000000;
    // The first Tick reads the clock. A Tick 30 s later does not, and one 61 s later reads again.
    counted.Tick(mono, wall);
    counted.Tick(mono + 30 * S, wall + 30);
    EXPECT_EQ(1, reads);
    counted.Tick(mono + 61 * S, wall + 61);
    EXPECT_EQ(2, reads);
    // The wall clock jumps an hour while the monotonic one moves a second: a step.
    counted.Tick(mono + 62 * S, wall + 62 + 3600);
    EXPECT_EQ(3, reads);
    counted.Tick(mono + 63 * S, wall + 63 + 3600);
    EXPECT_EQ(3, reads);
}

// Network time that arrives by slewing (no step) released a held show up to
// 59 s late: while untrusted the kernel is asked every second.
TEST_F(ClockWatchTest, AClockSynchronisedWithoutAStepReleasesTheHoldWithinASecondOrTwo) {
    int reads = 0;
    ClockWatch::Sync sync = ClockWatch::Sync::Unsynchronized;
    ClockWatch held(
        [&] {
            reads++;
            return ClockWatch::Reading{sync, 1900000000};
        },
        0);
    int64_t mono = 5000 * S;
    time_t wall = 1900000000;
    SetSetting("HoldScheduleUntilClockSync", "1");
    // While the clock is untrusted, Tick reads at most once a second. The read at 0.5 s is
    // skipped, and the one at 1.1 s sees sync and becomes trusted.
    held.Tick(mono, wall);
    EXPECT_FALSE(held.Get().trusted());
    EXPECT_NE("", held.HoldReason());
    sync = ClockWatch::Sync::Synchronized;
    held.Tick(mono + S / 2, wall);
    EXPECT_FALSE(held.Get().trusted()) << "not more than once a second";
    held.Tick(mono + S + S / 10, wall + 1);
    EXPECT_TRUE(held.Get().trusted());
    EXPECT_EQ(2, reads);
    // Once trusted, Tick goes back to reading once a minute, so 3 s in there is still no third
    // read.
    held.Tick(mono + 3 * S, wall + 3);
    EXPECT_EQ(2, reads) << "trusted again: once a minute";
}

}  // namespace
