// The device-page prober: work queued from the main loop comes back on the
// prober's own thread, so a device that takes its time (or is off) never
// holds the caller.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "LockstepTestSupport.h"
#include "lockstep/HttpProber.h"
#include "support/TestUtil.h"

namespace {

// Answers each connection with a page, but only once released.
class HeldServer {
public:
    // Listens on a loopback port that ListenLoopback fills into `port`, then serves connections
    // one at a time on its own thread. Each accepted connection waits on `released` before its
    // request is read, so every probe made earlier stays pending until release() is called.
    HeldServer() {
        fd = testutil::ListenLoopback(port, 16);
        thread = std::thread([this] {
            for (;;) {
                int c = accept(fd, nullptr, nullptr);
                // accept fails once the destructor shuts the listening socket down, and that
                // failure is how the loop ends.
                if (c < 0) return;
                std::unique_lock<std::mutex> l(lock);
                // The lock stays held while the page is read and sent, so connections are answered
                // strictly one after another.
                cv.wait(l, [this] { return released; });
                char buf[1024];
                if (recv(c, buf, sizeof(buf), 0) < 0) {
                }
                const char* page =
                    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n<html>controller</html>";
                if (send(c, page, strlen(page), MSG_NOSIGNAL) < 0) {
                }
                close(c);
            }
        });
    }
    // Order matters here. release() comes first so a handler parked on the condition variable can
    // finish. shutdown() then wakes the blocked accept. Without the release, the join would wait
    // forever on a thread stuck in cv.wait.
    ~HeldServer() {
        release();
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
    void release() {
        std::lock_guard<std::mutex> l(lock);
        released = true;
        cv.notify_all();
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }

private:
    int fd = -1;
    int port = 0;
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
    std::thread thread;
};

// Collects the prober's responses, which arrive on the prober's thread, so reads and writes go
// through `lock`.
struct Seen {
    std::mutex lock;
    std::vector<HttpProber::Response> responses;
    size_t count() {
        std::lock_guard<std::mutex> l(lock);
        return responses.size();
    }
};

TEST(HttpProber, ProbesAndDiscoveryAnswerOnTheProbersThreadNeverTheCallers) {
    REQUIRE_NETNS();
    HeldServer device;
    Seen seen;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> otherThread{true};
    HttpProber prober(
        [&](const HttpProber::Response& r) {
            // Stays true only if every callback ran off the test's thread; a single call on the
            // caller's thread clears it for good.
            otherThread = otherThread && std::this_thread::get_id() != caller;
            std::lock_guard<std::mutex> l(seen.lock);
            seen.responses.push_back(r);
        },
        [&](const std::string& spec, std::set<std::string>& named) {
            named.insert("127.0.0.1:1");
            return std::set<std::string>{spec, "127.0.0.1:1"};  // the device, and nothing listening
        },
        "test");
    prober.Probe(device.address());
    prober.Discover(device.address());
    // The device holds both answers: the calls above returned without them.
    EXPECT_TRUE(prober.Busy());
    device.release();
    ASSERT_TRUE(prober.WaitIdle(10000));
    // Three answers are expected: the direct probe and the discovered device each give the page,
    // and port 1 gives one refusal.
    ASSERT_EQ(3u, seen.count());
    EXPECT_TRUE(otherThread);
    int pages = 0, refused = 0;
    for (const auto& r : seen.responses) {
        if (r.ok && r.code == 200 && r.body == "<html>controller</html>" && r.address == device.address())
            pages++;
        if (!r.ok && r.address == "127.0.0.1:1" && r.named && r.discovery) refused++;
    }
    EXPECT_EQ(2, pages);
    EXPECT_EQ(1, refused);
}

TEST(HttpProber, StoppingDropsWhatIsUnderWay) {
    REQUIRE_NETNS();
    // Declared before the prober so it outlives it: the prober is torn down at the inner closing
    // brace while every connection is still held.
    HeldServer device;
    Seen seen;
    {
        HttpProber prober([&](const HttpProber::Response& r) { seen.responses.push_back(r); },
                          [](const std::string&, std::set<std::string>&) { return std::set<std::string>(); },
                          "test");
        for (int i = 0; i < 5; i++) prober.Probe(device.address());
    }  // destroyed while the device still holds every answer
    // No callback ran, so the five pending probes were dropped rather than finished after the
    // prober was gone.
    EXPECT_EQ(0u, seen.count());
}

}  // namespace
