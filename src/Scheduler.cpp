/*
 * Turns the schedule file's entries into dated occurrences, then starts playlists or runs commands
 * as they come due. LoadScheduleFromFile reads the JSON array into m_schedule, falling back to a
 * last good copy. It expands each enabled entry through Expand into ScheduledItems keyed by start
 * time in m_scheduledItems, and those items point back into m_schedule. Each ScheduleProc call in
 * a new second may reload, then CheckScheduledItems walks the due items: it starts playlists
 * through the SchedulePlayer, preempting lower-priority ones, and runs commands on detached
 * threads. Handled occurrences are copied into m_ranItems so a reload or a clock step back does
 * not repeat them. All of this state is guarded by the recursive m_scheduleLock, and two commands
 * registered with CommandManager let other code start the next item or extend the running one.
 */
#include "Scheduler.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

#include "commands/CommandManager.h"
#include "common.h"
#include "config/LastGoodConfig.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "settings.h"

// Global handle to the scheduler; it starts null in this file.
Scheduler* scheduler = nullptr;

namespace {

// Command text given to every playlist item; the walks below tell playlist items from command
// items only by comparing against this text.
const char* kStartPlaylist = "Start Playlist";
// A player that never reports idle must not hang the main loop.
const int kMaxStopAttempts = 50;
// A command whose second a pass missed still runs when it is at most this
// late; older ones were skipped by a clock step, and running a day's worth
// of them at once after the clock is set forward would do harm.
const time_t kMissedCommandGraceSeconds = 120;

// Text for stop types 0, 1 and 2 in GetInfo's document; any other value gives an empty string.
const char* StopTypeText(int stopType) {
    switch (stopType) {
        case 0:
            return "Graceful";
        case 1:
            return "Hard";
        case 2:
            return "Graceful Loop";
        default:
            return "";
    }
}

// One letter per stop type for the printed schedule table, matching its G/H/L legend; an unknown
// type prints a space.
char StopTypeLetter(int stopType) {
    switch (stopType) {
        case 0:
            return 'G';
        case 1:
            return 'H';
        case 2:
            return 'L';
        default:
            return ' ';
    }
}

// String arguments compare and print bare; any other JSON value is compared through its styled
// serialization.
std::string ArgText(const Json::Value& a) {
    return a.isString() ? a.asString() : a.toStyledString();
}

// Same occurrence: command, times and first argument (the playlist name).
bool SameOccurrence(const ScheduledItem* a, const ScheduledItem* b) {
    if (a->command != b->command || a->startTime != b->startTime || a->endTime != b->endTime) return false;
    // A non-array args counts as zero arguments, so two such items are the same occurrence when
    // command, start and end match.
    Json::ArrayIndex na = a->args.isArray() ? a->args.size() : 0;
    Json::ArrayIndex nb = b->args.isArray() ? b->args.size() : 0;
    if (na != nb) return false;
    return na == 0 || ArgText(a->args[0]) == ArgText(b->args[0]);
}

// Deletes every owned item and empties the map; the callers in this file hold m_scheduleLock or
// run in the destructor.
void FreeItems(ScheduledItemMap& items) {
    for (auto& kv : items)
        for (ScheduledItem* item : kv.second) delete item;
    items.clear();
}

// Statuses 1, 2 and 3 count as running for GetInfo; anything else reports "idle".
bool IsActiveStatus(int status) {
    return status == 1 || status == 2 || status == 3;
}

}  // namespace

// Copy stored in m_ranItems; entry is nulled because these records outlive reloads, which rebuild
// m_schedule and would leave the pointer dangling.
ScheduledItem::ScheduledItem(ScheduledItem* item)
    : priority(item->priority),
      entry(nullptr),
      entryIndex(item->entryIndex),
      ran(item->ran),
      startTime(item->startTime),
      endTime(item->endTime),
      command(item->command),
      args(item->args) {}

// The default pair uses the system clock and the real player; the other constructor lets a
// different clock and player be injected.
Scheduler::Scheduler() : Scheduler(SystemScheduleClock::Get(), PlayerFrontSchedulePlayer::Get()) {}

Scheduler::Scheduler(ScheduleClock& clock, SchedulePlayer& player) : m_clock(clock), m_player(player) {
    // -1 matches no entry index, since items take indices from 0 up.
    m_forcedNextPlaylist = -1;
    RegisterCommands();
    // Read once here; later changes arrive through SetDisabled.
    m_schedulerDisabled = getSettingInt("DisableScheduler", 0) == 1;
    if (m_schedulerDisabled && getLyrmode() == PLAYER_MODE) {
        WarningHolder::AddWarning("Lyr Scheduler is disabled");
        LogWarn(VB_SCHEDULE, "Scheduler is disabled!\n");
    }
    // Starting at now makes a ScheduleProc in this same second return at once; the load below has
    // already built the items.
    m_lastProcTime = m_clock.Now();
    m_lastCommandCheck = m_clock.Now() - 1;  // a command of this very second still runs
    LoadScheduleFromFile();
}

Scheduler::~Scheduler() {
    // Unregistering comes first, so the registry stops handing out commands that point here before
    // items and ran records are freed under the lock.
    UnregisterCommands();
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    ClearScheduledItems();
    FreeItems(m_ranItems);
    m_schedule.clear();
}

void Scheduler::RegisterCommands() {
    // The registry receives these raw pointers; UnregisterCommands takes them out again by name.
    CommandManager::INSTANCE.addCommand(new StartNextItemCommand(this));
    CommandManager::INSTANCE.addCommand(new ExtendScheduleCommand(this, m_player));
}

