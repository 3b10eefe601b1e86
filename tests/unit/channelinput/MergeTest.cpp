// Merging of input sources, with time driven by the test: priorities,
// per-channel highest-takes-precedence, timeouts, terminate, sequence order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "channelinput/SourceMerge.h"

namespace {

const int64_t MS = 1000000;
const int64_t TIMEOUT = 2500 * MS;

SourceKey key(uint8_t n) {
    SourceKey k{};
    k.fill(n);
    return k;
}

std::vector<uint8_t> merged(const SourceMerge& m, size_t n) {
    return {m.Merged(), m.Merged() + n};
}

SourceMerge::Result send(SourceMerge& m, uint8_t src, uint8_t prio, int seq, std::vector<uint8_t> d,
                         int64_t t) {
    return m.Receive(key(src), "s" + std::to_string(src), prio, seq, d.data(), d.size(), t);
}

}  // namespace

TEST(SourceMerge, HigherPriorityWinsAndLowerTakesOverAfterTimeout) {
    SourceMerge m(6, TIMEOUT);
    send(m, 1, 100, 0, {10, 10, 10}, 0);
    send(m, 2, 150, 0, {1, 2}, 1 * MS);
    // The third slot is not in the higher source's packet: the lower one's.
    EXPECT_EQ(merged(m, 3), (std::vector<uint8_t>{1, 2, 10}));
    // The lower keeps sending; the higher goes quiet after 100 ms.
    for (int i = 1; i <= 30; i++) {
        int64_t t = i * 100 * MS;
        send(m, 1, 100, i, {10, 10, 10}, t);
        if (t < 100 * MS + TIMEOUT)
            EXPECT_EQ(merged(m, 3)[0], 1) << t;
        else
            EXPECT_EQ(merged(m, 3), (std::vector<uint8_t>{10, 10, 10})) << t;
    }
    EXPECT_EQ(m.SourceCount(), 1u);
}

TEST(SourceMerge, EqualPriorityMergesHighestPerChannel) {
    SourceMerge m(6, TIMEOUT);
    send(m, 1, 100, 0, {200, 0, 50, 7}, 0);
    send(m, 2, 100, 0, {100, 80, 60}, 0);
    send(m, 3, 90, 0, {255, 255, 255, 255, 255}, 0);  // lower priority: no say ...
    // ... but in the fifth slot, which only it sends.
    EXPECT_EQ(merged(m, 6), (std::vector<uint8_t>{200, 80, 60, 7, 255, 0}));
    // A source lowering a channel lowers the merge only to the other's level.
    send(m, 1, 100, 1, {0, 0, 0, 0}, 1);
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{100, 80, 60, 0}));
    // A source raising its priority takes over alone.
    send(m, 2, 120, 1, {1}, 2);
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST(SourceMerge, TerminateDropsAtOnce) {
    SourceMerge m(6, TIMEOUT);
    send(m, 1, 100, 0, {5}, 0);
    send(m, 2, 200, 0, {9}, 0);
    EXPECT_EQ(m.Terminate(key(2), 1, MS), SourceMerge::Result::Terminated);
    EXPECT_EQ(merged(m, 1)[0], 5);
    EXPECT_EQ(m.SourceCount(), 1u);
    // An unknown source terminating changes nothing.
    EXPECT_EQ(m.Terminate(key(7), 0, MS), SourceMerge::Result::Terminated);
    EXPECT_EQ(m.Terminate(key(1), 1, MS), SourceMerge::Result::Terminated);
    EXPECT_EQ(m.SourceCount(), 0u);
    EXPECT_EQ(merged(m, 1)[0], 0);
}

