// What the UDP outputs (E1.31, Art-Net, DDP) share: a socket sized for one
// frame's packets, one frame sent with sendmmsg, and the channel ranges of a
// list of universes.
//
// Threading: stateless; a socket is used by the one thread that sends on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "channeloutput/ChannelOutputs.h"

namespace UdpBatch {

// A UDP socket (close-on-exec) whose send buffer holds two
// frames of `frameBytes` (at least 1 MiB), so sendmmsg never stalls on a busy
// link, with multicast loop off; -1 (errno set) when no socket can be made.
int OpenSocket(size_t frameBytes);

// An IPv4 UDP destination; ip in network byte order.
struct sockaddr_in Destination(uint32_t ip, uint16_t port);

// Sends every message of a frame, retrying after EINTR. A message whose send
// fails is skipped so one unreachable destination does not stop the rest;
// onError gets its index and errno. Returns the number of messages.
int SendAll(int sock, std::vector<struct mmsghdr>& msgs, const std::function<void(size_t, int)>& onError);

// The channel ranges of universes that have `start` (0-based) and `count`:
// one span from the lowest start to the highest end, or (precise) one range
// per universe.
template <class Universe>
void AppendRanges(const std::vector<Universe>& universes, OutputRanges& out, bool precise) {
    if (universes.empty()) return;
    if (!precise) {
        uint32_t lo = universes[0].start, hi = 0;
        for (const auto& u : universes) {
            lo = std::min(lo, u.start);
            hi = std::max(hi, u.start + u.count);
        }
        out.push_back({int(lo + 1), int(hi - lo)});
        return;
    }
    for (const auto& u : universes) out.push_back({int(u.start + 1), int(u.count)});
}

template <class Universe>
uint32_t MaxChannel(const std::vector<Universe>& universes) {
    uint32_t hi = 0;
    for (const auto& u : universes) hi = std::max(hi, u.start + u.count);
    return hi;
}

}  // namespace UdpBatch
