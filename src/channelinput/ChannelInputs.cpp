#include "channelinput/ChannelInputs.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "channelinput/ArtNetPacket.h"
#include "channelinput/E131Packet.h"
#include "platform/Logging.h"

namespace {

const int64_t MALFORMED_LOG_INTERVAL_NS = 60000000000LL;
const uint8_t START_CODE_PRIORITIES = 0xDD;

std::string hex(const uint8_t* b, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        if (n == 16 && (i == 4 || i == 6 || i == 8 || i == 10)) s += '-';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// An Art-Net source: the sender's IPv4 address (Art-Net 4 merges by IP;
// the Physical field only says which of its inputs the data came in by).
SourceKey addressKey(const sockaddr_in& from) {
    SourceKey k{};
    memcpy(k.data(), &from.sin_addr.s_addr, 4);
    return k;
}

std::string addressText(const SourceKey& k) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%u.%u.%u.%u", k[0], k[1], k[2], k[3]);
    return buf;
}

// The live window of a universe's protocol.
int64_t liveWindow(InputProtocol p) {
    return p == InputProtocol::SACN ? ChannelInputs::SACN_TIMEOUT_NS : ChannelInputs::ARTNET_TIMEOUT_NS;
}

const int64_t LONGEST_LIVE_NS = ChannelInputs::ARTNET_TIMEOUT_NS;

// ISO 8601 UTC with milliseconds, or "" for never.
std::string wallText(int64_t monoThen, int64_t monoNow, int64_t wallNowMS) {
    if (monoThen == 0) return "";
    int64_t ms = wallNowMS - (monoNow - monoThen) / 1000000;
    time_t secs = time_t(ms / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    char buf[96];
    snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms % 1000));
    return buf;
}

}  // namespace

ChannelInputs::ChannelInputs(std::vector<InputUniverse> list) : config(std::move(list)) {
    universes.reserve(config.size());
    for (const auto& c : config) {
        bool sacn = c.protocol == InputProtocol::SACN;
        universes.emplace_back(c, sacn ? SACN_MAX_SOURCES : ARTNET_MAX_SOURCES,
                               sacn ? SACN_TIMEOUT_NS : ARTNET_TIMEOUT_NS);
        std::vector<int32_t>& table = index[int(c.protocol)];
        if (table.empty()) table.assign(size_t(UINT16_MAX) + 1, -1);
        table[c.universe] = int32_t(universes.size() - 1);
        maxChannel = std::max(maxChannel, c.start + c.count);
    }
}

ChannelInputs::Universe* ChannelInputs::find(InputProtocol p, uint16_t universe) {
    const std::vector<int32_t>& table = index[int(p)];
    if (table.empty() || table[universe] < 0) return nullptr;
    return &universes[size_t(table[universe])];
}

bool ChannelInputs::live(const Universe& u, int64_t now) const {
    int64_t last = u.merge.LastData();  // 0: no source has sent levels
    return last != 0 && now - last < liveWindow(u.config.protocol);
}

void ChannelInputs::SetOwnCID(const uint8_t cid[16]) {
    std::lock_guard<std::mutex> l(lock);
    if (haveOwnCID && memcmp(ownCIDBytes, cid, 16) != 0) {
        memcpy(previousCIDBytes, ownCIDBytes, 16);
        havePreviousCID = true;
    }
    memcpy(ownCIDBytes, cid, 16);
    haveOwnCID = true;
}

void ChannelInputs::SetCloneHandler(LocalAddress local, CloneHandler clone) {
    std::lock_guard<std::mutex> l(lock);
    localAddress = std::move(local);
    cloneHandler = std::move(clone);
}

bool ChannelInputs::ownCID(const uint8_t* cid) const {
    return (haveOwnCID && memcmp(cid, ownCIDBytes, 16) == 0) ||
           (havePreviousCID && memcmp(cid, previousCIDBytes, 16) == 0);
}

