#include "channelinput/InputReceiver.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "channelinput/ArtNetPacket.h"
#include "channelinput/E131Packet.h"
#include "channelinput/InputSocket.h"
#include "platform/Logging.h"
#include "platform/NetworkMonitor.h"

namespace {

int igmpMaxMemberships() {
    std::ifstream f("/proc/sys/net/ipv4/igmp_max_memberships");
    int n = -1;
    if (f >> n) return n;
    return -1;
}

uint32_t groupOf(uint16_t universe) {
    return htonl((239u << 24) | (255u << 16) | universe);
}

std::string groupText(uint32_t group) {
    char buf[INET_ADDRSTRLEN] = {0};
    in_addr a;
    a.s_addr = group;
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

std::vector<InputReceiver::Interface> listInterfaces() {
    std::map<std::string, InputReceiver::Interface> byName;
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    for (struct ifaddrs* i = list; i; i = i->ifa_next) {
        InputReceiver::Interface& it = byName[i->ifa_name];
        it.name = i->ifa_name;
        it.index = int(if_nametoindex(i->ifa_name));
        bool eligible =
            (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_MULTICAST) && !(i->ifa_flags & IFF_LOOPBACK);
        if (eligible && i->ifa_addr && i->ifa_addr->sa_family == AF_INET) it.usable = true;
    }
    freeifaddrs(list);
    std::vector<InputReceiver::Interface> out;
    for (auto& kv : byName) out.push_back(kv.second);
    return out;
}

}  // namespace

InputReceiver::InputReceiver(ChannelInputs& in, std::function<int64_t()> c)
    : inputs(in),
      clock(std::move(c)),
      buffers(size_t(BATCH) * BUFFER),
      msgs(BATCH),
      iovs(BATCH),
      from(BATCH) {}

InputReceiver::~InputReceiver() {
    if (monitorId) NetworkMonitor::INSTANCE.unregisterCallback(monitorId);
    if (artnet) artnet->Remove(artnetSide);
    if (sacnFd >= 0) close(sacnFd);
}

std::set<std::pair<uint32_t, int>> InputReceiver::WantedMemberships(
    const std::vector<Group>& groups, const std::vector<Interface>& interfaces) {
    std::set<std::pair<uint32_t, int>> want;
    for (const auto& g : groups)
        for (const auto& i : interfaces)
            if (i.usable && i.index > 0 && (g.second.empty() || g.second == i.name))
                want.insert({g.first, i.index});
    return want;
}

void InputReceiver::updateMemberships() {
    std::vector<Group> groups;
    std::set<std::string> named;
    for (const auto& u : inputs.Universes()) {
        if (u.protocol != InputProtocol::SACN) continue;
        groups.push_back({groupOf(u.universe), u.interface});
        if (!u.interface.empty()) named.insert(u.interface);
    }
    // Universe discovery, for the statistics' list of sources on the network.
    if (!groups.empty()) groups.push_back({groupOf(E131_DISCOVERY_UNIVERSE), groups.front().second});
    // Synchronisation packets go to the group of their address, which need
    // not be a configured universe.
    syncVersion = inputs.SyncAddressesVersion();
    for (const auto& a : inputs.SyncAddresses()) {
        Group g{groupOf(a.first), a.second};
        if (std::find(groups.begin(), groups.end(), g) == groups.end()) groups.push_back(g);
    }
    std::vector<Interface> interfaces = listInterfaces();
    std::set<std::pair<uint32_t, int>> want = WantedMemberships(groups, interfaces);
    for (const auto& name : named) {
        bool found = std::any_of(interfaces.begin(), interfaces.end(),
                                 [&](const Interface& i) { return i.name == name && i.usable; });
        // Said once each time the interface goes missing, not at every network event.
        if (found) {
            waiting.erase(name);
        } else if (waiting.insert(name).second) {
            LogWarn(VB_E131BRIDGE,
                    "sACN input: interface '%s' is not up with an IPv4 address; its multicast groups are "
                    "joined when it is\n",
                    name.c_str());
        }
    }
    int limit = igmpMaxMemberships();
    if (limit >= 0 && int(want.size()) > limit && !warnedLimit) {
        warnedLimit = true;
        LogWarn(
            VB_E131BRIDGE,
            "sACN input: %d multicast memberships needed but the kernel allows %d; raise "
            "net.ipv4.igmp_max_memberships (sysctl -w net.ipv4.igmp_max_memberships=%d) or have the sender "
            "unicast to this board; universes past the limit arrive only by unicast\n",
            int(want.size()), limit, int(want.size()));
    }
    size_t before = joined.size();
    for (auto it = joined.begin(); it != joined.end();) {
        if (want.count(*it)) {
            ++it;
            continue;
        }
        struct ip_mreqn m {};
        m.imr_multiaddr.s_addr = it->first;
        m.imr_ifindex = it->second;
        setsockopt(sacnFd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof(m));  // gone with its interface, maybe
        it = joined.erase(it);
    }
    int overLimit = 0, added = 0;
    for (const auto& g : want) {
        if (joined.count(g)) continue;
        struct ip_mreqn m {};
        m.imr_multiaddr.s_addr = g.first;
        m.imr_ifindex = g.second;
        if (setsockopt(sacnFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof(m)) == 0 || errno == EADDRINUSE) {
            joined.insert(g);
            added++;
        } else if (errno == ENOBUFS) {
            overLimit++;  // past the kernel's limit every join fails alike
        } else {
            char name[IF_NAMESIZE] = {0};
            LogWarn(VB_E131BRIDGE, "sACN input: cannot join %s on %s: %s\n", groupText(g.first).c_str(),
                    if_indextoname(unsigned(g.second), name) ? name : "?", strerror(errno));
        }
    }
    if (overLimit && !warnedLimit) {
        warnedLimit = true;
        LogWarn(VB_E131BRIDGE,
                "sACN input: %d multicast joins refused (ENOBUFS); raise net.ipv4.igmp_max_memberships\n",
                overLimit);
    }
    std::set<int> on;
    for (const auto& g : joined) on.insert(g.second);
    std::string names;
    for (int index : on) {
        char name[IF_NAMESIZE] = {0};
        if (if_indextoname(unsigned(index), name)) names += std::string(names.empty() ? "" : ", ") + name;
    }
    if (!reported || added || joined.size() != before) {
        reported = true;
        LogInfo(VB_E131BRIDGE, "sACN input: UDP %d, %d multicast memberships of %d groups on %s\n",
                E131_INPUT_PORT, int(joined.size()), int(groups.size()),
                names.empty() ? "no interface" : names.c_str());
    }
}

bool InputReceiver::openArtNet() {
    artnet = ArtNetPort::Acquire();
    if (!artnet) return false;
    artnetWake = std::make_shared<WakeFd>();
    std::shared_ptr<WakeFd> wake = artnetWake;
    ChannelInputs* in = &inputs;
    // Runs on the port's thread: the data goes into the bridge buffer there,
    // and this thread is woken to send it on with the rest of its burst.
    artnetSide = artnet->AddInput(
        [in, wake](const uint8_t* d, size_t len, const sockaddr_in& src, int64_t now) {
            if (in->ReceiveArtNet(d, len, src, now) == ChannelInputs::Outcome::Changed) wake->signal();
        },
        [in](int64_t now, std::vector<ArtNetPortInfo>& out) { in->ArtNetPorts(now, out); });
    LogInfo(VB_E131BRIDGE, "Art-Net input: UDP %d\n", ARTNET_PORT);
    return true;
}

bool InputReceiver::Open() {
    bool sacn = false, art = false;
    for (const auto& u : inputs.Universes()) {
        sacn |= u.protocol == InputProtocol::SACN;
        art |= u.protocol == InputProtocol::ArtNet;
    }
    if (sacn && (sacnFd = OpenInputSocket(E131_INPUT_PORT, "sACN input")) >= 0) {
        netWake = std::make_shared<WakeFd>();
        std::weak_ptr<WakeFd> weak = netWake;
        monitorId = NetworkMonitor::INSTANCE.registerCallback(
            [weak](NetworkMonitor::NetEventType, int, const std::string&) {
                if (auto w = weak.lock()) w->signal();
            });
        updateMemberships();
    }
    if (art) openArtNet();
    return sacnFd >= 0 || artnet != nullptr;
}

std::vector<int> InputReceiver::Descriptors() const {
    std::vector<int> fds;
    if (sacnFd >= 0) fds.push_back(sacnFd);
    if (netWake) fds.push_back(netWake->fd);
    if (artnetWake) fds.push_back(artnetWake->fd);
    return fds;
}

bool InputReceiver::drainSacn() {
    bool changed = false;
    for (;;) {
        for (int i = 0; i < BATCH; i++) {
            iovs[i] = {&buffers[size_t(i) * BUFFER], BUFFER};
            memset(&msgs[i], 0, sizeof(msgs[i]));
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        }
        int n = recvmmsg(sacnFd, msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (n <= 0) return changed;
        int64_t now = clock();
        for (int i = 0; i < n; i++) {
            const uint8_t* d = &buffers[size_t(i) * BUFFER];
            size_t len = msgs[i].msg_len;
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
                inputs.CountTruncated(InputProtocol::SACN, len, now);
                continue;
            }
            ChannelInputs::Outcome o = inputs.ReceiveE131(d, len, now, &from[i]);
            if (o == ChannelInputs::Outcome::Changed) changed = true;
            if (o == ChannelInputs::Outcome::Synchronized) changed = wholeFrame = true;
        }
        if (n < BATCH) return changed;
    }
}

bool InputReceiver::Drain() {
    bool changed = false;
    if (netWake && netWake->take()) updateMemberships();
    if (sacnFd >= 0) changed |= drainSacn();
    if (sacnFd >= 0 && syncVersion != inputs.SyncAddressesVersion()) updateMemberships();
    if (artnetWake) changed |= artnetWake->take();
    return changed;
}

bool InputReceiver::ReadBurst() {
    wholeFrame = false;
    bool changed = Drain();
    if (!changed) return false;
    int64_t start = clock();
    int64_t deadline = timing.Deadline(start);
    bool complete;
    // A synchronisation packet that showed held universes closes the frame
    // at once (wholeFrame); BurstComplete knows the rest.
    while (!(complete = wholeFrame || inputs.BurstComplete(clock(), timing.Quiet()))) {
        int64_t left = deadline - clock();
        if (left <= 0) break;
        // Naps rather than a wake for every packet: the rest of the frame is
        // read in a few batches (a console's universes come a few microseconds
        // apart), which is most of what a frame costs in waiting.
        int64_t nap = std::min(left, timing.Nap());
        struct timespec ts = {time_t(nap / 1000000000), long(nap % 1000000000)};
        nanosleep(&ts, nullptr);
        Drain();
    }
    int64_t end = clock();
    if (!complete)
        LogDebug(VB_E131BRIDGE,
                 "Input frame sent incomplete after %.2f ms (waited for a lost or late packet)\n",
                 (end - start) / 1e6);
    timing.Finished(start, end, complete);
    inputs.MarkBurst();
    return true;
}
