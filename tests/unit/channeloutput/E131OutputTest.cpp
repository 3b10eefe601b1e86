#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "ChannelOutTestUtil.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/E131Output.h"
#include "channeloutput/Sequence.h"
#include "common.h"
#include "platform/BoardCID.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

int be16(const uint8_t* p) {
    return (p[0] << 8) | p[1];
}

TEST(E131HeaderTest, LayersCarryTheStandardVectorsAndLengths) {
    uint8_t cid[16];
    for (int i = 0; i < 16; i++) cid[i] = uint8_t(0xA0 + i);
    uint8_t h[E131_HEADER_LEN];
    E131Output::BuildHeader(h, cid, "lyrd test", 0x1234, 150, 510);
    const int total = 126 + 510;
    EXPECT_EQ(0x0010, be16(h + 0));
    EXPECT_EQ(0x0000, be16(h + 2));
    EXPECT_EQ(0, memcmp(h + 4, "ASC-E1.17\0\0\0", 12));
    EXPECT_EQ(0x7000 | (total - 16), be16(h + 16));
    EXPECT_EQ(0, memcmp(h + 18, "\0\0\0\x04", 4));
    EXPECT_EQ(0, memcmp(h + 22, cid, 16));
    EXPECT_EQ(0x7000 | (total - 38), be16(h + 38));
    EXPECT_EQ(0, memcmp(h + 40, "\0\0\0\x02", 4));
    EXPECT_STREQ("lyrd test", reinterpret_cast<const char*>(h + 44));
    EXPECT_EQ(0, h[107]) << "source name stays NUL-terminated";
    EXPECT_EQ(150, h[108]);
    EXPECT_EQ(0, be16(h + 109));
    EXPECT_EQ(0, h[112]);
    EXPECT_EQ(0x1234, be16(h + 113));
    EXPECT_EQ(0x7000 | (total - 115), be16(h + 115));
    EXPECT_EQ(0x02, h[117]);
    EXPECT_EQ(0xa1, h[118]);
    EXPECT_EQ(0, be16(h + 119));
    EXPECT_EQ(1, be16(h + 121));
    EXPECT_EQ(511, be16(h + 123));
    EXPECT_EQ(0, h[125]);

    std::string longName(100, 'x');
    E131Output::BuildHeader(h, cid, longName, 1, 100, 1);
    EXPECT_EQ(63u, strlen(reinterpret_cast<const char*>(h + 44)));
}

TEST(E131HeaderTest, UUIDParsingAndDerivedCID) {
    uint8_t u[16];
    ASSERT_TRUE(E131Output::ParseUUID("12345678-9abc-DEF0-1122-334455667788", u));
    EXPECT_EQ(0x12, u[0]);
    EXPECT_EQ(0xDE, u[6]);
    EXPECT_EQ(0x88, u[15]);
    EXPECT_TRUE(E131Output::ParseUUID("0123456789abcdef0123456789abcdef", u)) << "machine-id form";
    EXPECT_FALSE(E131Output::ParseUUID("Unknown", u));
    EXPECT_FALSE(E131Output::ParseUUID("12345678-9abc-def0-1122-33445566778", u)) << "31 digits";
    EXPECT_FALSE(E131Output::ParseUUID("12345678-9abc-def0-1122-3344556677889", u)) << "33 digits";

    // The CID is the board's own random one, not the system's (machine) ID,
    // which every board flashed from one card image shares.
    char dir[] = "/tmp/e131cid.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    BoardCID::SetPathForTests(std::string(dir) + "/board-cid");
    SetSetting("SystemUUID", "12345678-9abc-def0-1122-334455667788");
    ASSERT_TRUE(E131Output::ParseUUID(getSetting("SystemUUID"), u));
    auto a = E131Output::SystemCID(), b = E131Output::SystemCID();
    EXPECT_EQ(a, b) << "the CID is stable";
    EXPECT_NE(0, memcmp(a.data(), u, 16)) << "not the SystemUUID";
    EXPECT_EQ(0x40, a[6] & 0xF0) << "random (version 4)";
    EXPECT_EQ(0x80, a[8] & 0xC0);
    BoardCID::SetPathForTests("");
    std::string cmd = std::string("rm -rf ") + dir;
    EXPECT_EQ(0, system(cmd.c_str()));
}

class ChannelOutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Host names in the configurations must never reach a real resolver.
        ASSERT_TRUE(cotest::EnterPrivateNetwork());
        dir = cotest::MakeMediaDir();
        SetLogSink([this](int level, const std::string&, const std::string& msg) {
            if (level == LOG_ERR) errors += msg;
        });
        EnableChannelOutput();
    }
    void TearDown() override {
        // Closing ends each stream with the frame last sent, which the outputs
        // read from the buffer they were given: the daemon's frame buffer
        // lives as long as they do, a test's vector does not.
        static std::vector<uint8_t> quiet(LYRD_MAX_CHANNELS, 0);
        SendChannelData(quiet.data());
        CloseChannelOutputs();
        EnableChannelOutput();
        SetLogSink(nullptr);
        cotest::RemoveDir(dir);
    }
    void config(const std::string& json) { std::ofstream(dir + "/config/co-universes.json") << json; }
    std::string dir;
    std::string errors;
};

TEST_F(ChannelOutputsTest, BadEntriesAreSkippedTheRestLoads) {
    config(R"({"channelOutputs": [
        {"type": "universes", "enabled": 1, "universes": [
            {"active": 1, "id": 1, "startChannel": 1, "channelCount": 512, "address": "127.0.0.1"},
            {"active": 1, "id": 0, "startChannel": 513, "channelCount": 512},
            {"active": 1, "id": 2, "startChannel": 513, "channelCount": 513},
            {"active": 1, "id": 3, "startChannel": 0, "channelCount": 10},
            {"active": 1, "id": 4, "startChannel": 1048570, "channelCount": 100},
            {"active": 1, "id": 5, "startChannel": 2001, "channelCount": 170, "priority": 300},
            {"active": 0, "id": 6, "startChannel": 3001, "channelCount": 100},
            "junk",
            {"active": 1, "id": 7, "startChannel": 2001, "channelCount": 170, "address": "no.such.host.invalid"},
            {"active": "1", "id": "8", "startChannel": 513, "channelCount": 512, "universeCount": 2}
        ]},
        {"type": "universes", "enabled": 0, "universes": [{"id": 9, "startChannel": 9001, "channelCount": 10}]},
        {"type": "DMX-Frobnicator", "enabled": 1},
        {"type": "universes", "enabled": 1, "universes": []}
    ]})");
    EXPECT_EQ(1, InitializeChannelOutputs());
    EXPECT_EQ("1-1536", GetOutputRanges(true).toString()) << "ids 1, 8, 9 (contiguous) remain";
    std::string text = GetOutputRanges(false);
    EXPECT_EQ("1-1536", text);
    EXPECT_EQ(1536u, GetChannelOutputMaxChannel());
    for (const char* why : {"universe id out of", "channelCount out of", "startChannel below",
                            "beyond the buffer", "priority out of", "not an object", "can not resolve",
                            "Unknown channel output type", "has no \"universes\" list"})
        EXPECT_NE(std::string::npos, errors.find(why)) << why << "\n" << errors;
}

TEST_F(ChannelOutputsTest, UnparsableOrMissingConfigMeansNoOutputs) {
    EXPECT_EQ(0, InitializeChannelOutputs());
    config("{\"channelOutputs\": [");
    EXPECT_EQ(0, InitializeChannelOutputs());
    EXPECT_NE(std::string::npos, errors.find("Error parsing"));
    EXPECT_EQ("", GetOutputRanges(true).toString());
}

