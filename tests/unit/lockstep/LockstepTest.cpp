// The Lockstep object over real sockets inside the binary's private network
// namespace: pacing, batched receive, dispatch, statistics, interfaces,
// remotes, command routing and expiry.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>

#include "Lockstep.h"
#include "LockstepTestSupport.h"
#include "settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A plain UDP socket on 127.0.0.1:32320 standing in for a remote.
class UdpReceiver {
public:
    UdpReceiver() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(LOCKSTEP_PORT);
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~UdpReceiver() { close(fd); }
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        uint8_t buf[2048];
        for (;;) {
            // recv fails as soon as no datagram is waiting, which ends the loop; anything arriving
            // later is left for the next drain.
            int n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, buf + n);
        }
        return out;
    }
    int fd;
    bool ok;
};

// Sends datagrams to 127.0.0.1:32320 from `from` (any local address).
class UdpSender {
public:
    // Binding to `from` with port zero takes an ephemeral port, so the receiver sees the chosen
    // local address as the sender; the own-address test relies on this.
    explicit UdpSender(const char* from = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~UdpSender() { close(fd); }
    void send(const Bytes& b, const char* to = "127.0.0.1") {
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(LOCKSTEP_PORT);
        inet_pton(AF_INET, to, &a.sin_addr);
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    int fd;
};

// Builds into a zeroed buffer and keeps only the `len` bytes that BuildSyncPacket reports.
Bytes syncPacket(SyncAction action, SyncFileType type, int frame, float seconds, const std::string& name) {
    uint8_t buf[LOCKSTEP_SEND_BUFFER] = {0};
    int len = BuildSyncPacket(buf, sizeof(buf), action, type, frame, seconds, name);
    return Bytes(buf, buf + len);
}

// The frame number sits little-endian at byte 9; the cast keeps a negative frame negative.
int frameOf(const Bytes& b) {
    return static_cast<int32_t>(GetLE32(&b[9]));
}

// Logs each report it gets with its tag, so one shared log shows the order in which the registered
// observers were called.
class RecordingObserver : public LockstepPlugin {
public:
    explicit RecordingObserver(std::vector<std::string>* into, const std::string& tag)
        : log(into), tag(tag) {}
    void SendSeqSyncPacket(const std::string& f, int frames, float) override {
        log->push_back(tag + " seq " + std::to_string(frames));
    }
    void SendMediaSyncPacket(const std::string& f, float s) override { log->push_back(tag + " media"); }
    void ShutdownSync() override { log->push_back(tag + " shutdown"); }
    std::vector<std::string>* log;
    std::string tag;
};

class LockstepTest : public ::testing::Test {
protected:
    // Each run starts from empty sync settings and a new Lockstep whose clock reads the fixture's
    // `now`, so tests move time by changing that field rather than by waiting.
    void SetUp() override {
        REQUIRE_NETNS();
        savedMode = settings.lyrMode;
        for (const char* key :
             {"LockstepRemotes", "LockstepExtraRemotes", "LockstepMulticast", "LockstepBroadcast",
              "remoteOffset", "LockstepEnabled", "HostName", "LockstepInterface"})
            SetSetting(key, "");
        ls = std::make_unique<Lockstep>();
        ls->SetBackend(&backend);
        ls->SetClock([this] { return now; });
    }
    void TearDown() override {
        // SetUp skips the test outside the private namespace before anything is saved, so there is
        // nothing to undo here.
        if (!InPrivateNetns()) return;
        // The Lockstep is destroyed before the saved mode goes back into the global settings.
        ls.reset();
        settings.lyrMode = savedMode;
    }
    // A master sending to one unicast remote on loopback.
    void openAsMaster() {
        // The one unicast remote is the loopback address where UdpReceiver listens; sending is
        // switched on before the control sockets are opened.
        SetSetting("LockstepRemotes", "127.0.0.1");
        ls->SetSendingSync(true);
        ASSERT_TRUE(ls->OpenControlSockets());
    }
    void openReceiver(lyrMode mode) {
        // The mode lives in the global settings and is set before the socket opens; SetUp saved
        // the old value and TearDown restores it.
        settings.lyrMode = mode;
        ASSERT_TRUE(ls->OpenReceiveSocket());
    }
    // Keeps only sync reports. A report must have at least 17 bytes (frame at 9, seconds at
    // 13..16). Byte 4 must be 1, as for the sync packets in the bad-datagram test. Byte 7 must be
    // 2, the sync action, as the open/stop/start checks below show.
    std::vector<int> sentFrames(UdpReceiver& r) {
        std::vector<int> frames;
        for (auto& b : r.drain()) {
            if (b.size() >= 17 && b[4] == 1 && b[7] == 2) frames.push_back(frameOf(b));
        }
        return frames;
    }

    RecordingBackend backend;
    std::unique_ptr<Lockstep> ls;
    uint32_t now = 1800000000;
    lyrMode savedMode;
};

}  // namespace

TEST_F(LockstepTest, SequencePacingAfterStart) {
    UdpReceiver remote;
    ASSERT_TRUE(remote.ok);
    openAsMaster();
    ls->SendSeqSyncStartPacket("show.lseq");
    // A frame is sent once the gap from the last one sent is large enough: four frames early on
    // (0, 4, 8, 12), ten later. So 33 is sent, 40 (seven past it) is held, and 43 (ten past) is
    // sent.
    for (int f : {0, 1, 2, 3, 4, 5, 8, 12, 33, 40, 43, 44}) ls->SendSeqSyncPacket("show.lseq", f, f * 0.025f);
    EXPECT_EQ(sentFrames(remote), (std::vector<int>{0, 4, 8, 12, 33, 43}));

    // 100 is 57 past 43 and goes; 105 and 109 fall short of ten; 110 makes it.
    for (int f : {100, 105, 109, 110}) ls->SendSeqSyncPacket("show.lseq", f, 0);
    EXPECT_EQ(sentFrames(remote), (std::vector<int>{100, 110}));

    // A jump backwards sends nothing until the distance is made up, except frame 0.
    for (int f : {50, 60, 119, 120, 0}) ls->SendSeqSyncPacket("show.lseq", f, 0);
    // 50, 60 and 119 are all short of 110 + 10; 120 reaches it, and 0 goes regardless.
    EXPECT_EQ(sentFrames(remote), (std::vector<int>{120, 0}));
}

TEST_F(LockstepTest, UrgentReportsGoAtOnceAndResumeThePacingFromThere) {
    UdpReceiver remote;
    ASSERT_TRUE(remote.ok);
    openAsMaster();
    ls->SendSeqSyncStartPacket("show.lseq");
    // The first report after a start goes out. The urgent flag then sends 41 and 42 despite their
    // one-frame gaps.
    ls->SendSeqSyncPacket("show.lseq", 40, 1.0f);
    ls->SendSeqSyncPacket("show.lseq", 41, 1.025f, true);
    ls->SendSeqSyncPacket("show.lseq", 42, 1.05f, true);
    ls->SendSeqSyncPacket("show.lseq", 42, 1.05f, true);  // the same frame again: nothing new to tell
    // 45 is only three past 42, the urgent report that now sets the pacing.
    ls->SendSeqSyncPacket("show.lseq", 45, 1.125f);
    ls->SendSeqSyncPacket("show.lseq", 52, 1.3f);  // ten after the last urgent one
    EXPECT_EQ(sentFrames(remote), (std::vector<int>{40, 41, 42, 52}));
    // Stepped back (its media started late): told at once, not once frame 62 is passed.
    ls->SendSeqSyncPacket("show.lseq", 12, 0.3f, true);
    // Pacing restarts from 12: 13 is held, and 22, ten on, goes.
    ls->SendSeqSyncPacket("show.lseq", 13, 0.325f);
    ls->SendSeqSyncPacket("show.lseq", 22, 0.55f);
    EXPECT_EQ(sentFrames(remote), (std::vector<int>{12, 22}));
}

TEST_F(LockstepTest, StopResetsPacingAndFirstReportAfterOpen) {
    UdpReceiver remote;
    openAsMaster();
    ls->SendSeqOpenPacket("a.lseq");
    ls->SendSeqSyncPacket("a.lseq", 3, 0);  // 3 - (-1) = 4: sent
    // 5 is only two past 3, so it is held.
    ls->SendSeqSyncPacket("a.lseq", 5, 0);
    ls->SendSeqSyncStopPacket("a.lseq");
    ls->SendSeqSyncStartPacket("a.lseq");
    // The stop and start reset the pacing, so frame 0 is sent again.
    ls->SendSeqSyncPacket("a.lseq", 0, 0);
    auto packets = remote.drain();
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(packets[0][7], 3);  // open
    EXPECT_EQ(frameOf(packets[1]), 3);
    EXPECT_EQ(packets[2][7], 1);  // stop
    EXPECT_EQ(packets[3][7], 0);  // start
    EXPECT_EQ(frameOf(packets[4]), 0);
}

TEST_F(LockstepTest, MediaPacingByHalfSeconds) {
    UdpReceiver remote;
    openAsMaster();
    ls->SendMediaSyncStartPacket("song.mp3");
    // A report goes out when the position enters a new half-second. 0.6 passes 0.5 and 1.0 reaches
    // 1.0, while 0.9 and 1.4 stay in the same half-second as the report sent before them.
    for (float s : {0.2f, 0.4f, 0.6f, 0.9f, 1.0f, 1.4f}) ls->SendMediaSyncPacket("song.mp3", s);
    std::vector<float> sent;
    for (auto& b : remote.drain()) {
        // Keeps sync reports only. The seconds field is a little-endian float at byte 13, and byte
        // 8 is expected to be 1 for these media reports.
        if (b[7] != 2) continue;
        uint32_t bits = GetLE32(&b[13]);
        float s;
        memcpy(&s, &bits, 4);
        sent.push_back(s);
        EXPECT_EQ(b[8], 1);
    }
    EXPECT_EQ(sent, (std::vector<float>{0.6f, 1.0f}));
}

TEST_F(LockstepTest, ObserversSeeEveryReportInOrder) {
    std::vector<std::string> log;
    RecordingObserver a(&log, "a"), b(&log, "b"), c(&log, "c");
    openAsMaster();
    ls->addLockstepPlugin(&a);
    ls->addLockstepPlugin(&b);
    ls->addLockstepPlugin(&c);
    // Registered in the order a, b, c, then b is removed. Only a and c should appear, with each
    // report reaching a before c.
    ls->removeLockstepPlugin(&b);
    ls->removeLockstepPlugin(&b);  // not registered any more: nothing
    ls->SendSeqSyncStartPacket("x");
    for (int f : {0, 1, 2}) ls->SendSeqSyncPacket("x", f, 0);
    // The media report reaches observers even without a media start before it.
    ls->SendMediaSyncPacket("m", 0.1f);
    ls->SendSeqSyncPacket("", 5, 0);  // no name: nothing at all
    EXPECT_EQ(log, (std::vector<std::string>{"a seq 0", "c seq 0", "a seq 1", "c seq 1", "a seq 2", "c seq 2",
                                             "a media", "c media"}));
    log.clear();
    // ShutdownSync tells each remaining observer and also closes the control socket, as the last
    // check shows.
    ls->ShutdownSync();
    EXPECT_EQ(log, (std::vector<std::string>{"a shutdown", "c shutdown"}));
    EXPECT_FALSE(ls->IsControlSocketOpen());
}

TEST_F(LockstepTest, SendersRefuseWithoutAControlSocket) {
    // No control socket was opened, so each sender logs its own error once and no observer is told
    // anything.
    LogCapture logs(LOG_DEBUG);
    std::vector<std::string> log;
    RecordingObserver a(&log, "a");
    ls->addLockstepPlugin(&a);
    ls->SendSeqSyncPacket("x", 0, 0);
    ls->SendSeqSyncStartPacket("x");
    ls->SendBlankingDataPacket();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(logs.count("ERROR: Tried to send sync packet but sync socket is not open."), 1);
    EXPECT_EQ(logs.count("ERROR: Tried to send start packet but sync socket is not open."), 1);
    EXPECT_EQ(logs.count("ERROR: Tried to send blanking data packet but control socket is not open."), 1);
}

TEST_F(LockstepTest, RemotesAreTrimmedDeduplicatedAndSorted) {
    LogCapture logs(LOG_DEBUG);
    // Spaces around entries, a duplicate and the empty entries between commas are all dropped,
    // leaving two addresses in sorted order.
    SetSetting("LockstepRemotes", " 10.0.0.6 ,10.0.0.5, 10.0.0.5 ,,");
    ls->SetSendingSync(true);
    ASSERT_TRUE(ls->OpenControlSockets());
    EXPECT_EQ(ls->GetUnicastDestinations(), (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_EQ(logs.count("2 Remote Sync systems configured"), 1);
    EXPECT_FALSE(ls->IsMulticastEnabled());
    // A second open with the sockets already open changes nothing and logs no second count.
    EXPECT_TRUE(ls->OpenControlSockets());  // already open: nothing changes
    EXPECT_EQ(logs.count("Remote Sync systems configured"), 1);
}

TEST_F(LockstepTest, NoRemotesMeansMulticast) {
    ls->SetSendingSync(true);
    // With no unicast remotes configured, sending falls back to multicast even with
    // LockstepMulticast set to "0", and broadcast stays off.
    SetSetting("LockstepMulticast", "0");
    ASSERT_TRUE(ls->OpenControlSockets());
    EXPECT_TRUE(ls->IsMulticastEnabled());
    EXPECT_FALSE(ls->IsBroadcastEnabled());
    EXPECT_TRUE(ls->GetUnicastDestinations().empty());
}

TEST_F(LockstepTest, InterfaceFilterAndUpkeep) {
    // Three veth pairs give six interfaces; five get addresses below, and eth7 gets one later.
    ASSERT_TRUE(NetnsShell("ip link add eth0 type veth peer name usb0"));
    ASSERT_TRUE(NetnsShell("ip link add wlan0 type veth peer name tether"));
    ASSERT_TRUE(NetnsShell("ip link add SoftAp1 type veth peer name eth7"));
    int n = 1;
    for (const char* dev : {"eth0", "usb0", "wlan0", "tether", "SoftAp1"})
        ASSERT_TRUE(NetnsShell("ip addr add 10.50." + std::to_string(n++) + ".1/24 dev " + dev));
    // Only eth0 and wlan0 are kept; usb0, tether and SoftAp1 are filtered out even though they
    // have addresses.
    ls->FillInInterfaces();
    auto names = ls->GetInterfaceNames();
    EXPECT_EQ(names, (std::vector<std::string>{"eth0", "wlan0"}));
    // The return value says whether the list changed. Here nothing has changed; after eth7 gets
    // its address, the next call adds it and returns true.
    EXPECT_FALSE(ls->FillInInterfaces());
    ASSERT_TRUE(NetnsShell("ip addr add 10.50.9.1/24 dev eth7"));
    EXPECT_TRUE(ls->FillInInterfaces());

    LogCapture logs(LOG_EXCESS);
    // Removing an unknown name returns false and logs nothing, even at the most verbose level
    // captured here.
    EXPECT_FALSE(ls->RemoveInterface("nosuch0"));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_TRUE(ls->RemoveInterface("eth7"));
    EXPECT_EQ(ls->GetInterfaceNames(), (std::vector<std::string>{"eth0", "wlan0"}));
    // The monitor's address events drive the same upkeep.
    ls->NetworkChanged(2, 1, "eth7");
    EXPECT_EQ(ls->GetInterfaceNames().size(), 3u);
    ls->NetworkChanged(3, 0, "eth7");
    EXPECT_EQ(ls->GetInterfaceNames().size(), 2u);
    // Deleting one end of a veth pair removes its peer too, so these three calls undo all six
    // interfaces in the namespace.
    NetnsShell("ip link del eth0");
    NetnsShell("ip link del wlan0");
    NetnsShell("ip link del SoftAp1");
}

// The kernel switches arrival stamps on for everyone a moment after the
// first socket asks for them (deferred work); until then a datagram is
// stamped when it is read.  Waits until a datagram left unread for 20 ms
// carries its arrival: 1, or 0 when that never comes; -1 when sockets
// cannot have stamps here at all.
static int stampsOnArrival() {
    // Each attempt sends one byte to its own loopback socket, leaves it unread for 20 ms, and
    // compares the stamp with the time of reading. An age of 15 ms or more means the stamp was
    // taken on arrival. Up to 100 attempts give the kernel time to switch arrival stamping on.
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        int on = 1;
        // If the socket cannot even ask for stamps, this system has none, so the function returns
        // -1 at once.
        if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
            close(fd);
            return -1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        usleep(20 * 1000);
        char data[8];
        alignas(cmsghdr) char control[128];
        iovec iov{data, sizeof(data)};
        msghdr h{};
        h.msg_iov = &iov;
        h.msg_iovlen = 1;
        h.msg_control = control;
        h.msg_controllen = sizeof(control);
        bool early = false;
        if (recvmsg(fd, &h, MSG_DONTWAIT) > 0) {
            timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
                if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
                timespec t;
                memcpy(&t, CMSG_DATA(c), sizeof(t));
                // Both readings come from CLOCK_REALTIME, the clock SO_TIMESTAMPNS stamps with, so
                // the difference is the datagram's age in nanoseconds.
                int64_t age = (now.tv_sec - t.tv_sec) * 1000000000LL + (now.tv_nsec - t.tv_nsec);
                early = age >= 15 * 1000000LL;
            }
        }
        close(fd);
        if (early) return 1;
    }
    return 0;
}

TEST_F(LockstepTest, PositionsCountFromTheArrivalOfTheirPacketNotFromItsReading) {
    // qemu-user (a board's build tested on this machine) has no 64-bit-time
    // receive stamps; the daemon then counts from the reading, and says so.
    openReceiver(REMOTE_MODE);
    // The test skips on systems without stamps. It fails where stamps exist but never date from
    // arrival, since the checks below would then measure nothing.
    int stamps = stampsOnArrival();
    if (stamps < 0) GTEST_SKIP() << "no receive times on this system";
    ASSERT_EQ(stamps, 1) << "the kernel never stamped a datagram on its arrival";
    backend.running = "s.lseq";
    UdpSender master;
    auto monoNS = [] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    // The two sends are bracketed by monotonic readings. A master position dated from arrival must
    // fall between `sending` and shortly after `sent`.
    int64_t sending = monoNS();
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Sequence, 130, 0, "s.lseq"));
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Media, 0, 3.0f, "s.mp3"));
    int64_t sent = monoNS();
    usleep(300 * 1000);  // a busy main loop
    int64_t reading = monoNS();
    // Both packets are read 300 ms after they arrived, in one call.
    ls->ProcessControlPacket(false);
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(backend.calls[0], "master 130");
    EXPECT_GE(backend.masterAt, sending);
    // Not at its reading, 300 ms later; the two clocks are read a few
    // microseconds apart, more when this machine is busy.
    EXPECT_LE(backend.masterAt, sent + 5000000) << "taken as of its reading";
    // The media position is parsed from the backend call after its prefix. It must have moved on
    // by at least the time between sending and reading (about 0.3 s), less 10 ms of slack.
    float media = std::stof(backend.calls[1].substr(std::string("mediaPos s.mp3 ").size()));
    EXPECT_GE(media, 3.0f + (reading - sent) / 1e9f - 0.01f) << "the master's media played on meanwhile";
}

