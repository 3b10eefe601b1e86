// Home Assistant discovery payloads: the keys Home Assistant requires per
// component, one device block for all, topics that land on what the MQTT
// client obeys, and the state taken from the status document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "common.h"
#include "mqtt/HomeAssistant.h"

namespace {

HomeAssistant::Device device() {
    HomeAssistant::Device d;
    d.node = "lyrd_0a1b2c";
    d.name = "porch";
    d.model = "Raspberry Pi 4 Model B";
    d.version = "1.2.3";
    d.url = "http://10.0.0.9:32322/ui/";
    return d;
}

std::string expand(const Json::Value& c, const char* key) {
    std::string t = c[key].asString();
    if (!t.empty() && t[0] == '~') t = c["~"].asString() + t.substr(1);
    return t;
}

}  // namespace

TEST(HomeAssistantTest, NodeIdIsStableTopicSafeAndGivesTheSystemIdAway) {
    // A machine-id as /etc/machine-id holds it.
    const std::string machineId = "4f8a1c2e9b3d47a6a0e1f2c3d4b5a697";
    std::string node = HomeAssistant::NodeId(machineId, "porch");
    EXPECT_EQ(node, HomeAssistant::NodeId(machineId, "garage")) << "the host name plays no part";
    EXPECT_EQ(node.rfind("lyrd_", 0), 0u);
    EXPECT_EQ(node.size(), 5u + 32u);
    EXPECT_EQ(node.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    for (size_t at = 0; at + 8 <= machineId.size(); at += 4)
        EXPECT_EQ(node.find(machineId.substr(at, 8)), std::string::npos) << "a piece of the machine-id";
    EXPECT_NE(node, HomeAssistant::NodeId("4f8a1c2e9b3d47a6a0e1f2c3d4b5a698", "porch"));
    // Without a system id the host name stands in, hashed the same way.
    EXPECT_NE(HomeAssistant::NodeId("", "porch"), HomeAssistant::NodeId("", "garage"));
    EXPECT_EQ(HomeAssistant::NodeId("Unknown", "porch"), HomeAssistant::NodeId("", "porch"));
    EXPECT_EQ(HomeAssistant::NodeId("", "porch").find("porch"), std::string::npos);

    // The old form, only to find what earlier versions announced.
    EXPECT_EQ(HomeAssistant::LegacyNodeId("M2-1a2b-3c", "porch"), "lyrd_M2-1a2b-3c");
    EXPECT_EQ(HomeAssistant::LegacyNodeId("a b/c+#", "porch"), "lyrd_a_b_c__");
    EXPECT_EQ(HomeAssistant::LegacyNodeId("", "garage.local"), "lyrd_garage_local");
    EXPECT_EQ(HomeAssistant::ConfigTopic("homeassistant", "lyrd_x", "button", "next"),
              "homeassistant/button/lyrd_x/next/config");
}

TEST(HomeAssistantTest, OnlyTheOldNodesConfigsAreTakenForClearing) {
    const std::string old = HomeAssistant::LegacyNodeId("4f8a1c2e", "porch");
    EXPECT_TRUE(
        HomeAssistant::IsConfigOf("homeassistant", old, "homeassistant/sensor/lyrd_4f8a1c2e/clock/config"));
    EXPECT_TRUE(HomeAssistant::IsConfigOf("ha/x", old, "ha/x/button/lyrd_4f8a1c2e/next/config"));
    for (const char* other : {
             "homeassistant/sensor/lyrd_4f8a1c2e0/clock/config",  // another board's node
             "homeassistant/sensor/lyrd_4f8a1c2/clock/config",    // a prefix of it
             "homeassistant/sensor/lyrd_4f8a1c2e/config",         // no object id
             "homeassistant/sensor/lyrd_4f8a1c2e/clock/attr/config",
             "homeassistant/sensor/lyrd_4f8a1c2e/clock/state",
             "homeassistant//lyrd_4f8a1c2e/clock/config",
             "homeassistantx/sensor/lyrd_4f8a1c2e/clock/config",  // another prefix
             "other/sensor/lyrd_4f8a1c2e/clock/config",
         })
        EXPECT_FALSE(HomeAssistant::IsConfigOf("homeassistant", old, other)) << other;
    EXPECT_FALSE(HomeAssistant::IsConfigOf("homeassistant", "", "homeassistant/sensor//clock/config"));
}

TEST(HomeAssistantTest, EveryStateTopicOfTheTableGetsAValue) {
    // A row that names a state or attributes topic nobody publishes would
    // show "unknown" in Home Assistant for ever.
    HomeAssistant::State s = HomeAssistant::StateFrom(HomeAssistant::Readings());
    std::set<std::string> objects;
    for (const auto& row : HomeAssistant::Table()) {
        SCOPED_TRACE(row.component + "/" + row.object);
        EXPECT_TRUE(objects.insert(row.component + "/" + row.object).second);
        if (!row.state.empty()) {
            EXPECT_EQ(s.count(row.state), 1u);
        }
        if (!row.attributes.empty()) {
            ASSERT_EQ(s.count(row.attributes), 1u);
            Json::Value parsed;
            std::string error;
            EXPECT_TRUE(ParseJson(s[row.attributes], parsed, error) && parsed.isObject()) << error;
        }
        EXPECT_EQ(row.state.find("~"), std::string::npos) << "table topics are below the base topic";
        EXPECT_FALSE(row.value && row.state.empty());
    }
}

TEST(HomeAssistantTest, EveryEntityCarriesWhatItsComponentRequires) {
    const std::string base = "yard/lyrd/porch";
    auto entities = HomeAssistant::Entities(device(), base, {"evening", "morning"});
    std::set<std::string> ids, objects;
    std::map<std::string, int> perComponent;
    for (const auto& e : entities) {
        const Json::Value& c = e.config;
        SCOPED_TRACE(e.component + "/" + e.object);
        perComponent[e.component]++;
        EXPECT_TRUE(ids.insert(c["unique_id"].asString()).second);
        EXPECT_TRUE(objects.insert(e.object).second);
        EXPECT_FALSE(c["name"].asString().empty());
        EXPECT_EQ(c["~"].asString(), base);
        EXPECT_EQ(expand(c, "availability_topic"), base + "/availability");
        const Json::Value& dev = c["device"];
        EXPECT_EQ(dev["identifiers"][0].asString(), "lyrd_0a1b2c");
        EXPECT_EQ(c["unique_id"].asString(), "lyrd_0a1b2c_" + e.object) << "unique ids keep their form";
        EXPECT_EQ(dev["name"].asString(), "porch");
        EXPECT_EQ(dev["model"].asString(), "Raspberry Pi 4 Model B");
        EXPECT_EQ(dev["sw_version"].asString(), "1.2.3");
        EXPECT_EQ(dev["configuration_url"].asString(), "http://10.0.0.9:32322/ui/");
        if (e.component == "sensor" || e.component == "binary_sensor") {
            EXPECT_TRUE(c.isMember("state_topic"));
            EXPECT_FALSE(c.isMember("command_topic"));
        } else {
            EXPECT_TRUE(c.isMember("command_topic"));
        }
        if (e.component == "select") {
            ASSERT_TRUE(c["options"].isArray());
            EXPECT_EQ(c["options"].size(), 2u);
            EXPECT_EQ(c["options"][0].asString(), "evening");
        }
        if (e.component == "number") {
            EXPECT_LT(c["min"].asInt(), c["max"].asInt());
        }
    }
    EXPECT_EQ(perComponent["select"], 1);
    EXPECT_EQ(perComponent["button"], 4);
    EXPECT_EQ(perComponent["number"], 1);
    EXPECT_EQ(perComponent["sensor"], 7);
    EXPECT_EQ(perComponent["binary_sensor"], 2);
    EXPECT_EQ(perComponent["switch"], 1);
}

TEST(HomeAssistantTest, CommandTopicsAreTheOnesTheClientObeys) {
    const std::string base = "lyrd/porch";
    std::map<std::string, Json::Value> by;
    for (const auto& e : HomeAssistant::Entities(device(), base, {"evening"})) by[e.object] = e.config;
    // Playlist actions go to set/playlist/<name>/..., handled by the playlist.
    EXPECT_EQ(expand(by["stop_now"], "command_topic"), base + "/set/playlist/ALLPLAYLISTS/stop/now");
    EXPECT_EQ(expand(by["stop_gracefully"], "command_topic"),
              base + "/set/playlist/ALLPLAYLISTS/stop/graceful");
    EXPECT_EQ(expand(by["next"], "command_topic"), base + "/set/playlist/ALLPLAYLISTS/next");
    EXPECT_EQ(expand(by["previous"], "command_topic"), base + "/set/playlist/ALLPLAYLISTS/prev");
    EXPECT_EQ(expand(by["playlist"], "command_topic"), base + "/set/command/Start Playlist");
    // The states the playlist publishes already.
    EXPECT_EQ(expand(by["playlist"], "state_topic"), base + "/playlist/name/status");
    EXPECT_EQ(expand(by["status"], "state_topic"), base + "/status");
    EXPECT_EQ(expand(by["status"], "json_attributes_topic"), base + "/warnings");
    EXPECT_EQ(expand(by["playing"], "state_topic"), base + "/status");
    EXPECT_EQ(expand(by["media"], "state_topic"), base + "/playlist/media/status");
    EXPECT_EQ(by["time_remaining"]["device_class"].asString(), "duration");
    EXPECT_EQ(by["scheduler"]["payload_on"].asString(), "ON");
    // Health and clock are diagnostics, beside the controls.
    for (const char* d : {"health", "problem", "clock"})
        EXPECT_EQ(by[d]["entity_category"].asString(), "diagnostic") << d;
    EXPECT_EQ(expand(by["health"], "state_topic"), base + "/health/status");
    EXPECT_EQ(by["problem"]["device_class"].asString(), "problem");
    EXPECT_EQ(expand(by["clock"], "state_topic"), base + "/clock/status");
    EXPECT_EQ(by["status"]["entity_category"].asString(), "");
}

TEST(HomeAssistantTest, NoPlaylistsNoSelectButItCanStillBeRemoved) {
    auto entities = HomeAssistant::Entities(device(), "b", {});
    for (const auto& e : entities) EXPECT_NE(e.component, "select");
    auto keys = HomeAssistant::AllEntityKeys();
    EXPECT_EQ(keys.size(), entities.size() + 1);
    EXPECT_NE(
        std::find(keys.begin(), keys.end(), std::make_pair(std::string("select"), std::string("playlist"))),
        keys.end());
}

TEST(HomeAssistantTest, StateComesFromTheBoardsTypedReadings) {
    HomeAssistant::Readings r;
    r.playerState = "playing";
    r.playlist = "evening";
    r.entry.type = "both";
    r.entry.sequence = "carol.lseq";
    r.entry.media = "carol.ogg";
    r.entry.elapsedMS = 18400;
    r.entry.lengthMS = 60900;  // 42.5 s remain: whole seconds, as every status reader shows them
    r.volume = 65;
    r.nextPlaylist = "morning";
    r.nextStart = "Sat @ 07:00:00";
    r.health = "ok: playing evening";
    HomeAssistant::State s = HomeAssistant::StateFrom(r);
    EXPECT_EQ(s["status"], "playing");
    EXPECT_EQ(s["playlist/name/status"], "evening");
    EXPECT_EQ(s["playlist/sequence/status"], "carol.lseq");
    EXPECT_EQ(s["playlist/media/status"], "carol.ogg");
    EXPECT_EQ(s["playlist/remaining/status"], "42");
    EXPECT_EQ(s["volume/status"], "65");
    EXPECT_EQ(s["schedule/next/status"], "morning (Sat @ 07:00:00)");
    EXPECT_EQ(s["scheduler/status"], "ON");
    EXPECT_EQ(s["health/status"], "ok: playing evening");
    EXPECT_EQ(s["clock/status"], "network");
    EXPECT_EQ(s["warnings"], "{\"count\":0,\"warnings\":[]}");
    r.warnings.push_back("Remote garage (10.0.0.3) is not ready for the show: sequences/a.lseq (missing)");
    EXPECT_EQ(
        HomeAssistant::StateFrom(r)["warnings"],
        "{\"count\":1,\"warnings\":[\"Remote garage (10.0.0.3) is not ready for the show: sequences/a.lseq "
        "(missing)\"]}");

    HomeAssistant::Readings idle;
    idle.playerState = "";
    idle.playlist = "evening";  // left over: an idle board shows no playlist
    idle.nextPlaylist = "Scheduler is disabled.";
    idle.entry.elapsedMS = 5000;  // past its length: nothing remains, never a negative count
    idle.entry.lengthMS = 2000;
    idle.entry.sequence = std::string(300, 'x');
    idle.schedulerOn = false;
    s = HomeAssistant::StateFrom(idle);
    EXPECT_EQ(s["status"], "idle");
    EXPECT_EQ(s["playlist/name/status"], "");
    EXPECT_EQ(s["schedule/next/status"], "Scheduler is disabled.");
    EXPECT_EQ(s["playlist/remaining/status"], "0");
    EXPECT_EQ(s["scheduler/status"], "OFF");
    EXPECT_EQ(s["playlist/sequence/status"].size(), 255u);  // Home Assistant's limit for a state
}

TEST(HomeAssistantTest, ClockSensorNamesWhatTheClockIsTrustedBy) {
    std::map<std::string, Json::Value> by;
    for (const auto& e : HomeAssistant::Entities(device(), "b", {})) by[e.object] = e.config;
    const Json::Value& clock = by["clock"];
    EXPECT_EQ(clock["device_class"].asString(), "enum");
    EXPECT_EQ(clock["json_attributes_topic"].asString(), "~/clock/attributes");
    std::set<std::string> options;
    for (const auto& o : clock["options"]) options.insert(o.asString());

    auto attributes = [](const HomeAssistant::State& s) {
        Json::Value v;
        std::string error;
        EXPECT_TRUE(ParseJson(s.at("clock/attributes"), v, error)) << error;
        return v;
    };
    for (const char* source : {"network", "rtc", "master", "manual", "unknown"}) {
        HomeAssistant::Readings r;
        r.clockSource = source;
        r.clockSourceText = std::string("text of ") + source;
        HomeAssistant::State s = HomeAssistant::StateFrom(r);
        EXPECT_EQ(s["clock/status"], source);
        EXPECT_TRUE(options.count(source)) << "Home Assistant refuses a state outside the options";
        Json::Value a = attributes(s);
        EXPECT_TRUE(a["trusted"].asBool());
        EXPECT_EQ(a["source"].asString(), source);
        EXPECT_EQ(a["text"].asString(), std::string("text of ") + source);
        EXPECT_EQ(a["reason"].asString(), "");
    }
    // Not trusted: nothing (even with a source that is not enough, such as
    // a hardware clock that reads before the build date); the reason is an
    // attribute, the state stays within the options.
    HomeAssistant::Readings bad;
    bad.clockTrusted = false;
    bad.clockSource = "rtc";
    bad.clockReason = "The clock reads 2001-01-01 00:00:00 UTC, before this software was built";
    HomeAssistant::State s = HomeAssistant::StateFrom(bad);
    EXPECT_EQ(s["clock/status"], "none");
    EXPECT_TRUE(options.count("none"));
    EXPECT_EQ(attributes(s)["reason"].asString(), bad.clockReason);
    EXPECT_FALSE(attributes(s)["trusted"].asBool());
    bad.clockSource = "";
    EXPECT_EQ(HomeAssistant::StateFrom(bad)["clock/status"], "none");
}

TEST(HomeAssistantTest, PlaylistsAreTheJsonFilesOfTheFolder) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("ha-playlists-" + std::to_string(getpid()));
    fs::create_directories(dir / "sub.json");
    for (const char* n : {"morning.json", "evening.json", ".hidden.json", "notes.txt", "x.json.bak"})
        std::ofstream(dir / n) << "{}";
    EXPECT_EQ(HomeAssistant::ListPlaylists(dir.string()), (std::vector<std::string>{"evening", "morning"}));
    fs::remove_all(dir);
    EXPECT_TRUE(HomeAssistant::ListPlaylists(dir.string()).empty());
}

TEST(HomeAssistantTest, VolumeFromTheNumberEntity) {
    int v = -1;
    EXPECT_TRUE(HomeAssistant::ParseVolume("40", v));
    EXPECT_EQ(v, 40);
    EXPECT_TRUE(HomeAssistant::ParseVolume("40.0", v));
    EXPECT_EQ(v, 40);
    EXPECT_TRUE(HomeAssistant::ParseVolume("40.6", v));
    EXPECT_EQ(v, 41);
    EXPECT_TRUE(HomeAssistant::ParseVolume("-5", v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(HomeAssistant::ParseVolume("150", v));
    EXPECT_EQ(v, 100);
    v = 7;
    for (const char* bad : {"", "abc", "40x", "nan", "inf"}) {
        EXPECT_FALSE(HomeAssistant::ParseVolume(bad, v)) << bad;
        EXPECT_EQ(v, 7);
    }
}
