// Art-Net 4 output: one OpDmx packet per universe per frame to UDP port
// 6454, all packets of a frame (and the OpSync after them, when turned on)
// in one sendmmsg call.  Channel data is not copied: each packet's payload
// iovec points into the channel buffer; an odd channel count gets a zero pad
// byte, as the protocol wants an even data length.
//
// Configured as an output of "config/co-universes.json":
//
//   {"type": "artnet", "enabled": 1, "interface": "eth0",
//    "broadcastAddress": "", "broadcast": 0, "sync": 0,
//    "universes": [{"active": 1, "id": 0, "startChannel": 1,
//                   "channelCount": 512, "universeCount": 1, "address": ""}]}
//
// "id" is the 15-bit port address (0-32767: Net, Sub-Net, Universe).  A
// universe with an "address" is sent unicast there.  One without goes to
// the nodes that answered this board's OpPoll with an output port of that
// port address: polls go every 3 s to the directed broadcast address of
// "interface" (or of the first interface that has one, or
// "broadcastAddress"), a node silent for 10 s is forgotten, and a universe
// with more than 40 subscribers is sent by directed broadcast instead.
// "broadcast": 1 sends every universe without an address by directed
// broadcast, for nodes that never answer a poll.  "sync": 1 sends one
// OpSync after each frame by directed broadcast (the protocol never
// unicasts it), so every node shows the frame at the same moment.
//
// Polls, OpSync and the packets for discovered nodes and broadcast leave
// from the board's shared Art-Net port (ArtNetPort), so the nodes' replies,
// unicast to port 6454, reach this output even when the board also takes
// Art-Net input; the port answers polls for the output's universes too (as
// input ports: the board puts them onto Art-Net).  A universe with an
// "address" goes on a non-blocking socket of its own per address
// (UdpLinks): a controller that does not answer ARP fills only its own
// socket, is skipped and retried every second, warned by name and counted
// in /metrics and /healthz, and never costs the other destinations a
// frame, as it would on the shared socket whose send buffer it would fill.
//
// Threading: Init and destruction on the main thread, SendData on the output
// thread (the channel-outputs layer serialises them).  A discovery thread,
// started by Init when some universe has no address, sends the polls; the
// port's thread hands in the replies.  Both publish the subscriber lists to
// SendData under a small lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channelinput/ArtNetPort.h"
#include "channeloutput/ArtNetNodes.h"
#include "channeloutput/ArtNetPacket.h"
#include "channeloutput/ChannelOutput.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/UdpLinks.h"

class ArtNetOutput : public ChannelOutput {
public:
    ArtNetOutput();
    ~ArtNetOutput() override;

    bool Init(const Json::Value& config) override;
    int SendData(const uint8_t* channels) override;
    std::string TypeName() const override { return "Art-Net"; }

    size_t UniverseCount() const { return universes.size(); }
    // Nodes heard from and not yet forgotten.
    size_t NodeCount() const;
    // One universe as Init reads it: "" or why it is left out (OutputConfig).
    // Its row of the output kinds' table (OutputKinds.h) checks and ranges
    // the "universes" list with it; messages name one by UNIVERSE_NAME.
    static std::string ReadUniverse(const Json::Value& u, UniverseSpec& spec, std::string& key);
    static constexpr const char* UNIVERSE_NAME = "Art-Net port address ";

private:
    struct Universe {
        int portAddress = 0;
        uint32_t start = 0;  // 0-based first channel
        uint32_t count = 0;
        uint8_t sequence = 0;
        bool fixed = false;  // has an "address"
        int link = -1;       // in links, when fixed
        struct sockaddr_in dest {};
        std::array<uint8_t, ARTNET_DMX_HEADER_LEN> header{};
    };
    bool addUniverse(const Json::Value& u, int index);
    bool openSocket();
    void discoveryLoop();
    void onReply(const uint8_t* data, size_t len, const struct sockaddr_in& from);
    void listPorts(std::vector<ArtNetPortInfo>& out) const;
    void publishDestinations();  // with nodesLock held
    void rebuildMessages();
    void addMessage(const struct sockaddr_in& to, int universe);
    bool openLinks();
    void buildLinkMessages();

    std::vector<Universe> universes;
    bool broadcastAll = false;
    bool sync = false;
    bool haveBroadcast = false;
    struct sockaddr_in broadcastDest {};
    std::shared_ptr<ArtNetPort> port;  // the board's port; null when 6454 could not be bound
    int portSide = 0;
    int ownSock = -1;  // only without the port: packets then leave from some other UDP port
    int sock = -1;     // what SendData and the polls use
    int wakeFd = -1;
    std::atomic<int64_t> lastSendMS{0};
    unsigned errorCount = 0;  // output thread
    unsigned pollErrors = 0;  // discovery thread

    // Discovery: written by its thread, read by SendData.
    std::thread discovery;
    std::atomic<bool> stopping{false};
    bool discovering = false;  // set before the port may call onReply
    mutable std::mutex nodesLock;
    ArtNetNodes nodes;
    std::vector<std::vector<uint32_t>> discovered;  // per universe: IPv4 destinations
    std::atomic<uint64_t> generation{0};

    // The universes with an address: built once, each message on the link of its address.
    UdpLinks links;
    std::vector<struct mmsghdr> linkMsgs;
    std::vector<struct iovec> linkIovs;
    std::vector<int> linkOf;
    std::vector<int> linkUniverse;

    // The frame's messages on the shared socket, rebuilt when the destinations change.
    uint64_t builtGeneration = ~uint64_t(0);
    std::vector<struct sockaddr_in> dests;
    std::vector<int> msgUniverse;  // universe index, -1 for the OpSync
    std::vector<struct mmsghdr> msgs;
    std::vector<struct iovec> iovs;
    std::array<uint8_t, ARTNET_SYNC_LEN> syncPacket{};
};
