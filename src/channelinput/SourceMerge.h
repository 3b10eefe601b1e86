// The sources of one input universe and the data they merge to.
//
// A source is known by a 16-byte key (an sACN CID, or an Art-Net sender's
// address and Physical port).  Each channel is merged on its own: the
// highest priority that sources it wins, and sources of that priority are
// merged highest-takes-precedence.  Slots past the end of a source's packet
// are not sourced by it (a 4-slot packet at a higher priority leaves slots
// 5 onwards to the others).  A source's priority for a channel is its packets' priority, or,
// while it sends per-channel priorities (sACN start code 0xDD, the practice
// of consoles and of receivers that show them), the priority it gives that
// channel; 0 there means the source does not source the channel at all.
// Per-channel priorities that stop for `timeout` fall back to the packet
// priority.  A source counts only once it has sent levels.
//
// Levels may be held instead of shown (sACN synchronisation): a held packet
// keeps the source alive but changes nothing until Synchronize with its
// synchronisation address shows it; a newer held packet replaces an older.
//
// A source is dropped `timeout` after its last packet, or at once when it
// says it terminates.  Packets whose sequence number steps back by less than
// 20 (signed 8-bit difference in (-20, 0]) are out of order and discarded;
// sequence -1 means the sender does not number its packets.  Levels and
// per-channel priorities share the numbering, as senders interleave them.
//
// The merge is worked out when it is read (Merged), not at every packet: a
// console sends each universe once a frame and the output reads it once a
// frame, so a frame costs one merge per universe that changed, and a universe
// with one plain source costs a copy.  The result is the same as merging
// after every packet.
//
// Time is passed in (monotonic ns), so tests drive the timeouts.
// Threading: none; the owner locks (Merged too: it updates the cached result).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#define SOURCE_MERGE_SLOTS 512

using SourceKey = std::array<uint8_t, 16>;

class SourceMerge {
public:
    enum class Result { Accepted, Held, OutOfOrder, SourceLimit, Terminated };

    using Slots = std::array<uint8_t, SOURCE_MERGE_SLOTS>;
    struct Source {
        SourceKey key{};
        std::string name;
        uint8_t priority = 0;
        int lastSequence = -1;
        int64_t lastPacket = 0;
        bool hasLevels = false;
        Slots slots{};
        uint16_t slotCount = 0;
        // Per-channel priorities, while they keep coming.
        bool perChannel = false;
        Slots channelPriorities{};
        int64_t lastChannelPriorities = 0;
        // Levels waiting for a synchronisation packet.
        bool held = false;
        uint16_t heldSync = 0;
        uint8_t heldPriority = 0;
        Slots heldSlots{};
        uint16_t heldCount = 0;
    };

    SourceMerge(size_t maxSources, int64_t timeoutNS);

    // Levels shown now.
    // The name is copied only when it differs from the source's last one.
    Result Receive(const SourceKey& key, std::string_view name, uint8_t priority, int sequence,
                   const uint8_t* slots, size_t count, int64_t now);
    // Levels held until Synchronize(key, syncAddress); Held when kept.
    Result Hold(const SourceKey& key, std::string_view name, uint8_t priority, int sequence,
                uint16_t syncAddress, const uint8_t* slots, size_t count, int64_t now);
    // Per-channel priorities (start code 0xDD); channels past `count` get 0.
    // Held while the source has sent no levels (nothing changes yet).
    Result ReceivePriorities(const SourceKey& key, std::string_view name, uint8_t priority, int sequence,
                             const uint8_t* priorities, size_t count, int64_t now);
    // Shows the held levels of `key` waiting for `syncAddress`; true when
    // something was held.
    bool Synchronize(const SourceKey& key, uint16_t syncAddress);
    // A packet saying the source stops: it is dropped at once (when in order).
    Result Terminate(const SourceKey& key, int sequence, int64_t now);
    // Drops sources silent for the timeout and per-channel priorities that
    // stopped; true when the merge changed.
    bool Expire(int64_t now);

    // The merged channels (SOURCE_MERGE_SLOTS bytes), as of the last change;
    // merged now when something changed since the last call.
    const uint8_t* Merged() const {
        if (stale) merge();
        return merged.data();
    }
    // Sources heard within the timeout, and how many.
    std::vector<Source> Sources(int64_t now) const;
    size_t LiveSources(int64_t now) const;
    // Whether a source heard within the timeout has a key beginning with
    // key's first n bytes (an Art-Net sender on any Physical port).
    bool Heard(const SourceKey& key, size_t n, int64_t now) const;
    // Last accepted packet of any source with levels (shown or held), 0 with none.
    int64_t LastData() const;
    size_t SourceCount() const { return sources.size(); }

private:
    Source* find(const SourceKey& key);
    // The source for a packet: found or added, checked for order; nullptr
    // with `r` set when the packet is refused.
    Source* admit(const SourceKey& key, std::string_view name, uint8_t priority, int sequence, int64_t now,
                  Result& r);
    bool inOrder(const Source& s, int sequence) const;
    // What a source sends changed: the next Merged() merges again.
    void remerge() { stale = true; }
    void merge() const;

    size_t maxSources;
    int64_t timeout;
    std::vector<Source> sources;
    // Worked out by Merged() when stale.
    mutable Slots merged{};
    mutable bool stale = false;
};
