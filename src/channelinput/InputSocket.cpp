#include "channelinput/InputSocket.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Logging.h"

namespace {

const int RECEIVE_BUFFER = 4 << 20;  // a burst of several hundred universes

}  // namespace

int OpenInputSocket(uint16_t port, const char* who) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogErr(VB_E131BRIDGE, "%s: socket() failed: %s\n", who, strerror(errno));
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    int size = RECEIVE_BUFFER;
    // FORCE passes the system's limit where the daemon may; else the limit holds.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        LogErr(VB_E131BRIDGE, "%s: cannot bind UDP port %u: %s\n", who, unsigned(port), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

WakeFd::WakeFd() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (fd >= 0) close(fd);
}

void WakeFd::signal() {
    uint64_t one = 1;
    if (write(fd, &one, sizeof(one)) < 0) {
        // A full counter still wakes the reader.
    }
}

bool WakeFd::take() {
    uint64_t count = 0;
    return read(fd, &count, sizeof(count)) == ssize_t(sizeof(count)) && count > 0;
}