// The registry owns the commands, but they point at this scheduler: take them
// out, unless a newer scheduler has already replaced them with its own.
void Scheduler::UnregisterCommands() {
    for (const char* name : {"Start Next Scheduled Item", "Extend Schedule"}) {
        auto* cmd = dynamic_cast<ScheduleCommand*>(CommandManager::INSTANCE.getCommand(name));
        if (cmd && cmd->GetScheduler() == this) CommandManager::INSTANCE.removeCommand(name);
    }
}

std::string Scheduler::ScheduleFilePath() {
    return getLyrMediaDir("/config") + "/schedule.json";
}

// Local calendar date as year*10000 + month*100 + day, so dates order correctly as plain ints for
// DateInRange and the m_lastLoadDate test.
int Scheduler::DateIntFor(time_t when) {
    struct tm t;
    localtime_r(&when, &t);
    return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

std::string Scheduler::FormatTime(time_t when) {
    std::string format = getSetting("DateFormat") + " @ " + getSetting("TimeFormat");
    struct tm t;
    localtime_r(&when, &t);
    // Long enough for spelled-out dates; strftime leaves an undefined buffer
    // when the text does not fit, so that case gives "".
    char buf[128];
    // strftime returns 0 when the text does not fit, which yields an empty string rather than
    // reading the undefined buffer.
    size_t n = strftime(buf, sizeof(buf), format.c_str(), &t);
    return std::string(buf, n);
}

void Scheduler::ReloadScheduleFile() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    // Only flags a reload; the read itself happens in the next ScheduleProc, on whichever thread
    // calls it.
    m_loadSchedule = true;
}

void Scheduler::SetDisabled(bool disabled) {
    // exchange returns the previous value, so a repeated call with the same state does nothing and
    // logs nothing.
    if (m_schedulerDisabled.exchange(disabled) == disabled) return;
    LogInfo(VB_SCHEDULE, "Scheduler %s\n", disabled ? "disabled" : "enabled");
    // Items that came due while it was off are judged again from the file.
    if (!disabled) ReloadScheduleFile();
}

void Scheduler::ClearScheduledItems() {
    FreeItems(m_scheduledItems);
}

bool Scheduler::PlaylistFileCheck(ScheduleEntry& entry, std::string& warning) {
    warning = std::string("Scheduled ") + (entry.sequence ? "Sequence" : "Playlist") + " '" + entry.playlist +
              "' does not exist";
    std::string path = entry.sequence ? ConfinedPath(getLyrMediaDir("/sequences"), entry.playlist)
                                      : ConfinedPath(getLyrMediaDir("/playlists"), entry.playlist + ".json");
    return !path.empty() && FileExists(path);
}

void Scheduler::LoadScheduleFromFile() {
    std::string path = ScheduleFilePath();
    LogDebug(VB_SCHEDULE, "Loading Schedule from %s\n", path.c_str());

    // Read before anything is cleared: a file caught half-written (a copy in
    // progress, an editor cut by a power loss) falls back to its last good
    // version, or else leaves the schedule loaded before in place.
    Json::Value root;
    LastGoodConfig::Source source = LastGoodConfig::LoadJson(path, root, LastGoodConfig::MustBeArray);

    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    time_t now = m_clock.Now();
    m_loadSchedule = false;
    // ScheduleProc compares today against this to trigger one reload per new day.
    m_lastLoadDate = DateIntFor(now);
    ClearScheduledItems();
    if (source == LastGoodConfig::Source::None) {
        LogErr(VB_SCHEDULE, "Keeping the %zu schedule entries loaded before\n", m_schedule.size());
        // Expanded times are cleared so each kept entry gets only the times pushed during this
        // load; otherwise Expand would also return the previous load's times.
        for (auto& e : m_schedule) e.startEndTimes.clear();
    } else {
        LoadEntries(root);
    }

    // Items point into m_schedule: it is complete before the first is made.
    m_loadContext = ScheduleContext::FromSettings(now);
    for (size_t j = 0; j < m_schedule.size(); j++) AddScheduledItems(&m_schedule[j], static_cast<int>(j));

    SchedulePrint();
    if (WillLog(LOG_EXCESS, VB_SCHEDULE)) DumpScheduledItems();
}

void Scheduler::LoadEntries(Json::Value& root) {
    // Replaces the entries; items built from the old vector are already freed at this point
    // (ClearScheduledItems runs first), since clearing leaves their entry pointers dangling.
    m_schedule.clear();
    // A warning raised by one entry is not cleared by a later disabled entry
    // naming the same missing file.
    std::vector<std::string> raised, cleared;
    for (Json::ArrayIndex i = 0; i < root.size(); i++) {
        ScheduleEntry entry;
        bool missing = false;
        std::string warning;
        // An entry that fails to parse is dropped silently because missing stays false. An enabled
        // entry whose file is absent is dropped with a log line and a warning.
        if (!ReadEntry(root[i], static_cast<int>(i), entry, missing, warning, nullptr)) {
            if (!missing) continue;
            LogErr(VB_SCHEDULE, "ERROR: Scheduled %s '%s' does not exist\n",
                   entry.sequence ? "Sequence" : "Playlist", entry.playlist.c_str());
            WarningHolder::AddWarning(warning);
            raised.push_back(warning);
            continue;
        }
        // A kept playlist entry, either enabled with its file present or disabled, queues its
        // warning text for removal.
        if (!entry.playlist.empty()) cleared.push_back(warning);
        m_schedule.push_back(entry);
    }
    // For example, entry 0 (enabled, missing 'A') raises the warning and entry 1 (disabled, also
    // naming 'A') queues the same text; the find leaves the warning up.
    for (const std::string& w : cleared)
        if (std::find(raised.begin(), raised.end(), w) == raised.end()) WarningHolder::RemoveWarning(w);
}

