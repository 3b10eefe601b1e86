// The bridge buffer fed with datagrams as bytes: configuration, universe
// placement, what is ignored, liveness, statistics and the Art-Net side.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "InputPackets.h"
#include "channelinput/BurstTiming.h"
#include "channelinput/ChannelInputs.h"
#include "channelinput/InputConfig.h"
#include "common.h"

using namespace inputtest;

namespace {

const int64_t MS = 1000000;
const int64_t T0 = 1000 * MS;

// The errors as the log words them; warnings go to `warnings`.
std::vector<InputUniverse> config(const std::string& json, std::vector<std::string>* problems = nullptr,
                                  std::vector<std::string>* warnings = nullptr) {
    std::vector<ConfigProblem> p;
    auto list = ParseInputConfig(LoadJsonFromString(json), p);
    if (problems) problems->clear();
    if (warnings) warnings->clear();
    for (const auto& x : p) {
        auto* to = x.warning ? warnings : problems;
        if (to) to->push_back(InputProblemText(x));
    }
    return list;
}

const char* TWO_SACN_ONE_ART = R"({"channelInputs": [{"interface": "eth0", "universes": [
    {"protocol": "sacn", "id": 1, "startChannel": 1, "channelCount": 4, "universeCount": 2},
    {"protocol": "artnet", "id": 17, "startChannel": 101, "channelCount": 3}]}]})";

sockaddr_in from(uint32_t ip, uint16_t port = 6454) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

ChannelInputs::Outcome give(ChannelInputs& in, const std::vector<uint8_t>& p, int64_t t) {
    std::vector<uint8_t> copy(p);
    return in.ReceiveE131(copy.data(), copy.size(), t);
}

std::vector<uint8_t> buffer(const ChannelInputs& in, size_t n, int64_t t) {
    std::vector<uint8_t> b(n, 0xEE);
    in.Copy(b.data(), n, t);
    return b;
}

}  // namespace

TEST(InputConfig, ExpandsUniversesAndLeavesOutBadOnesByPosition) {
    std::vector<std::string> problems;
    auto list = config(R"({"channelInputs": [
        {"interface": "eth1", "universes": [
            {"id": 5, "startChannel": 1, "channelCount": 510, "universeCount": 3},
            {"protocol": "dmx", "id": 1, "startChannel": 1},
            {"id": 0, "startChannel": 1},
            {"id": 64000, "startChannel": 1},
            {"protocol": "artnet", "id": 32768, "startChannel": 1},
            {"protocol": "artnet", "id": 0, "startChannel": 2000, "channelCount": 2},
            {"id": 9, "startChannel": 1, "channelCount": 513},
            {"id": 9, "channelCount": 10},
            {"id": 63999, "startChannel": 1, "universeCount": 2},
            {"id": 6, "startChannel": 9000},
            {"active": 0, "id": 99, "startChannel": 1},
            {"id": 20, "startChannel": 1048000, "channelCount": 512, "universeCount": 2},
            "nonsense"]},
        {"enabled": 0, "universes": [{"id": 30, "startChannel": 1}]},
        {"universes": 3}]})",
                       &problems);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].universe, 5);
    EXPECT_EQ(list[0].start, 0u);
    EXPECT_EQ(list[0].count, 510u);
    EXPECT_EQ(list[0].interface, "eth1");
    EXPECT_EQ(list[2].universe, 7);
    EXPECT_EQ(list[2].start, 1020u);
    EXPECT_EQ(list[3].protocol, InputProtocol::ArtNet);
    EXPECT_EQ(list[3].universe, 0);
    EXPECT_EQ(list[3].start, 1999u);
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    EXPECT_EQ(problems.size(), 11u) << all;
    EXPECT_NE(all.find("channelInputs[0].universes[1]: protocol"), std::string::npos) << all;
    EXPECT_NE(all.find("channelInputs[0].universes[4]: id out of 0-32767"), std::string::npos) << all;
    EXPECT_NE(all.find("channelInputs[0].universes[9]: sacn universe 6 is configured twice"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("channelInputs[0].universes[11]: channels beyond"), std::string::npos) << all;
    EXPECT_NE(all.find("channelInputs[0].universes[12]: not an object"), std::string::npos) << all;
    EXPECT_NE(all.find("channelInputs[2]: not an object"), std::string::npos) << all;

    EXPECT_TRUE(config("[]", &problems).empty());
    ASSERT_EQ(problems.size(), 1u);

    // Universes filling the same channels both load; the page is told.
    std::vector<std::string> warnings;
    list = config(R"({"channelInputs": [{"universes": [{"id": 1, "startChannel": 1, "channelCount": 10},
        {"protocol": "artnet", "id": 1, "startChannel": 6, "channelCount": 10}]}]})",
                  &problems, &warnings);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "channelInputs[0].universes[1]: channels 6-10 are also filled by /channelInputs/0/universes/0");
}