TEST_F(LockstepTest, StaleSyncInOneBatchIsSkipped) {
    LogCapture logs(LOG_EXCESS);
    openReceiver(REMOTE_MODE);
    UdpSender master;
    for (int f : {100, 110, 120})
        master.send(syncPacket(SyncAction::Sync, SyncFileType::Sequence, f, 0, "s.lseq"));
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Media, 0, 3.0f, "s.mp3"));
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Sequence, 130, 0, "s.lseq"));
    // One batch holds five packets, indexed 0 to 4 in the log. The three sequence syncs ahead of
    // the last one are stale and skipped; the media sync is kept.
    ls->ProcessControlPacket(false);
    ASSERT_EQ(backend.calls.size(), 3u);
    // The media position has moved on by the time the packet is read (see below).
    EXPECT_EQ(backend.calls[0].rfind("mediaPos s.mp3 3.0", 0), 0u) << backend.calls[0];
    EXPECT_EQ(std::vector<std::string>(backend.calls.begin() + 1, backend.calls.end()),
              (std::vector<std::string>{"start s.lseq 130", "master 130"}));
    EXPECT_EQ(logs.count("Skipping sync packet 0/5"), 1);
    EXPECT_EQ(logs.count("Skipping sync packet 1/5"), 1);
    EXPECT_EQ(logs.count("Skipping sync packet 2/5"), 1);
    EXPECT_EQ(logs.count("Skipping sync packet"), 3);
    auto stats = ls->GetSyncStats();
    ASSERT_EQ(stats["systems"].size(), 1u);
    // Only applied packets are counted: one sequence sync and one media sync, and none of the
    // three skipped ones.
    EXPECT_EQ(stats["systems"][0]["pktSyncSeqSync"].asUInt(), 1u);
    EXPECT_EQ(stats["systems"][0]["pktSyncMedSync"].asUInt(), 1u);
    EXPECT_EQ(stats["masterIP"].asString(), "127.0.0.1");
}

