// What the UDP outputs (E1.31, Art-Net, DDP) share: a socket sized for one
// frame's packets and one frame sent with sendmmsg.
//
// Threading: stateless; a socket is used by the one thread that sends on it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace UdpBatch {

// A UDP socket (close-on-exec) whose send buffer holds two
// frames of `frameBytes` (at least 1 MiB), so sendmmsg never stalls on a busy
// link, with multicast loop off; -1 (errno set) when no socket can be made.
int OpenSocket(size_t frameBytes);

// An IPv4 UDP destination; ip in network byte order.
struct sockaddr_in Destination(uint32_t ip, uint16_t port);

// Sends every message of a frame without ever waiting (MSG_DONTWAIT),
// retrying after EINTR. A message whose send fails is skipped so one
// unreachable destination does not stop the rest; a full send buffer
// (EAGAIN) ends the frame. onError gets the index and errno. Returns the
// number of messages sent. Outputs with a socket per destination use
// UdpLinks instead, which can tell which destination holds the buffer.
int SendAll(int sock, std::vector<struct mmsghdr>& msgs, const std::function<void(size_t, int)>& onError);

}  // namespace UdpBatch
