// Only the kernel's terminal definitions here: <termios.h> from the C
// library defines a struct termios of its own and must not be included.
#include "channeloutput/SerialLine.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace {

void sleepUS(int us) {
    struct timespec t {
        us / 1000000, long(us % 1000000) * 1000
    };
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &t, &t) == EINTR) {
    }
}

int64_t nowNS() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

}  // namespace

bool SerialLine::SetRaw(int fd, int baud, std::string& why) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        why = std::string("can not read the line settings: ") + strerror(errno);
        return false;
    }
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CBAUD | CRTSCTS);
    t.c_cflag |= CS8 | CSTOPB | CLOCAL | CREAD | BOTHER;
    t.c_ispeed = t.c_ospeed = speed_t(baud);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (ioctl(fd, TCSETS2, &t) != 0) {
        why = std::string("can not set ") + std::to_string(baud) + " baud 8N2: " + strerror(errno);
        return false;
    }
    return true;
}

bool SerialLine::SendBreak(int fd, int breakUS, int markUS, BreakTiming& took, std::string& why) {
    if (ioctl(fd, TIOCSBRK) != 0) {
        why = std::string("can not send a break: ") + strerror(errno);
        return false;
    }
    int64_t start = nowNS();
    sleepUS(breakUS);
    int64_t end = nowNS();
    if (ioctl(fd, TIOCCBRK) != 0) {
        why = std::string("can not end a break: ") + strerror(errno);
        return false;
    }
    int64_t markStart = nowNS();
    sleepUS(markUS);
    took.breakNS = end - start;
    took.markNS = nowNS() - markStart;
    return true;
}

size_t SerialLine::PendingOutput(int fd) {
    int n = 0;
    return ioctl(fd, TIOCOUTQ, &n) == 0 && n > 0 ? size_t(n) : 0;
}

void SerialLine::WaitUntilSent(int fd, int maxUS) {
    for (int waited = 0; waited < maxUS && PendingOutput(fd) > 0; waited += 500) sleepUS(500);
}

void SerialLine::FlushInput(int fd) {
    ioctl(fd, TCFLSH, TCIFLUSH);
}
