#include "channeloutput/UdpBatch.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

namespace UdpBatch {

int OpenSocket(size_t frameBytes) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    int sndbuf = int(std::max<size_t>(frameBytes * 2, size_t(1) << 20));
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    // The board's own multicast must not come back to it: an input on the
    // same universe would take it for a second source.
    int loop = 0;
    setsockopt(sock, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop));
    return sock;
}

struct sockaddr_in Destination(uint32_t ip, uint16_t port) {
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = ip;
    return a;
}

int SendAll(int sock, std::vector<struct mmsghdr>& msgs, const std::function<void(size_t, int)>& onError) {
    size_t done = 0, sent = 0;
    while (done < msgs.size()) {
        int r =
            sendmmsg(sock, &msgs[done], unsigned(std::min<size_t>(msgs.size() - done, 1024)), MSG_DONTWAIT);
        if (r < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            onError(done, err);
            // A full send buffer stays full for the rest of this frame; the
            // output thread must not wait for it.
            if (err == EAGAIN || err == EWOULDBLOCK) break;
            done++;
            continue;
        }
        done += size_t(r);
        sent += size_t(r);
    }
    return int(sent);
}

}  // namespace UdpBatch