TEST_F(LockstepTest, StopThenSyncAreBothApplied) {
    openReceiver(REMOTE_MODE);
    backend.running = "s.lseq";
    UdpSender master;
    master.send(syncPacket(SyncAction::Stop, SyncFileType::Sequence, 0, 0, "s.lseq"));
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Sequence, 7, 0, "s.lseq"));
    // A stop followed by a sync in one batch: the stop closes the file and the sync starts it
    // again at frame 7, instead of the stop being treated as stale.
    ls->ProcessControlPacket(false);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"closeIfOpen s.lseq", "start s.lseq 7", "master 7"}));
}

TEST_F(LockstepTest, SecondsOutrankTheFrameFieldAndOffsetApplies) {
    openReceiver(REMOTE_MODE);
    backend.running = "s.lseq";
    // When seconds are given they decide the frame: 1.0 s at 25 ms per frame is frame 40. With
    // zero seconds the frame field, 3, is used.
    ls->SyncSyncedSequence("s.lseq", 3, 1.0f);
    ls->SyncSyncedSequence("s.lseq", 3, 0.0f);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"master 40", "master 3"}));

    SetSetting("remoteOffset", "200");
    ASSERT_TRUE(ls->OpenReceiveSocket());
    // A remoteOffset of 200 is read as -0.2 seconds.
    EXPECT_FLOAT_EQ(ls->GetRemoteOffset(), -0.2f);
    backend.calls.clear();
    UdpSender master;
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Sequence, 1, 1.0f, "s.lseq"));
    ls->ProcessControlPacket(false);
    // The offset is subtracted: 1.0 - (-0.2) = 1.2 s, which is frame 48; the frame field, 1, is
    // ignored.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"master 48"}));

    SetSetting("remoteOffset", "-300");
    ASSERT_TRUE(ls->OpenReceiveSocket());
    backend.calls.clear();
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Sequence, 9, 0.1f, "s.lseq"));
    ls->ProcessControlPacket(false);
    // With -300 the offset is +0.3 s, so 0.1 s comes out below zero and the frame field, 9, is
    // used instead.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"master 9"}));
}

