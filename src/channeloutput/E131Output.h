// E1.31 (streaming ACN, ANSI E1.31-2016) output: one data packet per
// universe per frame, unicast to the universe's "address" or multicast to
// 239.255.{id>>8}.{id&255}, UDP port 5568, all packets of a frame in one
// sendmmsg call per destination, each on a non-blocking socket of its own
// (UdpLinks: a controller that does not answer is skipped and retried every
// second, and warned by name).  Channel data is not copied: each packet's payload iovec
// points straight into the channel buffer.
//
// Per-universe sequence numbers; the CID is the board's own random one
// (BoardCID), kept in the media folder: never a machine ID, which boards
// flashed from one card image share.  When output stops (switched off,
// idle, the daemon stopping) every universe that was sent gets three packets
// with the Stream_Terminated option, so receivers switch to a backup source
// at once instead of after their 2.5 s timeout; a reload ends the universes
// the new configuration no longer sends (StopExcept).  Multicast leaves with the
// "ttl" of the output (default 1: the show LAN only) and never loops back
// to this board.
//
// "syncUniverse": N (1-63999) names N as the synchronisation address of
// every data packet and sends one synchronisation packet after each frame,
// to N's multicast group when some universe goes by multicast and to every
// unicast address, so receivers that support it show the frame's universes
// together.  While it sends, the output announces its universes every 10 s
// by universe discovery (239.255.250.214), pages of up to 512.
//
// Threading: Init on the main thread, SendData on the output thread, never
// at the same time (the channel-outputs layer locks).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/UdpLinks.h"

#define E131_PORT 5568
#define E131_HEADER_LEN 126
#define E131_MAX_SLOTS 512
#define E131_MIN_UNIVERSE 1
#define E131_MAX_UNIVERSE 63999

class E131Output : public ChannelOutput {
public:
    E131Output();
    ~E131Output() override;

    bool Init(const Json::Value& config) override;
    int SendData(const uint8_t* channels) override;
    void Stop() override;
    void Streams(std::set<std::string>& out) const override;
    void StopExcept(const std::set<std::string>& kept) override;
    std::string TypeName() const override { return "E1.31"; }

    size_t UniverseCount() const { return universes.size(); }

    // Parses a UUID text (32 hex digits, dashes and braces ignored) into 16
    // bytes; false when it is not one.
    static bool ParseUUID(const std::string& text, uint8_t out[16]);
    // The CID for this system: the board's own (BoardCID).
    static std::array<uint8_t, 16> SystemCID();
    // Builds the 126-byte header of a data packet carrying `slots` channels.
    static void BuildHeader(uint8_t* hdr, const uint8_t cid[16], const std::string& sourceName, int universe,
                            int priority, int slots);
    // One universe as Init reads it: "" or why it is left out (OutputConfig).
    // Its row of the output kinds' table (OutputKinds.h) checks and ranges
    // the "universes" list with it; messages name one by UNIVERSE_NAME.
    static std::string ReadUniverse(const Json::Value& u, UniverseSpec& spec, std::string& key);
    static constexpr const char* UNIVERSE_NAME = "E1.31 universe ";
    static constexpr int TERMINATE_PACKETS = 3;
    static constexpr uint8_t OPTION_TERMINATED = 0x40;
    static constexpr size_t SYNC_LEN = 49;
    static constexpr int64_t DISCOVERY_INTERVAL_NS = 10000000000LL;
    static constexpr uint16_t DISCOVERY_UNIVERSE = 64214;
    // The 49-byte synchronisation packet.
    static void BuildSync(uint8_t* out, const uint8_t cid[16], uint8_t sequence, uint16_t syncAddress);
    // Universe discovery pages (sorted universes, 512 a page).
    static std::vector<std::vector<uint8_t>> BuildDiscovery(const uint8_t cid[16],
                                                            const std::string& sourceName,
                                                            std::vector<uint16_t> universes);
    // Test seam: the monotonic clock (ns) the discovery interval is kept on.
    void SetClock(std::function<int64_t()> c) { clock = std::move(c); }

private:
    struct Universe {
        int id = 0;
        uint32_t start = 0;  // 0-based first channel
        uint32_t count = 0;
        int priority = 100;
        uint8_t sequence = 0;
        struct sockaddr_in dest {};
        int link = 0;  // in links
        std::array<uint8_t, E131_HEADER_LEN> header{};
    };
    bool addUniverse(const Json::Value& u, int index);
    static std::string streamKey(const Universe& u);
    void terminate(const std::set<std::string>* kept, const uint8_t* channels);
    bool openSocket(const std::string& interface, int ttl);
    void describeLinks();

    std::vector<Universe> universes;
    std::vector<struct mmsghdr> msgs;
    std::vector<struct iovec> iovs;
    std::vector<int> msgLink;  // the link each message goes on
    // A socket per unicast controller and one for multicast, so one that
    // does not answer costs only its own universes.
    UdpLinks links;
    int multicastLink = -1;  // also carries universe discovery
    std::array<uint8_t, 16> cid{};
    uint32_t cidGeneration = 0;  // BoardCID's, when cid was taken
    std::string sourceName;
    unsigned errorCount = 0;
    bool streaming = false;                 // sent since the start or the last Stop
    const uint8_t* lastChannels = nullptr;  // what SendData was last given
    // Synchronisation packets: one message per destination after the data.
    uint16_t syncUniverse = 0;
    uint8_t syncSequence = 0;
    std::array<uint8_t, SYNC_LEN> syncPacket{};
    std::vector<struct sockaddr_in> syncDests;
    std::function<int64_t()> clock;
    int64_t nextDiscovery = 0;
    std::vector<std::vector<uint8_t>> discoveryPages;  // as announced; rebuilt after a new CID
    bool discoveryFailed = false;
    void addSyncMessages();
    void announce(int64_t now);
    void refreshCID();
};
