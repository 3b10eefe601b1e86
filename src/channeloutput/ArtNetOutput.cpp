#include "channeloutput/ArtNetOutput.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/UdpBatch.h"
#include "common.h"
#include "platform/Logging.h"

namespace {

const uint8_t PAD_BYTE[1] = {0};

std::string ipText(uint32_t ip) {
    char buf[INET_ADDRSTRLEN] = {0};
    struct in_addr a;
    a.s_addr = ip;
    inet_ntop(AF_INET, &a, buf, sizeof(buf));
    return buf;
}

std::string portsText(const std::vector<int>& ports) {
    std::string s;
    for (int p : ports) s += (s.empty() ? "" : ",") + std::to_string(p);
    return s.empty() ? "none" : s;
}

struct sockaddr_in artnetAddress(uint32_t ip) {
    return UdpBatch::Destination(ip, ARTNET_PORT);
}

}  // namespace

ArtNetOutput::ArtNetOutput() {
    ArtNetPacket::BuildSync(syncPacket.data());
}

ArtNetOutput::~ArtNetOutput() {
    if (port) port->Remove(portSide);
    stopping = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        if (write(wakeFd, &one, sizeof(one)) < 0) {
        }
    }
    if (discovery.joinable()) discovery.join();
    if (wakeFd >= 0) close(wakeFd);
    if (ownSock >= 0) close(ownSock);
}

bool ArtNetOutput::Init(const Json::Value& config) {
    const Json::Value& list = config["universes"];
    if (!list.isArray() || list.empty()) {
        LogErr(VB_CHANNELOUT, "Art-Net output has no \"universes\" list\n");
        return false;
    }
    std::vector<bool> loaded(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); i++) loaded[i] = addUniverse(list[i], int(i));
    if (universes.empty()) {
        LogErr(VB_CHANNELOUT, "Art-Net output has no usable universe\n");
        return false;
    }
    SetRanges(OutputConfig::UniverseRanges(config, "", ReadUniverse, UNIVERSE_NAME, &loaded));
    broadcastAll = OutputConfig::Int(config, "broadcast", 0) != 0;
    sync = OutputConfig::Int(config, "sync", 0) != 0;
    std::string interface = OutputConfig::Text(config, "interface");
    std::string bcast = OutputConfig::Text(config, "broadcastAddress");
    struct in_addr a {};
    if (!bcast.empty()) {
        haveBroadcast = OutputConfig::ResolveIPv4(bcast, a);
        if (!haveBroadcast)
            LogErr(VB_CHANNELOUT, "Art-Net output: bad broadcastAddress '%s'\n", bcast.c_str());
    } else {
        haveBroadcast = OutputConfig::BroadcastAddress(interface, a);
    }
    if (haveBroadcast) broadcastDest = artnetAddress(a.s_addr);
    if (sync && !haveBroadcast)
        LogWarn(VB_CHANNELOUT,
                "Art-Net output: no broadcast address for OpSync; frames are sent without it\n");
    if (!openSocket() || !openLinks()) return false;

    bool anyDiscovered = false;
    for (const auto& u : universes) anyDiscovered |= !u.fixed;
    discovered.assign(universes.size(), {});
    if (anyDiscovered && !haveBroadcast) {
        LogErr(VB_CHANNELOUT,
               "Art-Net output: no broadcast address%s%s; universes without an address are not sent\n",
               interface.empty() ? "" : " on ", interface.c_str());
    } else if (anyDiscovered) {
        std::lock_guard<std::mutex> l(nodesLock);
        publishDestinations();
        wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        discovering = true;
        discovery = std::thread(&ArtNetOutput::discoveryLoop, this);
    }
    // Last, once everything the reply handler touches is in place.
    if (port)
        portSide = port->AddOutput([this](const uint8_t* d, size_t len, const struct sockaddr_in& from,
                                          int64_t) { onReply(d, len, from); },
                                   [this](int64_t, std::vector<ArtNetPortInfo>& out) { listPorts(out); });
    buildLinkMessages();
    rebuildMessages();
    LogInfo(VB_CHANNELOUT, "Art-Net output: %d universes, channels up to %u%s%s\n", int(universes.size()),
            MaxChannel(), haveBroadcast ? ", broadcast " : "",
            haveBroadcast ? ipText(broadcastDest.sin_addr.s_addr).c_str() : "");
    return true;
}

