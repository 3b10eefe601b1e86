// What the two receivers of this folder (the sACN input, the board's shared
// Art-Net port) share below their protocols: the receiving UDP socket and
// the eventfd another thread wakes their poll loop with.
//
// Threading: OpenInputSocket is a plain function.  A WakeFd is signalled from
// any thread and read by the one loop that polls it; it is held in a
// shared_ptr by both sides, so the descriptor stays open while either may
// still use it.
#pragma once

#include <cstdint>

// A UDP socket bound to `port` on every interface: non-blocking,
// close-on-exec, shared with other programs of the board (SO_REUSEADDR) and
// with a receive buffer for a burst of several hundred universes.  -1 when
// it cannot be opened or bound (logged, naming `who`).
int OpenInputSocket(uint16_t port, const char* who);

struct WakeFd {
    int fd = -1;  // -1 when the eventfd could not be made

    WakeFd();
    ~WakeFd();
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;

    void signal();
    // Reads the counter back to zero; true when it had been signalled.
    bool take();
};