bool Scheduler::ReadEntry(Json::Value& element, int index, ScheduleEntry& entry, bool& missingFile,
                          std::string& warning, std::vector<ConfigProblem>* problems) {
    // ReadEntry returns false either on a parse failure or on an enabled entry with a missing
    // file, and missingFile tells the two apart. Disabled entries pass even when their file is
    // absent.
    missingFile = false;
    if (!entry.LoadFromJson(element, index, problems)) return false;
    if (entry.playlist.empty()) return true;
    bool exists = PlaylistFileCheck(entry, warning);
    if (entry.enabled && !exists) {
        missingFile = true;
        // With a problem list given, the missing file is reported against this element's playlist
        // member.
        if (problems)
            problems->push_back({JsonPointer(JsonPointer("", unsigned(index)), "playlist"),
                                 std::string(entry.sequence ? "Sequence" : "Playlist") + " '" +
                                     entry.playlist + "' does not exist",
                                 false});
        return false;
    }
    return true;
}

// Validates a document without touching the loaded schedule: every element's parse problems and
// missing files are collected, and a non-array gives one root problem.
std::vector<ConfigProblem> Scheduler::Check(const Json::Value& doc) {
    std::vector<ConfigProblem> problems;
    if (!doc.isArray()) {
        problems.push_back({"", "a schedule is a JSON array of entries", false});
        return problems;
    }
    for (Json::ArrayIndex i = 0; i < doc.size(); i++) {
        // Copied because ReadEntry takes a non-const reference and the document is const.
        Json::Value element = doc[i];
        ScheduleEntry entry;
        bool missing = false;
        std::string warning;
        ReadEntry(element, static_cast<int>(i), entry, missing, warning, &problems);
    }
    return problems;
}

