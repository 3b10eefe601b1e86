// The per-destination sending of the UDP outputs, with the kernel's answers
// played by fakes: a destination whose packets the kernel holds (no ARP
// answer), refuses (full queue, unreachable) or accepts, at 40 frames/s on a
// synthetic clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "channeloutput/UdpLinks.h"
#include "platform/Warnings.h"

namespace {

const int64_t PERIOD = 25000000;  // 40 frames/s

struct FakeKernel {
    std::map<int, int> queued;     // fd -> bytes held
    std::map<int, int> pending;    // fd -> error for SO_ERROR
    std::map<int, int> sendError;  // fd -> errno every send fails with
    std::map<int, int> sent;       // fd -> messages accepted
    std::map<int, bool> holds;     // fd -> accepted messages stay queued

    UdpLinks::Ops ops() {
        UdpLinks::Ops o;
        o.send = [this](int fd, struct mmsghdr*, unsigned n) {
            if (sendError.count(fd)) {
                errno = sendError[fd];
                return -1;
            }
            sent[fd] += int(n);
            if (holds[fd]) queued[fd] += 600 * int(n);
            return int(n);
        };
        o.queuedBytes = [this](int fd) { return queued[fd]; };
        o.pendingError = [this](int fd) {
            int e = pending[fd];
            pending[fd] = 0;
            return e;
        };
        return o;
    }
};

struct sockaddr_in addr(const char* ip, uint16_t port = 5568) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

bool warned(const std::string& part) {
    for (const auto& w : WarningHolder::GetWarnings())
        if (w.find(part) != std::string::npos) return true;
    return false;
}

// Two destinations at fds 100 (live) and 101 (the one under test), one
// message each per frame.
struct Pair {
    FakeKernel k;
    UdpLinks links{k.ops()};
    std::vector<struct mmsghdr> msgs{2};
    std::vector<int> linkOf;
    Pair(const char* dead = "10.9.0.77") {
        linkOf = {links.Add(addr("10.9.0.2"), "E1.31"), links.Add(addr(dead), "E1.31")};
        links.Describe(linkOf[1], "universes 5-8");
        links.UseDescriptors(100);
    }
    int frame(int64_t now) { return links.Send(msgs, linkOf, now); }
};

}  // namespace

TEST(UdpLinksTest, HeldPacketsMakeADestinationDeadItIsRetriedEverySecondAndComesBack) {
    WarningHolder::ClearWarnings();
    Pair p;
    p.k.holds[101] = true;  // no ARP answer: everything sent to it stays queued
    int64_t t = 0;
    int frames = 0;
    for (; t < 1200 * 1000000LL; t += PERIOD, frames++) p.frame(t);
    // Dead once its packets were held for a second; named in the warning,
    // the health snapshot and its counters.
    EXPECT_TRUE(p.links.IsDead(1));
    EXPECT_FALSE(p.links.IsDead(0));
    EXPECT_TRUE(warned("E1.31 to 10.9.0.77 (universes 5-8)"));
    auto snap = UdpLinks::Snapshot();
    auto it = std::find_if(snap.begin(), snap.end(), [](const UdpLinks::Status& s) { return s.dead; });
    ASSERT_NE(it, snap.end());
    EXPECT_EQ(it->name, "E1.31 to 10.9.0.77 (universes 5-8)");
    EXPECT_NE(it->reason.find("held"), std::string::npos) << it->reason;
    EXPECT_EQ(it->timesDead, 1u);

    // Ten more seconds: the live destination keeps every frame, the dead one
    // gets one retry frame a second.
    int before = p.k.sent[101];
    for (int64_t end = t + 10 * 1000000000LL; t < end; t += PERIOD, frames++) p.frame(t);
    EXPECT_EQ(p.k.sent[100], frames);
    EXPECT_GE(p.k.sent[101] - before, 9);
    EXPECT_LE(p.k.sent[101] - before, 11);
    EXPECT_GT(p.links.StatusOf(1).packetsSkipped, 380u);

    // The controller answers again: its queue empties.  One clean retry is
    // not enough (the kernel also empties it when it gives up); two are.
    p.k.holds[101] = false;
    p.k.queued[101] = 0;
    int64_t back = t;
    while (p.links.IsDead(1) && t < back + 5 * 1000000000LL) {
        p.frame(t);
        t += PERIOD;
    }
    EXPECT_FALSE(p.links.IsDead(1));
    EXPECT_GE(t - back, UdpLinks::RETRY_NS);
    EXPECT_FALSE(warned("10.9.0.77"));
    int after = p.k.sent[101];
    p.frame(t);
    EXPECT_EQ(p.k.sent[101], after + 1) << "every frame again once live";
}

TEST(UdpLinksTest, ShortHoldsAndSoftErrorsLeaveADestinationLive) {
    WarningHolder::ClearWarnings();
    Pair p;
    int64_t t = 0;
    // Packets still queued now and then (a busy link) for less than a second.
    for (int i = 0; i < 400; i++, t += PERIOD) {
        p.k.queued[101] = (i % 30) < 20 ? 1200 : 0;
        p.frame(t);
    }
    // An ICMP port unreachable: the controller is there, its packets go.
    p.k.pending[101] = ECONNREFUSED;
    p.frame(t);
    EXPECT_FALSE(p.links.IsDead(1));
    EXPECT_EQ(p.k.sent[101], 401);
    // A message refused for its own reason is reported and skipped alone.
    std::vector<size_t> refused;
    p.k.sendError[101] = EMSGSIZE;
    p.links.Send(p.msgs, p.linkOf, t += PERIOD, [&](size_t i, int err) {
        EXPECT_EQ(err, EMSGSIZE);
        refused.push_back(i);
    });
    EXPECT_EQ(refused, std::vector<size_t>{1});
    EXPECT_FALSE(p.links.IsDead(1));
}

