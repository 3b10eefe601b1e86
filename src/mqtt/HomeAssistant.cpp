#include "mqtt/HomeAssistant.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "common.h"
#include "lockstep/LockstepModel.h"
#include "mediaoutput/MediaOutput.h"
#include "mqtt/MosquittoClient.h"
#include "platform/BoardCID.h"
#include "platform/Logging.h"
#include "platform/Version.h"
#include "settings.h"

namespace {

// Home Assistant keeps at most 255 characters of a sensor state.
const size_t MAX_STATE = 255;

Json::Value entity(const HomeAssistant::Device& d, const std::string& base, const std::string& object,
                   const std::string& name) {
    Json::Value c(Json::objectValue);
    c["~"] = base;
    c["name"] = name;
    c["unique_id"] = d.node + "_" + object;
    c["availability_topic"] = "~/availability";
    c["payload_available"] = "online";
    c["payload_not_available"] = "offline";
    Json::Value dev(Json::objectValue);
    dev["identifiers"].append(d.node);
    dev["name"] = d.name;
    dev["manufacturer"] = "lyrd";
    dev["model"] = d.model;
    dev["sw_version"] = d.version;
    if (!d.url.empty()) dev["configuration_url"] = d.url;
    c["device"] = dev;
    c["origin"]["name"] = "lyrd";
    c["origin"]["sw_version"] = d.version;
    return c;
}

std::string topicSafe(const std::string& text) {
    std::string out;
    for (unsigned char ch : text)
        out.push_back(isalnum(ch) || ch == '_' || ch == '-' ? static_cast<char>(ch) : '_');
    return out;
}

std::string clip(std::string s) {
    if (s.size() > MAX_STATE) s.resize(MAX_STATE);
    return s;
}

// The address the board's page is reached at: the listen address when the
// API has one, else the first IPv4 address of the listen interface (any
// interface but loopback when it listens everywhere).
std::string pageAddress() {
    std::string listen = getSetting("APIListenAddress");
    in_addr probe;
    if (inet_pton(AF_INET, listen.c_str(), &probe) == 1) return listen;
    std::string found;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    for (struct ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        if (listen.empty() ? (i->ifa_flags & IFF_LOOPBACK) != 0 : listen != i->ifa_name) continue;
        char buf[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof(buf));
        found = buf;
    }
    freeifaddrs(list);
    return found;
}

void PublishFull(MosquittoClient& client, const std::string& topic, const std::string& payload, bool retain) {
    std::string error;
    if (!client.PublishTopic(topic, payload, retain, error)) LogWarn(VB_MQTT, "%s\n", error.c_str());
}

}  // namespace

