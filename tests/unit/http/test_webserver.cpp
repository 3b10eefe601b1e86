// The server layer on loopback with an ephemeral port, and its routing
// without the network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/httpserver.h"
#include "support/WebTestUtil.h"

using namespace httpserver;
using namespace webtest;

namespace {

// Answers with the resource's name, the path and everything it was given.
class Echo : public http_resource {
public:
    explicit Echo(std::string name) : name(std::move(name)) {}
    std::shared_ptr<http_response> render_GET(const http_request& req) override {
        std::string out = name + " " + req.get_path() + " q=" + req.get_querystring();
        for (const auto& a : req.get_args()) out += " [" + a.first + "=" + a.second + "]";
        for (const auto& p : req.get_decoded_raw_pieces()) out += " <" + p + ">";
        return std::make_shared<string_response>(out, 200, "text/plain");
    }
    std::shared_ptr<http_response> render_POST(const http_request& req) override {
        return std::make_shared<string_response>(std::to_string(req.get_content().size()), 201, "text/plain");
    }
    std::string name;
};

class Throws : public http_resource {
public:
    std::shared_ptr<http_response> render_GET(const http_request& req) override {
        if (req.get_path() == "/t/num") (void)std::stoi("abc");
        if (req.get_path() == "/t/range") (void)std::stoi("99999999999999999");
        if (req.get_path() == "/t/null") return nullptr;
        throw std::runtime_error("boom");
    }
};

std::string body(const std::shared_ptr<http_response>& r) {
    return r ? r->get_content() : "<null>";
}

}  // namespace

TEST(UrlDecode, DecodesValidEscapesAndKeepsOddOnes) {
    EXPECT_EQ(url_decode("a%20b%2Fc"), "a b/c");
    EXPECT_EQ(url_decode("100%"), "100%");
    EXPECT_EQ(url_decode("%4"), "%4");
    EXPECT_EQ(url_decode("%zz%4g"), "%zz%4g");
    EXPECT_EQ(url_decode("a+b"), "a+b");
    EXPECT_EQ(url_decode("a+b", true), "a b");
    EXPECT_EQ(url_decode("%e2%82%ac"), "\xe2\x82\xac");
}

TEST(Routing, LongestRegisteredPrefixWinsByWholeComponents) {
    webserver ws(create_webserver(0).bind_address("127.0.0.1"));
    Echo lyrd("lyrd"), testing("testing"), command("command"), commands("commands"), exact("exact");
    ws.register_resource("/lyrd/testing", &testing, true);
    ws.register_resource("/lyrd", &lyrd, true);
    ws.register_resource("/command", &command, true);
    ws.register_resource("/commands", &commands, true);
    ws.register_resource("/exact", &exact, false);

    auto route = [&](const std::string& path) { return body(ws.answer(http_request("GET", path))); };
    EXPECT_EQ(route("/lyrd").substr(0, 5), "lyrd ");
    EXPECT_EQ(route("/lyrd/status").substr(0, 5), "lyrd ");
    EXPECT_EQ(route("/lyrd/").substr(0, 5), "lyrd ");
    EXPECT_EQ(route("/lyrd/testing/x/y").substr(0, 8), "testing ");
    EXPECT_EQ(route("/lyrd/testingX").substr(0, 5), "lyrd ");
    EXPECT_EQ(route("/commands").substr(0, 9), "commands ");
    EXPECT_EQ(route("/command/Volume Set/5").substr(0, 8), "command ");
    EXPECT_EQ(route("/commandsX"), "Not Found");
    EXPECT_EQ(route("/lyr"), "Not Found");
    EXPECT_EQ(route("/exact").substr(0, 6), "exact ");
    EXPECT_EQ(route("/exact/below"), "Not Found");
    EXPECT_EQ(route("/"), "Not Found");
    EXPECT_EQ(ws.answer(http_request("GET", "/nothing"))->get_response_code(), 404);

    ws.unregister_resource("/lyrd/testing");
    EXPECT_EQ(route("/lyrd/testing/x").substr(0, 5), "lyrd ");
}

TEST(Routing, ResourceFailuresBecomeAnswers) {
    webserver ws(create_webserver(0).bind_address("127.0.0.1"));
    Throws t;
    ws.register_resource("/t", &t, true);
    EXPECT_EQ(ws.answer(http_request("GET", "/t/num"))->get_response_code(), 400);
    EXPECT_EQ(ws.answer(http_request("GET", "/t/range"))->get_response_code(), 400);
    EXPECT_EQ(ws.answer(http_request("GET", "/t/other"))->get_response_code(), 500);
    EXPECT_EQ(ws.answer(http_request("GET", "/t/null"))->get_response_code(), 500);
    EXPECT_EQ(ws.answer(http_request("GET", std::string("/t/a\0b", 6)))->get_response_code(), 400);
    // Methods the resource does not override keep the default answer.
    EXPECT_EQ(ws.answer(http_request("PUT", "/t/x"))->get_response_code(), 405);
}

