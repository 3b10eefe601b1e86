// Keeps the pages the channel-output thread touches in memory, so a frame
// never waits for the kernel to read code or data back from the card (a
// major page fault on an SD card costs milliseconds to tens of them).
//
// With the privilege to lock without limit (CAP_IPC_LOCK, or RLIMIT_MEMLOCK
// unlimited, e.g. LimitMEMLOCK=infinity), the whole process is locked as it
// touches pages: mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT).  ONFAULT
// leaves untouched memory (thread stacks, reserved heap) out, so resident
// memory does not grow; what the daemon has used stays.  Without it the
// output thread locks only its own working set (the frame buffer and a
// pre-touched stretch of its stack) within the limit: a finite limit is never
// combined with MCL_FUTURE, under which a later allocation past the limit
// would fail.  Any refusal is reported once (info) and the thread runs on
// unlocked.
//
// Threading: LockOutputThreadMemory is called on the output thread; the
// rest are pure or stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MemoryLock {

enum class Plan {
    Everything,  // mlockall, pages locked as they are touched
    Buffers,     // mlock of the output thread's own buffers and stack
    Nothing,     // the limit leaves no room for even those
};

// Whether /proc/self/status text shows `cap` (a capability number) in CapEff.
bool HasEffectiveCapability(const std::string& procStatus, int cap);
// The plan for a process with (or without) CAP_IPC_LOCK and the given
// RLIMIT_MEMLOCK soft limit (`unlimited`: RLIM_INFINITY) that needs
// `bufferBytes` locked for its own buffers.
Plan Choose(bool capIpcLock, bool unlimited, uint64_t limitBytes, size_t bufferBytes);

// What a locking attempt does; tests pass their own.
struct System {
    bool (*capIpcLock)();
    bool (*memlockLimit)(bool& unlimited, uint64_t& bytes);  // false: unknown
    int (*lockAll)();                                        // 0 or an errno
    int (*lockRange)(const void* p, size_t n);               // 0 or an errno
};
const System& RealSystem();

struct Outcome {
    Plan plan = Plan::Nothing;
    bool locked = false;  // the plan's locking succeeded
    int error = 0;        // errno of the call that failed
    std::string text;     // one line for the log
};

// Locks `buffer` (n bytes) and `stack` (n bytes, already touched) as the plan
// allows.  Never fails hard.
Outcome Lock(const System& sys, const void* buffer, size_t bufferBytes, const void* stack, size_t stackBytes);

}  // namespace MemoryLock
