// Home Assistant discovery payloads: the keys Home Assistant requires per
// component, one device block for all, topics that land on what the MQTT
// client obeys, and the state taken from the status document.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "mqtt/HomeAssistant.h"

namespace {

HomeAssistant::Device device() {
    HomeAssistant::Device d;
    d.node = HomeAssistant::NodeId("M2-1a2b-3c", "porch");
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

TEST(HomeAssistantTest, NodeIdIsTopicSafeAndStable) {
    EXPECT_EQ(HomeAssistant::NodeId("M2-1a2b-3c", "porch"), "lyrd_M2-1a2b-3c");
    EXPECT_EQ(HomeAssistant::NodeId("a b/c+#", "porch"), "lyrd_a_b_c__");
    EXPECT_EQ(HomeAssistant::NodeId("", "garage.local"), "lyrd_garage_local");
    EXPECT_EQ(HomeAssistant::ConfigTopic("homeassistant", "lyrd_x", "button", "next"),
              "homeassistant/button/lyrd_x/next/config");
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
        EXPECT_EQ(dev["identifiers"][0].asString(), "lyrd_M2-1a2b-3c");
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
    EXPECT_EQ(s.status, "playing");
    EXPECT_EQ(s.playlist, "evening");
    EXPECT_EQ(s.sequence, "carol.lseq");
    EXPECT_EQ(s.media, "carol.ogg");
    EXPECT_EQ(s.remaining, 42);
    EXPECT_EQ(s.volume, 65);
    EXPECT_EQ(s.next, "morning (Sat @ 07:00:00)");
    EXPECT_TRUE(s.schedulerOn);
    EXPECT_EQ(s.health, "ok: playing evening");
    EXPECT_EQ(s.clock, "synchronised");
    EXPECT_EQ(s.warnings, "{\"count\":0,\"warnings\":[]}");
    r.warnings.push_back("Remote garage (10.0.0.3) is not ready for the show: sequences/a.lseq (missing)");
    EXPECT_EQ(
        HomeAssistant::StateFrom(r).warnings,
        "{\"count\":1,\"warnings\":[\"Remote garage (10.0.0.3) is not ready for the show: sequences/a.lseq "
        "(missing)\"]}");

    HomeAssistant::Readings idle;
    idle.playerState = "";
    idle.nextPlaylist = "Scheduler is disabled.";
    idle.entry.elapsedMS = 5000;  // past its length: nothing remains, never a negative count
    idle.entry.lengthMS = 2000;
    idle.entry.sequence = std::string(300, 'x');
    idle.schedulerOn = false;
    idle.clockTrusted = false;
    idle.clockReason = "the clock is not synchronised";
    s = HomeAssistant::StateFrom(idle);
    EXPECT_EQ(s.status, "idle");
    EXPECT_EQ(s.next, "Scheduler is disabled.");
    EXPECT_EQ(s.remaining, 0);
    EXPECT_FALSE(s.schedulerOn);
    EXPECT_EQ(s.clock, "the clock is not synchronised");
    EXPECT_EQ(s.sequence.size(), 255u);  // Home Assistant's limit for a state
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