TEST(UdpLinksTest, AFullQueueOrAnUnreachableDestinationIsDeadAtOnce) {
    WarningHolder::ClearWarnings();
    for (int err : {EAGAIN, EHOSTUNREACH, ENETUNREACH}) {
        Pair p;
        p.k.sendError[101] = err;
        EXPECT_EQ(p.frame(0), 1) << "the live destination's message still goes";
        EXPECT_TRUE(p.links.IsDead(1)) << err;
        // Skipped until its retry is due, without a send.
        p.k.sendError.erase(101);
        p.frame(PERIOD);
        EXPECT_EQ(p.k.sent[101], 0);
        p.frame(UdpLinks::RETRY_NS);
        EXPECT_EQ(p.k.sent[101], 1);
    }
    // An ICMP error the kernel left on the connected socket.
    Pair p;
    p.k.pending[101] = EHOSTUNREACH;
    p.frame(0);
    EXPECT_TRUE(p.links.IsDead(1));
    EXPECT_NE(p.links.StatusOf(1).reason.find("No route to host"), std::string::npos);
    EXPECT_TRUE(warned("10.9.0.77"));
}

// This board's own link goes down for ten seconds (a pulled cable): every
// send is refused at once.  Once it is back the destination must get every
// frame again within a few tenths of a second, not after two retries a
// second apart (a rejoining remote showed the master's frame 2.3 s late).
TEST(UdpLinksTest, AfterThisBoardsOwnLinkComesBackTheDestinationIsLiveWithinTenthsOfASecond) {
    WarningHolder::ClearWarnings();
    Pair p;
    int64_t t = 0;
    for (; t < 1000000000LL; t += PERIOD) p.frame(t);
    p.k.sendError[101] = ENETDOWN;
    for (int64_t end = t + 10 * 1000000000LL; t < end; t += PERIOD) p.frame(t);
    EXPECT_TRUE(p.links.IsDead(1));
    p.k.sendError.erase(101);
    int64_t back = t;
    while (p.links.IsDead(1) && t < back + 5 * 1000000000LL) {
        p.frame(t);
        t += PERIOD;
    }
    EXPECT_FALSE(p.links.IsDead(1));
    EXPECT_LE(t - back, 4 * UdpLinks::LOCAL_RETRY_NS);

    // Back, but the controller behind it is gone: its packets stay queued,
    // and the retries slow to one a second.
    p.k.sendError[101] = ENETUNREACH;
    p.frame(t += PERIOD);
    EXPECT_TRUE(p.links.IsDead(1));
    p.k.sendError.erase(101);
    p.k.holds[101] = true;
    for (int64_t end = t + 1000000000LL; t < end; t += PERIOD) p.frame(t);
    int before = p.k.sent[101];
    for (int64_t end = t + 5 * 1000000000LL; t < end; t += PERIOD) p.frame(t);
    EXPECT_TRUE(p.links.IsDead(1));
    EXPECT_LE(p.k.sent[101] - before, 6);
}

TEST(UdpLinksTest, OneLinkPerAddressAndOneForAllMulticastAndTheRegistryForgetsThem) {
    size_t known = UdpLinks::Snapshot().size();
    {
        FakeKernel k;
        UdpLinks links(k.ops());
        EXPECT_EQ(links.Add(addr("10.9.0.2"), "E1.31"), 0);
        EXPECT_EQ(links.Add(addr("239.255.0.1"), "E1.31"), 1);
        EXPECT_EQ(links.Add(addr("10.9.0.2"), "E1.31"), 0);
        EXPECT_EQ(links.Add(addr("239.255.0.2"), "E1.31"), 1);
        EXPECT_EQ(links.Add(addr("10.9.0.3"), "E1.31"), 2);
        EXPECT_EQ(UdpLinks::Snapshot().size(), known + 3);
        EXPECT_EQ(links.StatusOf(1).name, "E1.31 to multicast");
    }
    EXPECT_EQ(UdpLinks::Snapshot().size(), known);
}

// A destination's name lists what it carries in runs, whatever order and
// repeats the configuration had (E1.31 universes, Art-Net port addresses).
TEST(UdpLinksTest, ADestinationIsNamedByRunsOfTheNumbersItCarries) {
    FakeKernel k;
    UdpLinks links{k.ops()};
    int a = links.Add(addr("10.9.1.3"), "E1.31");
    int b = links.Add(addr("10.9.1.4", 6454), "Art-Net");
    int c = links.Add(addr("10.9.1.5", 6454), "Art-Net");
    links.DescribeIds(a, {7, 3, 1, 5, 4, 3}, "universe", "universes");
    links.DescribeIds(b, {9, 9}, "port address", "port addresses");
    links.DescribeIds(c, {32767, 300, 32766}, "port address", "port addresses");
    std::vector<std::string> names;
    for (const auto& s : UdpLinks::Snapshot())
        if (s.name.find("10.9.1.") != std::string::npos) names.push_back(s.name);
    EXPECT_EQ(names, (std::vector<std::string>{"E1.31 to 10.9.1.3 (universes 1,3-5,7)",
                                               "Art-Net to 10.9.1.4 (port address 9)",
                                               "Art-Net to 10.9.1.5 (port addresses 300,32766-32767)"}));
}
