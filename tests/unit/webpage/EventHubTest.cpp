// The event stream over a real server: the first answer carries the state,
// changes arrive without polling by the client, the number of pages is
// bounded, and stopping the server ends parked streams instead of hanging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "http/ChangeHook.h"
#include "platform/Logging.h"
#include "support/WebTestUtil.h"
#include "webpage/EventHub.h"
#include "webpage/LogTail.h"

using namespace httpserver;
using namespace webtest;

namespace {

struct Fixture {
    std::mutex m;
    std::string status = "{\"status\":0}";
    LogTail tail{50};
    std::unique_ptr<EventHub> hub;
    webserver ws{create_webserver(0).bind_address("127.0.0.1").max_threads(2)};

    explicit Fixture(size_t max) {
        EventHub::Sources s;
        s.status = [this] {
            std::lock_guard<std::mutex> l(m);
            return status;
        };
        s.log = &tail;
        s.channels = [](uint32_t start, uint32_t count) {
            std::vector<uint8_t> v(count);
            for (uint32_t i = 0; i < count; ++i) v[i] = static_cast<uint8_t>(start + i);
            return v;
        };
        hub.reset(new EventHub(max, s));
        ws.register_resource("/ui/events", hub.get());
        ws.start();
    }
    ~Fixture() { ws.stop(); }
    void setStatus(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        status = s;
    }
    int open(const std::string& query = "") {
        int fd = connectTo(ws.get_bound_port());
        sendAll(fd, "GET /ui/events" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return fd;
    }
};

}  // namespace

TEST(EventHubFormat, EventsAndRanges) {
    EXPECT_EQ(EventHub::formatEvent("log", "a\nb"), "event: log\ndata: a\ndata: b\n\n");
    EXPECT_EQ(EventHub::formatEvent("status", "{}"), "event: status\ndata: {}\n\n");
    uint32_t s = 0, c = 0;
    EXPECT_TRUE(EventHub::parseChannelRange("1-512", s, c));
    EXPECT_EQ(s, 1u);
    EXPECT_EQ(c, 512u);
    EXPECT_TRUE(EventHub::parseChannelRange("10-100000", s, c));
    EXPECT_EQ(c, EventHub::kMaxChannelsPerClient);  // capped
    for (const char* bad : {"", "5", "0-3", "9-2", "-4", "a-b", "1-", "1-2-3", "99999999999-1"})
        EXPECT_FALSE(EventHub::parseChannelRange(bad, s, c)) << bad;
}

TEST(EventHubStream, FirstAnswerCarriesStateAndLaterChangesArrive) {
    Fixture f(4);
    f.tail.append("old line\n", LOG_WARN);
    int fd = f.open("?channels=3-5");
    std::string got = readUntil(fd, "old line");
    EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos) << got;
    EXPECT_NE(got.find("event: status\ndata: {\"status\":0}"), std::string::npos) << got;
    EXPECT_NE(got.find("\"level\":\"warn\",\"line\":\"old line\""), std::string::npos) << got;

    f.setStatus("{\"status\":1}");
    got = readUntil(fd, "{\"status\":1}");
    EXPECT_NE(got.find("event: status\ndata: {\"status\":1}"), std::string::npos) << got;

    f.tail.append("new line", LOG_DEBUG);
    got = readUntil(fd, "new line");
    EXPECT_NE(got.find("\"level\":\"debug\",\"line\":\"new line\""), std::string::npos) << got;

    got = readUntil(fd, "event: channels");
    got += readUntil(fd, "]}");
    EXPECT_NE(got.find("{\"start\":3,\"values\":[3,4,5]}"), std::string::npos) << got;
    close(fd);
}

TEST(EventHubStream, UnchangedStatusIsNotSentAgain) {
    Fixture f(4);
    int fd = f.open();
    readUntil(fd, "{\"status\":0}");
    std::string more = readUntil(fd, "event: status", 400);
    EXPECT_EQ(more.find("event: status"), std::string::npos) << more;
    close(fd);
}

