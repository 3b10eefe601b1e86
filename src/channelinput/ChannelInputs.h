// The bridge buffer: every configured input universe, the sources merging
// into it and their statistics.  Datagrams go in as bytes (no sockets here);
// the channel-output thread, the recorder and the HTTP API read out.
//
// sACN: up to SACN_MAX_SOURCES sources per universe, priority (per channel
// while a source sends start code 0xDD priorities) then per-channel
// highest-takes-precedence, a source dropped 2.5 s after its last packet or
// at once on Stream_Terminated; preview data and other non-zero start codes
// are ignored.  Universe discovery packets are kept for the statistics (the
// sources heard within DISCOVERY_TIMEOUT_NS and the universes they list).
//
// Synchronisation: a data packet naming a synchronisation address is held
// (SourceMerge::Hold) while its source's synchronisation packets for that
// address keep coming (within 2.5 s); the synchronisation packet shows every
// held universe of that source at once and ReceiveE131 says Synchronized: a
// whole console frame is in, the receiver sends it on without waiting.
// Before the first synchronisation packet data shows as it comes.  When they
// stop for 2.5 s the source is out of step: with Force_Synchronization set
// its data shows as it comes again, without it the last synchronised look
// holds until synchronisation resumes.  The synchronisation addresses named
// by configured universes are listed for the receiver to join their groups.
//
// Packets
// carrying this board's own CID from one of its own addresses (its E1.31
// output coming back through the multicast loop or a unicast to itself) are
// dropped: merged as a second source they would hold channels the desk has
// lowered, and every echo would make another output frame.  The same CID
// from another address is another board made from a copy of this one's card:
// it is merged like any source, and the clone handler (SetCloneHandler) is
// told so the board can take a new CID of its own.
// Art-Net: up to two sources per universe, told apart by sender IP address
// alone (Art-Net 4: the Physical field is informative, a controller changing
// it stays one source; nor by UDP port: a sender restarted on a new port is
// the same source), merged highest-takes-precedence, each dropped 10 s after its
// last packet.  Datagrams from the board's own addresses never get here
// (ArtNetPort drops them).  An ArtSync counts only from a sender of a
// configured universe (it is broadcast: another controller's says nothing of
// this board's frames), and not for a universe merging two sources (their
// frames are not one console's); while a sender's ArtSyncs keep coming
// (within ARTSYNC_LOSS_NS, 4 s) its frames end with its ArtSync, though its
// data shows as it comes.
// A universe is live while it holds a source whose last packet is younger
// than its protocol's window: 2.5 s for sACN, 10 s for Art-Net (a sender may
// repeat an unchanged universe only every 4 s; in between the last merge
// result holds).  Channels of universes that are not live read as 0.
//
// Time is passed in (monotonic ns for timeouts, plus wall-clock ms for the
// statistics), so tests drive it.
// Threading: every member may be called from any thread (one internal lock).
#pragma once

#include <json/json.h>
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "channelinput/ArtNetPort.h"
#include "channelinput/InputConfig.h"
#include "channelinput/SourceMerge.h"

struct E131Packet;

#define SACN_MAX_SOURCES 16
#define ARTNET_MAX_SOURCES 2

class ChannelInputs {
public:
    static constexpr int64_t SACN_TIMEOUT_NS = 2500000000LL;
    static constexpr int64_t ARTNET_TIMEOUT_NS = 10000000000LL;

    static constexpr int64_t SYNC_LOSS_NS = 2500000000LL;
    static constexpr int64_t ARTSYNC_LOSS_NS = 4000000000LL;
    static constexpr int64_t DISCOVERY_TIMEOUT_NS = 30000000000LL;  // three announcements missed
    static constexpr size_t MAX_SYNC_STATES = 64;
    static constexpr size_t MAX_DISCOVERED = 64;
    static constexpr size_t MAX_DISCOVERY_PAGES = 16;