TEST_F(LockstepTest, PlayerModeOnlyRefreshesTheSendersRecord) {
    openReceiver(PLAYER_MODE);
    UdpSender master;
    master.send(syncPacket(SyncAction::Start, SyncFileType::Sequence, 0, 0, "s.lseq"));
    master.send(Bytes{'L', 'Y', 'R', 'D', 3, 0, 0});
    // In player mode neither the start nor the blank packet reaches the backend, no pkt counter
    // moves and no master is recorded. Only the sender's last receive time is set, taken from the
    // fixture clock.
    ls->ProcessControlPacket(false);
    EXPECT_TRUE(backend.calls.empty());
    Json::Value s = ls->GetSyncStats()["systems"];
    ASSERT_EQ(s.size(), 1u);
    for (const auto& key : s[0].getMemberNames()) {
        if (key.rfind("pkt", 0) == 0) {
            EXPECT_EQ(s[0][key].asUInt(), 0u) << key;
        }
    }
    EXPECT_EQ(s[0]["lastReceiveTime"].asString(), LockstepTimeString(now));
    EXPECT_EQ(ls->GetMasterAddress(), "");
}

TEST_F(LockstepTest, BlankingAndMediaOnARemote) {
    openReceiver(REMOTE_MODE);
    UdpSender master;
    // Type 3 with no data is the blank packet, as the pktBlank count below confirms.
    master.send(Bytes{'L', 'Y', 'R', 'D', 3, 0, 0});
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "a.mp3"));
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "b.mp3"));
    master.send(syncPacket(SyncAction::Start, SyncFileType::Media, 0, 0, "b.mp3"));
    master.send(syncPacket(SyncAction::Stop, SyncFileType::Media, 0, 0, "a.mp3"));
    master.send(syncPacket(SyncAction::Stop, SyncFileType::Media, 0, 0, "b.mp3"));
    ls->ProcessControlPacket(false);
    // Within one batch a later open (or stop) makes an earlier one stale,
    // whatever its file name.
    EXPECT_EQ(backend.calls,
              (std::vector<std::string>{"blank", "openMedia b.mp3", "startMedia b.mp3", "closeMedia"}));
    // Only the open and the stop that were applied are counted, one each.
    Json::Value s = ls->GetSyncStats()["systems"][0];
    EXPECT_EQ(s["pktBlank"].asUInt(), 1u);
    EXPECT_EQ(s["pktSyncMedOpen"].asUInt(), 1u);
    EXPECT_EQ(s["pktSyncMedStop"].asUInt(), 1u);

    // Apart, both apply: another file's stop leaves the playing one alone.
    backend.calls.clear();
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "a.mp3"));
    ls->ProcessControlPacket(false);
    // b.mp3's stop is read while a.mp3 is the open file, so it adds no call.
    master.send(syncPacket(SyncAction::Stop, SyncFileType::Media, 0, 0, "b.mp3"));
    ls->ProcessControlPacket(false);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"openMedia a.mp3"}));

    // A start that overtook its open (a reordering link) keeps playing when
    // the open comes; a later song's open still replaces it.
    backend.calls.clear();
    backend.media = false;
    master.send(syncPacket(SyncAction::Start, SyncFileType::Media, 0, 0, "c.mp3"));
    ls->ProcessControlPacket(false);
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "c.mp3"));
    ls->ProcessControlPacket(false);
    // The start is applied, and the open for the same file that follows it adds no call.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"startMedia c.mp3"}));
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "d.mp3"));
    ls->ProcessControlPacket(false);
    // A different file's open closes c.mp3 and opens d.mp3.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"startMedia c.mp3", "closeMedia", "openMedia d.mp3"}));
    // The open and the start in one batch, in that wrong order, the same.
    backend.calls.clear();
    backend.media = false;
    master.send(syncPacket(SyncAction::Start, SyncFileType::Media, 0, 0, "e.mp3"));
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "e.mp3"));
    ls->ProcessControlPacket(false);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"startMedia e.mp3"}));
    // The last song's closing report coming after them is not followed (it
    // would join that song at its end and close this one); this song's are.
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Media, 0, 12.0f, "d.mp3"));
    ls->ProcessControlPacket(false);
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Media, 0, 0.5f, "e.mp3"));
    ls->ProcessControlPacket(false);
    // d.mp3's report adds no call; only e.mp3's position follows its start.
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(backend.calls[1].rfind("mediaPos e.mp3 0.5", 0), 0u) << backend.calls[1];

    // A remote that shows the lights only leaves the master's media alone.
    SetSetting("remotePlaysMedia", "0");
    backend.calls.clear();
    master.send(syncPacket(SyncAction::Open, SyncFileType::Media, 0, 0, "c.mp3"));
    ls->ProcessControlPacket(false);
    master.send(syncPacket(SyncAction::Start, SyncFileType::Media, 0, 0, "c.mp3"));
    ls->ProcessControlPacket(false);
    master.send(syncPacket(SyncAction::Sync, SyncFileType::Media, 0, 2.0f, "c.mp3"));
    ls->ProcessControlPacket(false);
    SetSetting("remotePlaysMedia", "1");
    EXPECT_TRUE(backend.calls.empty()) << backend.calls[0];
}

