#include "channelinput/ArtNetPacket.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const uint8_t ID[8] = {'A', 'r', 't', '-', 'N', 'e', 't', 0};
const unsigned MIN_VERSION = 14;
const size_t HEADER_LEN = 12;  // id, opcode, protocol version
const size_t DMX_HEADER_LEN = 18;
const size_t POLL_TARGET_END = 18;  // through TargetPortAddressBottom
const size_t PORTS_PER_REPLY = 4;
const uint8_t POLL_FLAG_TARGETED = 0x20;

// Status1: indicators normal, port addresses set on the board itself, no
// RDM, no UBEA.  Status2: 15-bit port addresses.  GoodOutputB: RDM disabled,
// output continuous, RDM discovery not running and background discovery off.
const uint8_t STATUS1 = 0xD0;
const uint8_t STATUS2 = 0x08;
const uint8_t GOOD_OUTPUT_B = 0xF0;
const uint8_t STYLE_NODE = 0x00;
const uint8_t STYLE_CONTROLLER = 0x01;

void putName(uint8_t* at, size_t size, const std::string& s) {
    memcpy(at, s.data(), std::min(s.size(), size - 1));
}

bool inTarget(const ArtNetNodeInfo& node, uint16_t address) {
    return address >= node.targetBottom && address <= node.targetTop;
}

std::vector<uint8_t> reply(const ArtNetNodeInfo& node, const std::vector<size_t>& ports, int bindIndex,
                           uint32_t counter) {
    std::vector<uint8_t> p(ARTNET_POLL_REPLY_LEN, 0);
    memcpy(p.data(), ID, sizeof(ID));
    p[8] = ARTNET_OP_POLL_REPLY & 0xFF;
    p[9] = ARTNET_OP_POLL_REPLY >> 8;
    memcpy(&p[10], node.ip, 4);
    p[14] = ARTNET_PORT & 0xFF;  // the port is little-endian here
    p[15] = ARTNET_PORT >> 8;
    p[17] = 1;  // firmware version
    uint16_t first = ports.empty() ? 0 : node.ports[ports[0]].address;
    p[18] = uint8_t((first >> 8) & 0x7F);  // net
    p[19] = uint8_t((first >> 4) & 0x0F);  // sub-net
    p[20] = 0x00;
    p[21] = 0xFF;  // OEM code: unknown
    p[23] = STATUS1;
    putName(&p[26], 18, node.shortName);
    putName(&p[44], 64, node.longName);
    char report[64];
    snprintf(report, sizeof(report), "#0001 [%04u] %s", unsigned(counter % 10000), node.report.c_str());
    putName(&p[108], 64, report);
    p[173] = uint8_t(ports.size());
    bool anyReceives = false;
    for (const auto& port : node.ports) anyReceives |= port.receives;
    for (size_t i = 0; i < ports.size(); i++) {
        const ArtNetPortInfo& port = node.ports[ports[i]];
        uint8_t low = uint8_t(port.address & 0x0F);
        if (port.receives) {
            p[174 + i] = 0x80;  // outputs what it receives from Art-Net; DMX512
            // GoodOutputA: data being output; bit 3 while merging sources.
            p[182 + i] = uint8_t((port.active ? 0x80 : 0x00) | (port.merging ? 0x08 : 0x00));
            p[190 + i] = low;  // SwOut
        } else {
            p[174 + i] = 0x40;                       // puts data onto Art-Net; DMX512
            p[178 + i] = port.active ? 0x80 : 0x00;  // GoodInput: data received
            p[186 + i] = low;                        // SwIn
        }
        p[213 + i] = GOOD_OUTPUT_B;
    }
    p[200] = anyReceives ? STYLE_NODE : STYLE_CONTROLLER;
    memcpy(&p[201], node.mac, 6);
    memcpy(&p[207], node.ip, 4);  // bind address: the root device
    p[211] = uint8_t(bindIndex);
    p[212] = STATUS2;
    return p;
}

}  // namespace

ArtNetError ParseArtNet(const uint8_t* d, size_t len, ArtNetPacket& out) {
    out = ArtNetPacket();
    if (d == nullptr || len < 10) return ArtNetError::TooShort;
    if (memcmp(d, ID, sizeof(ID)) != 0) return ArtNetError::Identifier;
    out.opcode = uint16_t(d[8] | (d[9] << 8));
    if (out.opcode != ARTNET_OP_DMX && out.opcode != ARTNET_OP_POLL) {
        out.kind = ArtNetKind::Other;
        return ArtNetError::None;
    }
    if (len < HEADER_LEN) return ArtNetError::TooShort;
    if (unsigned((d[10] << 8) | d[11]) < MIN_VERSION) return ArtNetError::Version;
    if (out.opcode == ARTNET_OP_POLL) {
        out.kind = ArtNetKind::Poll;
        out.pollFlags = len > HEADER_LEN ? d[12] : 0;
        if ((out.pollFlags & POLL_FLAG_TARGETED) && len >= POLL_TARGET_END) {
            out.targeted = true;
            out.targetTop = uint16_t((d[14] << 8) | d[15]);
            out.targetBottom = uint16_t((d[16] << 8) | d[17]);
        }
        return ArtNetError::None;
    }
    if (len < DMX_HEADER_LEN) return ArtNetError::TooShort;
    out.kind = ArtNetKind::Dmx;
    out.sequence = d[12];
    out.physical = d[13];
    if (d[15] & 0x80) return ArtNetError::PortAddress;
    out.portAddress = uint16_t((d[15] << 8) | d[14]);
    unsigned length = unsigned((d[16] << 8) | d[17]);
    // Longer datagrams are allowed (later revisions may append fields).
    if (length < 1 || length > 512 || DMX_HEADER_LEN + length > len) return ArtNetError::Length;
    out.length = uint16_t(length);
    out.data = d + DMX_HEADER_LEN;
    return ArtNetError::None;
}

const char* ArtNetErrorName(ArtNetError e) {
    switch (e) {
        case ArtNetError::None:
            return "none";
        case ArtNetError::TooShort:
            return "too short";
        case ArtNetError::Identifier:
            return "identifier";
        case ArtNetError::Version:
            return "protocol version";
        case ArtNetError::Length:
            return "length";
        case ArtNetError::PortAddress:
            return "port address";
    }
    return "unknown";
}

std::vector<std::vector<uint8_t>> BuildArtPollReplies(const ArtNetNodeInfo& node) {
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < node.ports.size(); i++) {
        bool sameBank = !groups.empty() &&
                        (node.ports[groups.back()[0]].address & 0x7FF0) == (node.ports[i].address & 0x7FF0);
        if (!sameBank || groups.back().size() == PORTS_PER_REPLY) groups.emplace_back();
        groups.back().push_back(i);
    }
    if (groups.empty() && !node.targeted) groups.emplace_back();
    std::vector<std::vector<uint8_t>> out;
    for (size_t g = 0; g < groups.size(); g++) {
        bool wanted = !node.targeted;
        for (size_t i : groups[g]) wanted |= inTarget(node, node.ports[i].address);
        if (wanted)
            out.push_back(reply(node, groups[g], int(g) + 1, node.replyCounter + uint32_t(out.size())));
    }
    return out;
}