std::vector<std::pair<time_t, time_t>> Scheduler::Expand(ScheduleEntry& entry, const ScheduleContext& ctx,
                                                         int distance, int& timeDelta,
                                                         time_t timeDeltaThreshold) {
    struct tm lt;
    localtime_r(&ctx.now, &lt);
    // tm_wday, 0 = Sunday. Pushed offsets share this scale, so today is offset w.
    int w = lt.tm_wday;
    auto push = [&](int offset) { entry.pushStartEndTimes(ctx, offset, timeDelta, timeDeltaThreshold); };

    // Indices 14 and 15 are "Odd Days" and "Even Days" in the day text table.
    if (entry.dayIndex == 14 || entry.dayIndex == 15) {
        // Calendar days, not elapsed seconds: a count taken in the first
        // hour of a summer day would otherwise be one short.
        int n = ScheduleEntry::DaysSinceOddEvenReference(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
        bool todayOdd = n % 2 != 0;
        int first = w;
        // Parity mismatch: today is skipped, and yesterday plus every second day from tomorrow are
        // pushed instead. For example, w = 3, entry 14 and an even count push 2, then 4, 6, … 34;
        // with a match they push 3, 5, … 35.
        if (todayOdd != (entry.dayIndex == 14)) {
            push(w - 1);
            first = w + 1;
        }
        for (int offset = first; offset <= 35; offset += 2) push(offset);
    }
    // On a Sunday, offset -1 (the day before) is also pushed for every entry.
    if (w == 0) push(-1);
    if (entry.dayIndex != 14 && entry.dayIndex != 15) {
        int mask = ScheduleEntry::DayMask(entry.dayIndex);
        // ScheduleDistance sets how many extra weeks are expanded: 0 gives base 0 only, 14 gives
        // bases 0, 7 and 14, and a negative value pushes nothing for weekday entries.
        for (int base = 0; distance >= 0 && base <= distance; base += 7)
            for (int k = 0; k < 7; k++)
                if (mask & (0x4000 >> k)) push(base + k);
    }
    std::vector<std::pair<time_t, time_t>> out;
    for (const auto& se : entry.startEndTimes)
        if (DateInRange(DateIntFor(se.first), entry.startDate, entry.endDate)) out.push_back(se);
    return out;
}

void Scheduler::AddScheduledItems(ScheduleEntry* entry, int index) {
    // Disabled entries make no items at all.
    if (!entry->enabled) return;
    if (!entry->playlist.empty()) {
        std::string warning;
        // The file is checked again at every load. If it is missing, the entry is disabled in
        // memory, so HasActiveSchedule and GetSchedule report it off until the file is parsed
        // again.
        if (!PlaylistFileCheck(*entry, warning)) {
            WarningHolder::AddWarning(warning);
            entry->enabled = false;
            return;
        }
        WarningHolder::RemoveWarning(warning);
    }

    ScheduleContext ctx = m_loadContext;
    ctx.now = m_clock.Now();
    // Read per entry on every load.
    int distance = getSettingInt("ScheduleDistance", 0);
    for (const auto& se : Expand(*entry, ctx, distance, m_timeDelta, m_timeDeltaThreshold)) {
        ScheduledItem* item = new ScheduledItem();
        // Priority is the entry's position in the file; in CheckPlaylistItem a lower number
        // preempts a higher one.
        item->priority = index;
        item->entryIndex = index;
        item->entry = entry;
        item->startTime = se.first;
        // Command items have no duration, so end equals start; playlist items take their end from
        // the expansion below.
        item->endTime = se.first;
        if (entry->playlist.empty()) {
            item->command = entry->command;
            item->args = entry->args;
        } else {
            item->command = kStartPlaylist;
            item->args = Json::Value(Json::arrayValue);
            item->args.append(entry->playlist);
            // Start Playlist arguments are the name, the repeat flag as text and a third "false".
            item->args.append(entry->repeat ? "true" : "false");
            item->args.append("false");
            item->endTime = se.second;
        }
        // Commands too: after the clock is set back (a reload follows) a
        // command that already ran must not run a second time.
        auto hist = m_ranItems.find(item->startTime);
        if (hist != m_ranItems.end()) {
            for (ScheduledItem* rec : hist->second) {
                if (!SameOccurrence(rec, item)) continue;
                LogDebug(VB_SCHEDULE, "Marking %s item as already ran:\n",
                         item->command == kStartPlaylist ? "playlist" : "command");
                DumpScheduledItem(item->startTime, item);
                // Each matching record marks it. History is keyed by start time, so after a step
                // back and a reload the same key finds the record.
                item->ran = true;
            }
        }
        m_scheduledItems[item->startTime].push_back(item);
    }
}

void Scheduler::ScheduleProc() {
    time_t now = m_clock.Now();
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    // At most one pass per clock second.
    if (now == m_lastProcTime) return;
    time_t previous = m_lastProcTime;
    m_lastProcTime = now;
    // A reload is forced on a new date or a clock step of more than 5 s either way. For example,
    // previous 1000 and now 1007 reload, while previous 1000 and now 1004 do not.
    if (DateIntFor(now) != m_lastLoadDate || now - previous > 5 || previous - now > 5) {
        m_loadSchedule = true;
        // Old ran records are pruned only on these occasions, not on every pass.
        PruneRanItems(now);
    }
    if (m_loadSchedule) LoadScheduleFromFile();
    CheckScheduledItems(false);
}

void Scheduler::PruneRanItems(time_t now) {
    // 172800 s is 48 hours. Records with keys before now minus that are freed; lower_bound keeps a
    // key exactly at the cutoff.
    auto end = m_ranItems.lower_bound(now - 172800);
    for (auto it = m_ranItems.begin(); it != end; ++it)
        for (ScheduledItem* item : it->second) delete item;
    m_ranItems.erase(m_ranItems.begin(), end);
}

void Scheduler::SetItemRan(ScheduledItem* item, bool ran) {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    item->ran = ran;
    // operator[] creates the list for a new start time.
    std::vector<ScheduledItem*>& records = m_ranItems[item->startTime];
    bool matched = false;
    for (ScheduledItem* rec : records) {
        if (SameOccurrence(rec, item)) {
            rec->ran = ran;
            matched = true;
        }
    }
    // With no matching record yet, a copy is stored so the mark survives reloads; every match is
    // updated otherwise.
    if (!matched) records.push_back(new ScheduledItem(item));
}

void Scheduler::CheckScheduledItems(bool restarted) {
    if (m_schedulerDisabled) return;
    // An absent gate means never held. A non-empty reason holds starts and is logged once per
    // change, not each pass.
    std::string hold = m_startGate ? m_startGate() : "";
    if (hold != m_holdReason) {
        if (!hold.empty()) LogWarn(VB_SCHEDULE, "%s\n", hold.c_str());
        if (hold.empty()) LogInfo(VB_SCHEDULE, "Scheduled starts are no longer held\n");
        m_holdReason = hold;
    }
    // Held: nothing is started or marked; what is due is judged once the
    // hold ends (a show whose window is still open starts then).
    if (!hold.empty()) return;
    time_t now = m_clock.Now();
    // Commands due since the last walk run now, once: a pass can miss a
    // second (a preempting start, a slow media open, a small clock step).
    time_t since = m_lastCommandCheck;
    // For example, with since = 1000 and now = 1003, a command at 1002 runs, while one at 1000 was
    // the last walk's and is only marked.
    m_lastCommandCheck = now;
    for (auto& kv : m_scheduledItems) {
        // Items are walked in ascending start time, and the first future group is announced, which
        // ends the walk.
        if (kv.first > now) {
            Announce(kv.first, kv.second, now);
            return;
        }
        for (ScheduledItem* item : kv.second) {
            if (item->ran) continue;
            if (item->command == kStartPlaylist) {
                CheckPlaylistItem(item, now, restarted);
            } else if (item->startTime > since && now - item->startTime <= kMissedCommandGraceSeconds) {
                RunCommandItem(item);
            } else {
                SetItemRan(item, true);  // due before the last walk, or long ago (a big clock step)
            }
        }
    }
}

// Returns true when the item was started.
bool Scheduler::CheckPlaylistItem(ScheduledItem* item, time_t now, bool restarted) {
    // Playlist items always carry an entry from AddScheduledItems, so this dereference is on a set
    // pointer.
    ScheduleEntry& entry = *item->entry;
    LogDebug(VB_SCHEDULE, "Checking scheduled 'Start Playlist'\n");
    DumpScheduledItem(item->startTime, item);

    // The window has closed, so the occurrence is marked and never started.
    if (item->endTime <= now) {
        SetItemRan(item, true);
        return false;
    }
    // The same occurrence (scheduled start and name) was stopped by request, so it stays stopped
    // for the rest of its window.
    if (m_player.WasForceStopped() && m_player.GetScheduledStartTime() == item->startTime &&
        m_player.GetForceStoppedPlaylist() == entry.playlist) {
        SetItemRan(item, true);  // stopped on request: not restarted
        return false;
    }

    int status = m_player.GetStatus();
    // Status 1 is treated as something playing; 0 is free to start, and any other status makes the
    // item wait for a later pass.
    if (status == 1) {
        bool scheduled = m_player.WasScheduled();
        // Same occurrence test: name, scheduled, repeat, stop type, and an end matching either the
        // original scheduled stop or a stop moved by Extend Schedule.
        if (m_player.GetPlaylistName() == entry.playlist && scheduled &&
            (m_player.GetRepeat() != 0) == entry.repeat &&
            (item->endTime == m_player.GetScheduledStopTime() ||
             item->endTime == m_player.GetCurrentStopTime()) &&
            m_player.GetStopMethod() == entry.stopType) {
            SetItemRan(item, true);  // this very occurrence is already playing
            return false;
        }
        if (!scheduled) {
            // A manually started playlist gives way: it is stopped up to 50 times, polling its
            // status. If it still runs, the item stays unmarked and is tried again next pass.
            for (int i = 0; i < kMaxStopAttempts && m_player.GetStatus() != 0; i++) m_player.StopNow(1);
            if (m_player.GetStatus() != 0) {
                LogErr(VB_SCHEDULE, "Manually started playlist '%s' did not stop; '%s' waits\n",
                       m_player.GetPlaylistName().c_str(), entry.playlist.c_str());
                return false;
            }
        } else if (m_player.GetPriority() <= item->priority) {
            return false;  // waits for the running one to end
        } else {
            Preempt();
        }
    } else if (status != 0) {
        return false;
    }

    LogDebug(VB_SCHEDULE, "Starting Scheduled Playlist:\n");
    DumpScheduledItem(item->startTime, item);
    int position = 0;
    // Resume applies only on a restart pass for the same playlist name; the settings are cleared
    // so the position is used once.
    if (restarted && getSetting("resumePlaylist") == entry.playlist) {
        position = getSettingInt("resumePosition", 0);
        SetSetting("resumePlaylist", "");
        SetSetting("resumePosition", 0);
    }
    // entryIndex fills both of its slots.
    m_player.StartScheduledPlaylist(entry.playlist, position, entry.repeat ? 1 : 0, item->entryIndex,
                                    item->entryIndex, item->startTime, item->endTime, entry.stopType);
    SetItemRan(item, true);
    return true;
}

// A higher-priority item is due while a scheduled playlist plays: mark the
// running occurrence for a restart once the higher one is over, then stop it.
void Scheduler::Preempt() {
    std::string running = m_player.GetPlaylistName();
    // The running occurrence's item is found by the player's scheduled start time. Its ran flag is
    // reset and m_forcedNextPlaylist is set, so CheckIfShouldBePlayingNow resets it even without
    // repeat.
    auto it = m_scheduledItems.find(m_player.GetScheduledStartTime());
    if (it != m_scheduledItems.end()) {
        for (ScheduledItem* other : it->second) {
            if (other->command == kStartPlaylist && other->entry && other->entry->playlist == running) {
                other->ran = false;
                m_forcedNextPlaylist = other->entryIndex;
            }
        }
    }
    // forced is 1 when the player's scheduled stop time is later than its current stop time.
    int forced = m_player.GetScheduledStopTime() > m_player.GetCurrentStopTime() ? 1 : 0;
    // Stop methods 0 and 2 stop gracefully, the latter with a second argument of 1, and any other
    // method stops at once.
    switch (m_player.GetStopMethod()) {
        case 0:
            m_player.StopGracefully(forced, 0);
            break;
        case 2:
            m_player.StopGracefully(forced, 1);
            break;
        default:
            m_player.StopNow(forced);
            break;
    }
}

void Scheduler::RunCommandItem(ScheduledItem* item) {
    LogDebug(VB_SCHEDULE, "Running scheduled item:\n");
    DumpScheduledItem(item->startTime, item);
    // cmd is built here and captured by value, so the thread does not touch the item after it is
    // freed on a reload.
    Json::Value cmd(Json::objectValue);
    cmd["command"] = item->command;
    cmd["args"] = item->args.isArray() ? item->args : Json::Value(Json::arrayValue);
    cmd["lockstepCommand"] = item->entry ? item->entry->lockstepCommand : false;
    cmd["lockstepHosts"] = item->entry ? item->entry->lockstepHosts : "";
    try {
        // Detached so a slow command does not block the scheduler pass under the lock.
        std::thread([cmd]() { CommandManager::INSTANCE.run(cmd); }).detach();
    } catch (const std::system_error& e) {
        LogErr(VB_SCHEDULE, "Unable to start a thread for scheduled command '%s': %s\n",
               item->command.c_str(), e.what());
    }
    // Marked even when the thread could not start, so the command is not retried on later passes.
    SetItemRan(item, true);
}

void Scheduler::Announce(time_t startTime, std::vector<ScheduledItem*>& items, time_t now) {
    int d = static_cast<int>(startTime - now);
    // The cadence is every 5 minutes beyond 300 s, every minute from 61 to 300, every 10 s from 11
    // to 60 and every second at 10 or below. For example, 600, 240, 30 and 7 announce; 450 and 45
    // do not.
    bool announce = (d > 300 && d % 300 == 0) || (d >= 61 && d <= 300 && d % 60 == 0) ||
                    (d >= 11 && d <= 60 && d % 10 == 0) || d <= 10;
    if (!announce) return;
    LogDebug(VB_SCHEDULE, "Scheduled Item%s running in %d second%s:\n", items.size() == 1 ? "" : "s", d,
             d == 1 ? "" : "s");
    for (ScheduledItem* item : items) {
        if (item->command == kStartPlaylist && d <= 999 && item->entry) {
            // 26 bytes hold the 22-character prefix, three digits and the terminator; the d <= 999
            // test keeps it to three digits.
            char name[26];
            snprintf(name, sizeof(name), "PLAYLIST_START_TMINUS_%03d", d);
            std::map<std::string, std::string> keywords;
            keywords["PLAYLIST_NAME"] = item->entry->playlist;
            CommandManager::INSTANCE.TriggerPreset(name, keywords);
        }
        DumpScheduledItem(startTime, item);
    }
}

// Reopens due playlist items whose window is still open. An item is reopened when forced, when it
// is the preempted entry or when its entry repeats, except skipEntryIndex and the playlist already
// playing. It then runs a normal pass; command items are never reset here.
void Scheduler::CheckIfShouldBePlayingNow(int force, int skipEntryIndex) {
    if (m_schedulerDisabled) return;
    LogDebug(VB_SCHEDULE, "CheckIfShouldBePlayingNow(%d, %d)\n", force, skipEntryIndex);
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    time_t now = m_clock.Now();
    for (auto& kv : m_scheduledItems) {
        if (kv.first > now) break;
        LogExcess(VB_SCHEDULE, "Checking scheduled items:\n");
        for (ScheduledItem* item : kv.second) {
            if (WillLog(LOG_EXCESS, VB_SCHEDULE)) DumpScheduledItem(kv.first, item);
            if (item->command != kStartPlaylist) continue;
            if (item->endTime <= now) {
                LogExcess(VB_SCHEDULE, "End time is in the past, skipping item\n");
                continue;
            }
            bool f = force != 0;
            if (m_forcedNextPlaylist == item->entryIndex) {
                LogExcess(VB_SCHEDULE, "This item entry index == m_forcedNextPlaylist\n");
                f = true;
            }
            // Without force, only repeating entries are restarted within their window.
            bool eligible = item->entryIndex != skipEntryIndex && (f || item->entry->repeat);
            if (m_player.GetStatus() != 0 && m_player.GetPlaylistName() == item->entry->playlist)
                eligible = false;
            if (eligible) {
                LogExcess(VB_SCHEDULE, "Item run status reset\n");
                item->ran = false;
            }
        }
    }
    LogExcess(VB_SCHEDULE, "Done checking list, proceeding to call CheckScheduledItems()\n");
    // The pass counts as a restart when the "restarted" setting is 1, which enables the resume
    // position.
    CheckScheduledItems(getSettingInt("restarted", 0) == 1);
}

std::string Scheduler::GetHoldReason() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    return m_holdReason;
}