TEST_F(LockstepTest, BadDatagramsAreCountedAndChangeNothing) {
    LogCapture logs(LOG_ERR);
    openReceiver(REMOTE_MODE);
    UdpSender attacker;
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 0, 0, 0});                     // command with no text
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 1, 4, 0, 0, 0, 0});            // length lies
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 1, 3, 0, 1, 2, 3});            // sync too short
    attacker.send(Bytes{'X', 'Y', 'R', 'D', 1, 0, 0});                     // no magic
    attacker.send(Bytes{'L', 'Y'});                                        // too short
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 5, 3, 0, 'a', 'b', 'c'});      // plug-in name unterminated
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 6, 5, 0, 3, 0, 'c', 0, 'x'});  // arguments missing
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 4, 9, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8});  // ping too short
    attacker.send(Bytes{'L', 'Y', 'R', 'D', 9, 0, 0});                             // unknown type
    attacker.send(Bytes{0x55, 1, 2});                                              // controller protocol
    // Ten malformed datagrams are read in one batch.
    ls->ProcessControlPacket(false);
    // Of all ten, only one datagram produces a backend call, the one listed.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"tamrin 3"}));
    Json::Value s = ls->GetSyncStats()["systems"];
    ASSERT_EQ(s.size(), 1u);
    // Five errors are counted although more datagrams are rejected. Datagrams missing the LYRD
    // header leave no record (as the next test shows), so their rejections add nothing here.
    EXPECT_EQ(s[0]["pktError"].asUInt(), 5u);
    EXPECT_EQ(logs.count("Error: Invalid length of received command packet"), 1);
    EXPECT_EQ(logs.count("Error: Expected 4 data bytes, received 3"), 1);
    EXPECT_EQ(logs.count("Error: Invalid length of received sync packet"), 1);
    EXPECT_EQ(logs.count("missing 'LYRD' header"), 1);
    EXPECT_EQ(logs.count("Error: Received control packet too short"), 1);
    EXPECT_EQ(logs.count("ERROR: Invalid length of received Ping packet"), 1);
}