void ChannelInputs::noteMalformed(InputProtocol p, const char* why, size_t len, int64_t now) {
    totals[int(p)].malformed++;
    // A flood of bad packets must not flood the log: one warning a minute.
    bool warn = lastMalformedLog == 0 || now - lastMalformedLog >= MALFORMED_LOG_INTERVAL_NS;
    if (warn) {
        lastMalformedLog = now ? now : 1;
        LogWarn(VB_E131BRIDGE,
                "%s input: dropped a malformed %zu-byte datagram (%s); see e131stats for counts\n",
                p == InputProtocol::SACN ? "sACN" : "Art-Net", len, why);
    } else {
        LogDebug(VB_E131BRIDGE, "%s input: malformed %zu-byte datagram (%s)\n",
                 p == InputProtocol::SACN ? "sACN" : "Art-Net", len, why);
    }
}

ChannelInputs::Outcome ChannelInputs::count(Universe& u, const SourceKey& from, SourceMerge::Result r,
                                            bool untilSync) {
    switch (r) {
        case SourceMerge::Result::Accepted:
        case SourceMerge::Result::Terminated:
            if (u.sent || u.waitsForSync) {
                // A second console on the universe (a backup, or one merged
                // in) is on its own cycle: only the first one's next packet
                // is its next frame.
                if (from == u.first) repeatedSinceMark = true;
            } else {
                u.first = from;
                if (untilSync)
                    u.waitsForSync = true;
                else
                    markSent(u);
            }
            return Outcome::Changed;
        case SourceMerge::Result::Held:
            return Outcome::Held;
        case SourceMerge::Result::OutOfOrder:
            u.counters.outOfOrder++;
            return Outcome::Dropped;
        case SourceMerge::Result::SourceLimit:
            u.counters.sourceLimit++;
            return Outcome::Dropped;
    }
    return Outcome::Dropped;
}

ChannelInputs::Universe* ChannelInputs::countPacket(InputProtocol p, int universe, size_t len,
                                                    const char* malformed, int64_t now) {
    Universe* u = universe >= 0 ? find(p, uint16_t(universe)) : nullptr;
    if (u) {
        u->counters.packets++;
        u->counters.bytes += len;
        u->counters.lastPacket = now;
        if (malformed) u->counters.malformed++;
    }
    if (malformed) noteMalformed(p, malformed, len, now);
    return u;
}

void ChannelInputs::markSent(Universe& u) {
    u.sent = true;
    if (u.awaited) awaitedSent++;
}

void ChannelInputs::MarkBurst() {
    std::lock_guard<std::mutex> l(lock);
    for (auto& u : universes) {
        u.sent = u.waitsForSync = u.awaited = false;
    }
    setTaken = false;
    awaitedCount = awaitedSent = 0;
    repeatedSinceMark = false;
}

bool ChannelInputs::BurstComplete(int64_t now, int64_t quietNS) {
    std::lock_guard<std::mutex> l(lock);
    if (repeatedSinceMark) return true;
    if (!setTaken) {
        // A universe that comes alive later in the frame is not waited for,
        // nor one the console has stopped sending but for keep-alives.
        awaitedCount = awaitedSent = 0;
        for (auto& u : universes) {
            u.awaited = live(u, now) && (quietNS <= 0 || now - u.merge.LastData() < quietNS);
            awaitedCount += u.awaited;
            awaitedSent += u.awaited && u.sent;
        }
        setTaken = awaitedCount > 0;
    }
    return awaitedCount > 0 && awaitedSent == awaitedCount;
}

