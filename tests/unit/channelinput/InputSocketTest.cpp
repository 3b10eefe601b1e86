// The receiving socket and the wake-up descriptor the sACN receiver and the
// Art-Net port share, inside a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "channelinput/InputSocket.h"
#include "channeloutput/ChannelOutTestUtil.h"

// A second program may listen on the same port (another node or monitor on
// the board); reads never block; a datagram to the port arrives.
TEST(InputSocketTest, TheSocketSharesItsPortNeverBlocksAndReceives) {
    ASSERT_TRUE(cotest::EnterPrivateNetwork());
    int a = OpenInputSocket(45568, "test input");
    int b = OpenInputSocket(45568, "test input");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(fcntl(a, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    char buf[16];
    EXPECT_EQ(recv(a, buf, sizeof(buf), 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(45568);
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(sendto(s, "hello", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 5);
    ssize_t n = -1;
    for (int i = 0; i < 500 && n < 0; i++) {
        n = recv(b, buf, sizeof(buf), 0);
        if (n < 0) n = recv(a, buf, sizeof(buf), 0);
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(n, 5);
    close(s);
    close(a);
    close(b);
}

// Signals add up to one wake; taking it empties the counter.
TEST(InputSocketTest, AWakeIsTakenOnceHoweverOftenItWasSignalled) {
    WakeFd w;
    ASSERT_GE(w.fd, 0);
    EXPECT_FALSE(w.take());
    w.signal();
    w.signal();
    std::thread([&w] { w.signal(); }).join();
    EXPECT_TRUE(w.take());
    EXPECT_FALSE(w.take());
}
