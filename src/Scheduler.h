// The calendar scheduler: loads the schedule file, expands its entries into
// dated items for the current week (or "ScheduleDistance" days), and once per
// wall-clock second starts due playlists through the player front, preempts
// lower-priority ones (a lower entry index wins), runs due commands on
// detached threads, announces upcoming playlists with countdown presets and
// remembers handled items across reloads.
//
// One instance, the global `scheduler`, created and deleted by main.
//
// Threading: the recursive m_scheduleLock guards the schedule and the item
// maps.  ScheduleProc and CheckIfShouldBePlayingNow run on the main loop;
// the status queries, ReloadScheduleFile, SetTimeDelta and the two commands
// may be called from HTTP and command-socket threads.  Scheduled commands run
// on their own detached threads and touch no scheduler state.
#pragma once

#include <json/json.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/Command.h"
#include "scheduler/ScheduleClock.h"
#include "scheduler/ScheduleEntry.h"
#include "scheduler/SchedulePlayer.h"

class ScheduledItem {
public:
    ScheduledItem() = default;
    // Copies everything except the entry pointer (history records outlive
    // the entries they came from).
    explicit ScheduledItem(ScheduledItem* item);

    int priority = 1;
    ScheduleEntry* entry = nullptr;
    int entryIndex = 0;
    bool ran = false;
    time_t startTime = 0;
    time_t endTime = 0;
    std::string command;
    Json::Value args;
};

// Keyed by start time (epoch seconds).
using ScheduledItemMap = std::map<time_t, std::vector<ScheduledItem*>>;

class Scheduler {
public:
    // The system clock and Player::INSTANCE.
    Scheduler();
    // Seams for tests; both must outlive the scheduler.
    Scheduler(ScheduleClock& clock, SchedulePlayer& player);
    ~Scheduler();

    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Main loop, every pass; acts at most once per wall-clock second.
    void ScheduleProc();
    // Restarts what should be playing now.  force != 0 restarts non-repeating
    // occurrences too; skipEntryIndex names an entry not to restart (the one
    // whose playlist was just stopped on request).
    void CheckIfShouldBePlayingNow(int force = 0, int skipEntryIndex = -1);
    // The file changed: reload on the next pass.
    void ReloadScheduleFile();
    void LoadScheduleFromFile();

    void SetItemRan(ScheduledItem* item, bool ran);
    // "Extend Schedule" with a limit: shift occurrences in the next `window`
    // seconds by `delta` at the next reload (asked for here).
    void SetTimeDelta(int delta, int window);
    bool StartNextScheduledItemNow();

    std::string GetDayTextFromDayIndex(int dayIndex);
    void SchedulePrint();
    void DumpScheduledItem(time_t startTime, ScheduledItem* item);
    void DumpScheduledItems();

    // Status queries (read-only, take the lock).
    ScheduledItem* GetNextScheduledPlaylist();
    std::string GetNextPlaylistName();
    std::string GetNextPlaylistStartStr();
    std::string GetPlaylistThatShouldBePlaying(int& repeat);
    Json::Value GetInfo();
    Json::Value GetSchedule();

    bool IsDisabled() const { return m_schedulerDisabled; }
    // Asked before anything scheduled starts: "" lets it go, any other text
    // holds every start (the reason is logged and shown in GetInfo as
    // "hold") until it says "" again.  Set before the main loop runs.
    void SetStartGate(std::function<std::string()> gate) { m_startGate = std::move(gate); }
    // The reason starts are held now, "" when they are not.
    std::string GetHoldReason();
    // Whether any enabled entry is loaded (a schedule that can start something).
    bool HasActiveSchedule();
    // Turns the scheduler off or on until the next start (the
    // "DisableScheduler" setting decides at start).  Off starts nothing new
    // and leaves what plays alone; on again starts what should be playing
    // by then on the next pass.  Any thread.
    void SetDisabled(bool disabled);