bool Scheduler::HasActiveSchedule() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    if (m_schedulerDisabled) return false;
    for (const auto& e : m_schedule)
        if (e.enabled) return true;
    return false;
}

void Scheduler::SetTimeDelta(int delta, int window) {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    time_t now = m_clock.Now();
    // Shifts accumulate only while the previous window is still open.
    if (now >= m_timeDeltaThreshold) m_timeDelta = 0;
    m_timeDelta += delta;
    // The shift takes effect through the next load's expansion, which receives m_timeDelta and
    // m_timeDeltaThreshold.
    m_loadSchedule = true;
    m_timeDeltaThreshold = now + window;
}

bool Scheduler::StartNextScheduledItemNow() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    // An occurrence that is already over (not yet swept by a pass, as just
    // after a load) would stop again at once: take the next live one.
    time_t now = m_clock.Now();
    ScheduledItem* item = nullptr;
    // Picks the earliest unran playlist item still open, in start order, even one not yet due.
    for (auto it = m_scheduledItems.begin(); it != m_scheduledItems.end() && !item; ++it)
        for (ScheduledItem* i : it->second)
            if (!i->ran && i->command == kStartPlaylist && i->endTime > now) {
                item = i;
                break;
            }
    if (!item) return false;
    if (m_player.GetStatus() != 0) {
        LogDebug(VB_SCHEDULE, "Force-Stopping running playlist\n");
        // Whatever plays, manual or scheduled, is stopped hard first.
        m_player.StopNow(1);
    }
    LogDebug(VB_SCHEDULE, "Force-Starting next scheduled playlist now:\n");
    DumpScheduledItem(item->startTime, item);
    ScheduleEntry& entry = *item->entry;
    // Passes now as the scheduled start, so the playlist runs from now until the item's own end
    // time.
    m_player.StartScheduledPlaylist(entry.playlist, 0, entry.repeat ? 1 : 0, item->entryIndex,
                                    item->entryIndex, now, item->endTime, entry.stopType);
    return true;
}