TEST(SourceMerge, OutOfOrderAndDuplicatePacketsAreDiscarded) {
    SourceMerge m(6, TIMEOUT);
    using R = SourceMerge::Result;
    EXPECT_EQ(send(m, 1, 100, 50, {50}, 0), R::Accepted);
    EXPECT_EQ(send(m, 1, 100, 50, {99}, 1), R::OutOfOrder) << "duplicate";
    EXPECT_EQ(send(m, 1, 100, 49, {49}, 2), R::OutOfOrder);
    EXPECT_EQ(send(m, 1, 100, 31, {31}, 3), R::OutOfOrder) << "19 back";
    EXPECT_EQ(merged(m, 1)[0], 50);
    EXPECT_EQ(send(m, 1, 100, 30, {30}, 4), R::Accepted) << "20 back: a restarted sender";
    EXPECT_EQ(send(m, 1, 100, 31, {31}, 5), R::Accepted);
    // Wrap-around counts forward.
    send(m, 2, 100, 255, {1}, 6);
    EXPECT_EQ(send(m, 2, 100, 0, {2}, 7), R::Accepted);
    EXPECT_EQ(send(m, 2, 100, 250, {3}, 8), R::OutOfOrder);
    // Sequence checks are per source: another source's numbers do not matter.
    EXPECT_EQ(send(m, 3, 100, 31, {0}, 9), R::Accepted);
    // Unnumbered packets are always in order.
    EXPECT_EQ(send(m, 4, 100, -1, {0}, 10), R::Accepted);
    EXPECT_EQ(send(m, 4, 100, -1, {0}, 11), R::Accepted);
    // A late terminate is out of order too and leaves the source.
    EXPECT_EQ(m.Terminate(key(1), 20, 12), R::OutOfOrder);
    EXPECT_EQ(m.SourceCount(), 4u);
}

TEST(SourceMerge, SourceLimitAndExpiryFreeASlot) {
    SourceMerge m(2, 10000 * MS);
    using R = SourceMerge::Result;
    EXPECT_EQ(send(m, 1, 0, -1, {1}, 0), R::Accepted);
    EXPECT_EQ(send(m, 2, 0, -1, {2}, 0), R::Accepted);
    EXPECT_EQ(send(m, 3, 0, -1, {3}, 0), R::SourceLimit);
    EXPECT_EQ(merged(m, 1)[0], 2);
    send(m, 2, 0, -1, {2}, 9000 * MS);
    // Source 1 silent for 10 s: dropped, and the newcomer gets its place.
    EXPECT_EQ(send(m, 3, 0, -1, {3}, 10000 * MS), R::Accepted);
    EXPECT_EQ(m.SourceCount(), 2u);
    EXPECT_EQ(merged(m, 1)[0], 3);
    EXPECT_EQ(m.Sources(10000 * MS).size(), 2u);
    EXPECT_EQ(m.Sources(19000 * MS).size(), 1u);
    EXPECT_TRUE(m.Expire(30000 * MS));
    EXPECT_EQ(m.SourceCount(), 0u);
    EXPECT_EQ(merged(m, 1)[0], 0);
}

TEST(SourceMerge, ShorterPacketZeroesTheChannelsItNoLongerSends) {
    SourceMerge m(6, TIMEOUT);
    send(m, 1, 100, 0, {9, 9, 9, 9}, 0);
    send(m, 1, 100, 1, {8}, 1);
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{8, 0, 0, 0}));
    std::vector<uint8_t> big(600, 4);  // more than a universe: cut to 512
    send(m, 1, 100, 2, big, 2);
    EXPECT_EQ(m.Merged()[511], 4);
}

TEST(SourceMerge, SlotsASourceDoesNotSendAreLeftToTheOthers) {
    // A 16-slot console at priority 100 and a 4-slot one at 120: the short
    // one wins its four channels only.
    SourceMerge m(6, TIMEOUT);
    send(m, 1, 100, 0, std::vector<uint8_t>(16, 50), 0);
    send(m, 2, 120, 0, {90, 90, 90, 90}, 1 * MS);
    std::vector<uint8_t> want(17, 50);
    for (int i = 0; i < 4; i++) want[i] = 90;
    want[16] = 0;  // nobody sends slot 17
    EXPECT_EQ(merged(m, 17), want);
    // Equal priorities: the long source's slots past the short one's stay too.
    send(m, 2, 100, 1, {10, 90}, 2 * MS);
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{50, 90, 50, 50}));
    // Per-channel priorities of a short source do not reach past its levels.
    std::vector<uint8_t> prio(16, 200);
    m.ReceivePriorities(key(2), "s2", 100, 2, prio.data(), prio.size(), 3 * MS);
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{10, 90, 50, 50}));
}