TEST(ChannelInputs, UniversesFillTheirChannelsAndOnlyWhileLive) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    EXPECT_EQ(in.MaxChannel(), 103u);
    EXPECT_FALSE(in.HasData(T0));
    EXPECT_EQ(buffer(in, 10, T0), std::vector<uint8_t>(10, 0));

    EXPECT_EQ(give(in, e131(1, 2, 100, 0, {1, 2, 3, 4, 5, 6}), T0), ChannelInputs::Outcome::Changed);
    EXPECT_TRUE(in.HasData(T0));
    // Universe 2 covers channels 5-8; a longer packet does not spill over.
    EXPECT_EQ(buffer(in, 10, T0), (std::vector<uint8_t>{0, 0, 0, 0, 1, 2, 3, 4, 0, 0}));
    std::vector<uint8_t> frame(10, 7);
    in.ApplyLive(frame.data(), frame.size(), T0);
    EXPECT_EQ(frame, (std::vector<uint8_t>{7, 7, 7, 7, 1, 2, 3, 4, 7, 7}));
    // A short buffer is not written past.
    std::vector<uint8_t> small(6, 9);
    in.ApplyLive(small.data(), small.size(), T0);
    EXPECT_EQ(small, (std::vector<uint8_t>{9, 9, 9, 9, 1, 2}));

    // 2.5 s later the data is stale: no longer bridged, channels read 0.
    EXPECT_TRUE(in.HasData(T0 + 2499 * MS));
    EXPECT_FALSE(in.HasData(T0 + 2500 * MS));
    EXPECT_EQ(buffer(in, 10, T0 + 2500 * MS), std::vector<uint8_t>(10, 0));
}

// A console frame is complete once every live universe has sent since the
// mark: the receiver then sends it on without waiting for a gap.
TEST(ChannelInputs, BurstIsCompleteOnceEveryLiveUniverseHasSent) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    EXPECT_FALSE(in.BurstComplete(T0));  // nothing live: nothing to complete
    give(in, e131(1, 1, 100, 0, {1}), T0);
    EXPECT_TRUE(in.BurstComplete(T0));  // the only live universe has sent
    in.MarkBurst();
    EXPECT_FALSE(in.BurstComplete(T0));
    give(in, e131(1, 2, 100, 0, {2}), T0);
    EXPECT_FALSE(in.BurstComplete(T0));  // universe 1 is live and has not sent again
    give(in, e131(1, 1, 100, 1, {3}), T0);
    EXPECT_TRUE(in.BurstComplete(T0));

    // Refused packets do not count; an Art-Net universe counts like any other.
    in.MarkBurst();
    give(in, e131(1, 1, 100, 1, {3}), T0 + MS);  // duplicate: out of order
    give(in, e131(1, 2, 100, 1, {4}), T0 + MS);
    EXPECT_FALSE(in.BurstComplete(T0 + MS));
    std::vector<uint8_t> art = artDmx(17, 0, {9, 9});
    in.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0 + MS);
    give(in, e131(1, 1, 100, 2, {5}), T0 + MS);
    EXPECT_TRUE(in.BurstComplete(T0 + MS));

    // A universe quiet past its live window is no longer waited for: sACN
    // after 2.5 s, Art-Net only after 10 s.
    in.MarkBurst();
    int64_t later = T0 + 2600 * MS;
    give(in, e131(1, 1, 100, 3, {6}), later);
    EXPECT_FALSE(in.BurstComplete(later));
    in.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), later);
    EXPECT_TRUE(in.BurstComplete(later));
}