// A start that meets a half-written file must not run the show with no
// outputs: the last good version is used and the file is named.
TEST_F(ChannelOutputsTest, AHalfWrittenConfigFallsBackToTheLastGoodOne) {
    WarningHolder::ClearWarnings();
    const std::string good = R"({"channelOutputs": [{"type": "universes", "enabled": 1, "universes": [
        {"active": 1, "id": 1, "startChannel": 1, "channelCount": 512, "address": "127.0.0.1"}]}]})";
    config(good);
    EXPECT_EQ(1, InitializeChannelOutputs());
    config(good.substr(0, good.size() / 2));
    EXPECT_EQ(1, InitializeChannelOutputs());
    EXPECT_EQ("1-512", GetOutputRanges(true).toString());
    ASSERT_EQ(1u, WarningHolder::GetWarnings().size());
    EXPECT_EQ(0u, WarningHolder::GetWarnings().front().find(
                      "config/co-universes.json can not be used (not valid JSON"));
    config(good);
    EXPECT_EQ(1, InitializeChannelOutputs());
    EXPECT_TRUE(WarningHolder::GetWarnings().empty());
}

TEST_F(ChannelOutputsTest, RangesOfSeparateUniversesStaySeparate) {
    config(R"({"channelOutputs": [{"type": "E1.31", "universes": [
        {"id": 10, "startChannel": 2001, "channelCount": 170, "address": "127.0.0.1"},
        {"id": 1, "startChannel": 1, "channelCount": 512, "address": "127.0.0.1"},
        {"id": 2, "startChannel": 513, "channelCount": 512, "address": "127.0.0.1"}]}]})");
    ASSERT_EQ(1, InitializeChannelOutputs());
    OutputRanges r = GetOutputRanges(true);
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ(std::make_pair(1, 1024), r[0]);
    EXPECT_EQ(std::make_pair(2001, 170), r[1]);
    EXPECT_EQ("1-2170", GetOutputRanges(false).toString());
}

TEST_F(ChannelOutputsTest, UnicastPacketsCarryDataAndPerUniverseSequenceNumbers) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    cotest::Receiver rx;
    ASSERT_TRUE(rx.ok);
    // The CID is the board's own, kept in the media folder.
    std::ofstream(dir + "/board-cid") << "00112233-4455-6677-8899-aabbccddeeff\n";
    BoardCID::SetPathForTests("");  // read it from this media folder
    config(R"({"channelOutputs": [{"type": "universes", "universes": [
        {"id": 1, "startChannel": 1, "channelCount": 512, "address": "127.0.0.1", "priority": 120},
        {"id": 2, "startChannel": 513, "channelCount": 100, "address": "127.0.0.1"}]}]})");
    ASSERT_EQ(1, InitializeChannelOutputs());
    std::vector<uint8_t> ch(LYRD_MAX_CHANNELS, 0);
    for (int i = 0; i < 612; i++) ch[i] = uint8_t(i * 7);
    for (int f = 0; f < 3; f++) EXPECT_EQ(2, SendChannelData(ch.data()));
    auto pk = rx.drain(200);
    ASSERT_EQ(6u, pk.size());
    for (int f = 0; f < 3; f++) {
        const auto& a = pk[2 * f];
        const auto& b = pk[2 * f + 1];
        EXPECT_EQ(1, a.universe());
        EXPECT_EQ(2, b.universe());
        EXPECT_EQ(f, a.sequence());
        EXPECT_EQ(f, b.sequence());
        ASSERT_EQ(512u, a.slots());
        ASSERT_EQ(100u, b.slots());
        EXPECT_EQ(0, memcmp(a.data(), ch.data(), 512));
        EXPECT_EQ(0, memcmp(b.data(), ch.data() + 512, 100));
        EXPECT_EQ(120, a.bytes[108]);
        EXPECT_EQ(100, b.bytes[108]);
        EXPECT_EQ(0x00, a.bytes[22]);
        EXPECT_EQ(0xff, a.bytes[37]);
    }

    // Switched off: three Stream_Terminated packets per universe, numbered
    // on, then nothing until switched on again.
    DisableChannelOutput();
    EXPECT_EQ(0, SendChannelData(ch.data()));
    auto bye = rx.drain(150);
    ASSERT_EQ(6u, bye.size());
    for (size_t i = 0; i < bye.size(); i++) {
        EXPECT_EQ(0x40, bye[i].bytes[112]);
        EXPECT_EQ(int(3 + i / 2), bye[i].sequence());
        EXPECT_EQ(i % 2 ? 100u : 512u, bye[i].slots());
    }
    DisableChannelOutput();
    EXPECT_TRUE(rx.drain(100).empty()) << "said once per stream";
    EnableChannelOutput();
    SendChannelData(ch.data());
    auto again = rx.drain(150);
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(0, again[0].bytes[112]);
    EXPECT_EQ(0, memcmp(again[0].data(), ch.data(), 512)) << "the header's data pointer is restored";
    CloseChannelOutputs();
    EXPECT_EQ(6u, rx.drain(150).size()) << "and when the outputs close";
}