std::string Scheduler::GetDayTextFromDayIndex(int dayIndex) {
    static const char* texts[] = {
        "Sunday",   "Monday",   "Tuesday",     "Wednesday",  "Thursday",  "Friday",  "Saturday", "Everyday",
        "Weekdays", "Weekends", "Mon/Wed/Fri", "Tues-Thurs", "Sun-Thurs", "Fri/Sat", "Odd Days", "Even Days"};
    // 0 to 15 are named day sets. A value carrying DAY_MASK_FLAG lists days instead, so Monday and
    // Friday (0x2000 | 0x0200) give "Mask: -M---F-".
    if (dayIndex >= 0 && dayIndex <= 15) return texts[dayIndex];
    // Neither a named index nor a mask gives "Error".
    if (!(dayIndex & DAY_MASK_FLAG)) return "Error";
    static const char letters[] = "SMTWTFS";
    std::string text = "Mask: ";
    for (int k = 0; k < 7; k++) text += (dayIndex & (0x4000 >> k)) ? letters[k] : '-';
    return text;
}

void Scheduler::SchedulePrint() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    if (m_schedulerDisabled) LogInfo(VB_SCHEDULE, "WARNING: Scheduler is currently disabled\n");
    LogInfo(
        VB_SCHEDULE,
        "Current Schedule: (Status: '+' = Enabled, '-' = Disabled, '!' = Outside Date Range, '*' = Repeat, "
        "Stop (G)raceful/(L)oop/(H)ard\n");
    LogInfo(VB_SCHEDULE, "Stat Start & End Dates       Days          Start & End Times   Playlist/Command\n");
    LogInfo(VB_SCHEDULE,
            "---- ----------------------- ------------- ------------------- "
            "---------------------------------------------\n");
    // Used for the '!' marker on entries whose date range excludes today.
    int today = DateIntFor(m_clock.Now());
    for (ScheduleEntry& e : m_schedule) {
        bool isPlaylist = !e.playlist.empty();
        std::string days = GetDayTextFromDayIndex(e.dayIndex);
        // Dates print by splitting the date ints into digits. Command entries print no end time
        // and show the command instead of a playlist name.
        LogInfo(VB_SCHEDULE, "%c%c%c%c %04d-%02d-%02d - %04d-%02d-%02d %-13.13s %-8.8s %c %-8.8s %s\n",
                e.enabled ? '+' : '-', DateInRange(today, e.startDate, e.endDate) ? ' ' : '!',
                e.repeat ? '*' : ' ', StopTypeLetter(e.stopType), e.startDate / 10000,
                e.startDate / 100 % 100, e.startDate % 100, e.endDate / 10000, e.endDate / 100 % 100,
                e.endDate % 100, days.c_str(), e.startTimeStr.c_str(), isPlaylist ? '-' : ' ',
                isPlaylist ? e.endTimeStr.c_str() : "", isPlaylist ? e.playlist.c_str() : e.command.c_str());
    }
    LogDebug(VB_SCHEDULE, "//////////////////////////////////////////////////\n");
}