// Anything sent to the sync port that is not the protocol (a scanner, a
// stray broadcast) must not grow the statistics table by one per sender.
TEST_F(LockstepTest, ForeignDatagramsMakeNoStatisticsRecord) {
    LogCapture logs(LOG_ERR);
    openReceiver(REMOTE_MODE);
    UdpSender stranger;
    stranger.send(Bytes{'X', 'Y', 'R', 'D', 1, 0, 0, 0, 0});
    stranger.send(Bytes(64, 0x20));
    // Both datagrams fail the header check, and neither creates a statistics record.
    ls->ProcessControlPacket(false);
    EXPECT_EQ(logs.count("missing 'LYRD' header"), 2);
    EXPECT_EQ(ls->GetSyncStats()["systems"].size(), 0u);
}

TEST_F(LockstepTest, RandomFloodLeavesEverythingStanding) {
    int savedLevel = VB_SYNC.level;
    VB_SYNC.level = 0;  // thousands of rejections: keep the output readable
    openReceiver(REMOTE_MODE);
    UdpSender attacker;
    // A fixed seed makes the flood identical on every run.
    std::mt19937 rng(99);
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < 40; i++) {
            // Lengths run from 0 to 599 with random bytes. Two thirds of those with at least seven
            // bytes get the LYRD magic and a type from 0 to 6. Half of those also get a matching
            // length field, so they pass the outer checks and reach the per-type parsing.
            Bytes b(rng() % 600);
            for (auto& x : b) x = rng() & 0xFF;
            if (b.size() >= 7 && (rng() % 3)) {
                memcpy(b.data(), "LYRD", 4);
                b[4] = rng() % 7;
                if (rng() & 1) PutLE16(&b[5], b.size() - 7);
            }
            // A first byte of 0x55 or 0xCC is zeroed, so no random datagram takes the path those
            // lead bytes get; 0x55 is the controller protocol, per the bad-datagram test.
            if (!b.empty() && (b[0] == 0x55 || b[0] == 0xCC)) b[0] = 0;
            attacker.send(b);
        }
        // Twenty batches of forty datagrams each are read.
        ls->ProcessControlPacket(false);
    }
    VB_SYNC.level = savedLevel;
    // Still receiving: a good packet goes through afterwards.
    backend.calls.clear();
    attacker.send(syncPacket(SyncAction::Open, SyncFileType::Sequence, 0, 0, "after.lseq"));
    ls->ProcessControlPacket(false);
    ASSERT_FALSE(backend.calls.empty());
    // The last call is the open, showing the socket still receives and dispatches after the flood.
    EXPECT_EQ(backend.calls.back(), "open after.lseq");
    EXPECT_GT(ls->GetSyncStats()["systems"][0]["pktError"].asUInt(), 0u);
}

