/*
 * Front for the global `playlist`, which the daemon uses to start, stop and inspect playback.
 * Init() creates the top playlist, so every forwarder depends on it having run. The start methods
 * record how the current playlist began: name, priority, start and stop times, and stop method.
 * Process() runs on the main loop, first the once-a-second stop countdown and then the playlist
 * tick. Status getters lock the playlist's recursive mutex, and GetInfoForStatus shares one recent
 * document among close polls under infoLock.
 */
#include "Player.h"

#include <chrono>
#include <thread>

#include "common.h"
#include "platform/Logging.h"
#include "playlist/Playlist.h"
#include "playlist/PlaylistCommands.h"

// Its constructor only stamps lastProcessSecond, so `playlist` stays null until Init() runs.
Player Player::INSTANCE;

namespace {

// Wording for the start log; an unknown method gives an empty string.
const char* ScheduledMethodText(int method) {
    switch (method) {
        case PLAYER_STOP_GRACEFUL:
            return "Graceful Stop";
        case PLAYER_STOP_HARD:
            return "Hard Stop";
        case PLAYER_STOP_GRACEFUL_AFTER_LOOP:
            return "Graceful Stop After Loop";
        default:
            return "";
    }
}

// Same mapping as ScheduledMethodText, phrased for the countdown log lines.
const char* CountdownMethodText(int method) {
    switch (method) {
        case PLAYER_STOP_GRACEFUL:
            return "Stopping Gracefully";
        case PLAYER_STOP_HARD:
            return "Hard Stop";
        case PLAYER_STOP_GRACEFUL_AFTER_LOOP:
            return "Stopping Gracefully After Loop";
        default:
            return "";
    }
}

// ctime_r needs at least 26 bytes and ends its text with a newline; on failure "\n" still ends the
// log line that uses it.
std::string TimeText(time_t t) {
    char buf[64];
    if (!ctime_r(&t, buf)) return "\n";
    return buf;
}

// A stopped inserted playlist hands control back to its parent, which may
// still be playing; a stop of the player ends the whole chain.
const int MAX_CHAIN = 16;

}  // namespace

Player::Player() {
    // A first Process() in the same second as construction skips the countdown.
    lastProcessSecond = time(nullptr);
}

Player::~Player() {
    // At process exit: the static destructor order is not ours to rely on,
    // so only the playlist this front created is released.
    delete playlist;
    playlist = nullptr;
}

void Player::Init() {
    // Created only when absent, so a repeated Init() keeps the playlist in charge.
    if (!playlist) playlist = new Playlist(nullptr);
    SetPlaylistFront(this);
    RegisterPlaylistCommands(*this);
}

// ---- forwarders ----

int Player::Load(std::string n) {
    return playlist->Load(n.c_str());
}
int Player::Start() {
    return playlist->Start();
}
void Player::RestartItem() {
    playlist->RestartItem();
}
void Player::NextItem() {
    playlist->NextItem();
}
void Player::PrevItem() {
    playlist->PrevItem();
}

void Player::Pause() {
    // The pointer is read once so the lock and the call apply to the same object, even if the
    // global moves to an inserted playlist meanwhile.
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    p->Pause();
}

void Player::Resume() {
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    p->Resume();
}

void Player::Cleanup() {
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    // The caller saw the playlist idle, but a start from an HTTP or command
    // thread may have come since: that playlist must not be emptied.
    if (p->getPlaylistStatus() == PLAYLIST_STATUS_IDLE) p->Cleanup();
}
void Player::ProcessMedia() {
    playlist->ProcessMedia();
}
// These null checks let status readers run before Init() without crashing and get 0 or false.
bool Player::IsPlaying() {
    return playlist && playlist->IsPlaying();
}
int Player::GetStatus() {
    return playlist ? playlist->getPlaylistStatus() : 0;
}
int Player::GetPosition() {
    return playlist ? playlist->GetPosition() : 0;
}