// A reload ends the streams of the universes the new file no longer sends,
// with the last data sent; the universes it keeps go on without an end.
TEST_F(ChannelOutputsTest, AReloadEndsOnlyTheStreamsOfRemovedUniverses) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    cotest::Receiver rx;
    ASSERT_TRUE(rx.ok);
    config(R"({"channelOutputs": [{"type": "universes", "universes": [
        {"id": 1, "startChannel": 1, "channelCount": 8, "address": "127.0.0.1"},
        {"id": 2, "startChannel": 9, "channelCount": 8, "address": "127.0.0.1"}]}]})");
    ASSERT_EQ(1, InitializeChannelOutputs());
    std::vector<uint8_t> ch(LYRD_MAX_CHANNELS, 0x21);
    SendChannelData(ch.data());
    EXPECT_EQ(2u, rx.drain(150).size());
    config(R"({"channelOutputs": [{"type": "universes", "universes": [
        {"id": 1, "startChannel": 1, "channelCount": 8, "address": "127.0.0.1"}]}]})");
    ASSERT_EQ(1, InitializeChannelOutputs());
    auto bye = rx.drain(150);
    ASSERT_EQ(3u, bye.size());
    for (const auto& p : bye) {
        EXPECT_EQ(2, p.universe());
        EXPECT_EQ(0x40, p.bytes[112]);
        EXPECT_EQ(0x21, p.data()[7]) << "the last data sent";
    }
    SendChannelData(ch.data());
    auto next = rx.drain(150);
    ASSERT_EQ(1u, next.size());
    EXPECT_EQ(1, next[0].universe());
    EXPECT_EQ(0, next[0].bytes[112]);
}

TEST_F(ChannelOutputsTest, MulticastGoesToTheUniverseGroup) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    cotest::Receiver rx;
    ASSERT_TRUE(rx.ok);
    ASSERT_TRUE(rx.join(0x0102));
    config(R"({"channelOutputs": [{"type": "universes", "universes": [
        {"id": 258, "startChannel": 1, "channelCount": 512},
        {"id": 259, "startChannel": 513, "channelCount": 512}]}]})");
    ASSERT_EQ(1, InitializeChannelOutputs());
    std::vector<uint8_t> ch(LYRD_MAX_CHANNELS, 0x5A);
    SendChannelData(ch.data());
    auto pk = rx.drain(200);
    ASSERT_EQ(1u, pk.size()) << "only the joined group 239.255.1.2 arrives";
    EXPECT_EQ(258, pk[0].universe());
    EXPECT_EQ(0x5A, pk[0].data()[511]);
}