TEST_F(LockstepTest, OwnAddressLeavesNoStatistics) {
    ASSERT_TRUE(NetnsShell("ip link add own0 type veth peer name own1"));
    ASSERT_TRUE(NetnsShell("ip addr add 10.77.0.1/24 dev own0"));
    ASSERT_TRUE(NetnsShell("ip link set own0 up && ip link set own1 up"));
    ls->FillInInterfaces();
    ls->FillLocalSystemInfo();
    openReceiver(REMOTE_MODE);
    UdpSender self("10.77.0.1");
    self.send(syncPacket(SyncAction::Open, SyncFileType::Sequence, 0, 0, "mine.lseq"), "10.77.0.1");
    ls->ProcessControlPacket(false);
    // A packet from its own address is still applied (a reset, then the open), and that address
    // becomes the master. No statistics record is made for it.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"reset", "open mine.lseq"}));
    EXPECT_EQ(ls->GetSyncStats()["systems"].size(), 0u);
    EXPECT_EQ(ls->GetMasterAddress(), "10.77.0.1");
    NetnsShell("ip link del own0");
}

TEST_F(LockstepTest, CommandsAndPluginData) {
    openReceiver(PLAYER_MODE);
    ls->SetLocalHostName("me");
    UdpSender peer;
    uint8_t buf[LOCKSTEP_SEND_BUFFER] = {0};
    // The batch holds a plain text command, then three commands addressed by host list, then 4
    // bytes of plug-in data for "p". An empty list means every host, "other,me" includes this
    // host, and "other" does not.
    int len = BuildCommandPacket(buf, sizeof(buf), "t");
    peer.send(Bytes(buf, buf + len));
    len = BuildLyrCommandPacket(buf, sizeof(buf), "", "Volume Set", {"70"});
    peer.send(Bytes(buf, buf + len));
    len = BuildLyrCommandPacket(buf, sizeof(buf), "other,me", "Stop Now", {});
    peer.send(Bytes(buf, buf + len));
    len = BuildLyrCommandPacket(buf, sizeof(buf), "other", "Never", {});
    peer.send(Bytes(buf, buf + len));
    uint8_t data[4] = {1, 2, 3, 4};
    len = BuildPluginPacket(buf, sizeof(buf), "p", data, 4);
    peer.send(Bytes(buf, buf + len));
    ls->ProcessControlPacket(false);
    // The command for "other" alone is dropped, and the pktLyrCommand count of two shows it is not
    // counted either.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"text t", "command Volume Set 70", "command Stop Now",
                                                       "plugin p 4"}));
    Json::Value s = ls->GetSyncStats()["systems"][0];
    EXPECT_EQ(s["pktCommand"].asUInt(), 1u);
    EXPECT_EQ(s["pktLyrCommand"].asUInt(), 2u);
    EXPECT_EQ(s["pktPlugin"].asUInt(), 1u);
}

TEST_F(LockstepTest, CommandRoutingByHost) {
    UdpReceiver remote;
    openAsMaster();
    ls->SetLocalHostName("me");
    // An empty host list goes to the remotes and also runs here.
    ls->SendLyrCommandPacket("", "All", {"1"});
    EXPECT_EQ(remote.drain().size(), 1u);
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"command All 1"}));

    backend.calls.clear();
    // Addressed to the remote only: it is sent with its host list and command intact, and not run
    // locally.
    ls->SendLyrCommandPacket("127.0.0.1", "One", {});
    auto got = remote.drain();
    ASSERT_EQ(got.size(), 1u);
    LyrCommandInfo info;
    ASSERT_TRUE(ParseLyrCommandPacket(got[0].data(), got[0].size(), info));
    EXPECT_EQ(info.hosts, "127.0.0.1");
    EXPECT_EQ(info.command, "One");
    EXPECT_TRUE(backend.calls.empty());

    // Addressed to this host's name only: it runs here and is not sent.
    ls->SendLyrCommandPacket("me", "Mine", {});
    EXPECT_TRUE(remote.drain().empty());
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"command Mine"}));

    backend.calls.clear();
    // A list naming only other hosts is sent and not run here.
    ls->SendLyrCommandPacket("x,y", "Theirs", {});
    EXPECT_EQ(remote.drain().size(), 1u);
    EXPECT_TRUE(backend.calls.empty());
}