    enum class Outcome {
        Changed,       // channel data of a configured universe changed
        Synchronized,  // a synchronisation packet showed held universes: a whole frame
        Held,          // data kept for a synchronisation packet; nothing shows yet
        Ignored,       // valid, but nothing for the buffer (other universe, preview, discovery, ...)
        Dropped,       // malformed, out of order, over the source limit, or the board's own
    };

    explicit ChannelInputs(std::vector<InputUniverse> universes);
    // The CID this board's E1.31 output sends with: packets carrying it are dropped.
    void SetOwnCID(const uint8_t cid[16]);
    // Whether an address is one of this board's (its own echo) and what to
    // do when its CID comes from an address that is not (a cloned card).
    // The handler is called with the lock held: it must not call back in.
    using LocalAddress = std::function<bool(uint32_t ipNetworkOrder)>;
    // Returns the board's new CID, which replaces the own one here.
    using CloneHandler = std::function<std::array<uint8_t, 16>(const sockaddr_in& from)>;
    void SetCloneHandler(LocalAddress local, CloneHandler clone);

    // `from` (when known) tells the board's echo from a clone's packets.
    Outcome ReceiveE131(const uint8_t* data, size_t len, int64_t now, const sockaddr_in* from = nullptr);
    Outcome ReceiveArtNet(const uint8_t* data, size_t len, const sockaddr_in& from, int64_t now);
    // A datagram cut short by the receive buffer.
    void CountTruncated(InputProtocol p, size_t len, int64_t now);

    // Channels 1..len into dst[0..len): live universes' data, 0 elsewhere.
    void Copy(uint8_t* dst, size_t len, int64_t now) const;
    // Live universes' channels over buf (size bytes); the rest is left alone.
    void ApplyLive(uint8_t* buf, size_t size, int64_t now) const;
    bool HasData(int64_t now) const;
    // Highest channel (1-based) any input universe fills.
    uint32_t MaxChannel() const { return maxChannel; }
    const std::vector<InputUniverse>& Universes() const { return config; }
    // The Art-Net universes as poll replies list them (live, merging), in order.
    void ArtNetPorts(int64_t now, std::vector<ArtNetPortInfo>& out) const;

    // The synchronisation addresses (with the interface of the universe that
    // named them) to join, and a number that changes when the list does.
    std::vector<std::pair<uint16_t, std::string>> SyncAddresses() const;
    uint32_t SyncAddressesVersion() const { return syncVersion.load(); }

    // The universes of one console frame: MarkBurst() forgets which
    // universes have sent data; BurstComplete(now, quietNS) is true once the
    // console's frame is in: every live universe that sent within the last
    // quietNS (0: every live universe) has sent since.  A universe whose data
    // waits for its source's sync packet (sACN data held for it, the data of
    // an Art-Net sender that sends ArtSync) counts when that packet comes.
    // The source that sent a universe first since the mark sending it again
    // means its next frame has begun, which completes this one too; another
    // source on that universe (a backup console, or one merged in) sends on
    // its own cycle and does not.  A universe that is waited for but does
    // not send keeps it false (the receiver's wait is bounded: see
    // BurstTiming).
    void MarkBurst();
    bool BurstComplete(int64_t now, int64_t quietNS = 0);