    // Test and benchmark access: pending and handled items, the entries.
    // The caller holds no reference beyond the lock it takes itself.
    std::recursive_mutex& GetLock() { return m_scheduleLock; }
    const ScheduledItemMap& GetScheduledItems() const { return m_scheduledItems; }
    const ScheduledItemMap& GetRanItems() const { return m_ranItems; }
    const std::vector<ScheduleEntry>& GetEntries() const { return m_schedule; }
    // The schedule file's path.
    static std::string ScheduleFilePath();

    // One element of the schedule file as the loader takes it.  False when
    // it is left out: malformed, or enabled and naming a playlist or
    // sequence file that is missing (`missingFile` set).  `warning` is the
    // warning text of that file.  With `problems` the reasons go there.
    static bool ReadEntry(Json::Value& element, int index, ScheduleEntry& entry, bool& missingFile,
                          std::string& warning, std::vector<ConfigProblem>* problems);
    // What loading this schedule document would leave out, each at its JSON
    // pointer; empty when every entry loads.
    static std::vector<ConfigProblem> Check(const Json::Value& doc);
    // The (start, end) pairs of an entry's occurrences that lie in its date
    // range: the days of the current week and `distance` more days (none
    // with a negative distance), the Saturday before on a Sunday, odd and
    // even days five weeks ahead.  timeDelta/threshold: "Extend Schedule".
    static std::vector<std::pair<time_t, time_t>> Expand(ScheduleEntry& entry, const ScheduleContext& ctx,
                                                         int distance, int& timeDelta,
                                                         time_t timeDeltaThreshold);

private:
    void Init();
    void RegisterCommands();
    void UnregisterCommands();
    void ClearScheduledItems();
    // Replaces m_schedule by the entries of a parsed schedule file.
    void LoadEntries(Json::Value& root);
    void AddScheduledItems(ScheduleEntry* entry, int index);
    void CheckScheduledItems(bool restarted);
    bool CheckPlaylistItem(ScheduledItem* item, time_t now, bool restarted);
    void Preempt();
    void RunCommandItem(ScheduledItem* item);
    void Announce(time_t startTime, std::vector<ScheduledItem*>& items, time_t now);
    void PruneRanItems(time_t now);
    static bool PlaylistFileCheck(ScheduleEntry& entry, std::string& warning);
    std::string FormatTime(time_t when);
    static int DateIntFor(time_t when);

    ScheduleClock& m_clock;
    SchedulePlayer& m_player;

    std::atomic<bool> m_schedulerDisabled{false};
    bool m_loadSchedule = true;
    int m_lastLoadDate = 0;
    int m_timeDelta = 0;
    time_t m_timeDeltaThreshold = 0;
    time_t m_lastProcTime = 0;
    time_t m_lastCommandCheck = 0;  // now of the last walk of the items
    std::recursive_mutex m_scheduleLock;
    std::vector<ScheduleEntry> m_schedule;
    ScheduledItemMap m_scheduledItems;
    ScheduledItemMap m_ranItems;
    int m_forcedNextPlaylist = -1;
    ScheduleContext m_loadContext;  // location for sun times, read at each load
    std::function<std::string()> m_startGate;
    std::string m_holdReason;  // under m_scheduleLock
};

class ScheduleCommand : public Command {
public:
    ScheduleCommand(const std::string& name, Scheduler* s) : Command(name), m_scheduler(s) {}
    Scheduler* GetScheduler() const { return m_scheduler; }

protected:
    Scheduler* m_scheduler;
};

class StartNextItemCommand : public ScheduleCommand {
public:
    explicit StartNextItemCommand(Scheduler* s);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;
};

class ExtendScheduleCommand : public ScheduleCommand {
public:
    ExtendScheduleCommand(Scheduler* s, SchedulePlayer& player);
    std::unique_ptr<Command::Result> run(const std::vector<std::string>& args) override;

private:
    SchedulePlayer& m_player;
};

extern Scheduler* scheduler;