ChannelInputs::Outcome ChannelInputs::ReceiveE131(const uint8_t* data, size_t len, int64_t now,
                                                  const sockaddr_in* from) {
    E131Packet p;
    E131Error err = ParseE131(data, len, p);
    std::lock_guard<std::mutex> l(lock);
    if (err == E131Error::None && ownCID(p.cid)) {
        // Without a sender address, or from one of ours, it is our echo.
        bool echo = !from || !localAddress || localAddress(from->sin_addr.s_addr);
        if (echo) {
            totals[int(InputProtocol::SACN)].own++;
            return Outcome::Dropped;
        }
        // Another board sends with our CID: a card copied from this one's.
        // Its data is real; the handler gives this board a CID of its own.
        totals[int(InputProtocol::SACN)].clone++;
        if (cloneHandler && memcmp(p.cid, ownCIDBytes, 16) == 0) {
            std::array<uint8_t, 16> next = cloneHandler(*from);
            // The old one stays known as ours: the output may send a frame
            // or two with it, and the clone's packets are real data.
            memcpy(previousCIDBytes, ownCIDBytes, 16);
            havePreviousCID = true;
            memcpy(ownCIDBytes, next.data(), 16);
        }
    }
    const char* malformed = err == E131Error::None ? nullptr : E131ErrorName(err);
    Universe* u = countPacket(InputProtocol::SACN, p.kind == E131Kind::Data ? int(p.universe) : -1, len,
                              malformed, now);
    if (malformed) return Outcome::Dropped;
    Totals& t = totals[int(InputProtocol::SACN)];
    if (p.kind == E131Kind::Discovery) {
        t.discovery++;
        receiveDiscovery(p, now);
        return Outcome::Ignored;
    }
    if (p.kind == E131Kind::Sync) {
        t.sync++;
        // Its held universes show together, and the console's frame is in
        // (the receiver sends it at once).
        return receiveSync(p, now);
    }
    if (!u) {
        t.unconfigured++;
        return Outcome::Ignored;
    }
    Outcome o = receiveData(*u, p, now);
    // Held data keeps the universe live too (a synchronised look that holds).
    if (o == Outcome::Changed || o == Outcome::Held) lastAccepted = now;
    return o;
}

ChannelInputs::Outcome ChannelInputs::receiveData(Universe& u, const E131Packet& p, int64_t now) {
    if (p.preview()) {
        u.counters.preview++;
        return Outcome::Ignored;
    }
    SourceKey key;
    memcpy(key.data(), p.cid, 16);
    if (p.terminated()) return count(u, key, u.merge.Terminate(key, p.sequence, now));
    if (p.startCode == START_CODE_PRIORITIES) {
        u.counters.channelPriorities++;
        SourceMerge::Result r =
            u.merge.ReceivePriorities(key, p.sourceName, p.priority, p.sequence, p.slots, p.slotCount, now);
        // Priorities travel beside the levels, in the same frame or at a
        // slower pace of their own: they change the merge but neither begin
        // nor end a console's frame.
        if (r == SourceMerge::Result::Accepted) return Outcome::Changed;
        return count(u, key, r);
    }
    if (p.startCode != 0) {
        u.counters.startCode++;
        return Outcome::Ignored;
    }
    uint16_t sync = p.syncAddress <= E131_INPUT_MAX_UNIVERSE ? p.syncAddress : 0;
    u.syncAddress = sync;
    if (sync) noteSyncAddress(sync, u.config.interface);
    if (sync && holdForSync(key, sync, p.forceSynchronization(), now))
        return count(
            u, key, u.merge.Hold(key, p.sourceName, p.priority, p.sequence, sync, p.slots, p.slotCount, now));
    return count(u, key,
                 u.merge.Receive(key, p.sourceName, p.priority, p.sequence, p.slots, p.slotCount, now));
}

bool ChannelInputs::holdForSync(const SourceKey& cid, uint16_t address, bool force, int64_t now) const {
    for (const auto& st : syncs) {
        if (st.cid != cid || st.address != address) continue;
        if (now - st.last < SYNC_LOSS_NS) return true;
        return !force;  // out of step: hold the last look unless told to go on
    }
    return false;  // never synchronised: data shows as it comes
}