// By the console's cycle: a universe sending again means its next frame has
// begun; a console that synchronises ends each frame with its sync packet.
TEST(ChannelInputs, BurstEndsWithTheNextFrameOrTheSyncOfASynchronisingConsole) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    give(in, e131(1, 1, 100, 0, {1}), T0);
    give(in, e131(1, 2, 100, 0, {1}), T0);
    in.MarkBurst();
    give(in, e131(1, 1, 100, 1, {2}), T0 + MS);  // universe 2's packet was lost
    EXPECT_FALSE(in.BurstComplete(T0 + MS));
    give(in, e131(1, 1, 100, 2, {3}), T0 + 26 * MS);
    EXPECT_TRUE(in.BurstComplete(T0 + 26 * MS));

    // Syncing: the console's data waits for its sync packet, which ends the
    // frame; all universes in is not enough.
    auto synced = [&](uint16_t universe, uint8_t seq, uint8_t value, int64_t t) {
        E131Fields f;
        f.universe = universe;
        f.sequence = seq;
        f.syncAddress = 7;
        f.slots = {value};
        return give(in, e131(f), t);
    };
    synced(1, 3, 4, T0 + 27 * MS);
    synced(2, 1, 4, T0 + 27 * MS);
    std::vector<uint8_t> sync = e131Sync(1, 7, 0);
    in.ReceiveE131(sync.data(), sync.size(), T0 + 28 * MS);
    in.MarkBurst();
    synced(1, 4, 5, T0 + 50 * MS);
    synced(2, 2, 5, T0 + 50 * MS);
    EXPECT_FALSE(in.BurstComplete(T0 + 50 * MS));
    sync = e131Sync(1, 7, 1);
    in.ReceiveE131(sync.data(), sync.size(), T0 + 51 * MS);
    EXPECT_TRUE(in.BurstComplete(T0 + 51 * MS));
    in.MarkBurst();
    EXPECT_FALSE(in.BurstComplete(T0 + 51 * MS));
    // Another device's ArtSync (broadcast) is not this console's.
    std::vector<uint8_t> art = artSync();
    EXPECT_EQ(in.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0 + 52 * MS),
              ChannelInputs::Outcome::Ignored);
    EXPECT_FALSE(in.BurstComplete(T0 + 52 * MS));

    // Syncs stopped 2.5 s ago: back to the set of live universes.
    int64_t later = T0 + 2600 * MS;
    in.MarkBurst();
    give(in, e131(1, 1, 100, 5, {5}), later);
    give(in, e131(1, 2, 100, 3, {5}), later);
    EXPECT_TRUE(in.BurstComplete(later));
}

// A backup console (or one merged in) on the same universe sends on its own
// cycle: its packet is not the next frame of the console that opened this one.
TEST(ChannelInputs, ASecondSourceOnAUniverseDoesNotEndTheFrame) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    give(in, e131(1, 1, 100, 0, {1}), T0);
    give(in, e131(1, 2, 100, 0, {1}), T0);
    give(in, e131(2, 1, 50, 0, {1}), T0);
    in.MarkBurst();
    give(in, e131(1, 1, 100, 1, {2}), T0 + 25 * MS);
    give(in, e131(2, 1, 50, 1, {2}), T0 + 25 * MS);
    EXPECT_FALSE(in.BurstComplete(T0 + 25 * MS)) << "universe 2 of the main console is still to come";
    give(in, e131(1, 2, 100, 1, {2}), T0 + 25 * MS);
    EXPECT_TRUE(in.BurstComplete(T0 + 25 * MS));

    // The backup came first this time: only its own next packet ends the frame.
    in.MarkBurst();
    give(in, e131(2, 1, 50, 2, {3}), T0 + 49 * MS);
    give(in, e131(1, 1, 100, 2, {3}), T0 + 50 * MS);
    EXPECT_FALSE(in.BurstComplete(T0 + 50 * MS));
    give(in, e131(2, 1, 50, 3, {3}), T0 + 74 * MS);
    EXPECT_TRUE(in.BurstComplete(T0 + 74 * MS));
}

// A console that sends per-channel priorities beside its levels: the
// priority packet of a universe is no second frame of that universe.
TEST(ChannelInputs, PrioritiesBesideTheLevelsDoNotEndTheFrame) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    E131Fields f;
    f.slots = {1};
    give(in, e131(f), T0);
    f.universe = 2;
    give(in, e131(f), T0);
    in.MarkBurst();
    f.universe = 1;
    f.sequence = 1;
    f.slots = {2};
    give(in, e131(f), T0 + 25 * MS);
    f.sequence = 2;
    f.startCode = 0xDD;
    f.slots = {200};
    EXPECT_EQ(give(in, e131(f), T0 + 25 * MS), ChannelInputs::Outcome::Changed);
    EXPECT_FALSE(in.BurstComplete(T0 + 25 * MS)) << "universe 2's levels are still to come";
    f.universe = 2;
    f.sequence = 1;
    f.startCode = 0;
    f.slots = {2};
    give(in, e131(f), T0 + 25 * MS);
    EXPECT_TRUE(in.BurstComplete(T0 + 25 * MS));
}

