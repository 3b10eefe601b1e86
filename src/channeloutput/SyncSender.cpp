#include "channeloutput/SyncSender.h"

#include <atomic>

namespace {
// Constant-initialised, so a sender registered during static initialisation
// of another file is never overwritten.
std::atomic<SyncSender*> registered{nullptr};
}  // namespace

SyncSender* syncSender() {
    return registered.load(std::memory_order_acquire);
}

void SetSyncSender(SyncSender* sender) {
    registered.store(sender, std::memory_order_release);
}
