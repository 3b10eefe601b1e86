#include "channelinput/ArtNetPort.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "channelinput/ArtNetPacket.h"
#include "channelinput/InputSocket.h"
#include "platform/Logging.h"
#include "platform/NetworkMonitor.h"
#include "platform/Version.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

const int BATCH = 32;
// Above every Art-Net packet this board reads (OpDmx is 530 bytes, a poll
// reply 239); longer datagrams are read cut to this.
const size_t DATAGRAM = 2048;

std::mutex registryLock;
std::weak_ptr<ArtNetPort> registry;

int64_t monotonicNS() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint16_t opcodeOf(const uint8_t* d, size_t len) {
    if (len < 10 || memcmp(d, "Art-Net\0", 8) != 0) return 0;
    return uint16_t(d[8] | (d[9] << 8));
}

// The interface holding `ip` and its hardware address, for the poll reply.
void macOf(in_addr ip, uint8_t mac[6]) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        if (reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != ip.s_addr) continue;
        std::ifstream f(std::string("/sys/class/net/") + i->ifa_name + "/address");
        std::string text;
        unsigned b[6];
        if (f >> text &&
            sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6)
            for (int k = 0; k < 6; k++) mac[k] = uint8_t(b[k]);
        break;
    }
    freeifaddrs(list);
}

// The local address the kernel would use to reach `to`.
in_addr localAddressFor(const sockaddr_in& to) {
    in_addr local{};
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return local;
    sockaddr_in dst = to;
    dst.sin_port = htons(ARTNET_PORT);
    if (connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) == 0) {
        sockaddr_in me{};
        socklen_t len = sizeof(me);
        if (getsockname(s, reinterpret_cast<sockaddr*>(&me), &len) == 0) local = me.sin_addr;
    }
    close(s);
    return local;
}

// Other Art-Net programs on this board (a node, a monitor) may share the
// port; polls, replies and OpSync go by broadcast too.
int openSocket() {
    int fd = OpenInputSocket(ARTNET_PORT, "Art-Net");
    if (fd < 0) return -1;
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &zero, sizeof(zero));
    return fd;
}

}  // namespace

// The wake-up descriptor outlives the port while a network-monitor callback
// still holds it.
struct ArtNetPort::Wake : WakeFd {
    std::atomic<bool> addressesChanged{true};
};

std::shared_ptr<ArtNetPort> ArtNetPort::Acquire() {
    std::lock_guard<std::mutex> l(registryLock);
    if (auto port = registry.lock()) return port;
    int fd = openSocket();
    if (fd < 0) return nullptr;
    auto wake = std::make_shared<Wake>();
    if (wake->fd < 0) {
        LogErr(VB_E131BRIDGE, "Art-Net: eventfd failed: %s\n", strerror(errno));
        close(fd);
        return nullptr;
    }
    std::shared_ptr<ArtNetPort> port(new ArtNetPort(fd, wake));
    registry = port;
    LogInfo(VB_E131BRIDGE, "Art-Net: UDP %d open for input and output\n", ARTNET_PORT);
    return port;
}

ArtNetPort::ArtNetPort(int socketFd, std::shared_ptr<Wake> w)
    : fd(socketFd), wake(std::move(w)), random(std::random_device()()) {
    std::weak_ptr<Wake> weak = wake;
    monitorId = NetworkMonitor::INSTANCE.registerCallback(
        [weak](NetworkMonitor::NetEventType, int, const std::string&) {
            if (auto wk = weak.lock()) {
                wk->addressesChanged = true;
                wk->signal();
            }
        });
    thread = std::thread(&ArtNetPort::run, this);
}

ArtNetPort::~ArtNetPort() {
    NetworkMonitor::INSTANCE.unregisterCallback(monitorId);
    stopping = true;
    wake->signal();
    if (thread.joinable()) thread.join();
    close(fd);
}