    // {"universes": [...], "malformed": {...}, ...}; see docs/channel-inputs.md.
    Json::Value Stats(int64_t now, int64_t wallMS) const;
    void ResetStats();

private:
    struct Counters {
        uint64_t packets = 0, bytes = 0, malformed = 0, outOfOrder = 0, sourceLimit = 0, preview = 0,
                 startCode = 0, channelPriorities = 0, synchronized = 0;
        int64_t lastPacket = 0;
    };
    // One source's synchronisation packets for one address.
    struct SyncState {
        SourceKey cid{};
        uint16_t address = 0;
        int64_t last = 0;
        int lastSequence = -1;
    };
    // A source's universe discovery, page by page.
    struct Discovered {
        SourceKey cid{};
        std::string name;
        int64_t last = 0;
        uint8_t lastPage = 0;
        std::map<uint8_t, std::vector<uint16_t>> pages;
    };
    struct Universe {
        InputUniverse config;
        SourceMerge merge;
        Counters counters;
        bool sent = false;          // has sent (or been synchronised) since MarkBurst
        bool waitsForSync = false;  // Art-Net data since MarkBurst waiting for its sender's ArtSync
        SourceKey first{};          // the source of its first packet since MarkBurst
        bool awaited = false;       // in the frame's set when it was taken
        uint16_t syncAddress = 0;   // named by its last data packet
        Universe(const InputUniverse& c, size_t maxSources, int64_t timeout)
            : config(c), merge(maxSources, timeout) {}
    };
    struct Totals {
        uint64_t malformed = 0, unconfigured = 0, discovery = 0, sync = 0, polls = 0, other = 0, own = 0,
                 clone = 0;
    };

    Universe* find(InputProtocol p, uint16_t universe);
    bool live(const Universe& u, int64_t now) const;
    bool ownCID(const uint8_t* cid) const;
    // untilSync: the source's frames end with its ArtSync.
    Outcome count(Universe& u, const SourceKey& from, SourceMerge::Result r, bool untilSync = false);
    void markSent(Universe& u);
    void receiveArtSync(const sockaddr_in& from, int64_t now);
    Outcome receiveData(Universe& u, const E131Packet& p, int64_t now);
    Outcome receiveSync(const E131Packet& p, int64_t now);
    void receiveDiscovery(const E131Packet& p, int64_t now);
    // True while data of (cid, address) is to be held for a synchronisation packet.
    bool holdForSync(const SourceKey& cid, uint16_t address, bool force, int64_t now) const;
    void noteSyncAddress(uint16_t address, const std::string& interface);
    Json::Value discoveryStats(int64_t now, int64_t wallMS) const;
    void noteMalformed(InputProtocol p, const char* why, size_t len, int64_t now);
    // Counts a datagram of `len` bytes against the universe it is for (the
    // one returned; null when it names none, universe < 0, or one not
    // configured) and, when `malformed` says why it is, as malformed too.
    Universe* countPacket(InputProtocol p, int universe, size_t len, const char* malformed, int64_t now);

    mutable std::mutex lock;  // guards everything below but the atomics
    std::vector<InputUniverse> config;
    std::vector<Universe> universes;
    // Per protocol, universe number -> universes[] (-1: not configured); a
    // table rather than a map, as every datagram looks its universe up.
    // Empty for a protocol with no universe configured.
    std::vector<int32_t> index[2];
    Totals totals[2];
    uint32_t maxChannel = 0;
    int64_t lastMalformedLog = 0;
    // The frame's set: the universes awaited at its first BurstComplete
    // (taken once per frame, so that waiting costs no walk over every
    // universe), how many of them have sent, and whether a universe's first
    // source sent it twice.
    bool setTaken = false;
    size_t awaitedCount = 0, awaitedSent = 0;
    bool repeatedSinceMark = false;
    std::atomic<int64_t> lastAccepted{0};
    // The CID now and the one before (the output may still send it for a
    // frame after the board took a new one).
    bool haveOwnCID = false;
    uint8_t ownCIDBytes[16] = {0};
    bool havePreviousCID = false;
    uint8_t previousCIDBytes[16] = {0};
    LocalAddress localAddress;
    CloneHandler cloneHandler;
    std::vector<SyncState> syncs;
    // Art-Net senders (IPv4 address, network order) and their last ArtSync.
    std::vector<std::pair<uint32_t, int64_t>> artSyncs;
    std::vector<std::pair<uint16_t, std::string>> syncAddresses;
    std::atomic<uint32_t> syncVersion{0};
    std::vector<Discovered> discovered;
};