TEST(SourceMerge, PerChannelPrioritiesThenHighestWinsAndZeroMeansNotSourced) {
    SourceMerge m(6, TIMEOUT);
    std::vector<uint8_t> prio = {150, 0, 100};
    // Priorities alone source nothing: the source has sent no levels yet.
    m.ReceivePriorities(key(2), "b", 100, 1, prio.data(), prio.size(), 0);
    send(m, 1, 100, 1, {10, 10, 10, 10}, 0);
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{10, 10, 10, 10}));
    send(m, 2, 100, 2, {50, 50, 5, 60}, 10 * MS);
    // Channel 1: 150 over 100; channel 2: not sourced by B; channel 3: equal,
    // highest wins; channel 4: B gives it 0 (past its priorities).
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{50, 10, 10, 10}));
    // B's priorities stop while its levels go on: its packet priority again.
    send(m, 2, 100, 3, {50, 50, 5, 60}, 2000 * MS);
    send(m, 1, 100, 2, {10, 10, 10, 10}, 2000 * MS);
    EXPECT_TRUE(m.Expire(2600 * MS));
    EXPECT_EQ(merged(m, 4), (std::vector<uint8_t>{50, 50, 10, 60}));
}

TEST(SourceMerge, HeldLevelsShowOnlyWhenTheirSynchronisationComes) {
    SourceMerge m(6, TIMEOUT);
    send(m, 1, 100, 1, {1, 1}, 0);
    std::vector<uint8_t> next = {9, 9};
    EXPECT_EQ(m.Hold(key(1), "s1", 120, 2, 7, next.data(), next.size(), MS), SourceMerge::Result::Held);
    EXPECT_EQ(merged(m, 2), (std::vector<uint8_t>{1, 1})) << "held, not shown";
    EXPECT_EQ(m.Sources(MS)[0].lastPacket, MS) << "the source stays alive";
    EXPECT_FALSE(m.Synchronize(key(1), 8)) << "another address";
    EXPECT_FALSE(m.Synchronize(key(2), 7)) << "another source";
    EXPECT_TRUE(m.Synchronize(key(1), 7));
    EXPECT_EQ(merged(m, 2), (std::vector<uint8_t>{9, 9}));
    EXPECT_EQ(m.Sources(MS)[0].priority, 120) << "its priority shows with it";
    EXPECT_FALSE(m.Synchronize(key(1), 7)) << "nothing held any more";
}

namespace {

// The merge rule written out plainly, over a model of what each source has
// sent: what every read of Merged() must equal, however many packets came
// between reads.
struct ModelSource {
    bool hasLevels = false;
    int priority = 0;
    std::vector<uint8_t> slots;
    bool perChannel = false;
    std::vector<uint8_t> channelPriorities;  // SOURCE_MERGE_SLOTS entries while perChannel
    int64_t lastPacket = 0, lastChannelPriorities = 0;
    bool held = false;
    int heldPriority = 0;
    std::vector<uint8_t> heldSlots;
};

struct Model {
    std::map<uint8_t, ModelSource> sources;

    void expire(int64_t now) {
        for (auto it = sources.begin(); it != sources.end();) {
            if (now - it->second.lastPacket >= TIMEOUT) {
                it = sources.erase(it);
                continue;
            }
            if (it->second.perChannel && now - it->second.lastChannelPriorities >= TIMEOUT)
                it->second.perChannel = false;
            ++it;
        }
    }
    std::vector<uint8_t> merged() const {
        std::vector<uint8_t> out(SOURCE_MERGE_SLOTS, 0);
        std::vector<int> best(SOURCE_MERGE_SLOTS, -1);
        for (const auto& kv : sources) {
            const ModelSource& s = kv.second;
            if (!s.hasLevels) continue;
            for (size_t i = 0; i < s.slots.size(); i++) {
                int p = s.perChannel ? s.channelPriorities[i] : s.priority;
                if (s.perChannel && p == 0) continue;
                if (p > best[i]) {
                    best[i] = p;
                    out[i] = s.slots[i];
                } else if (p == best[i]) {
                    out[i] = std::max(out[i], s.slots[i]);
                }
            }
        }
        return out;
    }
};

}  // namespace