// Consoles stop sending unchanged universes but for a keep-alive about once
// a second: such a universe is not waited for on every frame, while one that
// lost a single packet still is.
TEST(ChannelInputs, AUniverseSilentForTwoFramesIsNotWaitedFor) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    const int64_t period = 25 * MS, quiet = 2 * period;
    give(in, e131(1, 1, 100, 0, {1}), T0);
    give(in, e131(1, 2, 100, 0, {1}), T0);
    in.MarkBurst();
    give(in, e131(1, 1, 100, 1, {2}), T0 + period);
    EXPECT_FALSE(in.BurstComplete(T0 + period, quiet)) << "one frame without universe 2: a lost packet";
    in.MarkBurst();
    give(in, e131(1, 1, 100, 2, {3}), T0 + 2 * period);
    EXPECT_TRUE(in.BurstComplete(T0 + 2 * period, quiet));
    in.MarkBurst();
    give(in, e131(1, 1, 100, 3, {3}), T0 + 3 * period);
    EXPECT_FALSE(in.BurstComplete(T0 + 3 * period, 0)) << "without a period: every live universe";

    // Its keep-alive comes with a frame and is taken with it; the next frame
    // waits for it, as for a lost packet.
    in.MarkBurst();
    give(in, e131(1, 1, 100, 4, {4}), T0 + 1000 * MS);
    give(in, e131(1, 2, 100, 1, {1}), T0 + 1000 * MS);
    EXPECT_TRUE(in.BurstComplete(T0 + 1000 * MS, quiet));
    in.MarkBurst();
    give(in, e131(1, 1, 100, 5, {5}), T0 + 1000 * MS + period);
    EXPECT_FALSE(in.BurstComplete(T0 + 1000 * MS + period, quiet));
}

// A sync packet ends a frame only for the console that sent it and only when
// it names what that console's universes wait for.
TEST(ChannelInputs, ASyncFromAnotherDeviceOrAddressDoesNotChangeHowFramesEnd) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    std::vector<uint8_t> foreign = e131Sync(5, 9, 0);
    std::vector<uint8_t> art = artSync();
    give(in, e131(1, 1, 100, 0, {1}), T0);
    give(in, e131(1, 2, 100, 0, {1}), T0);
    in.MarkBurst();
    for (int i = 1; i < 4; i++) {
        int64_t t = T0 + i * 25 * MS;
        foreign[44] = uint8_t(i);
        EXPECT_EQ(in.ReceiveE131(foreign.data(), foreign.size(), t), ChannelInputs::Outcome::Ignored);
        in.ReceiveArtNet(art.data(), art.size(), from(0x0a000009), t);
        give(in, e131(1, 1, 100, uint8_t(i), {1}), t);
        EXPECT_FALSE(in.BurstComplete(t)) << "the console's frame is not in yet";
        give(in, e131(1, 2, 100, uint8_t(i), {1}), t);
        EXPECT_TRUE(in.BurstComplete(t)) << i;
        in.MarkBurst();
    }

    // An Art-Net console that synchronises: its frame ends with its ArtSync,
    // another device's ArtSync does not end it.
    ChannelInputs an(config(R"({"channelInputs": [{"universes": [
        {"protocol": "artnet", "id": 1, "startChannel": 1, "universeCount": 2}]}]})"));
    auto frame = [&](uint8_t seq, int64_t t) {
        for (uint16_t u = 1; u <= 2; u++) {
            std::vector<uint8_t> p = artDmx(u, seq, {seq});
            an.ReceiveArtNet(p.data(), p.size(), from(0x0a000001), t);
        }
    };
    frame(1, T0);
    an.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0);
    an.MarkBurst();
    frame(2, T0 + 25 * MS);
    EXPECT_FALSE(an.BurstComplete(T0 + 25 * MS)) << "all universes in, the ArtSync still to come";
    an.ReceiveArtNet(art.data(), art.size(), from(0x0a000009), T0 + 25 * MS);
    EXPECT_FALSE(an.BurstComplete(T0 + 25 * MS));
    an.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0 + 26 * MS);
    EXPECT_TRUE(an.BurstComplete(T0 + 26 * MS));
    // Art-Net 4 gives a controller 4 s between ArtSyncs: at 3.9 s its
    // frames still end with its ArtSync ...
    an.MarkBurst();
    frame(3, T0 + 3900 * MS);
    EXPECT_FALSE(an.BurstComplete(T0 + 3900 * MS));
    an.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0 + 3900 * MS);
    EXPECT_TRUE(an.BurstComplete(T0 + 3900 * MS));
    // ... and once they stopped 4 s ago, when all universes are in.
    an.MarkBurst();
    frame(4, T0 + 8000 * MS);
    EXPECT_TRUE(an.BurstComplete(T0 + 8000 * MS));
}