TEST(EventHubStream, PagesAreBoundedAndFreedWhenTheyLeave) {
    Fixture f(2);
    int a = f.open(), b = f.open();
    readUntil(a, "retry:");
    readUntil(b, "retry:");
    EXPECT_EQ(f.hub->clientCount(), 2u);
    std::string third = get(f.ws.get_bound_port(), "/ui/events");
    EXPECT_EQ(statusOf(third), 503) << third;
    EXPECT_NE(third.find("Too many open pages"), std::string::npos);
    close(a);
    // A parked page that left is found by the next bytes sent to it.
    EXPECT_TRUE(waitFor([&] {
        f.hub->publish("x", "y");
        return f.hub->clientCount() == 1;
    }));
    int c = f.open();
    EXPECT_NE(readUntil(c, "retry:").find("200 OK"), std::string::npos);
    close(b);
    close(c);
}

TEST(EventHubStream, BadChannelRangeIsRefused) {
    Fixture f(2);
    std::string r = get(f.ws.get_bound_port(), "/ui/events?channels=9-1");
    EXPECT_EQ(statusOf(r), 400);
    EXPECT_EQ(f.hub->clientCount(), 0u);
}

TEST(EventHubStream, StoppingTheServerEndsParkedStreams) {
    auto f = std::make_unique<Fixture>(8);
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) fds.push_back(f->open());
    for (int fd : fds) readUntil(fd, "retry:");
    auto t0 = std::chrono::steady_clock::now();
    f->ws.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    for (int fd : fds) {
        readUntil(fd, "never", 2000);  // ends at the close
        close(fd);
    }
}

TEST(LogTailTest, NumbersLinesAndKeepsTheNewest) {
    LogTail t(3);
    for (int i = 1; i <= 5; ++i) t.append("line " + std::to_string(i) + "\n");
    uint64_t last = 0;
    auto all = t.since(0, 100, last);
    EXPECT_EQ(last, 5u);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], "line 3");
    EXPECT_EQ(t.since(4, 100, last), std::vector<std::string>{"line 5"});
    EXPECT_TRUE(t.since(5, 100, last).empty());
    EXPECT_EQ(t.since(0, 1, last), std::vector<std::string>{"line 5"});

    // Long lines: the byte budget, not the line count, decides.
    LogTail small(1000, 1000);
    for (int i = 0; i < 10; ++i) small.append(std::string(300, 'a' + i) + "\n");
    EXPECT_EQ(small.size(), 3u);
    EXPECT_LE(small.byteCount(), 1000u);
    EXPECT_EQ(small.since(0, 100, last).back(), std::string(300, 'j'));
    small.append(std::string(5000, 'z'));  // one longer than the budget is cut to it
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(small.byteCount(), 1000u);
}

// The page filters by level: the text does not carry it, so the tail keeps
// what the log's tap hands it, line by line.
TEST(LogTailTest, KeepsEachLinesLevelFromTheLog) {
    LogTail t(10);
    LogTail::attach(&t);
    LogWarn(VB_GENERAL, "a warning for the tail\n");
    LogErr(VB_HTTP, "an error for the tail\n");
    LogTail::attach(nullptr);
    LogErr(VB_HTTP, "after detaching\n");
    uint64_t last = 0;
    auto got = t.entries(0, 10, last);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].text.find("[General]"), std::string::npos) << got[0].text;
    EXPECT_NE(got[0].text.find("a warning for the tail"), std::string::npos);
    EXPECT_EQ(got[0].level, LOG_WARN);
    EXPECT_NE(got[1].text.find("[HTTP]"), std::string::npos) << got[1].text;
    EXPECT_EQ(got[1].level, LOG_ERR);
    EXPECT_STREQ(LogTail::LevelName(LOG_ERR), "error");
    EXPECT_STREQ(LogTail::LevelName(LOG_EXCESS), "excess");
    EXPECT_STREQ(LogTail::LevelName(0), "");
    EXPECT_STREQ(LogTail::LevelName(9), "");
}

namespace {
std::atomic<int> changes{0};
void countChange() {
    changes++;
}
class Accepts : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request&) override {
        return std::make_shared<string_response>("g");
    }
    std::shared_ptr<http_response> render_POST(const http_request&) override {
        return std::make_shared<string_response>("p");
    }
};
}  // namespace

