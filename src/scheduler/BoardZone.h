// The board's own time zone and its default place.
//
// Every local time the daemon works with (the schedule's clock times and
// days, sun times' dates, the status's texts, log dates) is in one zone: the
// "TimeZone" setting, an IANA name such as "Europe/Berlin", or, when it is
// empty, the zone the process was started with (TZ, else /etc/localtime).
// The setting is applied to the whole process through TZ and tzset(), so
// that localtime_r and mktime everywhere follow it without being told.  The
// page shows every time in this zone (it gets the name from the status)
// rather than in the phone's.  systemd-timedated is not used: the service
// account may not change the system's zone, and the daemon must work where
// there is no systemd at all.
//
// Races: TZ is put into the environment once at start-up, before any thread
// runs (InstallBoardZone); a later change replaces the value of an existing
// variable, which glibc does without moving the environment array and
// without freeing the old string, so a concurrent getenv (mktime calls
// tzset, which reads TZ) sees the old or the new text, both valid.  tzset()
// and the conversions share glibc's zone lock, so a conversion on another
// thread uses either the old or the new zone, never a mix.  A conversion
// that happens just before the change is the old zone's: the scheduler
// expands again after a change (its hook), so nothing keeps it.
//
// Threading: ApplyBoardZone and InstallBoardZone serialize on their own
// lock; the readers may be called from any thread.  The parsers are pure
// functions.
#pragma once

#include <json/json.h>

#include <ctime>
#include <string>
#include <vector>

// Applies the "TimeZone" setting now, hooks it for later changes and
// records the zone the process started with.  Main, once, after
// LoadSettings and before other threads start.
void InstallBoardZone();
// Applies a zone ("" = the one the process started with).  "" on success,
// else why not (nothing changed).
std::string ApplyBoardZone(const std::string& zone);
// The zone in effect, as an IANA name where one is known ("UTC" otherwise).
std::string BoardZoneName();
// Seconds east of UTC at `when` in the zone in effect.
long BoardUtcOffset(time_t when);
// A name is a zone of the system's zone database (no path tricks).
bool IsKnownZoneName(const std::string& zone);

// One row of tzdata's zone1970.tab: a zone and its principal place.
struct ZoneCity {
    std::string countries;   // ISO 3166 codes, comma-separated
    std::string zone;        // "Europe/Berlin"
    double latitude = 0.0;   // degrees, north positive
    double longitude = 0.0;  // degrees, east positive
    std::string comment;
};
// The rows of zone1970.tab (or zone.tab) text; comment lines and malformed
// rows are skipped.
std::vector<ZoneCity> ParseZoneTab(const std::string& text);
// ISO 6709 "+DDMM+DDDMM" or "+DDMMSS+DDDMMSS" as degrees; false if malformed.
bool ParseIso6709(const std::string& text, double& latitude, double& longitude);
// The principal place of a zone from the system's zone1970.tab (then
// zone.tab); false when the zone has none ("UTC").
bool ZonePrincipalPlace(const std::string& zone, double& latitude, double& longitude);
// The folder of the zone database (a test seam: "/usr/share/zoneinfo").
std::string& ZoneInfoDir();

// The board's clock and place for the status: {"timeZone", "utcOffset"
// (seconds east), "now" (epoch seconds), "location": {"set", "latitude",
// "longitude", "sunrise", "sunset" (epoch seconds, today in the board's
// zone, when set)}, "zonePlace": {"name", "latitude", "longitude"} (the
// zone's principal place, when it has one)}.
Json::Value BoardClockJson(time_t now);
