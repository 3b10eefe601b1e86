// Home Assistant MQTT discovery: announces this board as one device with
// its entities (retained configs under "<prefix>/<component>/<node>/<object>/config")
// and keeps the states they read up to date.
//
// The entities come from one table (Table(), one row each: component,
// object id, name, icon, the state topic below the client's base topic "~"
// and the value published there, a command topic, an attributes topic and
// its value, diagnostic or not, and the keys only that component needs).
// A new reading shown in Home Assistant is one row (and the Readings field
// it reads); the topics and unique ids of the rows below are kept as they
// were, so Home Assistant keeps the entities' history:
//   select  playlist        state ~/playlist/name/status   command ~/set/command/Start Playlist
//   button  stop_now, stop_gracefully, next, previous      command ~/set/playlist/ALLPLAYLISTS/...
//   number  volume          state ~/volume/status          command ~/set/volume
//   sensor  status          state ~/status, attributes ~/warnings
//                           ({"warnings": [texts], "count": n})
//   sensor  sequence        state ~/playlist/sequence/status
//   sensor  media           state ~/playlist/media/status
//   sensor  time_remaining  state ~/playlist/remaining/status (seconds)
//   sensor  next_show       state ~/schedule/next/status
//   binary_sensor playing   state ~/status (a template: not idle)
//   switch  scheduler       state ~/scheduler/status       command ~/set/scheduler (ON/OFF)
//   diagnostic (entity_category "diagnostic"):
//   sensor  health          state ~/health/status (the line GET /healthz answers)
//   binary_sensor problem   state ~/health/status (a template: not "ok...")
//   sensor  clock           state ~/clock/status: what the clock is trusted by
//                           ("network", "rtc", "master", "manual", "unknown"),
//                           "none" while it is not trusted; attributes
//                           ~/clock/attributes {"trusted", "source", "text", "reason"}
// All are available while ~/availability is "online" (the last will says
// "offline").  The topics the playlist already publishes (status, playlist
// name, media) are used as they are and sent again after each announce;
// the others are retained and published when they change.
//
// The device: its node id (in every config topic, unique id and device
// identifier) is "lyrd_" + the hex of a one-way hash of the system id
// (the same hash the status shows as "uuid").  The system id is often
// /etc/machine-id, which must not leave the machine, and earlier versions
// used it as it is.  So for a while after each start the bridge listens to
// the retained configs under the discovery prefix and clears (an empty
// retained message) every one announced under that old node id, before it
// announces its own: Home Assistant removes the old entities and takes the
// new ones under the same names, so their entity ids, and the history kept
// under them, stay.  When nothing old is retained nothing is sent.
//
// Configs are sent on every connect and again a short random time after
// Home Assistant's birth message ("online" on "<prefix>/status"); the
// select's options follow the playlists folder, and an empty retained config
// removes the select when no playlist is left, or every entity when
// discovery is turned off.
//
// What the entities show comes from the board's typed state (Readings), read
// through the Board the daemon hands in: this bridge does not reach the
// player, the scheduler or the status document itself.
//
// Threading: the builders are pure.  Start() runs one thread that does all
// reading and publishing (about once a second); the MQTT callbacks only
// note what they saw or act through thread-safe calls.  Stop() (or the
// destructor) ends the thread; call it before the scheduler, player or MQTT
// client go away.
#pragma once

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "playlist/EntryStatus.h"

class MosquittoClient;