int ArtNetPort::add(bool input, Handler h, PortList ports) {
    std::lock_guard<std::mutex> l(sidesLock);
    Side s;
    s.id = nextId++;
    s.input = input;
    s.handler = std::move(h);
    s.ports = std::move(ports);
    sides.push_back(std::move(s));
    return sides.back().id;
}

int ArtNetPort::AddInput(Handler datagrams, PortList ports) {
    return add(true, std::move(datagrams), std::move(ports));
}

int ArtNetPort::AddOutput(Handler replies, PortList ports) {
    return add(false, std::move(replies), std::move(ports));
}

void ArtNetPort::Remove(int id) {
    std::lock_guard<std::mutex> l(sidesLock);
    sides.erase(std::remove_if(sides.begin(), sides.end(), [id](const Side& s) { return s.id == id; }),
                sides.end());
}

void ArtNetPort::ReserveSendBuffer(size_t bytes) {
    int want = int(std::min<size_t>(bytes, size_t(64) << 20));
    int have = 0;
    socklen_t len = sizeof(have);
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &have, &len);
    // The kernel reports twice what was set.
    if (have / 2 < want) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof(want));
}

void ArtNetPort::refreshAddresses() {
    std::vector<Interface> found;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            Interface f;
            f.address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
            if (i->ifa_netmask) f.mask = reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr;
            f.index = if_nametoindex(i->ifa_name);
            f.broadcast =
                (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_BROADCAST) && !(i->ifa_flags & IFF_LOOPBACK);
            found.push_back(f);
        }
        freeifaddrs(list);
    }
    interfaces.swap(found);
}

bool ArtNetPort::ownAddress(uint32_t ip) const {
    for (const auto& f : interfaces)
        if (f.address == ip) return true;
    return false;
}

bool ArtNetPort::onLocalSubnet(uint32_t ip) const {
    // Loopback (127/8) is this machine's own.
    if ((ntohl(ip) >> 24) == 127) return true;
    for (const auto& f : interfaces)
        if (f.mask && (f.address & f.mask) == (ip & f.mask)) return true;
    return false;
}

bool ArtNetPort::ownDatagram(uint16_t op, const uint8_t* d, size_t len, int64_t now) {
    if (op == ARTNET_OP_POLL_REPLY) {
        for (const auto& r : sentReplies)
            if (r.size() == len && memcmp(r.data(), d, len) == 0) return true;
        return false;
    }
    if (op != ARTNET_OP_DMX && op != ARTNET_OP_SYNC) return false;
    if (sentUniversesAt == 0 || now - sentUniversesAt >= 1000000000LL) {
        sentUniversesAt = now ? now : 1;
        sentUniverses.clear();
        haveOutputs = false;
        std::vector<ArtNetPortInfo> ports;
        std::lock_guard<std::mutex> l(sidesLock);
        for (const auto& s : sides) {
            if (s.input) continue;
            haveOutputs = true;
            if (s.ports) s.ports(now, ports);
        }
        for (const auto& p : ports)
            if (!p.receives) sentUniverses.push_back(p.address);
    }
    if (op == ARTNET_OP_SYNC) return haveOutputs;
    if (len < 16) return false;
    uint16_t address = uint16_t(d[14] | ((d[15] & 0x7f) << 8));
    return std::find(sentUniverses.begin(), sentUniverses.end(), address) != sentUniverses.end();
}

void ArtNetPort::run() {
    while (!stopping) {
        if (wake->addressesChanged.exchange(false)) refreshAddresses();
        int64_t now = monotonicNS();
        sendDueReplies(now);
        int timeout = -1;
        for (const auto& r : pending) {
            int ms = int(std::max<int64_t>(0, (r.due - now + 999999) / 1000000));
            timeout = timeout < 0 ? ms : std::min(timeout, ms);
        }
        struct pollfd p[2] = {{fd, POLLIN, 0}, {wake->fd, POLLIN, 0}};
        int n = poll(p, 2, timeout);
        if (n < 0 && errno != EINTR) {
            LogErr(VB_E131BRIDGE, "Art-Net: poll failed: %s\n", strerror(errno));
            return;
        }
        if (n > 0 && (p[1].revents & POLLIN)) wake->take();
        if (n > 0 && (p[0].revents & POLLIN)) drain();
    }
}

