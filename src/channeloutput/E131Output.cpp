/*
 * Sends channel data as E1.31 over UDP, one packet per configured universe, with optional
 * synchronisation packets and periodic universe discovery. Init reads the universes and builds
 * each universe's fixed header once, opens the sockets through `links`, and lays out one mmsghdr
 * per universe with two iovecs (the header, then that universe's slice of the frame), plus one
 * message per sync destination. SendData only patches sequence numbers and data pointers into this
 * layout before one batched send, so playing allocates nothing. A changed board CID is patched
 * into the headers first. terminate sends packets marked terminated through the same messages
 * using temporary headers, then points the messages back at the stored ones.
 */
#include "channeloutput/E131Output.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netdb.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/UdpBatch.h"
#include "platform/BoardCID.h"
#include "platform/Logging.h"
#include "settings.h"

namespace {

void put16be(uint8_t* p, unsigned v) {
    // Network byte order: 0x1234 stores 0x12 and then 0x34.
    p[0] = (v >> 8) & 0xFF;
    p[1] = v & 0xFF;
}

int hexValue(char c) {
    // Any character that is not a hex digit gives -1, which ParseUUID rejects.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Copied at offset 4 of every packet's root layer.
const uint8_t ACN_ID[12] = {0x41, 0x53, 0x43, 0x2d, 0x45, 0x31, 0x2e, 0x31, 0x37, 0x00, 0x00, 0x00};

// Preamble, root layer (extended vector) and the CID of a packet of `total` bytes.
void extendedRoot(uint8_t* p, const uint8_t cid[16], size_t total) {
    // Zeroed first so reserved bytes and name padding are 0. Each length field carries flags 0x7
    // in its top nibble and the byte count from its own offset to the end: a 496-byte discovery
    // page gets 0x7000|480 at 16 and 0x7000|458 at 38.
    memset(p, 0, total);
    put16be(p + 0, 0x0010);
    memcpy(p + 4, ACN_ID, sizeof(ACN_ID));
    put16be(p + 16, unsigned(0x7000 | (total - 16)));
    p[21] = 0x08;  // VECTOR_ROOT_E131_EXTENDED
    memcpy(p + 22, cid, 16);
    put16be(p + 38, unsigned(0x7000 | (total - 38)));
}

struct sockaddr_in e131Address(uint32_t ipNetworkOrder) {
    return UdpBatch::Destination(ipNetworkOrder, E131_PORT);
}

uint32_t groupOf(int universe) {
    return htonl((239u << 24) | (255u << 16) | uint32_t(universe));
}

}  // namespace

// The clock timestamps each batched send and schedules discovery.
E131Output::E131Output() : clock(ChannelOutputMonotonicNS) {}

void E131Output::BuildSync(uint8_t* p, const uint8_t cidBytes[16], uint8_t sequence, uint16_t syncAddress) {
    // Root and framing layers only, with the sequence at 44 and the universe that synchronises at
    // 45.
    extendedRoot(p, cidBytes, SYNC_LEN);
    p[43] = 0x01;  // VECTOR_E131_EXTENDED_SYNCHRONIZATION
    p[44] = sequence;
    put16be(p + 45, syncAddress);
    // 47-48 reserved
}

std::vector<std::vector<uint8_t>> E131Output::BuildDiscovery(const uint8_t cidBytes[16],
                                                             const std::string& name,
                                                             std::vector<uint16_t> list) {
    // Sorted and deduplicated, so a universe listed twice is announced once.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    const size_t perPage = 512;
    // 512 ids per page, at least one page and at most 256, since the page number is one byte: 700
    // universes give two pages of 512 and 188, and an empty list gives one page with none.
    size_t pages = std::max<size_t>(1, (list.size() + perPage - 1) / perPage);
    std::vector<std::vector<uint8_t>> out;
    for (size_t page = 0; page < pages && page < 256; page++) {
        // The inner min keeps list.size() - first from wrapping below zero.
        size_t first = page * perPage, n = std::min(perPage, list.size() - std::min(list.size(), first));
        // 120 bytes of layers come before the list, and two bytes per universe follow: 188 entries
        // make a 496-byte page.
        std::vector<uint8_t> p(120 + 2 * n);
        extendedRoot(p.data(), cidBytes, p.size());
        p[43] = 0x02;  // VECTOR_E131_EXTENDED_DISCOVERY
        // At most 63 bytes go into the zeroed 64-byte name field, so the name stays terminated.
        strncpy(reinterpret_cast<char*>(&p[44]), name.c_str(), 63);
        // 108-111 reserved; the universe discovery layer:
        put16be(&p[112], unsigned(0x7000 | (p.size() - 112)));
        p[117] = 0x01;  // VECTOR_UNIVERSE_DISCOVERY_UNIVERSE_LIST
        p[118] = uint8_t(page);
        // The index of the last page, capped at 255.
        p[119] = uint8_t(std::min<size_t>(pages, 256) - 1);
        for (size_t i = 0; i < n; i++) put16be(&p[120 + 2 * i], list[first + i]);
        out.push_back(std::move(p));
    }
    return out;
}

E131Output::~E131Output() {
    // The channels last sent may be gone by now: the end carries zeros.
    terminate(nullptr, nullptr);
}

bool E131Output::ParseUUID(const std::string& text, uint8_t out[16]) {
    // Hex digits pair into bytes, high nibble first; '-', braces and spaces are skipped anywhere.
    // Exactly 32 digits are needed: a 33rd digit, any other character, or too few digits give
    // false, possibly with `out` partly written.
    int n = 0;
    for (char c : text) {
        if (c == '-' || c == '{' || c == '}' || c == ' ') continue;
        int v = hexValue(c);
        if (v < 0 || n >= 32) return false;
        if (n % 2 == 0)
            out[n / 2] = uint8_t(v << 4);
        else
            out[n / 2] |= uint8_t(v);
        n++;
    }
    return n == 32;
}

std::array<uint8_t, 16> E131Output::SystemCID() {
    return BoardCID::Get();
}

// A board that heard a copy of its card on the network took a new CID: the
// next frame goes out with it.
void E131Output::refreshCID() {
    uint32_t g = BoardCID::Generation();
    // On a new generation the CID is rewritten at offset 22 of every universe header and of the
    // sync packet, and the discovery pages are dropped so that announce rebuilds them.
    if (g == cidGeneration) return;
    cidGeneration = g;
    cid = SystemCID();
    for (auto& u : universes) memcpy(u.header.data() + 22, cid.data(), 16);
    memcpy(syncPacket.data() + 22, cid.data(), 16);
    discoveryPages.clear();
}

void E131Output::BuildHeader(uint8_t* h, const uint8_t cidBytes[16], const std::string& name, int universe,
                             int priority, int slots) {
    const uint8_t* acnId = ACN_ID;
    // Lengths count to the end of the full packet, header plus slots. The fields left zero here
    // are patched later: the sync address at 109 by Init, the sequence at 111 by SendData and
    // terminate, and the options at 112 by terminate.
    int total = E131_HEADER_LEN + slots;
    memset(h, 0, E131_HEADER_LEN);
    // Root layer
    put16be(h + 0, 0x0010);  // preamble size
    put16be(h + 2, 0x0000);  // post-amble size
    memcpy(h + 4, acnId, sizeof(ACN_ID));
    put16be(h + 16, 0x7000 | (total - 16));
    h[21] = 0x04;  // VECTOR_ROOT_E131_DATA
    memcpy(h + 22, cidBytes, 16);
    // Framing layer
    put16be(h + 38, 0x7000 | (total - 38));
    h[43] = 0x02;  // VECTOR_E131_DATA_PACKET
    strncpy(reinterpret_cast<char*>(h + 44), name.c_str(), 63);
    h[108] = uint8_t(priority);
    // 109-110 synchronization address 0, 111 sequence, 112 options 0
    put16be(h + 113, universe);
    // DMP layer
    put16be(h + 115, 0x7000 | (total - 115));
    h[117] = 0x02;             // VECTOR_DMP_SET_PROPERTY
    h[118] = 0xa1;             // address and data type
    put16be(h + 119, 0x0000);  // first property address
    put16be(h + 121, 0x0001);  // address increment
    // The property count includes the start code, so 512 slots give 513.
    put16be(h + 123, slots + 1);
    h[125] = 0x00;  // DMX start code
}

bool E131Output::Init(const Json::Value& config) {
    // Read before the universes are added, since addUniverse builds their headers with `cid`.
    cidGeneration = BoardCID::Generation();
    cid = SystemCID();
    std::string host = getSetting("HostName");
    if (host.empty()) {
        char buf[256] = {0};
        gethostname(buf, sizeof(buf) - 1);
        host = buf;
    }
    // This source name goes into every data header and discovery page.
    sourceName = "lyrd " + host;
    const Json::Value& list = config["universes"];
    if (!list.isArray() || list.empty()) {
        LogErr(VB_CHANNELOUT, "E1.31 output has no \"universes\" list\n");
        return false;
    }
    // Records which config entries produced universes, for UniverseRanges.
    std::vector<bool> loaded(list.size());
    for (Json::ArrayIndex i = 0; i < list.size(); i++) loaded[i] = addUniverse(list[i], int(i));
    if (universes.empty()) {
        LogErr(VB_CHANNELOUT, "E1.31 output has no usable universe\n");
        return false;
    }
    SetRanges(OutputConfig::UniverseRanges(config, "", ReadUniverse, UNIVERSE_NAME, &loaded));
    int ttl = OutputConfig::Int(config, "ttl", 1);
    if (ttl < 1 || ttl > 255) {
        LogErr(VB_CHANNELOUT, "E1.31 output: ttl %d out of 1-255; using 1\n", ttl);
        ttl = 1;
    }
    // Runs after the universes exist: it sizes the send buffer from them and gives each one its
    // link.
    if (!openSocket(OutputConfig::Text(config, "interface"), ttl)) return false;
    int sync = OutputConfig::Int(config, "syncUniverse", 0);
    if (sync < 0 || sync > E131_MAX_UNIVERSE) {
        LogErr(VB_CHANNELOUT, "E1.31 output: syncUniverse %d out of 1-63999; frames are sent without it\n",
               sync);
        sync = 0;
    }
    // 0 means no synchronisation: the headers carry 0 at 109 and no sync messages are added.
    syncUniverse = uint16_t(sync);
    // The messages hold pointers into iovs and into each universe's dest, so these vectors are
    // sized here and only addSyncMessages grows them, repointing as it goes. The data iovec is
    // filled in by SendData each frame.
    msgs.assign(universes.size(), {});
    msgLink.assign(universes.size(), 0);
    iovs.assign(universes.size() * 2, {});
    for (size_t i = 0; i < universes.size(); i++) {
        Universe& u = universes[i];
        put16be(u.header.data() + 109, syncUniverse);
        iovs[2 * i] = {u.header.data(), E131_HEADER_LEN};
        iovs[2 * i + 1] = {nullptr, u.count};
        msgs[i].msg_hdr.msg_name = &u.dest;
        msgs[i].msg_hdr.msg_namelen = sizeof(u.dest);
        msgs[i].msg_hdr.msg_iov = &iovs[2 * i];
        msgs[i].msg_hdr.msg_iovlen = 2;
        msgLink[i] = u.link;
    }
    if (syncUniverse) addSyncMessages();
    LogInfo(VB_CHANNELOUT, "E1.31 output: %d universes, channels up to %u%s\n", int(universes.size()),
            MaxChannel(),
            syncUniverse ? (", synchronised by universe " + std::to_string(syncUniverse)).c_str() : "");
    return true;
}

// One synchronisation packet per destination, after the frame's data: the
// sync universe's group when some universe is multicast, and every unicast
// address once.
void E131Output::addSyncMessages() {
    // Built with sequence 0; SendData writes the running sequence at 44 each frame.
    BuildSync(syncPacket.data(), cid.data(), 0, syncUniverse);
    for (const auto& u : universes) {
        bool multicast = (ntohl(u.dest.sin_addr.s_addr) >> 24) == 239;
        sockaddr_in to = multicast ? e131Address(groupOf(syncUniverse)) : u.dest;
        bool seen = false;
        // Compared by address only; every destination uses the E1.31 port.
        for (const auto& d : syncDests) seen |= d.sin_addr.s_addr == to.sin_addr.s_addr;
        if (!seen) syncDests.push_back(to);
    }
    size_t base = msgs.size();
    msgs.resize(base + syncDests.size());
    // iovs must not move once messages point into it: size it once.
    std::vector<struct iovec> all(iovs.size() + syncDests.size());
    std::copy(iovs.begin(), iovs.end(), all.begin());
    iovs.swap(all);
    // The universe messages are pointed into the new array after the swap.
    for (size_t i = 0; i < universes.size(); i++) msgs[i].msg_hdr.msg_iov = &iovs[2 * i];
    for (size_t k = 0; k < syncDests.size(); k++) {
        struct iovec& v = iovs[universes.size() * 2 + k];
        v = {syncPacket.data(), SYNC_LEN};
        msgs[base + k] = {};
        // msg_name points into syncDests, which does not grow after this loop.
        msgs[base + k].msg_hdr.msg_name = &syncDests[k];
        msgs[base + k].msg_hdr.msg_namelen = sizeof(syncDests[k]);
        msgs[base + k].msg_hdr.msg_iov = &v;
        msgs[base + k].msg_hdr.msg_iovlen = 1;
        // Each sync message gets its link appended in the same order, so msgLink stays parallel to
        // msgs.
        msgLink.push_back(links.Add(syncDests[k], "E1.31"));
    }
}

void E131Output::announce(int64_t now) {
    if (now < nextDiscovery) return;
    // The next time is set before sending, so a failed announcement also waits a full interval.
    nextDiscovery = now + DISCOVERY_INTERVAL_NS;
    // Built once (and again after a new CID), not every 10 s: the output
    // thread allocates nothing while it plays.
    if (discoveryPages.empty()) {
        std::vector<uint16_t> list;
        for (const auto& u : universes) list.push_back(uint16_t(u.id));
        discoveryPages = BuildDiscovery(cid.data(), sourceName, list);
    }
    sockaddr_in to = e131Address(groupOf(DISCOVERY_UNIVERSE));
    // Pages go out on the multicast link's socket, whichever links the universes use.
    int sock = links.Descriptor(multicastLink);
    for (const auto& page : discoveryPages) {
        if (sendto(sock, page.data(), page.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                   sizeof(to)) >= 0)
            continue;
        // Announcing is a courtesy to monitoring tools: said once, the frames still go.
        if (!discoveryFailed)
            LogInfo(VB_CHANNELOUT, "E1.31 universe discovery not sent: %s%s\n", strerror(errno),
                    errno == ENETUNREACH ? " (no route for multicast: name the output's \"interface\")" : "");
        // Only the first failure is logged; the return skips the remaining pages until the next
        // interval.
        discoveryFailed = true;
        return;
    }
}

bool E131Output::addUniverse(const Json::Value& u, int index) {
    if (!u.isObject()) {
        LogErr(VB_CHANNELOUT, "E1.31 universe %d is not an object; skipped\n", index);
        return false;
    }
    // An inactive entry returns false without a log line, and none of its universes are loaded.
    if (!OutputConfig::Int(u, "active", 1)) return false;
    UniverseSpec spec;
    std::string key;
    std::string why = ReadUniverse(u, spec, key);
    int id = spec.id, start = spec.start, count = spec.count, priority = spec.priority, repeat = spec.repeat;
    const std::string& address = spec.address;
    if (!why.empty()) {
        LogErr(VB_CHANNELOUT, "E1.31 universe %d (id %d, start %d, count %d): %s; skipped\n", index, id,
               start, count, why.c_str());
        return false;
    }
    struct sockaddr_in dest {};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(E131_PORT);
    // An empty address means multicast. A literal IPv4 address is parsed directly; any other text
    // is resolved with getaddrinfo, taking the first result.
    bool unicast = !address.empty();
    if (unicast && inet_pton(AF_INET, address.c_str(), &dest.sin_addr) != 1) {
        struct addrinfo hints {
        }, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        if (getaddrinfo(address.c_str(), nullptr, &hints, &res) != 0 || !res) {
            LogErr(VB_CHANNELOUT, "E1.31 universe %d: can not resolve address '%s'; skipped\n", id,
                   address.c_str());
            return false;
        }
        dest.sin_addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    // One entry expands into consecutive universes: id 10, start 1, count 510 and repeat 3 give
    // universes 10, 11 and 12 at frame offsets 0, 510 and 1020.
    for (int r = 0; r < repeat; r++) {
        Universe un;
        un.id = id + r;
        un.start = uint32_t(start - 1 + r * count);
        un.count = uint32_t(count);
        un.priority = priority;
        un.dest = dest;
        // Each repeated multicast universe goes to its own group, the same address groupOf gives.
        if (!unicast) un.dest.sin_addr.s_addr = htonl((239u << 24) | (255u << 16) | uint32_t(un.id));
        BuildHeader(un.header.data(), cid.data(), sourceName, un.id, priority, count);
        universes.push_back(un);
    }
    return true;
}

std::string E131Output::ReadUniverse(const Json::Value& u, UniverseSpec& spec, std::string& key) {
    return OutputConfig::ReadUniverse(u, E131_MIN_UNIVERSE, E131_MAX_UNIVERSE, 0,
                                      "universe id out of 1-63999", true, spec, key);
}

bool E131Output::openSocket(const std::string& interface, int ttl) {
    size_t bytes = 0;
    // The estimate allows each universe its header, its data and 64 bytes; the buffer asked for is
    // twice the total, but at least 1 MiB.
    for (const auto& u : universes) bytes += E131_HEADER_LEN + u.count + 64;
    // Discovery goes by multicast even when every universe is unicast.
    multicastLink = links.Add(e131Address(groupOf(DISCOVERY_UNIVERSE)), "E1.31");
    for (auto& u : universes) u.link = links.Add(u.dest, "E1.31");
    describeLinks();
    bool warned = false;
    // The callback sets a socket's multicast interface by index when one is named, and its ttl;
    // `warned` keeps the interface warning to one line if it is called more than once.
    bool opened = links.Open(std::max<size_t>(bytes * 2, size_t(1) << 20), [&](int sock) {
        if (!interface.empty()) {
            struct ip_mreqn mreq {};
            mreq.imr_ifindex = int(if_nametoindex(interface.c_str()));
            if ((mreq.imr_ifindex == 0 ||
                 setsockopt(sock, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof(mreq)) != 0) &&
                !warned)
                LogWarn(VB_CHANNELOUT, "E1.31 output: can not use interface '%s' for multicast\n",
                        interface.c_str());
            warned = true;
        }
        if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0)
            LogWarn(VB_CHANNELOUT, "E1.31 output: can not set multicast ttl %d: %s\n", ttl, strerror(errno));
    });
    if (!opened) {
        LogErr(VB_CHANNELOUT, "E1.31 output: can not create socket: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Names each destination by the universes it carries, for its warnings.
void E131Output::describeLinks() {
    // Each link index is described by the universe ids routed through it; links that no universe
    // uses are not described here.
    for (size_t k = 0; k < links.Size(); k++) {
        std::vector<int> ids;
        for (const auto& u : universes)
            if (u.link == int(k)) ids.push_back(u.id);
        if (!ids.empty()) links.DescribeIds(int(k), ids, "universe", "universes");
    }
}

int E131Output::SendData(const uint8_t* channels) {
    refreshCID();
    // streaming tells terminate there is something to end; lastChannels lets Stop end the streams
    // with the last frame's data.
    streaming = true;
    lastChannels = channels;
    for (size_t i = 0; i < universes.size(); i++) {
        Universe& u = universes[i];
        u.header[111] = u.sequence++;
        // The data iovec points straight into the caller's frame at the universe's start, so
        // nothing is copied.
        iovs[2 * i + 1].iov_base = const_cast<uint8_t*>(channels + u.start);
    }
    syncPacket[44] = syncSequence++;
    // The sync messages follow the universes in msgs, so an index past universes.size() names a
    // sync packet. Failures are logged on the 1st, 1001st, 2001st and so on.
    int sent = links.Send(msgs, msgLink, clock(), [this](size_t i, int err) {
        if (errorCount++ % 1000 == 0) {
            if (i < universes.size())
                LogWarn(VB_CHANNELOUT, "E1.31 send to universe %d failed: %s%s\n", universes[i].id,
                        strerror(err),
                        err == ENETUNREACH && (ntohl(universes[i].dest.sin_addr.s_addr) >> 24) == 239
                            ? " (no route for multicast: name the output's \"interface\")"
                            : "");
            else
                LogWarn(VB_CHANNELOUT, "E1.31 synchronisation packet not sent: %s\n", strerror(err));
        }
    });
    // Discovery is checked after the frame has gone out.
    announce(clock());
    return sent;
}

std::string E131Output::streamKey(const Universe& u) {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &u.dest.sin_addr, ip, sizeof(ip));
    return "e1.31 " + std::to_string(u.id) + " " + ip;
}

void E131Output::Streams(std::set<std::string>& out) const {
    for (const auto& u : universes) out.insert(streamKey(u));
}

void E131Output::Stop() {
    terminate(nullptr, lastChannels);
}

// Universes whose keys are in `kept` go on streaming untouched.
void E131Output::StopExcept(const std::set<std::string>& kept) {
    terminate(&kept, lastChannels);
}

// Three packets with the Stream_Terminated option for every universe sent
// (but those in `kept`).  Receivers ignore their data; one that does not
// know the option sees the last frame again rather than a flash of black.
void E131Output::terminate(const std::set<std::string>* kept, const uint8_t* channels) {
    // A second call, such as Stop followed by the destructor, sends nothing unless SendData has
    // run since.
    if (!streaming) return;
    streaming = false;
    static const uint8_t zeros[E131_MAX_SLOTS] = {0};
    // Per-universe copies, so the terminated option never lands in a stored header; sized once, so
    // their addresses stay fixed while the iovecs point at them.
    std::vector<std::array<uint8_t, E131_HEADER_LEN>> headers(universes.size());
    std::vector<struct mmsghdr> data;
    std::vector<int> dataLink;
    std::vector<size_t> which;
    for (size_t i = 0; i < universes.size(); i++)
        if (!kept || !kept->count(streamKey(universes[i]))) which.push_back(i);
    for (int round = 0; round < TERMINATE_PACKETS; round++) {
        data.clear();
        dataLink.clear();
        for (size_t i : which) {
            Universe& u = universes[i];
            headers[i] = u.header;
            // Each round takes a fresh sequence number per universe.
            headers[i][111] = u.sequence++;
            headers[i][112] = OPTION_TERMINATED;
            iovs[2 * i] = {headers[i].data(), E131_HEADER_LEN};
            iovs[2 * i + 1] = {const_cast<uint8_t*>(channels ? channels + u.start : zeros), u.count};
            // A copy of the universe's message, whose msg_iov still points at iovs[2 * i], now
            // aimed at the copied header; sync messages are not sent.
            data.push_back(msgs[i]);
            dataLink.push_back(msgLink[i]);
        }
        links.Send(data, dataLink, clock());
    }
    // The header iovecs are pointed back at the stored headers before the local copies are freed,
    // so the next SendData sends normal packets.
    for (size_t i = 0; i < universes.size(); i++) iovs[2 * i] = {universes[i].header.data(), E131_HEADER_LEN};
    LogDebug(VB_CHANNELOUT, "E1.31 output: stream terminated on %d universes\n", int(which.size()));
}