TEST(ChannelInputs, ArtSyncIsIgnoredWhileTwoSourcesMerge) {
    ChannelInputs an(config(R"({"channelInputs": [{"universes": [
        {"protocol": "artnet", "id": 1, "startChannel": 1}]}]})"));
    std::vector<uint8_t> art = artSync();
    auto dmx = [&](uint32_t ip, uint8_t seq, int64_t t) {
        std::vector<uint8_t> p = artDmx(1, seq, {seq});
        return an.ReceiveArtNet(p.data(), p.size(), from(ip), t);
    };
    dmx(0x0a000001, 1, T0);
    an.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0);
    an.MarkBurst();
    dmx(0x0a000001, 2, T0 + 25 * MS);
    EXPECT_FALSE(an.BurstComplete(T0 + 25 * MS)) << "one synchronising source: its ArtSync ends the frame";
    an.ReceiveArtNet(art.data(), art.size(), from(0x0a000001), T0 + 26 * MS);
    EXPECT_TRUE(an.BurstComplete(T0 + 26 * MS));
    // A second controller merges in: the first one's frames no longer wait
    // for its ArtSync, and its ArtSync ends nothing.
    dmx(0x0a000002, 1, T0 + 40 * MS);
    an.MarkBurst();
    dmx(0x0a000001, 3, T0 + 50 * MS);
    EXPECT_TRUE(an.BurstComplete(T0 + 50 * MS)) << "merging: the data is the frame";
    std::vector<ArtNetPortInfo> ports;
    an.ArtNetPorts(T0 + 50 * MS, ports);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_TRUE(ports[0].merging);
}

TEST(ChannelInputs, PreviewStartCodesOtherUniversesAndDiscoveryAreIgnored) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    using O = ChannelInputs::Outcome;
    EXPECT_EQ(give(in, e131(1, 1, 100, 0, {9}, 0x80), T0), O::Ignored);
    E131Fields f;
    f.startCode = 0x17;  // text
    f.slots = {200, 200};
    EXPECT_EQ(give(in, e131(f), T0), O::Ignored);
    f.startCode = 0xDD;  // per-channel priorities alone make nothing live
    EXPECT_EQ(give(in, e131(f), T0), O::Held);
    EXPECT_EQ(give(in, e131(1, 3, 100, 0, {9}), T0), O::Ignored);
    EXPECT_FALSE(in.HasData(T0));
    std::vector<uint8_t> bad = e131(1, 1, 100, 0, {9});
    bad[117] = 7;
    EXPECT_EQ(give(in, bad, T0), O::Dropped);
    std::vector<uint8_t> junk = {1, 2, 3};
    EXPECT_EQ(give(in, junk, T0), O::Dropped);
    in.CountTruncated(InputProtocol::SACN, 2000, T0);

    Json::Value s = in.Stats(T0, 1700000000000LL);
    ASSERT_EQ(s["universes"].size(), 3u);
    const Json::Value& u1 = s["universes"][0];
    EXPECT_EQ(u1["protocol"].asString(), "sacn");
    EXPECT_EQ(u1["universe"].asInt(), 1);
    EXPECT_EQ(u1["packets"].asInt(), 4);
    EXPECT_EQ(u1["errors"]["malformed"].asInt(), 1);
    EXPECT_EQ(u1["ignored"]["preview"].asInt(), 1);
    EXPECT_EQ(u1["ignored"]["startCode"].asInt(), 1);
    EXPECT_EQ(u1["lastPacket"].asString(), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(s["sacn"]["malformed"].asInt(), 3);
    EXPECT_EQ(s["sacn"]["otherUniverses"].asInt(), 1);
    EXPECT_EQ(s["universes"][2]["protocol"].asString(), "artnet");
    EXPECT_EQ(s["universes"][2]["lastPacket"].asString(), "");
}

TEST(ChannelInputs, StatisticsListLiveSourcesAndReset) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    give(in, e131(1, 1, 100, 5, {1}), T0);
    give(in, e131(2, 1, 120, 5, {2}), T0 + 10 * MS);
    give(in, e131(2, 1, 120, 5, {3}), T0 + 20 * MS);  // duplicate
    give(in, e131(2, 1, 120, 4, {3}), T0 + 30 * MS);  // late
    Json::Value s = in.Stats(T0 + 1000 * MS, 1700000000000LL);
    const Json::Value& u = s["universes"][0];
    EXPECT_TRUE(u["live"].asBool());
    EXPECT_EQ(u["packets"].asInt(), 4);
    EXPECT_EQ(u["bytes"].asInt(), 4 * 127);
    EXPECT_EQ(u["errors"]["outOfOrder"].asInt(), 2);
    ASSERT_EQ(u["sources"].size(), 2u);
    EXPECT_EQ(u["sources"][1]["name"].asString(), "source 2");
    EXPECT_EQ(u["sources"][1]["priority"].asInt(), 120);
    EXPECT_EQ(u["sources"][1]["cid"].asString(), "20212223-2425-2627-2829-2a2b2c2d2e2f");
    EXPECT_EQ(u["sources"][1]["lastPacket"].asString(), "2023-11-14T22:13:19.010Z");
    EXPECT_EQ(buffer(in, 1, T0 + 1000 * MS)[0], 2);

    in.ResetStats();
    s = in.Stats(T0 + 1000 * MS, 1700000000000LL);
    EXPECT_EQ(s["universes"][0]["packets"].asInt(), 0);
    EXPECT_EQ(s["universes"][0]["errors"]["outOfOrder"].asInt(), 0);
    EXPECT_EQ(s["universes"][0]["sources"].size(), 2u) << "sources are state, not counters";
    // Terminate of the higher source hands over to the lower at once.
    give(in, e131(2, 1, 120, 6, {}, 0x40), T0 + 1100 * MS);
    EXPECT_EQ(buffer(in, 1, T0 + 1100 * MS)[0], 1);
}