// Random traffic from four sources (levels of every length, per-channel
// priorities with zeros, held levels and their synchronisation, terminates,
// sources timing out): read after every packet and read once per frame of
// several packets, the merge is byte for byte the rule's.
TEST(SourceMerge, MergeReadPerFrameEqualsTheRulePacketByPacket) {
    std::mt19937 rng(41);
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    SourceMerge perPacket(16, TIMEOUT), perFrame(16, TIMEOUT);
    Model model;
    std::map<uint8_t, int> sequence;
    int64_t now = 0;
    int singleSourceReads = 0, mergingReads = 0;
    for (int step = 0; step < 6000; step++) {
        now += pick(4) == 0 ? pick(900) * MS : pick(3) * MS;
        // Source 1 talks most; 4 rarely, so it times out now and then.  In
        // every other stretch source 1 talks alone, levels only, and the
        // others time out.
        bool solo = (step / 750) % 2 == 1;
        static const uint8_t weights[] = {1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
        uint8_t src = solo ? 1 : weights[pick(10)];
        int seq = sequence[src] = (sequence[src] + 1) & 0xff;
        std::vector<uint8_t> data(size_t(pick(6) == 0 ? pick(SOURCE_MERGE_SLOTS + 1) : SOURCE_MERGE_SLOTS));
        for (auto& b : data) b = uint8_t(pick(4) * 60);
        uint8_t prio = uint8_t(100 + 50 * pick(2));
        int op = pick(20);
        if (solo && (op == 1 || op == 2)) op = 5;
        if (op == 1 || op == 2)
            for (auto& b : data) b = uint8_t(pick(3) * 100);  // per-channel priorities; 0: not sourced
        SourceMerge::Result want = SourceMerge::Result::Accepted;
        for (SourceMerge* m : {&perPacket, &perFrame}) {
            SourceKey k = key(src);
            if (op == 0) {
                want = m->Terminate(k, seq, now);
            } else if (op <= 2) {
                m->ReceivePriorities(k, "s", prio, seq, data.data(), data.size(), now);
            } else if (op == 3) {
                m->Hold(k, "s", prio, seq, 7, data.data(), data.size(), now);
            } else if (op == 4) {
                m->Synchronize(k, 7);
            } else {
                m->Receive(k, "s", prio, seq, data.data(), data.size(), now);
            }
        }
        // The model of what that packet did.
        if (op != 4) model.expire(now);
        ModelSource* s = nullptr;
        if (op != 4 && op != 0) {
            bool fresh = !model.sources.count(src);
            s = &model.sources[src];
            int before = fresh ? 0 : s->priority;
            s->priority = prio;
            s->lastPacket = now;
            if (op <= 2) {
                s->channelPriorities.assign(SOURCE_MERGE_SLOTS, 0);
                std::copy(data.begin(), data.end(), s->channelPriorities.begin());
                s->perChannel = true;
                s->lastChannelPriorities = now;
            } else if (op == 3) {
                s->held = true;
                s->heldSlots = data;
                s->heldPriority = prio;
                s->priority = before;
            } else {
                s->held = false;
                s->hasLevels = true;
                s->slots = data;
            }
        } else if (op == 0) {
            model.sources.erase(src);
            EXPECT_EQ(want, SourceMerge::Result::Terminated);
        } else if (model.sources.count(src) && model.sources[src].held) {
            s = &model.sources[src];
            s->held = false;
            s->hasLevels = true;
            s->slots = s->heldSlots;
            s->priority = s->heldPriority;
        }
        if (pick(8) == 0) {
            now += pick(3) * MS;
            perPacket.Expire(now);
            perFrame.Expire(now);
            model.expire(now);
        }
        std::vector<uint8_t> expected = model.merged();
        ASSERT_EQ(merged(perPacket, SOURCE_MERGE_SLOTS), expected) << "step " << step;
        // A console frame: several packets between the output's reads.
        if (step % 5 == 4) {
            ASSERT_EQ(merged(perFrame, SOURCE_MERGE_SLOTS), expected) << "step " << step;
            size_t levels = 0;
            bool perChannel = false;
            for (const auto& kv : model.sources) {
                levels += kv.second.hasLevels;
                perChannel |= kv.second.hasLevels && kv.second.perChannel;
            }
            (levels == 1 && !perChannel ? singleSourceReads : mergingReads)++;
        }
    }
    // Both ways of merging were exercised, not just one.
    EXPECT_GT(singleSourceReads, 50);
    EXPECT_GT(mergingReads, 50);
}
