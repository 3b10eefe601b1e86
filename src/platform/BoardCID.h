// The board's own identity on the show network, and the public form of its
// system ID.
//
// The E1.31 CID says which source a packet comes from; receivers merge and
// order packets by it.  Boards are often flashed from one card image, so
// anything derived from the machine (DMI UUID, /etc/machine-id, the host
// name) is the same on all of them, and a receiver takes two boards for one
// source.  So the CID is random, made at the board's first start and kept in
// the media folder (file "board-cid", one UUID text line, written whole).  A
// card copied after that first start still carries the same CID: when the
// inputs hear it from an address that is not this board's, Renew makes a new
// one, says why once in the log and goes on; the outputs pick the new one up
// at their next frame (Generation changes).
//
// PublicId turns the "SystemUUID" setting (which may be the machine-id, which
// must not leave the machine) into a stable ID that is safe to show.
//
// Threading: every function may be called from any thread (one small lock).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace BoardCID {

using CID = std::array<uint8_t, 16>;

// The board's CID: read from the file, or made and saved at first use.
CID Get();
// Counts renewals: a sender compares it with the one its CID came with.
uint32_t Generation();
// A new random CID, saved; `why` goes into the one warning line.
CID Renew(const std::string& why);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" text; Parse takes that form only
// (lower or upper case) and refuses the nil UUID.
std::string Format(const CID& cid);
bool Parse(const std::string& text, CID& out);
// A random version 4 UUID from the kernel's generator.
CID Random();

// The first 16 bytes of SHA-256("lyrd board id:" + systemUUID) as a UUID
// (version 8): stable for the board, yet it does not give the ID away.
std::string PublicId(const std::string& systemUUID);

// Where the CID is kept (the media folder's "board-cid"); tests point it
// elsewhere and forget the cached value.
std::string Path();
void SetPathForTests(const std::string& path);

}  // namespace BoardCID