TEST(ChannelInputs, ArtNetSourcesAreSenderAddressesAndLiveForTenSeconds) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    using O = ChannelInputs::Outcome;
    auto art = [&](uint32_t ip, uint16_t port, std::vector<uint8_t> p, int64_t t) {
        return in.ReceiveArtNet(p.data(), p.size(), from(ip, port), t);
    };
    EXPECT_EQ(art(0x0A000001, 6454, artDmx(17, 0, {10, 0, 30, 99}), T0), O::Changed);
    EXPECT_EQ(art(0x0A000002, 6454, artDmx(17, 0, {0, 20, 5, 99}), T0), O::Changed);
    // The same sender from another UDP port (restarted) replaces its old data.
    EXPECT_EQ(art(0x0A000002, 40000, artDmx(17, 0, {0, 20, 6}), T0), O::Changed) << "odd lengths are taken";
    // Art-Net 4 merges by IP: a sender changing its Physical field is still
    // one source, and a third sender is the one refused.
    auto physical = artDmx(17, 0, {0, 20, 6});
    physical[13] = 1;
    EXPECT_EQ(art(0x0A000002, 6454, physical, T0), O::Changed) << "another Physical, the same source";
    EXPECT_EQ(art(0x0A000003, 6454, artDmx(17, 0, {255, 255}), T0), O::Dropped) << "a third sender";
    EXPECT_EQ(art(0x0A000001, 6454, artDmx(18, 0, {1, 1}), T0), O::Ignored);
    EXPECT_EQ(art(0x0A000001, 6454, artPoll(), T0), O::Ignored) << "polls are counted, the port answers";
    auto bad = artDmx(17, 0, {1, 2});
    bad[16] = 9;
    EXPECT_EQ(art(0x0A000001, 6454, bad, T0), O::Dropped);
    std::vector<uint8_t> b = buffer(in, 104, T0);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 100, b.end()), (std::vector<uint8_t>{10, 20, 30, 0}));

    std::vector<ArtNetPortInfo> ports;
    in.ArtNetPorts(T0, ports);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].address, 17);
    EXPECT_TRUE(ports[0].receives && ports[0].active && ports[0].merging);

    // Numbered packets are ordered per sender.
    EXPECT_EQ(art(0x0A000001, 6454, artDmx(17, 10, {1, 1}), T0 + MS), O::Changed);
    EXPECT_EQ(art(0x0A000001, 6454, artDmx(17, 9, {1, 1}), T0 + MS), O::Dropped);
    // A sender may repeat an unchanged universe every 4 s: still live at 9.9 s.
    EXPECT_TRUE(in.HasData(T0 + 9900 * MS));
    EXPECT_EQ(buffer(in, 104, T0 + 9900 * MS)[100], 1);
    Json::Value s = in.Stats(T0 + 9900 * MS, 1700000000000LL);
    const Json::Value& u = s["universes"][2];
    EXPECT_EQ(u["sources"].size(), 2u);
    EXPECT_EQ(u["sources"][0]["address"].asString(), "10.0.0.1");
    EXPECT_EQ(u["errors"]["sourceLimit"].asInt(), 1);
    EXPECT_EQ(u["errors"]["outOfOrder"].asInt(), 1);
    EXPECT_EQ(u["errors"]["malformed"].asInt(), 1);
    EXPECT_EQ(s["artnet"]["polls"].asInt(), 1);
    EXPECT_FALSE(in.HasData(T0 + 10100 * MS));
}

TEST(ChannelInputs, TheBoardsOwnCIDIsDropped) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    std::vector<uint8_t> own = cid(7);
    in.SetOwnCID(own.data());
    EXPECT_EQ(give(in, e131(7, 1, 200, 1, {250, 250}), T0), ChannelInputs::Outcome::Dropped);
    EXPECT_EQ(give(in, e131(3, 1, 100, 1, {40}), T0), ChannelInputs::Outcome::Changed);
    EXPECT_EQ(buffer(in, 2, T0), (std::vector<uint8_t>{40, 0}));
    EXPECT_EQ(in.Stats(T0, 0)["sacn"]["own"].asInt(), 1);
}