void ArtNetPort::drain() {
    std::vector<uint8_t> buffers(size_t(BATCH) * DATAGRAM);
    struct mmsghdr msgs[BATCH];
    struct iovec iovs[BATCH];
    sockaddr_in from[BATCH];
    for (;;) {
        for (int i = 0; i < BATCH; i++) {
            iovs[i] = {&buffers[size_t(i) * DATAGRAM], DATAGRAM};
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        int n = recvmmsg(fd, msgs, BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return;
        int64_t now = monotonicNS();
        for (int i = 0; i < n; i++) dispatch(&buffers[size_t(i) * DATAGRAM], msgs[i].msg_len, from[i], now);
        if (n < BATCH) return;
    }
}

void ArtNetPort::dispatch(const uint8_t* d, size_t len, const sockaddr_in& from, int64_t now) {
    uint16_t op = opcodeOf(d, len);
    if (op == ARTNET_OP_POLL) queueReply(d, len, from, now);
    if (op != ARTNET_OP_POLL && from.sin_port == htons(ARTNET_PORT) && ownAddress(from.sin_addr.s_addr) &&
        ownDatagram(op, d, len, now)) {
        ownDropped++;
        return;
    }
    bool reply = op == ARTNET_OP_POLL_REPLY;
    std::lock_guard<std::mutex> l(sidesLock);
    for (const auto& s : sides)
        if (s.input != reply && s.handler) s.handler(d, len, from, now);
}

void ArtNetPort::queueReply(const uint8_t* d, size_t len, const sockaddr_in& from, int64_t now) {
    ArtNetPacket poll;
    if (ParseArtNet(d, len, poll) != ArtNetError::None || poll.kind != ArtNetKind::Poll) return;
    // One answer covers every poll of a poller that comes in meanwhile: it
    // asks for all that any of them asked for.
    for (auto& r : pending) {
        if (r.to.sin_addr.s_addr != from.sin_addr.s_addr) continue;
        if (!poll.targeted) r.targeted = false;
        r.bottom = std::min(r.bottom, poll.targetBottom);
        r.top = std::max(r.top, poll.targetTop);
        return;
    }
    if (pending.size() >= MAX_PENDING_REPLIES) return;
    PendingReply r;
    int64_t spread = replyDelayMax;
    r.due = now + (spread > 0 ? std::uniform_int_distribution<int64_t>(0, spread)(random) : 0);
    r.to = from;
    r.to.sin_port = htons(ARTNET_PORT);
    r.targeted = poll.targeted;
    r.bottom = poll.targetBottom;
    r.top = poll.targetTop;
    pending.push_back(r);
}

void ArtNetPort::sendDueReplies(int64_t now) {
    std::vector<PendingReply> due;
    auto split = std::stable_partition(pending.begin(), pending.end(),
                                       [now](const PendingReply& r) { return r.due > now; });
    due.assign(split, pending.end());
    pending.erase(split, pending.end());
    for (const auto& r : due) reply(r, now);
}

void ArtNetPort::reply(const PendingReply& r, int64_t now) {
    ArtNetNodeInfo node;
    in_addr local = localAddressFor(r.to);
    bool offSubnet = !onLocalSubnet(r.to.sin_addr.s_addr);
    // No route to the poller: name the address of the wire the broadcast
    // answer leaves by.
    if (local.s_addr == 0)
        for (const auto& f : interfaces)
            if (f.broadcast && local.s_addr == 0) local.s_addr = f.address;
    memcpy(node.ip, &local.s_addr, 4);
    macOf(local, node.mac);
    std::string host = getSetting("HostName");
    if (host.empty()) host = "lyrd";
    node.shortName = host;
    node.longName = "lyrd " + getLyrVersion() + " on " + host;
    {
        std::lock_guard<std::mutex> l(sidesLock);
        for (const auto& s : sides)
            if (s.ports) s.ports(now, node.ports);
    }
    int in = 0, out = 0;
    for (const auto& p : node.ports) (p.receives ? in : out)++;
    node.report = "lyrd: " + std::to_string(in) + " universes in, " + std::to_string(out) + " out";
    node.replyCounter = repliesSent + 1;
    node.targeted = r.targeted;
    node.targetBottom = r.bottom;
    node.targetTop = r.top;
    if (offSubnet) {
        offSubnetPolls++;
        if (offSubnetPollers.Heard(r.to.sin_addr.s_addr, now)) {
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &r.to.sin_addr, text, sizeof(text));
            LogWarn(VB_E131BRIDGE, "%s\n", OffSubnetPollers::Warning(text).c_str());
        }
    }
    for (const auto& pkt : BuildArtPollReplies(node)) {
        sendReply(pkt, r, offSubnet);
        rememberSent(pkt);
        repliesSent++;
    }
}

void ArtNetPort::rememberSent(const std::vector<uint8_t>& pkt) {
    // A few batches' worth: replies to the board's own polls come back
    // within milliseconds.
    if (sentReplies.size() >= 16) sentReplies.erase(sentReplies.begin());
    sentReplies.push_back(pkt);
}

void ArtNetPort::sendReply(const std::vector<uint8_t>& pkt, const PendingReply& r, bool offSubnet) {
    if (sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&r.to), sizeof(r.to)) < 0 &&
        !offSubnet)
        LogDebug(VB_E131BRIDGE, "Art-Net: poll reply to %s failed: %s\n", inet_ntoa(r.to.sin_addr),
                 strerror(errno));
    if (!offSubnet) return;
    // The poller shares a wire with the board but not an address plan: a
    // unicast goes to the default gateway, if anywhere.  A limited
    // broadcast on each interface reaches it.
    sockaddr_in all{};
    all.sin_family = AF_INET;
    all.sin_port = htons(ARTNET_PORT);
    all.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (const auto& f : interfaces) {
        if (!f.broadcast) continue;
        char control[CMSG_SPACE(sizeof(struct in_pktinfo))] = {};
        struct iovec v = {const_cast<uint8_t*>(pkt.data()), pkt.size()};
        struct msghdr m {};
        m.msg_name = &all;
        m.msg_namelen = sizeof(all);
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(struct in_pktinfo));
        struct in_pktinfo info {};
        info.ipi_ifindex = int(f.index);
        info.ipi_spec_dst.s_addr = f.address;
        memcpy(CMSG_DATA(c), &info, sizeof(info));
        if (sendmsg(fd, &m, 0) < 0)
            LogDebug(VB_E131BRIDGE, "Art-Net: broadcast poll reply failed: %s\n", strerror(errno));
    }
}