namespace {

std::string jsonText(const Json::Value& v) {
    return SaveJsonToString(v, "");
}

bool idle(const HomeAssistant::Readings& r) {
    return r.playerState.empty() || r.playerState == "idle";
}

// The values the rows publish.
std::string playerStatus(const HomeAssistant::Readings& r) {
    return idle(r) ? "idle" : r.playerState;
}
std::string playlistName(const HomeAssistant::Readings& r) {
    return idle(r) ? std::string() : r.playlist;
}
std::string sequenceName(const HomeAssistant::Readings& r) {
    return clip(r.entry.sequence);
}
std::string mediaName(const HomeAssistant::Readings& r) {
    return clip(r.entry.media);
}
std::string remaining(const HomeAssistant::Readings& r) {
    return std::to_string(r.entry.RemainingSeconds());
}
std::string nextShow(const HomeAssistant::Readings& r) {
    return clip(r.nextStart.empty() ? r.nextPlaylist : r.nextPlaylist + " (" + r.nextStart + ")");
}
std::string volume(const HomeAssistant::Readings& r) {
    return std::to_string(r.volume);
}
std::string schedulerOn(const HomeAssistant::Readings& r) {
    return r.schedulerOn ? "ON" : "OFF";
}
std::string health(const HomeAssistant::Readings& r) {
    return clip(r.health);
}
// What the clock is trusted by, as the status and /healthz name it; "none"
// while it is not trusted (why is in the attributes).
std::string clockSource(const HomeAssistant::Readings& r) {
    return r.clockTrusted && !r.clockSource.empty() ? clip(r.clockSource) : "none";
}
std::string clockAttributes(const HomeAssistant::Readings& r) {
    Json::Value v(Json::objectValue);
    v["trusted"] = r.clockTrusted;
    v["source"] = r.clockSource;
    v["text"] = r.clockSourceText;
    v["reason"] = r.clockTrusted ? "" : r.clockReason;
    return jsonText(v);
}
std::string warnings(const HomeAssistant::Readings& r) {
    Json::Value w;
    w["warnings"] = Json::Value(Json::arrayValue);
    for (const auto& text : r.warnings) w["warnings"].append(text);
    w["count"] = w["warnings"].size();
    return jsonText(w);
}

Json::Value keys(std::initializer_list<std::pair<const char*, Json::Value>> list) {
    Json::Value v(Json::objectValue);
    for (const auto& kv : list) v[kv.first] = kv.second;
    return v;
}

HomeAssistant::Row button(const char* object, const char* name, const char* action, const char* icon) {
    HomeAssistant::Row r;
    r.component = "button";
    r.object = object;
    r.name = name;
    r.icon = icon;
    r.command = std::string("set/playlist/ALLPLAYLISTS/") + action;
    return r;
}

HomeAssistant::Row sensor(const char* object, const char* name, const char* icon, const char* state,
                          HomeAssistant::Value value, bool retained = true) {
    HomeAssistant::Row r;
    r.component = "sensor";
    r.object = object;
    r.name = name;
    r.icon = icon;
    r.state = state;
    r.value = value;
    r.retained = retained;
    return r;
}

std::vector<HomeAssistant::Row> makeTable() {
    using Row = HomeAssistant::Row;
    std::vector<Row> t;

    // The select's options are the playlists, added when the configs are built.
    Row select =
        sensor("playlist", "Playlist", "mdi:playlist-play", "playlist/name/status", playlistName, false);
    select.component = "select";
    select.command = "set/command/Start Playlist";
    t.push_back(select);

    t.push_back(button("stop_now", "Stop now", "stop/now", "mdi:stop"));
    t.push_back(button("stop_gracefully", "Stop gracefully", "stop/graceful", "mdi:stop-circle-outline"));
    t.push_back(button("next", "Next", "next", "mdi:skip-next"));
    t.push_back(button("previous", "Previous", "prev", "mdi:skip-previous"));

    Row vol = sensor("volume", "Volume", "mdi:volume-high", "volume/status", volume);
    vol.component = "number";
    vol.command = "set/volume";
    vol.extra = keys({{"min", 0}, {"max", 100}, {"step", 1}, {"unit_of_measurement", "%"}});
    t.push_back(vol);

    // The board's warnings (a remote not ready for the show, ...) as the
    // status sensor's attributes.
    Row status = sensor("status", "Status", "mdi:information-outline", "status", playerStatus, false);
    status.attributes = "warnings";
    status.attributeValue = warnings;
    t.push_back(status);
    t.push_back(
        sensor("sequence", "Sequence", "mdi:led-strip-variant", "playlist/sequence/status", sequenceName));
    t.push_back(sensor("media", "Media", "mdi:music", "playlist/media/status", mediaName, false));
    Row left =
        sensor("time_remaining", "Time remaining", "mdi:timer", "playlist/remaining/status", remaining);
    left.extra = keys({{"unit_of_measurement", "s"}, {"device_class", "duration"}});
    t.push_back(left);
    t.push_back(sensor("next_show", "Next show", "mdi:calendar-clock", "schedule/next/status", nextShow));

    Row playing = sensor("playing", "Playing", "mdi:play-circle-outline", "status", nullptr);
    playing.component = "binary_sensor";
    playing.extra = keys({{"value_template", "{{ 'OFF' if value in ('', 'idle') else 'ON' }}"}});
    t.push_back(playing);

    Row sched = sensor("scheduler", "Scheduler", "mdi:calendar-check", "scheduler/status", schedulerOn);
    sched.component = "switch";
    sched.command = "set/scheduler";
    sched.extra = keys({{"payload_on", "ON"}, {"payload_off", "OFF"}});
    t.push_back(sched);

    // Diagnostics: what GET /healthz says, and what the clock is trusted by.
    Row healthRow = sensor("health", "Health", "mdi:heart-pulse", "health/status", health);
    healthRow.diagnostic = true;
    t.push_back(healthRow);
    Row problem = sensor("problem", "Problem", "", "health/status", nullptr);
    problem.component = "binary_sensor";
    problem.diagnostic = true;
    problem.extra = keys(
        {{"value_template", "{{ 'OFF' if value.startswith('ok') else 'ON' }}"}, {"device_class", "problem"}});
    t.push_back(problem);
    Row clock = sensor("clock", "Clock", "mdi:clock-check-outline", "clock/status", clockSource);
    clock.diagnostic = true;
    clock.attributes = "clock/attributes";
    clock.attributeValue = clockAttributes;
    Json::Value sources(Json::arrayValue);
    for (const char* s : {"network", "rtc", "master", "manual", "unknown", "none"}) sources.append(s);
    clock.extra = keys({{"device_class", "enum"}, {"options", sources}});
    t.push_back(clock);
    return t;
}

}  // namespace