Json::Value Player::GetInfo() {
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    return p->GetInfo();
}

// Within this long of the last document, polls share it: fifty clients
// asking at once would otherwise queue on the playlist lock in turn with the
// main loop, which needs it every iteration.
static constexpr auto STATUS_INFO_FRESH = std::chrono::milliseconds(100);

Player::NowPlaying Player::GetNowPlaying() {
    // Reads the shared status document, so the result may be up to one poll old.
    Json::Value info = GetInfoForStatus();
    NowPlaying n;
    // A missing or empty currentState leaves the default "idle".
    if (info["currentState"].isString() && !info["currentState"].asString().empty())
        n.state = info["currentState"].asString();
    // When idle, the playlist name stays empty even if the document holds one.
    if (n.state != "idle" && info["name"].isString())
        n.playlist = Playlist::DisplayName(info["name"].asString());
    n.entry = EntryStatus::FromJSON(info["entryStatus"]);
    return n;
}

Json::Value Player::GetInfoForStatus() {
    auto now = std::chrono::steady_clock::now();
    Playlist* p = playlist;
    // What changes the document at once (another playlist, entry or state)
    // makes the shared one stale however young it is.
    InfoKey key{p, p ? p->GetPosition() : 0, GetStatus()};
    {
        std::lock_guard<std::mutex> g(infoLock);
        // Hit example: a poll at 0 ms builds the document, one at 60 ms with the same playlist,
        // position and status reuses it, and one at 120 ms rebuilds it.
        if (!lastInfo.isNull() && key == lastInfoKey && now - lastInfoTime < STATUS_INFO_FRESH)
            return lastInfo;
    }
    // Tries the lock up to 11 times with 200 µs sleeps between tries, about 2 ms in all, before
    // giving up on a fresh read.
    std::unique_lock<std::recursive_mutex> l(p->GetMutex(), std::defer_lock);
    for (int tries = 0; !l.try_lock(); tries++) {
        if (tries >= 10) {
            {
                std::lock_guard<std::mutex> g(infoLock);
                // A busy main loop is answered with the previous document, whatever its age or
                // key.
                if (!lastInfo.isNull()) return lastInfo;
            }
            // With no earlier document to fall back on, the poll must wait for the lock.
            l.lock();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The document is built with only the playlist lock held, so other pollers waiting on infoLock
    // are not held up while it is built.
    Json::Value info = p->GetInfo();
    l.unlock();
    std::lock_guard<std::mutex> g(infoLock);
    lastInfo = info;
    // The age counts from when this poll began, including any wait for the lock.
    lastInfoTime = now;
    lastInfoKey = key;
    return info;
}

Json::Value Player::GetConfig() {
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    return p->GetConfig();
}

Json::Value Player::GetMqttStatusJSON() {
    return playlist->GetMqttStatusJSON();
}

int Player::FindPosForMS(uint64_t& ms) {
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    return p->FindPosForMS(ms);
}

void Player::GetFilenamesForPos(int position, std::string& seq, std::string& media) {
    Playlist* p = playlist;
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    p->GetFilenamesForPos(position, seq, media);
}

void Player::InsertPlaylistAsNext(const std::string& n, int position, int endPosition) {
    playlist->InsertPlaylistAsNext(n, position, endPosition);
}

void Player::InsertPlaylistImmediate(const std::string& n, int position, int endPosition) {
    playlist->InsertPlaylistImmediate(n, position, endPosition);
}

// ---- accessors ----

std::string Player::GetPlaylistName() {
    Playlist* p = playlist;
    if (!p) return "";
    std::lock_guard<std::recursive_mutex> l(p->GetMutex());
    return p->GetPlaylistName();
}

int Player::GetRepeat() {
    return playlist ? playlist->GetRepeat() : 0;
}
int Player::GetScheduleEntry() {
    return playlist ? playlist->GetScheduleEntry() : -1;
}
bool Player::WasScheduled() {
    return GetScheduleEntry() != -1;
}
int64_t Player::GetFileTime() {
    return playlist ? playlist->GetFileTime() : 0;
}

// ---- starting ----

void Player::ResetRecord() {
    forceStopped = false;
    forceStoppedPlaylist = "";
}

int Player::StartPlaylist(const std::string& n, int repeat, int startPosition, int endPosition, int prio) {
    // Restarting the playlist that is already playing keeps its priority, start time and any
    // scheduled stop; any other case starts a fresh manual record.
    if (!IsPlaying() || n != name) {
        name = n;
        priority = prio;
        startTime = Now();
        stopTime = 0;
        origStopTime = 0;
        origStartTime = 0;
        stopMethod = PLAYER_STOP_GRACEFUL;
    }
    ResetRecord();
    // The -1 is resolved only for the log; Play receives the raw repeat value.
    int effectiveRepeat = repeat == -1 ? playlist->GetRepeat() : repeat;
    LogInfo(VB_PLAYLIST, "Manually starting %srepeating playlist '%s'\n", effectiveRepeat ? "" : "non-",
            n.c_str());
    // Schedule entry -1 marks a manual start, which is what WasScheduled() tests.
    return playlist->Play(n.c_str(), startPosition, repeat, -1, endPosition);
}

int Player::StartScheduledPlaylist(const std::string& n, int startPosition, int repeat, int scheduleEntry,
                                   int prio, time_t start, time_t stop, int method) {
    // A scheduled start always overwrites the whole record, even when the same playlist is
    // playing.
    name = n;
    origStartTime = start;
    origStopTime = stop;
    startTime = Now();
    stopTime = stop;
    stopMethod = method;
    priority = prio;
    ResetRecord();
    LogInfo(VB_PLAYLIST, "Starting %srepeating playlist '%s' with scheduled '%s' in %d seconds\n",
            repeat ? "" : "non-", n.c_str(), ScheduledMethodText(method), (int)(stopTime - startTime));
    return playlist->Play(n.c_str(), startPosition, repeat, scheduleEntry, -1);
}

// ---- stopping ----

void Player::StopNow(int forced) {
    // The name is recorded so the main loop can tell which playlist was force-stopped once it is
    // idle.
    forceStopped = forced != 0;
    forceStoppedPlaylist = forced ? name : "";
    // One stop of the playlist in charge: an inserted playlist hands control
    // back to its parent, which goes on.  Callers that need the whole chain
    // idle repeat the call while the status is not 0.
    playlist->StopNow(forced);
}

void Player::StopGracefully(int forced, int afterCurrentLoop) {
    forceStopped = forced != 0;
    forceStoppedPlaylist = forced ? name : "";
    playlist->StopGracefully(forced, afterCurrentLoop);
}

bool Player::AdjustPlaylistStopTime(int seconds) {
    int status = GetStatus();
    // Only statuses 1, 2 and 3 are accepted.
    if (status != 1 && status != 2 && status != 3) {
        LogInfo(VB_PLAYLIST, "Tried to extend a running playlist, but there is no playlist running.\n");
        return false;
    }
    if (!WasScheduled()) {
        LogInfo(VB_PLAYLIST, "Tried to extend running playlist, but it was manually started.\n");
        return false;
    }
    // The range is -3 h to +12 h; out-of-range amounts fail without a log line.
    if (seconds < -10800 || seconds > 43200) return false;
    if (seconds < 0) {
        LogInfo(VB_PLAYLIST, "Shortening scheduled playlist '%s' by %d seconds\n", name.c_str(), -seconds);
    } else {
        LogInfo(VB_PLAYLIST, "Extending scheduled playlist '%s' by %d seconds\n", name.c_str(), seconds);
    }
    // Only stopTime moves and origStopTime keeps the schedule's value, so a shortened stop counts
    // as forced in CountDown.
    stopTime += seconds;
    LogInfo(VB_PLAYLIST, "New end time is now: %s", TimeText(stopTime).c_str());
    return true;
}

// ---- periodic ----

void Player::CountDown(time_t now) {
    // Announcement example: 900 s left is announced (multiple of 300), 240 s (multiple of 60), 30
    // s (multiple of 10), and every second from 10 down; 45 s is not.
    if (now < stopTime) {
        long r = (long)(stopTime - now);
        bool announce = (r > 300 && r % 300 == 0) || (r >= 61 && r <= 300 && r % 60 == 0) ||
                        (r >= 11 && r <= 60 && r % 10 == 0) || r <= 10;
        if (announce) {
            LogInfo(VB_PLAYLIST, "Playlist '%s' will switch to '%s' in %ld second%s\n", name.c_str(),
                    CountdownMethodText(stopMethod), r, r == 1 ? "" : "s");
        }
        return;
    }
    // The stop is forced only when AdjustPlaylistStopTime pulled it earlier than scheduled.
    bool forced = stopTime < origStopTime;
    if (stopMethod == PLAYER_STOP_GRACEFUL) {
        StopGracefully(forced, 0);
    } else if (stopMethod == PLAYER_STOP_GRACEFUL_AFTER_LOOP) {
        StopGracefully(forced, 1);
    } else {
        // Each StopNow stops one playlist of the insert chain, so it repeats until status is 0, at
        // most MAX_CHAIN (16) times.
        for (int i = 0; i < MAX_CHAIN && GetStatus() != 0; i++) StopNow(forced);
    }
}

int Player::Process() {
    time_t now = Now();
    // Process() runs many times a second, so the countdown is limited to one pass per new second,
    // and only at status 1 with a stop time set.
    if (GetStatus() == 1 && stopTime != 0 && now != lastProcessSecond) {
        lastProcessSecond = now;
        CountDown(now);
    }
    return playlist->Process();
}

// ---- status ----

Json::Value Player::GetStatusJSON() {
    Playlist* p = playlist;
    Json::Value pl;
    {
        // Engine fields are read under one lock so they agree; the player's own fields are written
        // on the main thread and read after release.
        std::lock_guard<std::recursive_mutex> l(p->GetMutex());
        pl = p->GetInfo();
        pl["details"] = p->GetConfig();
        pl["status"] = p->getPlaylistStatus();
        pl["scheduled"] = p->GetScheduleEntry() != -1;
        pl["position"] = p->GetPosition();
        pl["lastModified"] = (Json::Int64)p->GetFileTime();
    }
    pl["origStartTime"] = (Json::Int64)origStartTime;
    pl["origStopTime"] = (Json::Int64)origStopTime;
    pl["startTime"] = (Json::Int64)startTime;
    pl["stopTime"] = (Json::Int64)stopTime;
    pl["stopMethod"] = stopMethod;
    pl["priority"] = priority;
    Json::Value result(Json::objectValue);
    result["playlists"].append(pl);
    return result;
}

std::shared_ptr<httpserver::http_response> Player::render_GET(const httpserver::http_request& req) {
    std::vector<std::string> pieces = req.get_path_pieces();
    // Answers "/player" and "/player/status"; any other path gets 404.
    if (pieces.size() == 1 || (pieces.size() == 2 && pieces[1] == "status")) {
        Json::Value status = GetStatusJSON();
        MaskSecretsInJson(status);  // playlist details are open to every reader
        return std::make_shared<httpserver::string_response>(SaveJsonToString(status, "  "), 200,
                                                             "application/json");
    }
    return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
}

std::shared_ptr<httpserver::http_response> Player::render_PUT(const httpserver::http_request&) {
    // No write operations are served here.
    return std::make_shared<httpserver::string_response>("Not Found", 404, "text/plain");
}

void Player::SetClockForTesting(time_t (*c)()) {
    clock = c;
}

time_t Player::Now() {
    // A clock set with SetClockForTesting replaces the system time for the countdown and the start
    // records.
    return clock ? clock() : time(nullptr);
}