bool OffSubnetPollers::Heard(uint32_t address, int64_t nowNS) {
    const int64_t clearNS = int64_t(clearSeconds) * 1000000000LL;
    // Pollers whose warning has cleared itself are forgotten.
    warned.erase(
        std::remove_if(warned.begin(), warned.end(),
                       [&](const std::pair<uint32_t, int64_t>& w) { return nowNS - w.second >= clearNS; }),
        warned.end());
    auto it = std::find_if(warned.begin(), warned.end(),
                           [&](const std::pair<uint32_t, int64_t>& w) { return w.first == address; });
    bool fresh = it == warned.end();
    if (fresh) {
        if (warned.size() >= MAX_WARNED) return false;
        warned.emplace_back(address, nowNS);
    } else {
        it->second = nowNS;
    }
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof(text));
    WarningHolder::AddWarningTimeout(Warning(text), clearSeconds);
    return fresh;
}

std::string OffSubnetPollers::Warning(const std::string& address) {
    return "Art-Net: polled by " + address +
           ", which is on none of this board's subnets; it is answered by broadcast, but Art-Net data to "
           "and from it may not arrive: give the controller and the board addresses of one subnet "
           "(Art-Net's 2.x.x.x/8 or 10.x.x.x/8 plan, or the board's own)";
}