const std::vector<HomeAssistant::Row>& HomeAssistant::Table() {
    static const std::vector<Row> table = makeTable();
    return table;
}

std::string HomeAssistant::NodeId(const std::string& systemUUID, const std::string& hostName) {
    bool none = systemUUID.empty() || systemUUID == "Unknown";
    std::string id = BoardCID::PublicId(none ? "host:" + hostName : systemUUID);
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return "lyrd_" + id;
}

std::string HomeAssistant::LegacyNodeId(const std::string& systemUUID, const std::string& hostName) {
    return "lyrd_" + topicSafe(systemUUID.empty() ? hostName : systemUUID);
}

bool HomeAssistant::IsConfigOf(const std::string& prefix, const std::string& node, const std::string& topic) {
    // <prefix>/<component>/<node>/<object>/config, each part one level.
    if (node.empty() || topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return false;
    std::vector<std::string> parts;
    size_t from = prefix.size() + 1;
    while (true) {
        size_t slash = topic.find('/', from);
        parts.push_back(topic.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    return parts.size() == 4 && !parts[0].empty() && parts[1] == node && !parts[2].empty() &&
           parts[3] == "config";
}

std::string HomeAssistant::ConfigTopic(const std::string& prefix, const std::string& node,
                                       const std::string& component, const std::string& object) {
    return prefix + "/" + component + "/" + node + "/" + object + "/config";
}

std::vector<HomeAssistant::Entity> HomeAssistant::Entities(const Device& d, const std::string& base,
                                                           const std::vector<std::string>& playlists) {
    std::vector<Entity> out;
    for (const Row& row : Table()) {
        if (row.component == "select" && playlists.empty()) continue;
        Json::Value c = entity(d, base, row.object, row.name);
        if (!row.state.empty()) c["state_topic"] = "~/" + row.state;
        if (!row.command.empty()) c["command_topic"] = "~/" + row.command;
        if (!row.attributes.empty()) c["json_attributes_topic"] = "~/" + row.attributes;
        if (!row.icon.empty()) c["icon"] = row.icon;
        if (row.diagnostic) c["entity_category"] = "diagnostic";
        for (const auto& key : row.extra.getMemberNames()) c[key] = row.extra[key];
        if (row.component == "select")
            for (const auto& p : playlists) c["options"].append(p);
        out.push_back({row.component, row.object, c});
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> HomeAssistant::AllEntityKeys() {
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Row& row : Table()) keys.emplace_back(row.component, row.object);
    return keys;
}

HomeAssistant::State HomeAssistant::StateFrom(const Readings& r) {
    State s;
    for (const Row& row : Table()) {
        if (row.value) s[row.state] = row.value(r);
        if (row.attributeValue) s[row.attributes] = row.attributeValue(r);
    }
    return s;
}

std::vector<std::string> HomeAssistant::ListPlaylists(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::string f = e.path().filename().string();
        if (f.size() > 5 && f.compare(f.size() - 5, 5, ".json") == 0 && f[0] != '.' && e.is_regular_file(ec))
            names.push_back(f.substr(0, f.size() - 5));
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool HomeAssistant::ParseVolume(const std::string& payload, int& volume) {
    const char* s = payload.c_str();
    char* end = nullptr;
    double v = strtod(s, &end);
    while (end && *end == ' ') ++end;
    if (end == s || (end && *end) || !std::isfinite(v)) return false;
    volume = static_cast<int>(std::lround(std::min(100.0, std::max(0.0, v))));
    return true;
}

// ---- runtime

HomeAssistant::HomeAssistant(MosquittoClient& client, Board board)
    : client(client), board(std::move(board)) {}

HomeAssistant::~HomeAssistant() {
    Stop();
}

HomeAssistant::Device HomeAssistant::LocalDevice() const {
    Device d;
    d.name = BoardHostName();
    d.node = NodeId(getSetting("SystemUUID"), d.name);
    d.model = GetHardwareModel();
    d.version = getLyrVersion();
    std::string addr = pageAddress();
    d.url = "http://" + (addr.empty() ? d.name : addr) + ":32322/ui/";
    return d;
}

void HomeAssistant::Start(bool on, const std::string& discoveryPrefix) {
    if (thread.joinable()) return;
    enabled = on;
    prefix = discoveryPrefix.empty() ? "homeassistant" : discoveryPrefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    device = LocalDevice();
    callbackIds.push_back(
        client.AddTopicCallback(prefix + "/status", [this](const std::string&, const std::string& p) {
            if (p == "online") birthSeen = true;
        }));
    if (enabled) {
        callbackIds.push_back(
            client.AddCallback("/set/volume", [this](const std::string&, const std::string& p) {
                int v = 0;
                if (!ParseVolume(p, v)) {
                    LogWarn(VB_MQTT, "MQTT volume '%s' is not a number\n", p.c_str());
                    return;
                }
                setVolume(v);
            }));
        callbackIds.push_back(
            client.AddCallback("/set/scheduler", [this](const std::string&, const std::string& p) {
                if (p == "ON" || p == "OFF") {
                    if (board.setSchedulerOn) board.setSchedulerOn(p == "ON");
                } else {
                    LogWarn(VB_MQTT, "MQTT scheduler switch wants ON or OFF, not '%s'\n", p.c_str());
                }
            }));
    }
    legacyNode = LegacyNodeId(getSetting("SystemUUID"), device.name);
    if (legacyNode != device.node) WatchLegacyConfigs();
    LogInfo(VB_MQTT, "Home Assistant discovery %s (prefix '%s', device '%s')\n", enabled ? "on" : "off",
            prefix.c_str(), device.node.c_str());
    thread = std::thread([this] { Run(); });
}

void HomeAssistant::Stop() {
    {
        std::lock_guard<std::mutex> l(stopLock);
        stopping = true;
    }
    stopCV.notify_all();
    if (thread.joinable()) thread.join();
    for (int id : callbackIds) client.RemoveCallback(id);
    callbackIds.clear();
    if (legacyCallback) client.RemoveCallback(legacyCallback);
    legacyCallback = 0;
}

// How long after a connection the old node's configs are looked for: the
// broker sends the retained ones right after the subscription.
static constexpr auto LEGACY_WATCH = std::chrono::seconds(20);
// How long the first announce waits for them, so that the old entities are
// gone before the new ones come (Home Assistant then gives the new ones the
// old entity ids).
static constexpr auto LEGACY_SETTLE = std::chrono::milliseconds(1500);

// Every retained config under the discovery prefix is looked at (a filter
// naming the old node would send the system id to the broker); only those
// of the old node are kept for clearing.
void HomeAssistant::WatchLegacyConfigs() {
    legacyCallback = client.AddTopicCallback(
        prefix + "/+/+/+/config", [this](const std::string& topic, const std::string& payload) {
            if (payload.empty() || !IsConfigOf(prefix, legacyNode, topic)) return;
            std::lock_guard<std::mutex> l(legacyLock);
            if (legacyFound.size() < 256) legacyFound.push_back(topic);
        });
}

void HomeAssistant::ClearLegacyConfigs(TimePoint now) {
    std::vector<std::string> found;
    {
        std::lock_guard<std::mutex> l(legacyLock);
        found.swap(legacyFound);
    }
    for (const auto& topic : found) PublishFull(client, topic, "", true);
    if (!found.empty() && legacyCleared == 0)
        LogInfo(VB_MQTT,
                "Home Assistant: removing the entities an earlier version announced under the system id; "
                "they come back under the device id %s\n",
                device.node.c_str());
    legacyCleared += found.size();
    if (legacyCallback && now >= legacyUntil && legacyUntil != TimePoint{}) {
        client.RemoveCallback(legacyCallback);
        legacyCallback = 0;
        if (legacyCleared)
            LogInfo(VB_MQTT, "Home Assistant: %zu old entity configs removed\n", legacyCleared);
    }
}

void HomeAssistant::Run() {
    std::unique_lock<std::mutex> l(stopLock);
    while (!stopping) {
        l.unlock();
        Tick(std::chrono::steady_clock::now());
        l.lock();
        stopCV.wait_for(l, std::chrono::milliseconds(200), [this] { return stopping; });
    }
}

void HomeAssistant::Tick(TimePoint now) {
    bool connected = client.IsConnected();
    if (connected && !wasConnected) {
        announcePending = true;
        announceAt = legacyCallback ? now + LEGACY_SETTLE : now;
        if (legacyCallback && legacyUntil == TimePoint{}) legacyUntil = now + LEGACY_WATCH;
    }
    wasConnected = connected;
    if (birthSeen.exchange(false)) {
        // Many devices answer the same birth message; spread them out.
        static thread_local std::mt19937 rng(std::random_device{}());
        announcePending = true;
        announceAt = now + std::chrono::milliseconds(std::uniform_int_distribution<int>(500, 2500)(rng));
    }
    if (!connected) return;
    if (legacyCallback) ClearLegacyConfigs(now);
    if (announcePending && now >= announceAt) {
        announcePending = false;
        Announce();
        // The plain topics are not retained: send them again once Home
        // Assistant has subscribed to what the configs name.
        plainPending = enabled;
        plainStatesAt = now + std::chrono::milliseconds(1500);
    }
    if (!enabled) return;
    if (plainPending && now >= plainStatesAt) {
        plainPending = false;
        RepublishPlainStates();
    }
    // Nothing before the configs: while an announce waits (for the old
    // configs to be cleared first), it will send all of it anyway.
    if (!announcePending && now >= nextPoll) {
        nextPoll = now + std::chrono::seconds(1);
        std::vector<std::string> now_ = ListPlaylists(getLyrMediaDir("/playlists"));
        if (now_ != playlists) {
            playlists = now_;
            PublishSelect();
        }
        PublishStates(false);
    }
}

void HomeAssistant::Announce() {
    if (!enabled) {
        // Whatever an earlier run announced goes away.
        for (const auto& k : AllEntityKeys())
            PublishFull(client, ConfigTopic(prefix, device.node, k.first, k.second), "", true);
        LogInfo(VB_MQTT, "Home Assistant discovery off: announced entities removed\n");
        return;
    }
    device = LocalDevice();
    playlists = ListPlaylists(getLyrMediaDir("/playlists"));
    if (playlists.empty())
        PublishFull(client, ConfigTopic(prefix, device.node, "select", "playlist"), "", true);
    for (const auto& e : Entities(device, client.GetBaseTopic(), playlists))
        PublishFull(client, ConfigTopic(prefix, device.node, e.component, e.object),
                    SaveJsonToString(e.config, ""), true);
    LogInfo(VB_MQTT, "Home Assistant discovery sent (%zu playlists)\n", playlists.size());
    PublishStates(true);
}

void HomeAssistant::PublishSelect() {
    std::string topic = ConfigTopic(prefix, device.node, "select", "playlist");
    for (const auto& e : Entities(device, client.GetBaseTopic(), playlists)) {
        if (e.component == "select") {
            PublishFull(client, topic, SaveJsonToString(e.config, ""), true);
            return;
        }
    }
    PublishFull(client, topic, "", true);
}

HomeAssistant::State HomeAssistant::CurrentState() {
    return StateFrom(board.read ? board.read() : Readings());
}

// The retained topics, each when its value changed (all when forced).
void HomeAssistant::PublishStates(bool force) {
    State s = CurrentState();
    bool all = force || !statesSent;
    for (const Row& row : Table()) {
        for (const auto* topic : {&row.state, &row.attributes}) {
            // The state topic may be the playlist's too; attributes are ours.
            if (topic->empty() || (topic == &row.state && !row.retained) || !s.count(*topic)) continue;
            if (!all && published.count(*topic) && published[*topic] == s[*topic]) continue;
            client.Publish(*topic, s[*topic], true);
        }
    }
    published = s;
    statesSent = true;
}

// The topics the playlist publishes too (not retained): once more, for a
// Home Assistant that subscribed only now.
void HomeAssistant::RepublishPlainStates() {
    State s = CurrentState();
    for (const Row& row : Table())
        if (!row.retained && row.value) client.Publish(row.state, s[row.state]);
}