class HomeAssistant {
public:
    struct Device {
        std::string node;  // topic-safe id, stable across restarts
        std::string name, model, version, url;
    };
    struct Entity {
        std::string component, object;
        Json::Value config;  // empty object: remove it
    };
    // The board's state as its parts report it, typed.
    struct Readings {
        std::string playerState = "idle";  // the player's state: "idle", "playing", ...
        std::string playlist;              // the shown name of the playlist in charge, "" when idle
        EntryStatus entry;                 // the playing entry's own report (a remote's: what it follows)
        int volume = 0;
        std::string nextPlaylist, nextStart;  // the scheduler's next playlist and when it starts
        bool schedulerOn = true;
        std::string health;  // the one-line verdict GET /healthz answers
        bool clockTrusted = true;
        std::string clockSource = "network";  // what the clock is trusted by ("" for nothing)
        std::string clockSourceText;          // the same for people
        std::string clockReason;              // why the clock is not trusted
        std::vector<std::string> warnings;
    };
    // What Home Assistant reads of the board and the switch it drives; the
    // daemon gives both at start (tests give their own).
    struct Board {
        std::function<Readings()> read;
        std::function<void(bool on)> setSchedulerOn;
    };
    // What the entities show, taken once a tick: the payload of each topic
    // below the base topic that the table gives a value.
    using State = std::map<std::string, std::string>;
    using Value = std::string (*)(const Readings&);
    // One entity.  Topics are below the base topic, without "~/".
    struct Row {
        std::string component, object, name, icon;
        std::string state;       // state topic, "" for none
        Value value = nullptr;   // what is published there; nullptr when another row does
        bool retained = true;    // false: the playlist publishes it too (sent after announce)
        std::string command;     // command topic, "" for none
        std::string attributes;  // json_attributes_topic, "" for none
        Value attributeValue = nullptr;
        bool diagnostic = false;
        Json::Value extra = Json::Value(Json::objectValue);  // keys only this entity needs
    };
    static const std::vector<Row>& Table();

    // "lyrd_" + the hex of BoardCID::PublicId of the system id (of the host
    // name when there is none): stable, topic safe, and it does not give the
    // system id away.
    static std::string NodeId(const std::string& systemUUID, const std::string& hostName);
    // The node id earlier versions used: "lyrd_" + the system id (or host
    // name) itself.  Only to find and clear what they announced.
    static std::string LegacyNodeId(const std::string& systemUUID, const std::string& hostName);
    // Whether `topic` is a discovery config announced under `node` with the
    // discovery prefix `prefix` ("<prefix>/<component>/<node>/<object>/config").
    static bool IsConfigOf(const std::string& prefix, const std::string& node, const std::string& topic);
    // Every entity, in a fixed order; the select is left out when there are
    // no playlists.  base is the client's base topic.
    static std::vector<Entity> Entities(const Device& d, const std::string& base,
                                        const std::vector<std::string>& playlists);
    // Component and object id of every entity there can be (for removal).
    static std::vector<std::pair<std::string, std::string>> AllEntityKeys();
    static std::string ConfigTopic(const std::string& prefix, const std::string& node,
                                   const std::string& component, const std::string& object);
    // The entity states from the board's readings, one per topic the table
    // gives a value: texts cut to what Home Assistant keeps, the next show
    // with its start, warnings and the clock's attributes as JSON.
    static State StateFrom(const Readings& r);
    // Playlist names (file names without ".json"), sorted.
    static std::vector<std::string> ListPlaylists(const std::string& dir);
    // Home Assistant's number sends "40" or "40.0": 0-100, rounded.
    static bool ParseVolume(const std::string& payload, int& volume);

    HomeAssistant(MosquittoClient& client, Board board);
    ~HomeAssistant();
    HomeAssistant(const HomeAssistant&) = delete;
    HomeAssistant& operator=(const HomeAssistant&) = delete;

    // enabled false only removes what an earlier run announced.
    void Start(bool enabled, const std::string& prefix);
    void Stop();

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    void Run();
    void Tick(TimePoint now);
    void Announce();
    void PublishSelect();
    void PublishStates(bool force);
    void RepublishPlainStates();
    void WatchLegacyConfigs();
    void ClearLegacyConfigs(TimePoint now);
    Device LocalDevice() const;
    State CurrentState();

    MosquittoClient& client;
    Board board;
    bool enabled = false;
    std::string prefix;
    Device device;
    std::vector<std::string> playlists;
    State published;
    bool statesSent = false;
    bool wasConnected = false;
    TimePoint announceAt{}, plainStatesAt{}, nextPoll{};
    bool announcePending = false, plainPending = false;
    std::atomic<bool> birthSeen{false};
    std::vector<int> callbackIds;
    // Clearing what an earlier version announced under the old node id:
    // the network thread notes the topics, this thread clears them.
    std::string legacyNode;
    int legacyCallback = 0;
    TimePoint legacyUntil{};
    std::mutex legacyLock;
    std::vector<std::string> legacyFound;  // guarded by legacyLock
    size_t legacyCleared = 0;

    std::thread thread;
    std::mutex stopLock;
    std::condition_variable stopCV;
    bool stopping = false;
};