TEST_F(ChannelOutputsTest, SyncPacketsFollowEachFrameAndUniversesAreAnnouncedEveryTenSeconds) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    cotest::Receiver rx;
    ASSERT_TRUE(rx.ok);
    ASSERT_TRUE(rx.join(9));
    ASSERT_TRUE(rx.join(12));
    ASSERT_TRUE(rx.join(64214));
    E131Output out;
    ASSERT_TRUE(out.Init(LoadJsonFromString(R"({"syncUniverse": 9, "universes": [
        {"id": 12, "startChannel": 1, "channelCount": 4},
        {"id": 13, "startChannel": 5, "channelCount": 4, "address": "127.0.0.1", "universeCount": 2}]})")));
    int64_t now = 1000000000;
    out.SetClock([&now] { return now; });
    std::vector<uint8_t> ch(LYRD_MAX_CHANNELS, 7);
    EXPECT_EQ(5, out.SendData(ch.data()))
        << "three universes, then sync to the group and the unicast address";
    auto pk = rx.drain(200);
    ASSERT_EQ(6u, pk.size()) << "and one discovery page";
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(9, be16(pk[i].bytes.data() + 109)) << "the data names the sync address";
    for (int i = 3; i < 5; i++) {
        const auto& b = pk[i].bytes;
        ASSERT_EQ(49u, b.size());
        EXPECT_EQ(0x08, b[21]) << "extended root vector";
        EXPECT_EQ(0x01, b[43]) << "synchronisation";
        EXPECT_EQ(0, b[44]) << "first sync sequence number";
        EXPECT_EQ(9, be16(b.data() + 45));
    }
    const auto& d = pk[5].bytes;
    ASSERT_EQ(size_t(120 + 2 * 3), d.size());
    EXPECT_EQ(0x02, d[43]) << "universe discovery";
    EXPECT_EQ(0x7000 | (d.size() - 112), size_t(be16(d.data() + 112)));
    EXPECT_EQ(0x01, d[117]);
    EXPECT_EQ(0, d[118]);
    EXPECT_EQ(0, d[119]);
    EXPECT_EQ((std::vector<int>{12, 13, 14}),
              (std::vector<int>{be16(d.data() + 120), be16(d.data() + 122), be16(d.data() + 124)}))
        << "sorted";

    now += E131Output::DISCOVERY_INTERVAL_NS - 1;
    out.SendData(ch.data());
    auto second = rx.drain(200);
    ASSERT_EQ(5u, second.size()) << "no announcement within 10 s";
    EXPECT_EQ(1, second[3].bytes[44]) << "sync sequence counts per frame";
    now += 1;
    out.SendData(ch.data());
    EXPECT_EQ(6u, rx.drain(200).size());

    // The announcement is built once; a board that takes a new CID (a copy of
    // its card was heard) announces with the new one, as its data goes.
    BoardCID::SetPathForTests(dir + "/board-cid");
    BoardCID::CID renewed = BoardCID::Renew("sent by 10.0.0.2");
    now += E131Output::DISCOVERY_INTERVAL_NS;
    out.SendData(ch.data());
    auto third = rx.drain(200);
    ASSERT_EQ(6u, third.size());
    EXPECT_EQ(0, memcmp(third[0].bytes.data() + 22, renewed.data(), 16)) << "data";
    EXPECT_EQ(0, memcmp(third[5].bytes.data() + 22, renewed.data(), 16)) << "announcement";
    EXPECT_EQ(0x02, third[5].bytes[43]);
    BoardCID::SetPathForTests("");

    // 1030 universes take three pages of 512, 512 and 6.
    std::vector<uint16_t> many;
    for (int u = 1030; u >= 1; u--) many.push_back(uint16_t(u));
    uint8_t cid[16] = {0};
    auto pages = E131Output::BuildDiscovery(cid, "x", many);
    ASSERT_EQ(3u, pages.size());
    EXPECT_EQ(1144u, pages[0].size());
    EXPECT_EQ(2, pages[2][118]);
    EXPECT_EQ(2, pages[2][119]);
    EXPECT_EQ(1025, be16(pages[2].data() + 120));
}

}  // namespace