TEST(ChangeHookTest, WritesAreReportedReadsAreNot) {
    Accepts r;
    webserver ws(create_webserver(0).bind_address("127.0.0.1").max_threads(1));
    ws.register_resource("/x", &r);
    ws.start();
    set_change_hook(countChange);
    changes = 0;
    EXPECT_EQ(bodyOf(get(ws.get_bound_port(), "/x")), "g");
    EXPECT_EQ(changes.load(), 0);
    roundTrip(ws.get_bound_port(),
              "POST /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_EQ(changes.load(), 1);
    set_change_hook(nullptr);
    ws.stop();
}

// A page open during a show received about 34 MB an hour: the whole status
// went out whenever its clock, uptime or free megabytes moved.  Now only a
// change in meaning sends it; the moving members the page shows go out as a
// small "tick" at most once a second.
TEST(EventHubFormat, StatusMeaningLeavesOutWhatMovesByItself) {
    auto doc = [](int elapsed, const std::string& health, const std::string& playlist) {
        return "{\"status\":1,\"time\":\"12:00:0" + std::to_string(elapsed % 10) +
               "\",\"uptimeSeconds\":" + std::to_string(elapsed) + ",\"seconds_played\":\"" +
               std::to_string(elapsed) + "\",\"time_elapsed\":\"00:0" + std::to_string(elapsed % 10) +
               "\",\"health\":" + health + ",\"current_playlist\":{\"playlist\":\"" + playlist +
               "\"},\"scheduler\":{\"currentPlaylist\":{\"playlistName\":\"" + playlist +
               "\",\"currentTime\":" + std::to_string(1000 + elapsed) + "}}}";
    };
    const std::string ok1 = "{\"ok\":true,\"reason\":\"ok: 5120 MB free\"}";
    const std::string ok2 = "{\"ok\":true,\"reason\":\"ok: 5119 MB free\"}";
    const std::string bad = "{\"ok\":false,\"reason\":\"degraded: No sound\"}";
    std::string m1, t1, m2, t2, m3, t3, m4, t4;
    EventHub::splitStatus(doc(1, ok1, "show"), m1, t1);
    EventHub::splitStatus(doc(2, ok2, "show"), m2, t2);
    EXPECT_EQ(m1, m2);
    EXPECT_NE(t1, t2);
    EXPECT_NE(t2.find("\"time_elapsed\":\"00:02\""), std::string::npos) << t2;
    EXPECT_NE(t2.find("5119 MB"), std::string::npos) << t2;
    EXPECT_EQ(t2.find("uptime"), std::string::npos) << t2;  // not shown by the page: not ticked
    EventHub::splitStatus(doc(2, bad, "show"), m3, t3);
    EXPECT_NE(m1, m3) << "health going bad is news at once";
    EventHub::splitStatus(doc(2, ok2, "finale"), m4, t4);
    EXPECT_NE(m1, m4);
    std::string m5, t5;
    EventHub::splitStatus("not json", m5, t5);
    EXPECT_EQ("not json", m5);
    EXPECT_EQ("", t5);
}

TEST(EventHubStream, MovingMembersGoOutAsAtMostOneTickASecond) {
    Fixture f(4);
    auto status = [](int n) {
        return "{\"status\":1,\"uptimeSeconds\":" + std::to_string(n) + ",\"seconds_played\":\"" +
               std::to_string(n) + "\"}";
    };
    f.setStatus(status(0));
    int fd = f.open();
    readUntil(fd, "\"seconds_played\":\"0\"");
    // Ten changes a second for 2.5 s: the old stream sent 25 documents.
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int n = 1; n <= 25; n++) {
            f.setStatus(status(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        done = true;
    });
    std::string got;
    while (!done) got += readUntil(fd, "\n\n", 200);
    mover.join();
    got += readUntil(fd, "\"seconds_played\":\"25\"", 2000);
    size_t statuses = 0, ticks = 0;
    for (size_t at = got.find("event: status"); at != std::string::npos;
         at = got.find("event: status", at + 1))
        statuses++;
    for (size_t at = got.find("event: tick"); at != std::string::npos; at = got.find("event: tick", at + 1))
        ticks++;
    EXPECT_EQ(0u, statuses) << got;
    EXPECT_GE(ticks, 1u) << got;
    EXPECT_LE(ticks, 5u) << got;
    EXPECT_NE(got.find("event: tick\ndata: {\"seconds_played\":\"25\"}"), std::string::npos) << got;
    close(fd);
}