// A board made from a copy of this one's card sends with the same CID: from
// one of the board's own addresses it is the echo and dropped, from another
// it is real data, and the board takes a CID of its own (once).
TEST(ChannelInputs, TheOwnCIDFromAnotherAddressIsACloneAndTakesANewCID) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    std::vector<uint8_t> own = cid(7);
    in.SetOwnCID(own.data());
    std::vector<sockaddr_in> clones;
    std::array<uint8_t, 16> fresh{};
    std::vector<uint8_t> nine = cid(9);
    std::copy(nine.begin(), nine.end(), fresh.begin());
    in.SetCloneHandler([](uint32_t ip) { return ip == htonl(0x0a000005); },
                       [&](const sockaddr_in& a) {
                           clones.push_back(a);
                           return fresh;
                       });
    auto at = [&](uint32_t ip, const std::vector<uint8_t>& p, int64_t t) {
        std::vector<uint8_t> copy(p);
        sockaddr_in a = from(ip, 5568);
        return in.ReceiveE131(copy.data(), copy.size(), t, &a);
    };
    using O = ChannelInputs::Outcome;
    EXPECT_EQ(at(0x0a000005, e131(7, 1, 100, 1, {250}), T0), O::Dropped) << "our own echo";
    EXPECT_TRUE(clones.empty());
    EXPECT_EQ(at(0x0a000006, e131(7, 1, 100, 2, {60}), T0), O::Changed) << "the clone's data is real";
    ASSERT_EQ(clones.size(), 1u);
    EXPECT_EQ(clones[0].sin_addr.s_addr, htonl(0x0a000006));
    EXPECT_EQ(buffer(in, 1, T0)[0], 60);
    // The clone keeps its CID; ours is new: no second renewal, and its data
    // keeps coming; the output's frames still carrying the old CID from our
    // own address are still ours.
    EXPECT_EQ(at(0x0a000006, e131(7, 1, 100, 3, {61}), T0 + MS), O::Changed);
    EXPECT_EQ(clones.size(), 1u);
    EXPECT_EQ(at(0x0a000005, e131(7, 1, 100, 4, {250}), T0 + MS), O::Dropped);
    EXPECT_EQ(at(0x0a000005, e131(9, 1, 100, 1, {250}), T0 + MS), O::Dropped) << "the new CID is ours";
    EXPECT_EQ(buffer(in, 1, T0 + MS)[0], 61);
    Json::Value s = in.Stats(T0 + MS, 0);
    EXPECT_EQ(s["sacn"]["own"].asInt(), 3);
    EXPECT_EQ(s["sacn"]["clone"].asInt(), 2);
}

TEST(ChannelInputs, SynchronisedUniversesShowTogetherAndFallBackWhenSyncStops) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    using O = ChannelInputs::Outcome;
    auto data = [&](uint16_t universe, uint8_t seq, uint8_t value, uint8_t options, int64_t t) {
        E131Fields f;
        f.universe = universe;
        f.sequence = seq;
        f.options = options;
        f.syncAddress = 7;
        f.slots = {value};
        return give(in, e131(f), t);
    };
    // Before the first synchronisation packet, data shows as it comes.
    EXPECT_EQ(data(1, 1, 10, 0, T0), O::Changed);
    EXPECT_EQ(in.SyncAddresses(), (std::vector<std::pair<uint16_t, std::string>>{{7, "eth0"}}));
    EXPECT_EQ(give(in, e131Sync(1, 7, 1), T0), O::Ignored) << "nothing held yet";
    EXPECT_EQ(data(1, 2, 20, 0, T0 + MS), O::Held);
    EXPECT_EQ(data(2, 2, 21, 0, T0 + MS), O::Held);
    EXPECT_EQ(buffer(in, 5, T0 + MS), (std::vector<uint8_t>{10, 0, 0, 0, 0}));
    EXPECT_EQ(give(in, e131Sync(2, 7, 1), T0 + MS), O::Ignored) << "another source's sync releases nothing";
    EXPECT_EQ(give(in, e131Sync(1, 7, 2), T0 + 2 * MS), O::Synchronized);
    EXPECT_EQ(buffer(in, 5, T0 + 2 * MS), (std::vector<uint8_t>{20, 0, 0, 0, 21}));
    EXPECT_TRUE(in.BurstComplete(T0 + 2 * MS));
    EXPECT_EQ(give(in, e131Sync(1, 7, 2), T0 + 3 * MS), O::Dropped) << "a repeated sync packet";

    // Synchronisation packets stop while data goes on: held for 2.5 s; then,
    // without Force_Synchronization the last look holds, with it data shows
    // as it comes again.
    EXPECT_EQ(data(1, 3, 30, 0, T0 + 2000 * MS), O::Held);
    int64_t lost = T0 + 2600 * MS;
    EXPECT_EQ(data(1, 4, 30, 0, lost), O::Held);
    EXPECT_EQ(buffer(in, 1, lost)[0], 20);
    EXPECT_EQ(data(1, 5, 40, 0x20, lost), O::Changed);
    EXPECT_EQ(buffer(in, 1, lost)[0], 40);
    Json::Value s = in.Stats(lost, 0);
    EXPECT_EQ(s["universes"][0]["sync"]["address"].asInt(), 7);
    EXPECT_EQ(s["universes"][0]["sync"]["frames"].asInt(), 1);
    EXPECT_EQ(s["sacn"]["sync"].asInt(), 4);
}