namespace {
// Takes bodies of at most 100 bytes and sets a header of its own.
class Small : public Echo {
public:
    Small() : Echo("small") {}
    size_t max_body(const http_request&) const override { return 100; }
    std::shared_ptr<http_response> render_GET(const http_request& req) override {
        auto r = Echo::render_GET(req);
        r->with_header("Referrer-Policy", "no-referrer");
        return r;
    }
};
}  // namespace

class LiveServer : public ::testing::Test {
protected:
    virtual create_webserver configure() {
        return create_webserver(0).bind_address("127.0.0.1").content_size_limit(1 << 20);
    }
    void SetUp() override {
        ws.reset(new webserver(configure()));
        ws->register_resource("/echo", &echo, true);
        ws->register_resource("/t", &thrower, true);
        ws->register_resource("/small", &small, true);
        ASSERT_TRUE(ws->start(false));
        port = ws->get_bound_port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { ws->stop(); }

    Echo echo{"echo"};
    Throws thrower;
    Small small;
    std::unique_ptr<webserver> ws;
    uint16_t port = 0;
};

TEST_F(LiveServer, QueryAndPathAreDecodedOnce) {
    std::string r = get(port, "/echo/a%2Fb/c%20d?x=1+2&y=%41%zz&flag");
    EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
    std::string b = bodyOf(r);
    EXPECT_NE(b.find("echo /echo/a/b/c d"), std::string::npos) << b;
    EXPECT_NE(b.find("[x=1 2]"), std::string::npos) << b;
    EXPECT_NE(b.find("[y=A%zz]"), std::string::npos) << b;
    EXPECT_NE(b.find("[flag=]"), std::string::npos) << b;
    // Pieces decoded one by one keep an encoded slash inside its piece.
    EXPECT_NE(b.find("<a/b> <c d>"), std::string::npos) << b;
    EXPECT_NE(b.find("q=?x=1 2&y=%41%zz&flag"), std::string::npos) << b;
}

TEST_F(LiveServer, BodiesArriveWholeUpToTheCap) {
    std::string payload(1 << 20, 'x');
    std::string r =
        roundTrip(port, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(payload.size()) + "\r\n\r\n" + payload);
    EXPECT_NE(r.find("HTTP/1.1 201"), std::string::npos) << r.substr(0, 200);
    EXPECT_EQ(bodyOf(r), std::to_string(payload.size()));
}

TEST_F(LiveServer, DeclaredOversizedBodyIsRefusedWith413) {
    std::string r =
        roundTrip(port, "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                            std::to_string((1 << 20) + 1) + "\r\n\r\nabc");
    EXPECT_NE(r.find("HTTP/1.1 413"), std::string::npos) << r;
    EXPECT_NE(get(port, "/echo/ok").find("200"), std::string::npos);
}

TEST_F(LiveServer, ChunkedBodyGrowingPastTheCapIsDropped) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    sendAll(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    std::string chunk(64 * 1024, 'y');
    char head[32];
    snprintf(head, sizeof(head), "%zx\r\n", chunk.size());
    for (int i = 0; i < 20; ++i) sendAll(fd, head + chunk + "\r\n");
    std::string r = readAll(fd);
    close(fd);
    EXPECT_EQ(r.find("HTTP/1.1 201"), std::string::npos) << r;
    EXPECT_NE(get(port, "/echo/ok").find("200"), std::string::npos);
}

TEST_F(LiveServer, ConversionErrorsAnswer400AndWorkersSurvive) {
    for (int i = 0; i < 20; ++i) EXPECT_NE(get(port, "/t/num").find("HTTP/1.1 400"), std::string::npos);
    EXPECT_NE(get(port, "/t/other").find("HTTP/1.1 500"), std::string::npos);
    EXPECT_NE(get(port, "/echo/still").find("200"), std::string::npos);
}

TEST_F(LiveServer, StalledHalfRequestsDoNotBlockOthersOrStop) {
    std::vector<int> stalled;
    for (int i = 0; i < 20; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, i % 2 ? "GET /echo/x HTTP/1.1\r\nHo"
                          : "POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nab");
        stalled.push_back(fd);
    }
    EXPECT_NE(get(port, "/echo/other").find("200"), std::string::npos);
    auto t0 = std::chrono::steady_clock::now();
    ws->stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 5);
    for (int fd : stalled) close(fd);
}