ChannelInputs::Outcome ChannelInputs::receiveSync(const E131Packet& p, int64_t now) {
    SourceKey key;
    memcpy(key.data(), p.cid, 16);
    SyncState* st = nullptr;
    for (auto& s : syncs)
        if (s.cid == key && s.address == p.syncAddress) st = &s;
    if (!st) {
        if (syncs.size() >= MAX_SYNC_STATES)
            syncs.erase(
                std::min_element(syncs.begin(), syncs.end(),
                                 [](const SyncState& a, const SyncState& b) { return a.last < b.last; }));
        syncs.push_back(SyncState());
        st = &syncs.back();
        st->cid = key;
        st->address = p.syncAddress;
    }
    if (st->lastSequence >= 0) {
        int step = int8_t(uint8_t(p.sequence - st->lastSequence));
        if (step <= 0 && step > -20) return Outcome::Dropped;  // late or repeated
    }
    st->lastSequence = p.sequence;
    st->last = now;
    bool any = false;
    for (auto& u : universes) {
        if (u.config.protocol != InputProtocol::SACN || !u.merge.Synchronize(key, p.syncAddress)) continue;
        u.counters.synchronized++;
        if (!u.sent) {
            u.first = key;
            markSent(u);
        }
        any = true;
    }
    if (!any) return Outcome::Ignored;
    lastAccepted = now;
    return Outcome::Synchronized;
}

void ChannelInputs::noteSyncAddress(uint16_t address, const std::string& interface) {
    for (const auto& a : syncAddresses)
        if (a.first == address) return;
    if (syncAddresses.size() >= MAX_SYNC_STATES) return;
    syncAddresses.push_back({address, interface});
    syncVersion++;
}

std::vector<std::pair<uint16_t, std::string>> ChannelInputs::SyncAddresses() const {
    std::lock_guard<std::mutex> l(lock);
    return syncAddresses;
}

void ChannelInputs::receiveDiscovery(const E131Packet& p, int64_t now) {
    SourceKey key;
    memcpy(key.data(), p.cid, 16);
    discovered.erase(
        std::remove_if(discovered.begin(), discovered.end(),
                       [now](const Discovered& d) { return now - d.last >= DISCOVERY_TIMEOUT_NS; }),
        discovered.end());
    auto it =
        std::find_if(discovered.begin(), discovered.end(), [&](const Discovered& d) { return d.cid == key; });
    if (it == discovered.end()) {
        if (discovered.size() >= MAX_DISCOVERED) return;
        discovered.emplace_back();
        it = discovered.end() - 1;
        it->cid = key;
    }
    it->name = p.sourceName;
    it->last = now;
    it->lastPage = p.lastPage;
    it->pages.erase(it->pages.upper_bound(p.lastPage), it->pages.end());
    if (p.page >= MAX_DISCOVERY_PAGES) return;
    std::vector<uint16_t>& list = it->pages[p.page];
    list.clear();
    for (size_t i = 0; i < p.universeCount; i++) list.push_back(p.listedUniverse(i));
}

Json::Value ChannelInputs::discoveryStats(int64_t now, int64_t wallMS) const {
    Json::Value out(Json::arrayValue);
    for (const auto& d : discovered) {
        if (now - d.last >= DISCOVERY_TIMEOUT_NS) continue;
        Json::Value j;
        j["name"] = d.name;
        j["cid"] = hex(d.cid.data(), 16);
        j["universes"] = Json::Value(Json::arrayValue);
        for (const auto& page : d.pages)
            for (uint16_t u : page.second) j["universes"].append(u);
        j["lastPacket"] = wallText(d.last, now, wallMS);
        out.append(j);
    }
    return out;
}

