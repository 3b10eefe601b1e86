#include "channeloutput/MemoryLock.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifndef MCL_ONFAULT
#define MCL_ONFAULT 4  // Linux 4.4; older C libraries lack the name
#endif

namespace MemoryLock {

namespace {

const int CAP_IPC_LOCK_NUMBER = 14;

bool realCap() {
    std::ifstream f("/proc/self/status");
    std::stringstream text;
    text << f.rdbuf();
    return HasEffectiveCapability(text.str(), CAP_IPC_LOCK_NUMBER);
}

bool realLimit(bool& unlimited, uint64_t& bytes) {
    struct rlimit r {};
    if (getrlimit(RLIMIT_MEMLOCK, &r) != 0) return false;
    unlimited = r.rlim_cur == RLIM_INFINITY;
    bytes = unlimited ? 0 : uint64_t(r.rlim_cur);
    return true;
}

int realLockAll() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory would be locked page by page as it is
    // touched; a sanitized build locks only the thread's own ranges.
    return EPERM;
#else
    return mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0 ? 0 : errno;
#endif
}

int realLockRange(const void* p, size_t n) {
    return mlock(p, n) == 0 ? 0 : errno;
}

std::string kib(uint64_t bytes) {
    return std::to_string(bytes / 1024) + " KiB";
}

}  // namespace

bool HasEffectiveCapability(const std::string& procStatus, int cap) {
    static const char key[] = "CapEff:";
    size_t at = procStatus.find(key);
    if (at == std::string::npos || (at > 0 && procStatus[at - 1] != '\n')) return false;
    const char* p = procStatus.c_str() + at + sizeof(key) - 1;
    while (*p == ' ' || *p == '\t') p++;
    char* end = nullptr;
    errno = 0;
    unsigned long long mask = strtoull(p, &end, 16);
    if (end == p || errno != 0 || cap < 0 || cap > 63) return false;
    return (mask >> cap) & 1ULL;
}

Plan Choose(bool capIpcLock, bool unlimited, uint64_t limitBytes, size_t bufferBytes) {
    if (capIpcLock || unlimited) return Plan::Everything;
    return limitBytes >= bufferBytes ? Plan::Buffers : Plan::Nothing;
}

const System& RealSystem() {
    static const System sys{realCap, realLimit, realLockAll, realLockRange};
    return sys;
}

Outcome Lock(const System& sys, const void* buffer, size_t bufferBytes, const void* stack,
             size_t stackBytes) {
    Outcome o;
    bool unlimited = false;
    uint64_t limit = 0;
    if (!sys.memlockLimit(unlimited, limit)) limit = 0;
    bool cap = sys.capIpcLock();
    size_t need = bufferBytes + stackBytes;
    o.plan = Choose(cap, unlimited, limit, need);
    if (o.plan == Plan::Everything) {
        o.error = sys.lockAll();
        if (o.error == 0) {
            o.locked = true;
            o.text =
                "Channel output: the daemon's memory is locked as it is used (no page faults on the "
                "output path)";
            return o;
        }
        // A kernel without MCL_ONFAULT, or a container that refuses it:
        // the output thread's own buffers are worth locking still.
        o.plan = Choose(false, false, unlimited ? UINT64_MAX : limit, need);
    }
    if (o.plan == Plan::Buffers) {
        int err = sys.lockRange(buffer, bufferBytes);
        if (err == 0 && stackBytes) err = sys.lockRange(stack, stackBytes);
        if (err == 0) {
            o.locked = true;
            o.error = 0;
            o.text = "Channel output: the output thread's buffers and stack are locked in memory (" +
                     kib(need) +
                     "); the rest of the daemon is not (needs CAP_IPC_LOCK or LimitMEMLOCK=infinity)";
            return o;
        }
        o.error = err;
    }
    o.locked = false;
    o.text =
        "Channel output: memory not locked (" +
        std::string(o.error ? strerror(o.error) : "RLIMIT_MEMLOCK " + kib(limit) + " is below " + kib(need)) +
        "); a page fault can delay a frame when memory is short (needs CAP_IPC_LOCK or "
        "LimitMEMLOCK=infinity)";
    return o;
}

}  // namespace MemoryLock