TEST_F(LiveServer, HeadAnswersLikeGetWithoutBody) {
    std::string r = roundTrip(port, "HEAD /echo/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos) << r;
    EXPECT_EQ(bodyOf(r), "");
}

namespace {
std::string post(uint16_t port, const std::string& path, size_t declared, const std::string& sent) {
    return roundTrip(port, "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                               std::to_string(declared) + "\r\n\r\n" + sent);
}
}  // namespace

// One client address cannot hold the server: its connections, its bodies in
// memory and a resource's own small limit are bounded; every answer carries
// the configured headers.
class LimitedServer : public LiveServer {
protected:
    create_webserver configure() override {
        return create_webserver(0)
            .bind_address("127.0.0.1")
            .per_address_connections(6)
            .per_address_body_bytes(1 << 20)
            .default_header("X-Content-Type-Options", "nosniff")
            .default_header("Referrer-Policy", "same-origin");
    }
};

TEST_F(LimitedServer, BodiesAreBoundedPerResourceAndPerAddress) {
    EXPECT_NE(post(port, "/small", 100, std::string(100, 'a')).find("HTTP/1.1 201"), std::string::npos);
    EXPECT_NE(post(port, "/small", 101, std::string(101, 'a')).find("HTTP/1.1 413"), std::string::npos);
    EXPECT_NE(post(port, "/echo", 101, std::string(101, 'a')).find("HTTP/1.1 201"), std::string::npos);

    // Two bodies of 600 KiB on their way from one address: the second does
    // not fit beside the first and is refused before it is read.
    // The first asks to continue: the server's "100 Continue" comes once its
    // headers are taken and its body counted, so the second is sent after.
    int first = connectTo(port);
    ASSERT_GE(first, 0);
    sendAll(first,
            "POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: 100-continue\r\n"
            "Content-Length: 614400\r\n\r\n");
    char buf[256];
    ssize_t n = recv(first, buf, sizeof(buf), 0);
    ASSERT_GT(n, 0);
    ASSERT_EQ(std::string(buf, size_t(n)).rfind("HTTP/1.1 100", 0), 0u) << std::string(buf, size_t(n));
    sendAll(first, "ab");
    std::string second = post(port, "/echo", 614400, "cd");
    EXPECT_NE(second.find("HTTP/1.1 429"), std::string::npos) << second.substr(0, 100);
    close(first);
    // Once the first is gone its budget is free again.
    std::string again;
    for (int i = 0; i < 250 && again.find("HTTP/1.1 201") == std::string::npos; ++i) {
        again = post(port, "/echo", 614400, std::string(614400, 'e'));
        if (again.find("HTTP/1.1 201") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(again.find("HTTP/1.1 201"), std::string::npos) << again.substr(0, 100);
}

TEST_F(LimitedServer, ConnectionsArePerAddressAndAnswersCarryTheHeaders) {
    std::vector<int> held;
    // Each of the six is answered once before the seventh comes: the
    // server's workers accept side by side, and one slow to count its
    // connection would let a later one take the place.
    for (int i = 0; i < 6; ++i) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        sendAll(fd, "GET /echo/x HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_NE(readUntil(fd, "\r\n\r\n").find("HTTP/1.1 200"), std::string::npos);
        sendAll(fd, "GET /echo/x HTTP/1.1\r\nHo");
        held.push_back(fd);
    }
    // The seventh from the same address gets no answer; the held ones
    // still do once they finish.
    EXPECT_EQ(get(port, "/echo/seventh").find("HTTP/1.1 200"), std::string::npos);
    sendAll(held[0], "st: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(readAll(held[0]).find("HTTP/1.1 200"), std::string::npos);
    for (int fd : held) close(fd);
    std::string r;
    for (int i = 0; i < 50 && r.find("HTTP/1.1 200") == std::string::npos; ++i) {
        r = get(port, "/echo/after");
        if (r.find("HTTP/1.1 200") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(r.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(r.find("X-Content-Type-Options: nosniff"), std::string::npos) << r;
    EXPECT_NE(r.find("Referrer-Policy: same-origin"), std::string::npos) << r;
    // A resource's own header wins over the default.
    std::string own = get(port, "/small/x");
    EXPECT_NE(own.find("Referrer-Policy: no-referrer"), std::string::npos) << own;
    EXPECT_EQ(own.find("Referrer-Policy: same-origin"), std::string::npos) << own;
}

TEST(Server, SecondServerOnTheSamePortFailsToStart) {
    webserver a(create_webserver(0).bind_address("127.0.0.1"));
    ASSERT_TRUE(a.start());
    webserver b(create_webserver(a.get_bound_port()).bind_address("127.0.0.1"));
    // A second daemon must not silently share the port (no SO_REUSEPORT).
    EXPECT_FALSE(b.start());
    EXPECT_FALSE(b.is_running());
    a.stop();
    a.stop();  // twice is harmless
    EXPECT_FALSE(a.is_running());
}