void Scheduler::DumpScheduledItem(time_t startTime, ScheduledItem* item) {
    // Returns before formatting when debug logging is off, since passes call this often.
    if (!WillLog(LOG_DEBUG, VB_SCHEDULE)) return;
    time_t t = startTime;
    char when[64];
    // ctime_r needs at least 26 bytes and ends with a newline, which is cut off here.
    ctime_r(&t, when);
    when[strcspn(when, "\n")] = '\0';
    std::string args;
    if (item->args.isArray())
        for (const Json::Value& a : item->args) args += "\"" + ArgText(a) + "\" ";
    LogDebug(VB_SCHEDULE, "%s: %2d '%s' - '%s'\n", when, item->priority, item->command.c_str(), args.c_str());
}

void Scheduler::DumpScheduledItems() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    LogDebug(VB_SCHEDULE, "DumpScheduledItems()\n");
    for (auto& kv : m_scheduledItems)
        for (ScheduledItem* item : kv.second) DumpScheduledItem(kv.first, item);
}

// First unran playlist item in start order; it may already be due if a pass has not started it
// yet.
ScheduledItem* Scheduler::GetNextScheduledPlaylist() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    for (auto& kv : m_scheduledItems)
        for (ScheduledItem* item : kv.second)
            if (!item->ran && item->command == kStartPlaylist) return item;
    return nullptr;
}

std::string Scheduler::GetNextPlaylistName() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    if (m_schedulerDisabled) return "Scheduler is disabled.";
    ScheduledItem* item = GetNextScheduledPlaylist();
    // Item entries are set for playlist items, so this dereference is on a set pointer.
    return item ? item->entry->playlist : "No playlist scheduled.";
}

std::string Scheduler::GetNextPlaylistStartStr() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    if (m_schedulerDisabled) return "";
    ScheduledItem* item = GetNextScheduledPlaylist();
    if (!item) return "";
    return FormatTime(item->startTime) + " - (" + GetDayTextFromDayIndex(item->entry->dayIndex) + ")";
}

// Returns the first due playlist item whose window is still open, ran or not; repeat is set to 0
// when none is found.
std::string Scheduler::GetPlaylistThatShouldBePlaying(int& repeat) {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    if (m_schedulerDisabled) return "";
    time_t now = m_clock.Now();
    for (auto& kv : m_scheduledItems) {
        if (kv.first > now) break;
        for (ScheduledItem* item : kv.second) {
            if (item->command == kStartPlaylist && now < item->endTime) {
                repeat = item->entry->repeat ? 1 : 0;
                return item->entry->playlist;
            }
        }
    }
    repeat = 0;
    return "";
}

Json::Value Scheduler::GetInfo() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    Json::Value info(Json::objectValue);
    Json::Value next(Json::objectValue);
    next["playlistName"] = GetNextPlaylistName();
    // Always 0; only the text form carries the next start.
    next["scheduledStartTime"] = 0;
    next["scheduledStartTimeStr"] = GetNextPlaylistStartStr();
    info["nextPlaylist"] = next;
    info["enabled"] = m_schedulerDisabled ? 0 : 1;
    if (!m_holdReason.empty()) info["hold"] = m_holdReason;

    // A non-running player returns only the next-playlist part; a running one is reported as
    // "playing" when scheduled and as "manual" otherwise.
    if (!IsActiveStatus(m_player.GetStatus())) {
        info["status"] = "idle";
        return info;
    }
    Json::Value cur(Json::objectValue);
    if (m_player.WasScheduled()) {
        time_t now = m_clock.Now();
        auto put = [&](const char* key, time_t when) {
            cur[key] = static_cast<Json::UInt64>(when);
            cur[std::string(key) + "Str"] = FormatTime(when);
        };
        put("currentTime", now);
        put("scheduledStartTime", m_player.GetScheduledStartTime());
        put("actualStartTime", m_player.GetActualStartTime());
        put("scheduledEndTime", m_player.GetScheduledStopTime());
        put("actualEndTime", m_player.GetCurrentStopTime());
        // Can be negative when the current stop time has already passed.
        cur["secondsRemaining"] = static_cast<Json::Int64>(m_player.GetCurrentStopTime() - now);
        cur["stopType"] = m_player.GetStopMethod();
        cur["stopTypeStr"] = StopTypeText(m_player.GetStopMethod());
        info["status"] = "playing";
    } else {
        info["status"] = "manual";
    }
    cur["playlistName"] = m_player.GetPlaylistName();
    info["currentPlaylist"] = cur;
    return info;
}

