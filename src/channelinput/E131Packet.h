// sACN (ANSI E1.31-2018) datagrams as received: a pure parser over the bytes
// of one UDP datagram.  Every layer is checked (preamble, ACN identifier,
// flags and lengths of the root, framing and DMP layers against the datagram
// length, each vector, the DMP address and data type, first address,
// increment and property count); nothing is read past `len`.
//
// Threading: none; pure functions.
#pragma once

#include <cstddef>
#include <cstdint>

#define E131_INPUT_PORT 5568
#define E131_INPUT_MAX_UNIVERSE 63999
#define E131_DISCOVERY_UNIVERSE 64214
#define E131_DISCOVERY_MAX_LEN 1144  // a page of 512 universes
#define E131_DISCOVERY_PAGE_UNIVERSES 512

enum class E131Kind { Data, Sync, Discovery };

// Why a datagram was refused; None when it parsed.
enum class E131Error {
    None,
    TooShort,
    Preamble,       // preamble or post-amble size
    AcnIdentifier,  // not "ASC-E1.17"
    RootLength,     // root layer flags and length
    RootVector,
    FramingLength,
    FramingVector,
    Priority,  // above 200
    Universe,  // outside 1-63999 (a data packet's universe, a sync packet's address)
    DmpLength,
    DmpVector,
    AddressType,  // address and data type not 0xa1
    FirstAddress,
    Increment,
    PropertyCount,  // 0, above 513, or not what the datagram holds
    DiscoveryList,  // universe list layer: vector, length, page past the last
};

struct E131Packet {
    E131Kind kind = E131Kind::Data;
    uint8_t cid[16] = {0};
    char sourceName[65] = {0};  // NUL-terminated copy (data and discovery)
    uint8_t priority = 0;
    uint16_t syncAddress = 0;  // data: 0 unsynchronised; sync: the address it releases
    uint8_t sequence = 0;
    uint8_t options = 0;
    uint16_t universe = 0;  // data packets; also set on a refused data packet once readable
    uint8_t startCode = 0;
    const uint8_t* slots = nullptr;  // points into the datagram
    uint16_t slotCount = 0;          // 0-512, start code not counted
    // Universe discovery: this page of the source's list, 16-bit universe
    // numbers (big-endian) pointing into the datagram.
    uint8_t page = 0, lastPage = 0;
    const uint8_t* universeList = nullptr;
    uint16_t universeCount = 0;

    bool preview() const { return (options & 0x80) != 0; }
    bool terminated() const { return (options & 0x40) != 0; }
    // After synchronisation is lost: 1 = show packets as they come, 0 = keep
    // the last synchronised look until synchronisation resumes.
    bool forceSynchronization() const { return (options & 0x20) != 0; }
    uint16_t listedUniverse(size_t i) const {
        return uint16_t((universeList[2 * i] << 8) | universeList[2 * i + 1]);
    }
};

// Parses one datagram; on E131Error::None `out` describes it.
E131Error ParseE131(const uint8_t* data, size_t len, E131Packet& out);
// Short text of an error for logs and statistics ("dmp length", ...).
const char* E131ErrorName(E131Error e);
