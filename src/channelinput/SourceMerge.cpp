#include "channelinput/SourceMerge.h"

#include <algorithm>
#include <cstring>

namespace {

// Copies count slots and zeroes the rest; the number kept.
uint16_t fill(SourceMerge::Slots& to, const uint8_t* from, size_t count) {
    uint16_t n = uint16_t(std::min<size_t>(count, SOURCE_MERGE_SLOTS));
    if (n) memcpy(to.data(), from, n);
    memset(to.data() + n, 0, SOURCE_MERGE_SLOTS - n);
    return n;
}

}  // namespace

SourceMerge::SourceMerge(size_t max, int64_t timeoutNS) : maxSources(max), timeout(timeoutNS) {}

SourceMerge::Source* SourceMerge::find(const SourceKey& key) {
    for (auto& s : sources)
        if (s.key == key) return &s;
    return nullptr;
}

bool SourceMerge::inOrder(const Source& s, int sequence) const {
    if (sequence < 0 || s.lastSequence < 0) return true;
    int step = int8_t(uint8_t(sequence - s.lastSequence));
    return !(step <= 0 && step > -20);
}

SourceMerge::Source* SourceMerge::admit(const SourceKey& key, std::string_view name, uint8_t priority,
                                        int sequence, int64_t now, Result& r) {
    Expire(now);
    Source* s = find(key);
    if (s && !inOrder(*s, sequence)) {
        r = Result::OutOfOrder;
        return nullptr;
    }
    if (!s) {
        if (sources.size() >= maxSources) {
            r = Result::SourceLimit;
            return nullptr;
        }
        sources.emplace_back();
        s = &sources.back();
        s->key = key;
    }
    if (s->name != name) s->name = name;
    s->priority = priority;
    s->lastSequence = sequence;
    s->lastPacket = now;
    r = Result::Accepted;
    return s;
}

SourceMerge::Result SourceMerge::Receive(const SourceKey& key, std::string_view name, uint8_t priority,
                                         int sequence, const uint8_t* slots, size_t count, int64_t now) {
    Result r;
    Source* s = admit(key, name, priority, sequence, now, r);
    if (!s) return r;
    s->held = false;
    s->hasLevels = true;
    s->slotCount = fill(s->slots, slots, count);
    remerge();
    return r;
}

SourceMerge::Result SourceMerge::Hold(const SourceKey& key, std::string_view name, uint8_t priority,
                                      int sequence, uint16_t syncAddress, const uint8_t* slots, size_t count,
                                      int64_t now) {
    Result r;
    uint8_t before = 0;
    if (Source* old = find(key)) before = old->priority;
    Source* s = admit(key, name, priority, sequence, now, r);
    if (!s) return r;
    s->held = true;
    s->heldSync = syncAddress;
    s->heldCount = fill(s->heldSlots, slots, count);
    // The priority belongs to the held levels too; shown with them.
    s->priority = before;
    s->heldPriority = priority;
    return Result::Held;
}

SourceMerge::Result SourceMerge::ReceivePriorities(const SourceKey& key, std::string_view name,
                                                   uint8_t priority, int sequence, const uint8_t* priorities,
                                                   size_t count, int64_t now) {
    Result r;
    Source* s = admit(key, name, priority, sequence, now, r);
    if (!s) return r;
    fill(s->channelPriorities, priorities, count);
    s->perChannel = true;
    s->lastChannelPriorities = now;
    if (!s->hasLevels) return Result::Held;  // nothing to show before levels come
    remerge();
    return r;
}

bool SourceMerge::Synchronize(const SourceKey& key, uint16_t syncAddress) {
    Source* s = find(key);
    if (!s || !s->held || s->heldSync != syncAddress) return false;
    s->held = false;
    s->hasLevels = true;
    s->slots = s->heldSlots;
    s->slotCount = s->heldCount;
    s->priority = s->heldPriority;
    remerge();
    return true;
}

SourceMerge::Result SourceMerge::Terminate(const SourceKey& key, int sequence, int64_t now) {
    Expire(now);
    Source* s = find(key);
    if (s && !inOrder(*s, sequence)) return Result::OutOfOrder;
    if (s) {
        sources.erase(sources.begin() + (s - sources.data()));
        remerge();
    }
    return Result::Terminated;
}

bool SourceMerge::Expire(int64_t now) {
    size_t before = sources.size();
    sources.erase(std::remove_if(sources.begin(), sources.end(),
                                 [&](const Source& s) { return now - s.lastPacket >= timeout; }),
                  sources.end());
    bool changed = sources.size() != before;
    for (auto& s : sources) {
        if (s.perChannel && now - s.lastChannelPriorities >= timeout) {
            s.perChannel = false;
            changed = true;
        }
    }
    if (changed) remerge();
    return changed;
}

void SourceMerge::merge() const {
    stale = false;
    const Source* only = nullptr;
    size_t withLevels = 0;
    for (const auto& s : sources) {
        if (!s.hasLevels) continue;
        withLevels++;
        only = &s;
    }
    // The common case, one console without per-channel priorities: its
    // levels as sent, nothing past its packet.
    if (withLevels == 1 && !only->perChannel) {
        memcpy(merged.data(), only->slots.data(), only->slotCount);
        memset(merged.data() + only->slotCount, 0, SOURCE_MERGE_SLOTS - only->slotCount);
        return;
    }
    // Per channel: the best priority so far (-1: nobody sources it) and its HTP value.
    std::array<int16_t, SOURCE_MERGE_SLOTS> best;
    best.fill(-1);
    merged.fill(0);
    for (const auto& s : sources) {
        if (!s.hasLevels) continue;
        bool perChannel = s.perChannel;
        for (size_t i = 0; i < SOURCE_MERGE_SLOTS; i++) {
            // A slot past the source's packet is not sent by it, so not
            // sourced by it: a short universe at a higher priority must not
            // darken the rest of a longer one.
            if (i >= s.slotCount) break;
            int p = perChannel ? s.channelPriorities[i] : s.priority;
            if (perChannel && p == 0) continue;  // not sourced by this one
            uint8_t v = s.slots[i];
            if (p > best[i]) {
                best[i] = int16_t(p);
                merged[i] = v;
            } else if (p == best[i]) {
                merged[i] = std::max(merged[i], v);
            }
        }
    }
}

std::vector<SourceMerge::Source> SourceMerge::Sources(int64_t now) const {
    std::vector<Source> out;
    for (const auto& s : sources)
        if (now - s.lastPacket < timeout) out.push_back(s);
    return out;
}

size_t SourceMerge::LiveSources(int64_t now) const {
    size_t n = 0;
    for (const auto& s : sources) n += now - s.lastPacket < timeout;
    return n;
}

bool SourceMerge::Heard(const SourceKey& key, size_t n, int64_t now) const {
    for (const auto& s : sources)
        if (now - s.lastPacket < timeout && memcmp(s.key.data(), key.data(), n) == 0) return true;
    return false;
}

int64_t SourceMerge::LastData() const {
    int64_t last = 0;
    for (const auto& s : sources)
        if (s.hasLevels || s.held) last = std::max(last, s.lastPacket);
    return last;
}