TEST_F(LockstepTest, PingsLearnSystemsAndDiscoverGetsAnswered) {
    LogCapture logs(LOG_DEBUG);
    openReceiver(PLAYER_MODE);
    ASSERT_TRUE(ls->OpenBroadcastSocket());
    ls->SetLocalHostName("me");
    LockstepSystem other;
    other.type = kSysTypeLYRRaspberryPi3B;
    other.lyrMode = MASTER_MODE;
    other.lockstep = true;
    other.hostname = "peer";
    uint8_t o[4] = {127, 0, 0, 1};
    memcpy(other.octets, o, 4);
    char buf[LOCKSTEP_PING_BUFFER_BROADCAST] = {0};
    // The final argument of 1 builds the discover ping that the comments below refer to.
    int len = CreatePingPacket(other, buf, 1);
    UdpSender peer;
    peer.send(Bytes(buf, buf + len));
    peer.send(Bytes(buf, buf + len));
    // The same ping arrives twice, yet only one system is learned.
    ls->ProcessControlPacket(false);
    auto remotes = ls->GetRemoteSystems();
    ASSERT_EQ(remotes.size(), 1u);
    EXPECT_EQ(remotes[0].hostname, "peer");
    EXPECT_EQ(remotes[0].lyrMode, PLAYER_MODE);
    EXPECT_TRUE(remotes[0].lockstep);
    EXPECT_TRUE(remotes[0].lockstepCapable);
    // Two discovers within a second: one broadcast answer (each asker also
    // gets its own by unicast); two seconds on, the next one is answered
    // by broadcast again.
    EXPECT_EQ(logs.count("Lockstep::Ping(0, 1)"), 1);
    // Two seconds on the fixture clock puts the next discover past the one-second window.
    now += 2;
    peer.send(Bytes(buf, buf + len));
    ls->ProcessControlPacket(false);
    EXPECT_EQ(logs.count("Lockstep::Ping(0, 1)"), 2);
    // All three pings from this sender are counted on its one record.
    EXPECT_EQ(ls->GetSyncStats()["systems"][0]["pktPing"].asUInt(), 3u);
    EXPECT_EQ(ls->GetSyncStats()["systems"][0]["hostname"].asString(), "");  // record made before the system

    // A discover ping carrying this system's own host name gets no answer.
    other.hostname = "me";
    memset(buf, 0, sizeof(buf));
    len = CreatePingPacket(other, buf, 1);
    peer.send(Bytes(buf, buf + len));
    ls->ProcessControlPacket(false);
    EXPECT_EQ(logs.count("Lockstep::Ping(0, 1)"), 2);
}

TEST_F(LockstepTest, ExpiryFollowsTheClock) {
    LogCapture logs(LOG_INFO);
    ls->UpdateSystem(kSysTypeLYR, 1, 0, PLAYER_MODE, "10.0.0.5", "gone", "1.0", "m", "", "Unknown", true,
                     false);
    ls->PeriodicPing();  // starts the check clock
    // 7201 seconds is just over two hours since the system was seen, so this check drops it.
    now += 7201;
    ls->PeriodicPing();
    EXPECT_TRUE(ls->GetRemoteSystems().empty());
    EXPECT_EQ(logs.count("Have not seen 10.0.0.5 in over 2 hours, removing"), 1);

    ls->UpdateSystem(kSysTypeLYR, 1, 0, PLAYER_MODE, "10.0.0.6", "quiet", "1.0", "m", "", "Unknown", true,
                     false);
    now += 30;
    ls->PeriodicPing();  // within the minute: no check
    // 30 + 4801 = 4831 seconds since this system was seen, under two hours, so it stays.
    now += 4801;
    ls->PeriodicPing();
    EXPECT_EQ(ls->GetRemoteSystems().size(), 1u);
}

TEST_F(LockstepTest, ResetKeepsTheMasterAddress) {
    openReceiver(REMOTE_MODE);
    UdpSender master;
    master.send(syncPacket(SyncAction::Open, SyncFileType::Sequence, 0, 0, "s.lseq"));
    ls->ProcessControlPacket(false);
    // Clears the per-system records but keeps the master address learned from the open. The
    // systems list stays a JSON array even when empty.
    ls->ResetSyncStats();
    Json::Value s = ls->GetSyncStats();
    EXPECT_EQ(s["systems"].size(), 0u);
    EXPECT_TRUE(s["systems"].isArray());
    EXPECT_EQ(s["masterIP"].asString(), "127.0.0.1");
    EXPECT_EQ(s["masterHostname"].asString(), "");
}

TEST_F(LockstepTest, GetSystemsShowsLocalRanges) {
    ASSERT_TRUE(NetnsShell("ip link add gs0 type veth peer name gs1"));
    ASSERT_TRUE(NetnsShell("ip addr add 10.78.0.1/24 dev gs0"));
    // Each range is a start and a channel count, so 513 with 512 channels ends at 1024, giving
    // "1-512,513-1024".
    backend.ranges = {{1, 512}, {513, 512}};
    SetSetting("HostName", "board");
    ls->FillLocalSystemInfo();
    Json::Value j = ls->GetSystems(true, false);
    bool found = false;
    for (const auto& s : j["systems"]) {
        // The local entry is found by the address given to gs0 above.
        if (s["address"].asString() != "10.78.0.1") continue;
        found = true;
        EXPECT_EQ(s["hostname"].asString(), "board");
        EXPECT_EQ(s["channelRanges"].asString(), "1-512,513-1024");
        EXPECT_EQ(s["local"].asInt(), 1);
    }
    EXPECT_TRUE(found);
    NetnsShell("ip link del gs0");
}
