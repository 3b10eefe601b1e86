// The board's shared Art-Net port on loopback, inside a private network
// namespace: datagrams handed on by opcode, the board's own dropped (and
// only those: other programs on the machine are senders), polls answered
// for every side (targeted ones only when a port is in range).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "InputPackets.h"
#include "channelinput/ArtNetPort.h"
#include "channelinput/InputReceiver.h"
#include "channeloutput/ChannelOutTestUtil.h"
#include "platform/Warnings.h"

using namespace inputtest;

namespace {

using Bytes = std::vector<uint8_t>;

// A controller at 127.0.0.5:6454: more specific than the port's 0.0.0.0, so
// unicast to it arrives here.
struct Controller {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    Controller() {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(6454);
        a.sin_addr.s_addr = inet_addr("127.0.0.5");
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Controller() { close(fd); }
    void send(const Bytes& p) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6454);
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        sendto(fd, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    Bytes next(int ms) {
        pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return {};
        uint8_t buf[1024];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? Bytes(buf, buf + n) : Bytes();
    }
};

Bytes targetedPoll(uint16_t bottom, uint16_t top) {
    Bytes p = artPoll();
    p.resize(22, 0);
    p[12] = 0x20;
    put16(p, 14, top);
    put16(p, 16, bottom);
    return p;
}

bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 300 && !cond(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
}

TEST(ArtNetPort, HandsOnByOpcodeDropsItsOwnAndAnswersPollsForBothSides) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    auto port = ArtNetPort::Acquire();
    ASSERT_TRUE(port);
    EXPECT_EQ(port, ArtNetPort::Acquire()) << "one port per board";
    port->SetReplyDelayMax(0);
    std::mutex lock;
    std::vector<uint16_t> toInput, toOutput;
    auto opcode = [](const uint8_t* d) { return uint16_t(d[8] | (d[9] << 8)); };
    int in = port->AddInput(
        [&](const uint8_t* d, size_t, const sockaddr_in&, int64_t) {
            std::lock_guard<std::mutex> l(lock);
            toInput.push_back(opcode(d));
        },
        [](int64_t, std::vector<ArtNetPortInfo>& out) {
            ArtNetPortInfo p;
            p.address = 0x21;
            out.push_back(p);
        });
    int out = port->AddOutput(
        [&](const uint8_t* d, size_t, const sockaddr_in&, int64_t) {
            std::lock_guard<std::mutex> l(lock);
            toOutput.push_back(opcode(d));
        },
        [](int64_t, std::vector<ArtNetPortInfo>& list) {
            ArtNetPortInfo p;
            p.address = 0x400;
            p.receives = false;
            list.push_back(p);
        });
    auto count = [&](std::vector<uint16_t>& v, uint16_t op) {
        std::lock_guard<std::mutex> l(lock);
        return std::count(v.begin(), v.end(), op);
    };

