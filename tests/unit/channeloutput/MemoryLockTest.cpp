// Locking the output thread's memory: reading the capability from
// /proc/self/status, the plan for each privilege, and that every refusal
// falls back or ends in a sentence rather than a failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "channeloutput/MemoryLock.h"

namespace {

const char* STATUS_ROOT =
    "Name:\tlyrd\nUmask:\t0022\nState:\tS (sleeping)\nCapInh:\t0000000000000000\n"
    "CapPrm:\t000001ffffffffff\nCapEff:\t000001ffffffffff\nCapBnd:\t000001ffffffffff\n";
// A service with only CAP_NET_BIND_SERVICE (10) and CAP_SYS_NICE (23).
const char* STATUS_SERVICE = "Name:\tlyrd\nCapPrm:\t0000000000804400\nCapEff:\t0000000000800400\n";

TEST(MemoryLock, ReadsTheEffectiveCapabilityOnly) {
    EXPECT_TRUE(MemoryLock::HasEffectiveCapability(STATUS_ROOT, 14));
    EXPECT_FALSE(MemoryLock::HasEffectiveCapability(STATUS_SERVICE, 14)) << "CapPrm has it, CapEff not";
    EXPECT_TRUE(MemoryLock::HasEffectiveCapability(STATUS_SERVICE, 10));
    EXPECT_TRUE(MemoryLock::HasEffectiveCapability(STATUS_SERVICE, 23));
    EXPECT_FALSE(MemoryLock::HasEffectiveCapability("Name:\tlyrd\n", 14));
    EXPECT_FALSE(MemoryLock::HasEffectiveCapability("CapEff:\tzz\n", 14));
    EXPECT_FALSE(MemoryLock::HasEffectiveCapability("XCapEff:\t0000000000004000\n", 14));
    EXPECT_FALSE(MemoryLock::HasEffectiveCapability(STATUS_ROOT, 64));
}

TEST(MemoryLock, PlanFollowsPrivilegeAndLimit) {
    using MemoryLock::Plan;
    const size_t need = (1 << 20) + (64 << 10);
    EXPECT_EQ(MemoryLock::Choose(true, false, 64 << 10, need), Plan::Everything);
    EXPECT_EQ(MemoryLock::Choose(false, true, 0, need), Plan::Everything);
    // A finite limit never gets MCL_FUTURE, however large it is.
    EXPECT_EQ(MemoryLock::Choose(false, false, uint64_t(1) << 40, need), Plan::Buffers);
    EXPECT_EQ(MemoryLock::Choose(false, false, 8 << 20, need), Plan::Buffers);
    EXPECT_EQ(MemoryLock::Choose(false, false, need, need), Plan::Buffers);
    EXPECT_EQ(MemoryLock::Choose(false, false, need - 1, need), Plan::Nothing);
}

// A pretend system: what each call answers and what was asked of it.
struct Fake {
    static bool cap, unlimited, limitKnown;
    static uint64_t limit;
    static int lockAllError, lockRangeError;
    static int lockAllCalls;
    static std::vector<std::pair<const void*, size_t>> ranges;
    static void reset() {
        cap = unlimited = false;
        limitKnown = true;
        limit = 8 << 20;
        lockAllError = lockRangeError = 0;
        lockAllCalls = 0;
        ranges.clear();
    }
    static MemoryLock::System system() {
        return {[] { return cap; },
                [](bool& u, uint64_t& b) {
                    u = unlimited;
                    b = limit;
                    return limitKnown;
                },
                [] {
                    lockAllCalls++;
                    return lockAllError;
                },
                [](const void* p, size_t n) {
                    ranges.push_back({p, n});
                    return lockRangeError;
                }};
    }
};
bool Fake::cap, Fake::unlimited, Fake::limitKnown;
uint64_t Fake::limit;
int Fake::lockAllError, Fake::lockRangeError, Fake::lockAllCalls;
std::vector<std::pair<const void*, size_t>> Fake::ranges;

uint8_t frame[4096];
uint8_t stack[1024];

TEST(MemoryLock, LocksEverythingWhenPrivilegedAndFallsBackToTheBuffers) {
    Fake::reset();
    Fake::cap = true;
    MemoryLock::Outcome o = MemoryLock::Lock(Fake::system(), frame, sizeof(frame), stack, sizeof(stack));
    EXPECT_TRUE(o.locked);
    EXPECT_EQ(o.plan, MemoryLock::Plan::Everything);
    EXPECT_EQ(Fake::lockAllCalls, 1);
    EXPECT_TRUE(Fake::ranges.empty());

    // The kernel or a container refuses mlockall: the thread's own buffers.
    Fake::reset();
    Fake::unlimited = true;
    Fake::lockAllError = EINVAL;
    o = MemoryLock::Lock(Fake::system(), frame, sizeof(frame), stack, sizeof(stack));
    EXPECT_TRUE(o.locked);
    EXPECT_EQ(o.plan, MemoryLock::Plan::Buffers);
    ASSERT_EQ(Fake::ranges.size(), 2u);
    EXPECT_EQ(Fake::ranges[0], std::make_pair(static_cast<const void*>(frame), sizeof(frame)));
    EXPECT_EQ(Fake::ranges[1], std::make_pair(static_cast<const void*>(stack), sizeof(stack)));
    EXPECT_EQ(o.error, 0);
}

TEST(MemoryLock, UnprivilegedLocksOnlyTheBuffersOrSaysWhyNot) {
    Fake::reset();
    MemoryLock::Outcome o = MemoryLock::Lock(Fake::system(), frame, sizeof(frame), stack, sizeof(stack));
    EXPECT_TRUE(o.locked);
    EXPECT_EQ(o.plan, MemoryLock::Plan::Buffers);
    EXPECT_EQ(Fake::lockAllCalls, 0) << "no MCL_FUTURE under a finite limit";
    EXPECT_EQ(Fake::ranges.size(), 2u);
    EXPECT_NE(o.text.find("CAP_IPC_LOCK"), std::string::npos) << o.text;

    // The limit is below what the buffers need: nothing is tried.
    Fake::reset();
    Fake::limit = 2048;
    o = MemoryLock::Lock(Fake::system(), frame, sizeof(frame), stack, sizeof(stack));
    EXPECT_FALSE(o.locked);
    EXPECT_EQ(o.plan, MemoryLock::Plan::Nothing);
    EXPECT_TRUE(Fake::ranges.empty());
    EXPECT_NE(o.text.find("RLIMIT_MEMLOCK 2 KiB is below 5 KiB"), std::string::npos) << o.text;

    // mlock refuses (another locker used up the limit): the error, not a crash.
    Fake::reset();
    Fake::lockRangeError = ENOMEM;
    o = MemoryLock::Lock(Fake::system(), frame, sizeof(frame), stack, sizeof(stack));
    EXPECT_FALSE(o.locked);
    EXPECT_EQ(o.error, ENOMEM);
    EXPECT_NE(o.text.find("not locked"), std::string::npos) << o.text;

    // The limit cannot be read: treated as none.
    Fake::reset();
    Fake::limitKnown = false;
    o = MemoryLock::Lock(Fake::system(), frame, sizeof(frame), stack, sizeof(stack));
    EXPECT_FALSE(o.locked);
    EXPECT_EQ(o.plan, MemoryLock::Plan::Nothing);
}

}  // namespace