ChannelInputs::Outcome ChannelInputs::ReceiveArtNet(const uint8_t* data, size_t len, const sockaddr_in& from,
                                                    int64_t now) {
    ArtNetPacket p;
    ArtNetError err = ParseArtNet(data, len, p);
    std::lock_guard<std::mutex> l(lock);
    const char* malformed = err == ArtNetError::None ? nullptr : ArtNetErrorName(err);
    Universe* u = countPacket(InputProtocol::ArtNet, p.kind == ArtNetKind::Dmx ? int(p.portAddress) : -1, len,
                              malformed, now);
    if (malformed) return Outcome::Dropped;
    Totals& t = totals[int(InputProtocol::ArtNet)];
    if (p.kind == ArtNetKind::Poll) {
        t.polls++;  // ArtNetPort answers it
        return Outcome::Ignored;
    }
    if (p.kind == ArtNetKind::Other) {
        t.other++;
        if (p.opcode == ARTNET_OP_SYNC) receiveArtSync(from, now);
        return Outcome::Ignored;
    }
    if (!u) {
        t.unconfigured++;
        return Outcome::Ignored;
    }
    int sequence = p.sequence == 0 ? -1 : p.sequence;
    SourceKey key = addressKey(from);
    // The source's name carries the Physical field of its last packet, for
    // the statistics.
    SourceMerge::Result r =
        u->merge.Receive(key, std::to_string(p.physical), 0, sequence, p.data, p.length, now);
    // ArtSync means nothing while two sources merge (Art-Net 4): their
    // frames are not one console's.
    bool untilSync = false;
    if (u->merge.LiveSources(now) <= 1)
        for (const auto& s : artSyncs)
            if (s.first == from.sin_addr.s_addr) untilSync = now - s.second < ARTSYNC_LOSS_NS;
    Outcome o = count(*u, key, r, untilSync);
    if (o == Outcome::Changed) lastAccepted = now;
    return o;
}

void ChannelInputs::receiveArtSync(const sockaddr_in& from, int64_t now) {
    SourceKey sender = addressKey(from);
    auto merging = [&](const Universe& u) { return u.merge.LiveSources(now) > 1; };
    bool ours = false;
    for (const auto& u : universes)
        ours |= u.config.protocol == InputProtocol::ArtNet && !merging(u) && u.merge.Heard(sender, 4, now);
    if (!ours) return;
    auto it = std::find_if(artSyncs.begin(), artSyncs.end(), [&](const std::pair<uint32_t, int64_t>& s) {
        return s.first == from.sin_addr.s_addr;
    });
    if (it != artSyncs.end()) {
        it->second = now;
    } else {
        if (artSyncs.size() >= MAX_SYNC_STATES)
            artSyncs.erase(
                std::min_element(artSyncs.begin(), artSyncs.end(),
                                 [](const std::pair<uint32_t, int64_t>& a,
                                    const std::pair<uint32_t, int64_t>& b) { return a.second < b.second; }));
        artSyncs.push_back({from.sin_addr.s_addr, now});
    }
    for (auto& u : universes) {
        if (!u.waitsForSync || merging(u) || memcmp(u.first.data(), sender.data(), 4) != 0) continue;
        u.waitsForSync = false;
        markSent(u);
    }
}

void ChannelInputs::CountTruncated(InputProtocol p, size_t len, int64_t now) {
    std::lock_guard<std::mutex> l(lock);
    noteMalformed(p, "longer than any valid packet", len, now);
}

void ChannelInputs::Copy(uint8_t* dst, size_t len, int64_t now) const {
    memset(dst, 0, len);
    ApplyLive(dst, len, now);
}

void ChannelInputs::ApplyLive(uint8_t* buf, size_t size, int64_t now) const {
    if (now - lastAccepted.load() >= LONGEST_LIVE_NS) return;
    std::lock_guard<std::mutex> l(lock);
    for (const auto& u : universes) {
        if (u.config.start >= size || !live(u, now)) continue;
        size_t n = std::min<size_t>(u.config.count, size - u.config.start);
        memcpy(buf + u.config.start, u.merge.Merged(), n);
    }
}

bool ChannelInputs::HasData(int64_t now) const {
    if (now - lastAccepted.load() >= LONGEST_LIVE_NS) return false;
    std::lock_guard<std::mutex> l(lock);
    for (const auto& u : universes)
        if (live(u, now)) return true;
    return false;
}