    Controller ctl;
    // A targeted poll missing every port gets nothing; the next one is the
    // first reply the board sends (NodeReport counter 1), for both sides.
    ctl.send(targetedPoll(0x100, 0x300));
    ctl.send(targetedPoll(0x400, 0x400));
    Bytes r = ctl.next(2000);
    ASSERT_EQ(r.size(), 239u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[108]), 12), "#0001 [0001]");
    EXPECT_EQ(r[173], 1) << "the group of the port in range";
    EXPECT_EQ(r[174], 0x40);
    EXPECT_EQ(r[211], 2) << "its bind index as in an untargeted reply";
    ctl.send(artPoll());
    Bytes all1 = ctl.next(2000), all2 = ctl.next(2000);
    ASSERT_EQ(all1.size(), 239u);
    ASSERT_EQ(all2.size(), 239u);
    EXPECT_EQ((std::vector<int>{all1[211], all2[211]}), (std::vector<int>{1, 2}));
    EXPECT_TRUE(eventually([&] { return count(toInput, 0x2000) == 3; }))
        << "polls reach the input for counting";

    // DMX and other opcodes go to the input, replies to the output side.
    Bytes reply(239, 0);
    memcpy(reply.data(), "Art-Net\0", 8);
    reply[9] = 0x21;
    ctl.send(reply);
    ctl.send(artDmx(0x21, 0, {1, 2}));
    EXPECT_TRUE(eventually([&] { return count(toInput, 0x5000) == 1 && count(toOutput, 0x2100) == 1; }));
    EXPECT_EQ(count(toInput, 0x2100), 0);

    // Only what the board itself sent comes back as its own: a universe it
    // sends, or one of its poll replies, from its address and port 6454.
    // Another program on this machine (a sequencer on a port of its own,
    // olad sharing 6454) feeds the input like any sender.
    auto sendFrom = [](const char* ip, uint16_t port, const Bytes& p) {
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_port = htons(port);
        me.sin_addr.s_addr = inet_addr(ip);
        EXPECT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&me), sizeof(me)));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(6454);
        to.sin_addr.s_addr = inet_addr("127.0.0.6");  // the port's, not the controller's
        sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        close(s);
    };
    sendFrom("127.0.0.1", 0, artDmx(0x21, 0, {3, 4}));
    EXPECT_TRUE(eventually([&] { return count(toInput, 0x5000) == 2; })) << "a program on a port of its own";
    sendFrom("127.0.0.1", 6454, artDmx(0x21, 0, {5, 6}));
    EXPECT_TRUE(eventually([&] { return count(toInput, 0x5000) == 3; })) << "a program sharing port 6454";
    Bytes other = reply;
    other[10] = 1;  // another node's reply
    sendFrom("127.0.0.1", 6454, other);
    EXPECT_TRUE(eventually([&] { return count(toOutput, 0x2100) == 2; }));
    EXPECT_EQ(port->OwnDatagrams(), 0u);

    // The board's own: a universe an output side sends, from its own socket
    // (or from 6454 on its address), and its own poll reply coming back.
    Bytes sent = artDmx(0x400, 0, {7});
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(6454);
    to.sin_addr.s_addr = inet_addr("127.0.0.6");
    sendto(port->Descriptor(), sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    sendFrom("127.0.0.1", 6454, all1);
    EXPECT_TRUE(eventually([&] { return port->OwnDatagrams() == 2; }));
    EXPECT_EQ(count(toInput, 0x5000), 3);
    EXPECT_EQ(count(toOutput, 0x2100), 2);
    port->Remove(in);
    port->Remove(out);
}

TEST(ArtNetPort, AConsoleOnAnotherSubnetIsAWarningUntilItGoesQuiet) {
    WarningHolder::ClearWarnings();
    const int64_t S = 1000000000LL;
    auto has = [](const std::string& text) {
        for (const auto& w : WarningHolder::GetWarnings())
            if (w == text) return true;
        return false;
    };
    const std::string desk = OffSubnetPollers::Warning("192.168.1.50");
    EXPECT_NE(desk.find("192.168.1.50"), std::string::npos);
    EXPECT_NE(desk.find("one subnet"), std::string::npos) << "it says what to fix";

    OffSubnetPollers pollers(1);  // cleared 1 s after the last poll
    uint32_t a = inet_addr("192.168.1.50");
    EXPECT_TRUE(pollers.Heard(a, 100 * S)) << "new: logged";
    EXPECT_TRUE(has(desk));
    EXPECT_FALSE(pollers.Heard(a, 100 * S + S / 2)) << "still up: not logged again";
    EXPECT_EQ(WarningHolder::GetWarnings().size(), 1u);

    // Polls keep the warning up; a quiet poller's warning goes (after a
    // second of the warnings' own clock), and coming back raises it again.
    EXPECT_TRUE(eventually([&] { return !has(desk); }));
    EXPECT_TRUE(pollers.Heard(a, 102 * S)) << "back after it cleared: logged again";
    EXPECT_TRUE(has(desk));

    // Forged polls from many addresses raise a few warnings, not a flood.
    for (int i = 1; i <= 20; i++) pollers.Heard(htonl(0xC0A80200u + uint32_t(i)), 102 * S + i);
    EXPECT_EQ(WarningHolder::GetWarnings().size(), OffSubnetPollers::MAX_WARNED);
    WarningHolder::ClearWarnings();
}

TEST(InputReceiver, GroupsAreJoinedOnTheirInterfaceOrOnEveryUsableOne) {
    std::vector<InputReceiver::Interface> ifs = {
        {"eth0", 2, true}, {"eth1", 3, true}, {"wlan0", 4, false}, {"lo", 1, false}};
    auto want =
        InputReceiver::WantedMemberships({{101, ""}, {102, "eth1"}, {103, "wlan0"}, {104, "eth9"}}, ifs);
    std::set<std::pair<uint32_t, int>> expect = {{101, 2}, {101, 3}, {102, 3}};
    EXPECT_EQ(want, expect) << "a named interface that is down or missing gets nothing until it is up";
}

}  // namespace