bool ArtNetOutput::addUniverse(const Json::Value& u, int index) {
    if (!u.isObject()) {
        LogErr(VB_CHANNELOUT, "Art-Net universe %d is not an object; skipped\n", index);
        return false;
    }
    if (!OutputConfig::Int(u, "active", 1)) return false;
    UniverseSpec spec;
    std::string key;
    std::string why = ReadUniverse(u, spec, key);
    int id = spec.id, start = spec.start, count = spec.count, repeat = spec.repeat;
    const std::string& address = spec.address;
    struct in_addr ip {};
    if (why.empty() && !address.empty() && !OutputConfig::ResolveIPv4(address, ip))
        why = "can not resolve address '" + address + "'";
    if (!why.empty()) {
        LogErr(VB_CHANNELOUT, "Art-Net universe %d (id %d, start %d, count %d): %s; skipped\n", index, id,
               start, count, why.c_str());
        return false;
    }
    for (int r = 0; r < repeat; r++) {
        Universe un;
        un.portAddress = id + r;
        un.start = uint32_t(start - 1 + r * count);
        un.count = uint32_t(count);
        un.fixed = !address.empty();
        un.dest = artnetAddress(ip.s_addr);
        ArtNetPacket::BuildDmxHeader(un.header.data(), un.portAddress, ArtNetPacket::DmxLength(count));
        universes.push_back(un);
    }
    return true;
}

std::string ArtNetOutput::ReadUniverse(const Json::Value& u, UniverseSpec& spec, std::string& key) {
    // Art-Net has no priority: any value is left alone.
    return OutputConfig::ReadUniverse(u, 0, ARTNET_MAX_PORT_ADDRESS, -1, "port address (id) out of 0-32767",
                                      false, spec, key);
}