void ChannelInputs::ArtNetPorts(int64_t now, std::vector<ArtNetPortInfo>& out) const {
    std::lock_guard<std::mutex> l(lock);
    for (const auto& u : universes) {
        if (u.config.protocol != InputProtocol::ArtNet) continue;
        ArtNetPortInfo port;
        port.address = u.config.universe;
        port.receives = true;
        port.active = live(u, now);
        port.merging = u.merge.LiveSources(now) > 1;
        out.push_back(port);
    }
}

Json::Value ChannelInputs::Stats(int64_t now, int64_t wallMS) const {
    std::lock_guard<std::mutex> l(lock);
    Json::Value result;
    result["universes"] = Json::Value(Json::arrayValue);
    for (const auto& u : universes) {
        Json::Value j;
        bool sacn = u.config.protocol == InputProtocol::SACN;
        j["protocol"] = InputProtocolName(u.config.protocol);
        j["universe"] = u.config.universe;
        j["id"] = u.config.universe;
        j["startChannel"] = u.config.start + 1;
        j["channelCount"] = u.config.count;
        j["live"] = live(u, now);
        j["packets"] = Json::UInt64(u.counters.packets);
        j["bytes"] = Json::UInt64(u.counters.bytes);
        j["bytesReceived"] = Json::UInt64(u.counters.bytes);
        Json::Value& e = j["errors"];
        e["malformed"] = Json::UInt64(u.counters.malformed);
        e["outOfOrder"] = Json::UInt64(u.counters.outOfOrder);
        e["sourceLimit"] = Json::UInt64(u.counters.sourceLimit);
        Json::Value& ign = j["ignored"];
        ign["preview"] = Json::UInt64(u.counters.preview);
        ign["startCode"] = Json::UInt64(u.counters.startCode);
        if (sacn) {
            j["channelPriorities"] = Json::UInt64(u.counters.channelPriorities);
            j["sync"]["address"] = u.syncAddress;
            j["sync"]["frames"] = Json::UInt64(u.counters.synchronized);
        }
        j["lastPacket"] = wallText(u.counters.lastPacket, now, wallMS);
        j["sources"] = Json::Value(Json::arrayValue);
        for (const auto& s : u.merge.Sources(now)) {
            Json::Value src;
            if (sacn) {
                src["name"] = s.name;
                src["cid"] = hex(s.key.data(), 16);
                src["priority"] = s.priority;
                src["perChannelPriority"] = s.perChannel;
                src["waitingForSync"] = s.held;
            } else {
                src["name"] = addressText(s.key);
                src["address"] = addressText(s.key);
                src["physical"] = atoi(s.name.c_str());
            }
            src["lastPacket"] = wallText(s.lastPacket, now, wallMS);
            j["sources"].append(src);
        }
        result["universes"].append(j);
    }
    for (int p = 0; p < 2; p++) {
        const Totals& t = totals[p];
        Json::Value& o = result[InputProtocolName(InputProtocol(p))];
        o["malformed"] = Json::UInt64(t.malformed);
        o["otherUniverses"] = Json::UInt64(t.unconfigured);
        if (p == int(InputProtocol::SACN)) {
            o["discovery"] = Json::UInt64(t.discovery);
            o["sync"] = Json::UInt64(t.sync);
            o["own"] = Json::UInt64(t.own);
            o["clone"] = Json::UInt64(t.clone);
            o["discovered"] = discoveryStats(now, wallMS);
        } else {
            o["polls"] = Json::UInt64(t.polls);
            o["otherOpcodes"] = Json::UInt64(t.other);
        }
    }
    return result;
}

void ChannelInputs::ResetStats() {
    std::lock_guard<std::mutex> l(lock);
    for (auto& u : universes) u.counters = Counters();
    totals[0] = Totals();
    totals[1] = Totals();
}