TEST(ChannelInputs, PerChannelPrioritiesAndReceivedDiscoveryShowInTheStatistics) {
    ChannelInputs in(config(TWO_SACN_ONE_ART));
    E131Fields f;
    f.startCode = 0xDD;
    f.slots = {0, 200};
    EXPECT_EQ(give(in, e131(f), T0), ChannelInputs::Outcome::Held);
    f.startCode = 0;
    f.sequence = 1;
    f.slots = {99, 99};
    EXPECT_EQ(give(in, e131(f), T0), ChannelInputs::Outcome::Changed);
    give(in, e131(2, 1, 150, 0, {5, 5}), T0);
    EXPECT_EQ(buffer(in, 2, T0), (std::vector<uint8_t>{5, 99})) << "channel 1 not sourced by the 0xDD source";
    Json::Value s = in.Stats(T0, 0);
    EXPECT_EQ(s["universes"][0]["channelPriorities"].asInt(), 1);
    EXPECT_TRUE(s["universes"][0]["sources"][0]["perChannelPriority"].asBool());

    give(in, e131Discovery(3, "desk", 0, 1, {1, 2, 3}), T0);
    give(in, e131Discovery(3, "desk", 1, 1, {600}), T0);
    Json::Value all = in.Stats(T0, 0);
    const Json::Value& d = all["sacn"]["discovered"];
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0]["name"].asString(), "desk");
    EXPECT_EQ(d[0]["universes"].size(), 4u);
    EXPECT_EQ(d[0]["universes"][3].asInt(), 600);
    give(in, e131Discovery(3, "desk", 0, 0, {1}), T0 + MS);
    EXPECT_EQ(in.Stats(T0 + MS, 0)["sacn"]["discovered"][0]["universes"].size(), 1u) << "one page now";
    EXPECT_EQ(in.Stats(T0 + 31000 * MS, 0)["sacn"]["discovered"].size(), 0u) << "silent for 30 s";
}

// The wait for the rest of a frame follows the console: learned from its
// complete frames, widened after a cut one, bounded by its frame period.
TEST(BurstTiming, WaitFollowsTheConsolesFramesWithinItsBounds) {
    BurstTiming t;
    EXPECT_EQ(t.Deadline(T0), T0 + BurstTiming::FIRST_WAIT_NS);
    // 334 universes taking 3 ms each frame at 40 frames a second.
    for (int i = 0; i < 20; i++) t.Finished(T0 + i * 25 * MS, T0 + i * 25 * MS + 3 * MS, true);
    EXPECT_EQ(t.Spread(), 3 * MS);
    EXPECT_NEAR(double(t.Period()), 25.0 * MS, 0.5 * MS);
    EXPECT_EQ(t.Deadline(T0), T0 + 6 * MS + BurstTiming::MARGIN_NS);
    // A cut frame doubles the wait, up to half the period; it then decays.
    t.Finished(T0 + 500 * MS, T0 + 506 * MS, false);
    EXPECT_EQ(t.Deadline(T0), T0 + 12500 * 1000);
    for (int i = 0; i < 60; i++)
        t.Finished(T0 + (525 + i * 25) * MS, T0 + (525 + i * 25) * MS + MS / 5, true);
    EXPECT_EQ(t.Deadline(T0), T0 + BurstTiming::MIN_WAIT_NS) << "64 fast universes: at least 1 ms";
    // A console far slower than that never holds a frame more than 20 ms.
    BurstTiming slow;
    for (int i = 0; i < 5; i++) slow.Finished(T0 + i * 200 * MS, T0 + i * 200 * MS + 30 * MS, false);
    EXPECT_EQ(slow.Deadline(T0), T0 + BurstTiming::MAX_WAIT_NS);
}
