// Whether the wall clock can be trusted.  A board that comes back from a
// power cut without a real-time clock starts in 1970, or with whatever its
// last saved time was, until network time arrives; a schedule acted on in
// that state starts shows at the wrong time.
//
// At start and then once a minute (once a second while it is not trusted)
// the clock is trusted by the first of:
//   "network"  the kernel says it is synchronised (adjtimex: not TIME_ERROR,
//              no STA_UNSYNC): a time daemon with a network source;
//   "rtc"      a battery-backed hardware clock set it at boot
//              (<sysfs>/class/rtc/rtc0/hctosys is 1): the usual answer of a
//              yard without internet;
//   "master"   the board is a remote following a master it hears;
//   "manual"   a person set it from the page since this boot (SetByHand;
//              remembered in the media folder with the kernel's boot id, so
//              a restart of the daemon keeps it and a reboot does not);
//   "unknown"  the kernel's state cannot be read (the call refused): that
//              must not hold shows for ever;
// and in every case only if it is not before the moment this software was
// built (a clock before that is plainly wrong, whoever set it).  While the
// clock is not trusted a warning says why, the status and Home Assistant
// show it, and, with the setting "HoldScheduleUntilClockSync" on (the
// default), scheduled starts are held.
//
// Threading: Check and Tick on the main loop; Get, HoldReason and ToJSON
// from any thread (one small lock).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

class ClockWatch {
public:
    enum class Sync { Synchronized, Unsynchronized, Unknown };
    struct Reading {
        Sync sync = Sync::Unknown;
        time_t now = 0;
        bool rtcSetAtBoot = false;   // a hardware clock set the time at boot
        bool followsMaster = false;  // a remote hearing its master
        bool setByHand = false;      // set from the page since this boot
    };
    using Source = std::function<Reading()>;

    struct State {
        bool checked = false;
        bool synchronized = true;        // the kernel's word; Unknown counts as synchronised
        bool plausible = true;           // not before the build date
        std::string source = "unknown";  // what it is trusted by (see above), "" for nothing
        std::string reason;              // why the clock is not trusted, "" when it is
        bool trusted() const { return plausible && !source.empty(); }
    };

    // The kernel's state (or, for tests, the file named by the environment
    // variable LYRD_CLOCK_STATE_FILE holding "synchronized" or
    // "unsynchronized"), the system clock, the hardware clock's flag under
    // SysfsRoot(), the sync subsystem's master and the hand-set record.
    static Reading KernelReading();
    // "/sys", or the folder named by the environment variable
    // LYRD_SYSFS_ROOT (tests give a fake class/rtc/rtc0/hctosys there).
    static std::string SysfsRoot();
    // The text of the one-word source for people ("set from the hardware
    // clock at boot", ...).
    static std::string SourceText(const std::string& source);

    // Sets the system clock to `epochMS` (a person's phone, from the page)
    // and trusts it until the next boot.  BadTime for a time before the
    // build date or after 2100, Refused when the system will not set its
    // clock (the service lacks CAP_SYS_TIME); `error` says why.  The
    // setting itself goes through the setter: clock_settime, or, when the
    // environment variable LYRD_CLOCK_SET_FILE names a file, a line
    // "<epochMS>" appended there instead (tests must not move the
    // machine's clock).
    enum class SetResult { Set, BadTime, Refused };
    static SetResult SetByHand(int64_t epochMS, std::string& error);
    // Whether the hand-set record in the media folder belongs to this boot.
    static bool SetByHandThisBoot();
    // The daemon's watch.
    static ClockWatch& Daemon();

    ClockWatch(Source source, time_t buildEpoch);

    void Check();
    // Checks again when a minute of the monotonic clock (ns) has passed (a
    // second while the clock is not trusted), or at once when the wall clock
    // was stepped since the last check.
    void Tick(int64_t monotonicNS, time_t wall);

    State Get() const;
    // "" when scheduled starts may go; else why they are held.
    std::string HoldReason() const;
    // {"synchronized", "plausible", "trusted", "source", "sourceText", "reason", "hold"}
    Json::Value ToJSON() const;

    // The moment this software was built (the last commit's time).
    static time_t BuildEpoch();

private:
    void Raise(const std::string& warning);

    Source source;
    const time_t buildEpoch;
    mutable std::mutex lock;
    State state;
    std::string warning;  // the warning shown, "" when none
    int64_t lastCheckNS = 0;
    int64_t lastOffsetNS = 0;  // wall minus monotonic at the last check
};