Json::Value Scheduler::GetSchedule() {
    std::lock_guard<std::recursive_mutex> l(m_scheduleLock);
    Json::Value result(Json::objectValue);
    result["enabled"] = m_schedulerDisabled ? 0 : 1;

    Json::Value entries(Json::arrayValue);
    for (size_t i = 0; i < m_schedule.size(); i++) {
        ScheduleEntry& e = m_schedule[i];
        Json::Value j = e.GetJson();
        j["id"] = static_cast<int>(i);
        j["type"] = e.playlist.empty() ? "command" : "playlist";
        j["dayStr"] = GetDayTextFromDayIndex(e.dayIndex);
        entries.append(j);
    }
    result["entries"] = entries;

    Json::Value items(Json::arrayValue);
    // A running scheduled playlist is listed first from the player's own report, since its item is
    // already marked ran and is skipped below.
    if (m_player.GetStatus() != 0 && m_player.WasScheduled()) {
        Json::Value it(Json::objectValue);
        it["priority"] = m_player.GetPriority();
        it["id"] = m_player.GetScheduleEntry();
        it["startTimeStr"] = FormatTime(m_player.GetScheduledStartTime());
        it["startTime"] = static_cast<Json::UInt64>(m_player.GetScheduledStartTime());
        it["endTimeStr"] = FormatTime(m_player.GetCurrentStopTime());
        it["endTime"] = static_cast<Json::UInt64>(m_player.GetCurrentStopTime());
        it["command"] = kStartPlaylist;
        Json::Value args(Json::arrayValue);
        args.append(m_player.GetPlaylistName());
        it["args"] = args;
        items.append(it);
    }
    for (auto& kv : m_scheduledItems) {
        for (ScheduledItem* item : kv.second) {
            // Only occurrences still to come or still pending appear.
            if (item->ran) continue;
            Json::Value it(Json::objectValue);
            it["priority"] = item->priority;
            it["id"] = item->entryIndex;
            it["startTimeStr"] = FormatTime(item->startTime);
            it["startTime"] = static_cast<Json::UInt64>(item->startTime);
            it["endTimeStr"] = FormatTime(item->endTime);
            it["endTime"] = static_cast<Json::UInt64>(item->endTime);
            it["command"] = item->command;
            it["args"] = item->args;
            it["lockstepCommand"] = item->entry ? item->entry->lockstepCommand : false;
            it["lockstepHosts"] = item->entry ? item->entry->lockstepHosts : "";
            items.append(it);
        }
    }
    result["items"] = items;
    return result;
}

StartNextItemCommand::StartNextItemCommand(Scheduler* s) : ScheduleCommand("Start Next Scheduled Item", s) {
    description = "Starts the next scheduled playlist now";
}

// Takes no arguments; the result text reports whether a live playlist item was found.
std::unique_ptr<Command::Result> StartNextItemCommand::run(const std::vector<std::string>& args) {
    if (m_scheduler->StartNextScheduledItemNow())
        return std::make_unique<Command::Result>("Next scheduled item started");
    return std::make_unique<Command::Result>("Unable to start next scheduled item");
}

ExtendScheduleCommand::ExtendScheduleCommand(Scheduler* s, SchedulePlayer& player)
    : ScheduleCommand("Extend Schedule", s), m_player(player) {
    description = "Extends or shortens the running scheduled playlist";
    CommandArg seconds("Seconds", "int", "Extend for Seconds");
    seconds.defaultValue = "300";
    // Both arguments are limited to ±43200 s (12 hours); the defaults extend by 300 s and shift
    // nothing.
    seconds.min = -43200;
    seconds.max = 43200;
    CommandArg limit("Limit", "int", "For schedule events occurring in the next x Seconds");
    limit.defaultValue = "0";
    limit.min = -43200;
    limit.max = 43200;
    this->args.push_back(seconds);
    this->args.push_back(limit);
}

std::unique_ptr<Command::Result> ExtendScheduleCommand::run(const std::vector<std::string>& args) {
    if (args.empty())
        return std::make_unique<Command::ErrorResult>("Command needs at least 1 argument, found " +
                                                      std::to_string(args.size()));
    // Both arguments are read before anything changes, so a bad limit
    // cannot leave the playlist extended but the schedule unshifted.
    int seconds = std::stoi(args[0]);
    int limit = args.size() > 1 ? std::stoi(args[1]) : 0;
    if (!m_player.AdjustPlaylistStopTime(seconds))
        return std::make_unique<Command::Result>("Error extending Schedule");
    // With limit 0 only the running playlist's stop moves. Otherwise items starting within the
    // next limit seconds shift as well, so 600 with 1800 moves both by 600 s.
    if (limit != 0) m_scheduler->SetTimeDelta(seconds, limit);
    return std::make_unique<Command::Result>("Schedule Updated");
}