bool ArtNetOutput::openSocket() {
    size_t bytes = 0;
    for (const auto& u : universes) bytes += ARTNET_DMX_HEADER_LEN + u.count + 64;
    port = ArtNetPort::Acquire();
    if (port) {
        port->ReserveSendBuffer(std::max<size_t>(bytes * 2, size_t(1) << 20));
        sock = port->Descriptor();
        return true;
    }
    ownSock = UdpBatch::OpenSocket(bytes);
    if (ownSock < 0) {
        LogErr(VB_CHANNELOUT, "Art-Net output: can not create socket: %s\n", strerror(errno));
        return false;
    }
    int on = 1;
    setsockopt(ownSock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    LogWarn(VB_CHANNELOUT, "Art-Net output: UDP port %d is taken; nodes that answer polls are not found\n",
            ARTNET_PORT);
    sock = ownSock;
    return true;
}

// A socket per controller address, each named by the port addresses it carries.
bool ArtNetOutput::openLinks() {
    std::vector<std::vector<int>> carried;
    size_t bytes = 0;
    for (auto& u : universes) {
        if (!u.fixed) continue;
        u.link = links.Add(u.dest, "Art-Net");
        if (size_t(u.link) >= carried.size()) carried.resize(size_t(u.link) + 1);
        carried[size_t(u.link)].push_back(u.portAddress);
        bytes += ARTNET_DMX_HEADER_LEN + u.count + 64;
    }
    if (links.Size() == 0) return true;
    for (size_t k = 0; k < carried.size(); k++)
        links.DescribeIds(int(k), carried[k], "port address", "port addresses");
    // A broadcast address given as a universe's "address" must still go.
    if (!links.Open(std::max<size_t>(bytes * 2, size_t(1) << 20), [](int fd) {
            int on = 1;
            setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
        })) {
        LogErr(VB_CHANNELOUT, "Art-Net output: can not create socket: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// The messages of the universes with an address, in the configuration's order.
void ArtNetOutput::buildLinkMessages() {
    linkOf.clear();
    linkUniverse.clear();
    for (size_t i = 0; i < universes.size(); i++) {
        if (!universes[i].fixed) continue;
        linkOf.push_back(universes[i].link);
        linkUniverse.push_back(int(i));
    }
    linkMsgs.assign(linkOf.size(), {});
    linkIovs.assign(linkOf.size() * 3, {});
    for (size_t m = 0; m < linkOf.size(); m++) {
        Universe& u = universes[size_t(linkUniverse[m])];
        struct iovec* v = &linkIovs[3 * m];
        v[0] = {u.header.data(), ARTNET_DMX_HEADER_LEN};
        v[1] = {nullptr, u.count};
        size_t iovlen = 2;
        if (u.count % 2) v[iovlen++] = {const_cast<uint8_t*>(PAD_BYTE), 1};
        linkMsgs[m].msg_hdr.msg_name = &u.dest;
        linkMsgs[m].msg_hdr.msg_namelen = sizeof(u.dest);
        linkMsgs[m].msg_hdr.msg_iov = v;
        linkMsgs[m].msg_hdr.msg_iovlen = iovlen;
    }
}

size_t ArtNetOutput::NodeCount() const {
    std::lock_guard<std::mutex> l(nodesLock);
    return nodes.NodeCount();
}

void ArtNetOutput::publishDestinations() {
    for (size_t i = 0; i < universes.size(); i++) {
        std::vector<uint32_t>& d = discovered[i];
        d.clear();
        if (universes[i].fixed || !haveBroadcast) continue;
        std::vector<uint32_t> subs =
            broadcastAll ? std::vector<uint32_t>() : nodes.Subscribers(universes[i].portAddress);
        if (broadcastAll || subs.size() > ArtNetNodes::BROADCAST_ABOVE)
            d.push_back(broadcastDest.sin_addr.s_addr);
        else
            d = subs;
    }
    generation++;
}

// On the port's thread: a reply of another node (the port drops the board's own).
void ArtNetOutput::onReply(const uint8_t* d, size_t len, const struct sockaddr_in& from) {
    ArtNetPacket::PollReply r;
    if (!ArtNetPacket::ParsePollReply(d, len, r)) return;
    if (r.ip == 0) r.ip = from.sin_addr.s_addr;
    std::lock_guard<std::mutex> l(nodesLock);
    if (nodes.OnReply(r, GetMonotonicMS())) {
        LogInfo(VB_CHANNELOUT, "Art-Net node %s (bind %d) outputs port addresses %s\n", ipText(r.ip).c_str(),
                r.bindIndex, portsText(r.outputPorts).c_str());
        if (discovering) publishDestinations();
    }
}

// On the port's thread: the universes as a poll reply lists them.
void ArtNetOutput::listPorts(std::vector<ArtNetPortInfo>& out) const {
    bool sending = GetMonotonicMS() - lastSendMS.load() < 2000;
    for (const auto& u : universes) {
        ArtNetPortInfo p;
        p.address = uint16_t(u.portAddress);
        p.receives = false;
        p.active = sending;
        out.push_back(p);
    }
}

void ArtNetOutput::discoveryLoop() {
    uint8_t poll[ARTNET_POLL_LEN];
    ArtNetPacket::BuildPoll(poll);
    while (!stopping) {
        int64_t now = GetMonotonicMS();
        int64_t wait;
        {
            std::lock_guard<std::mutex> l(nodesLock);
            if (nodes.Expire(now)) {
                LogInfo(VB_CHANNELOUT,
                        "Art-Net output: a node went silent and is forgotten; %d node(s) left\n",
                        int(nodes.NodeCount()));
                publishDestinations();
            }
            if (nodes.PollDue(now)) {
                nodes.Polled(now);
                if (sendto(sock, poll, sizeof(poll), 0, reinterpret_cast<struct sockaddr*>(&broadcastDest),
                           sizeof(broadcastDest)) < 0 &&
                    pollErrors++ % 100 == 0)
                    LogWarn(VB_CHANNELOUT, "Art-Net poll failed: %s\n", strerror(errno));
            }
            wait = std::min<int64_t>(nodes.NextDueInMS(now), 1000);
        }
        struct pollfd w = {wakeFd, POLLIN, 0};
        ::poll(&w, 1, int(wait) + 1);
    }
}

void ArtNetOutput::addMessage(const struct sockaddr_in& to, int universe) {
    dests.push_back(to);
    msgUniverse.push_back(universe);
}

// Called on the output thread when the destinations changed: one message per
// (discovered universe, destination), then the OpSync by directed broadcast.
void ArtNetOutput::rebuildMessages() {
    dests.clear();
    msgUniverse.clear();
    {
        std::lock_guard<std::mutex> l(nodesLock);
        builtGeneration = generation;
        for (size_t i = 0; i < universes.size(); i++) {
            for (uint32_t ip : discovered[i]) addMessage(artnetAddress(ip), int(i));
        }
    }
    if (sync && haveBroadcast && (!dests.empty() || !linkOf.empty())) addMessage(broadcastDest, -1);
    msgs.assign(dests.size(), {});
    iovs.assign(dests.size() * 3, {});
    for (size_t i = 0; i < dests.size(); i++) {
        struct iovec* v = &iovs[3 * i];
        int u = msgUniverse[i];
        size_t iovlen = 1;
        if (u < 0) {
            v[0] = {syncPacket.data(), syncPacket.size()};
        } else {
            v[0] = {universes[size_t(u)].header.data(), ARTNET_DMX_HEADER_LEN};
            v[1] = {nullptr, universes[size_t(u)].count};
            iovlen = 2;
            if (universes[size_t(u)].count % 2) v[iovlen++] = {const_cast<uint8_t*>(PAD_BYTE), 1};
        }
        msgs[i].msg_hdr.msg_name = &dests[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(dests[i]);
        msgs[i].msg_hdr.msg_iov = v;
        msgs[i].msg_hdr.msg_iovlen = iovlen;
    }
}

int ArtNetOutput::SendData(const uint8_t* channels) {
    if (generation != builtGeneration) rebuildMessages();
    lastSendMS = GetMonotonicMS();
    for (auto& u : universes) {
        u.sequence = ArtNetPacket::NextSequence(u.sequence);
        u.header[12] = u.sequence;
    }
    for (size_t i = 0; i < msgs.size(); i++) {
        int u = msgUniverse[i];
        if (u >= 0) iovs[3 * i + 1].iov_base = const_cast<uint8_t*>(channels + universes[size_t(u)].start);
    }
    for (size_t m = 0; m < linkMsgs.size(); m++)
        linkIovs[3 * m + 1].iov_base =
            const_cast<uint8_t*>(channels + universes[size_t(linkUniverse[m])].start);
    auto warn = [this](const struct sockaddr_in& to, int err) {
        if (errorCount++ % 1000 == 0)
            LogWarn(VB_CHANNELOUT, "Art-Net send to %s failed: %s\n", ipText(to.sin_addr.s_addr).c_str(),
                    strerror(err));
    };
    // The addressed universes first: the OpSync, last on the shared socket,
    // still follows every packet of the frame.
    int sent = 0;
    if (!linkMsgs.empty())
        sent = links.Send(linkMsgs, linkOf, ChannelOutputMonotonicNS(),
                          [&](size_t m, int err) { warn(universes[size_t(linkUniverse[m])].dest, err); });
    return sent + UdpBatch::SendAll(sock, msgs, [&](size_t i, int err) { warn(dests[i], err); });
}
