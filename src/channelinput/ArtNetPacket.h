// Art-Net 4 datagrams: a pure parser for what a receiving node needs (OpDmx
// and OpPoll; other opcodes are recognised and ignored) and the builder of
// the OpPollReply packets that make consoles list this board.
//
// OpDmx of any length 1-512 is taken: the protocol asks senders for an even
// length, but consoles that send odd ones exist and the data is still good.
// OpPoll is taken from 12 bytes on (early senders stop after the protocol
// version; Flags then count as 0).
//
// Threading: none; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "channelinput/ArtNetPort.h"

#define ARTNET_PORT 6454
#define ARTNET_MAX_PORT_ADDRESS 32767
#define ARTNET_POLL_REPLY_LEN 239
#define ARTNET_OP_POLL 0x2000
#define ARTNET_OP_POLL_REPLY 0x2100
#define ARTNET_OP_DMX 0x5000
#define ARTNET_OP_SYNC 0x5200

enum class ArtNetKind { Dmx, Poll, Other };

enum class ArtNetError {
    None,
    TooShort,
    Identifier,   // not "Art-Net"
    Version,      // protocol version below 14
    Length,       // OpDmx length outside 1-512, or beyond the datagram
    PortAddress,  // net byte above 127
};

struct ArtNetPacket {
    ArtNetKind kind = ArtNetKind::Other;
    uint16_t opcode = 0;
    uint8_t sequence = 0;  // OpDmx; 0: the sender does not order its packets
    uint8_t physical = 0;
    uint16_t portAddress = 0;       // OpDmx: net << 8 | sub-net << 4 | universe
    const uint8_t* data = nullptr;  // OpDmx slots, pointing into the datagram
    uint16_t length = 0;
    uint8_t pollFlags = 0;  // OpPoll
    // OpPoll in targeted mode (Flags bit 5): only ports whose address lies in
    // [targetBottom, targetTop] are asked for.
    bool targeted = false;
    uint16_t targetBottom = 0, targetTop = 0;
};

ArtNetError ParseArtNet(const uint8_t* data, size_t len, ArtNetPacket& out);
const char* ArtNetErrorName(ArtNetError e);

// What this node says of itself in OpPollReply.
struct ArtNetNodeInfo {
    uint8_t ip[4] = {0, 0, 0, 0};
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    std::string shortName;  // cut to 17 characters
    std::string longName;   // cut to 63
    // NodeReport is "#0001 [n] text": n counts the replies this node has
    // sent; the first reply built here carries `replyCounter`, the next one
    // more and so on (kept to four digits).
    std::string report;
    uint32_t replyCounter = 0;
    std::vector<ArtNetPortInfo> ports;  // in order
    // Asked for by a targeted poll: groups without a port in the range are
    // left out (their bind indexes stay unused).
    bool targeted = false;
    uint16_t targetBottom = 0, targetTop = 0;
};

// One 239-byte reply per group of up to four ports sharing net and sub-net
// (a reply's ports share those), with bind indexes 1, 2, ...  A node without
// ports still answers an untargeted poll with one reply of no ports; a
// targeted poll that matches no port gets no reply.  The board is a node
// (Style StNode) while it takes some universe from Art-Net, else a
// controller; without RDM, Status1, Status2 and GoodOutputB all say so.
std::vector<std::vector<uint8_t>> BuildArtPollReplies(const ArtNetNodeInfo& node);
