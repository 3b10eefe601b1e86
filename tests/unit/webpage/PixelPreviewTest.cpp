// The live preview: where each shown pixel's channels lie (through the
// model's own mapping, thinned for large models), one frame read in one
// piece, and the event sent only to the pages that asked and only when the
// frame changed.
#include <gtest/gtest.h>

#include <atomic>

#include "common.h"
#include "overlays/GlazeModel.h"
#include "support/WebTestUtil.h"
#include "webpage/EventHub.h"
#include "webpage/PixelPreview.h"

using namespace httpserver;
using namespace webtest;

TEST(PixelPreview, LayoutFollowsTheModelAndThinsLargeOnes) {
    // Two strands zig-zag: row 1 runs back.
    Json::Value cfg = LoadJsonFromString(R"({"Name": "M", "StartChannel": 11, "ChannelCount": 24,
        "StringCount": 1, "StrandsPerString": 2})");
    GlazeModel m(cfg, nullptr);
    ASSERT_TRUE(m.isValid()) << m.configError();
    auto p = PixelPreview::Describe("M", m.getWidth(), m.getHeight(), 3,
                                    [&](int x, int y) { return 10 + uint32_t(m.pixelOffset(x, y)); });
    EXPECT_EQ(p.width, 4);
    EXPECT_EQ(p.height, 2);
    EXPECT_EQ(p.firstChannel, (std::vector<uint32_t>{10, 13, 16, 19, 31, 28, 25, 22}));

    auto big =
        PixelPreview::Describe("B", 201, 100, 3, [](int x, int y) { return uint32_t(y * 201 + x) * 3; });
    EXPECT_EQ(big.width, 101);
    EXPECT_EQ(big.height, 50);
    EXPECT_EQ(big.firstChannel[1], 6u);
    EXPECT_EQ(big.firstChannel[101], uint32_t(2 * 201 * 3));
}

TEST(PixelPreview, FrameReadsTheSpanOnceAndShowsEachNodeKind) {
    std::vector<PixelPreview::Model> layout{
        PixelPreview::Describe("rgb", 2, 1, 3, [](int x, int) { return uint32_t(100 + 3 * x); }),
        PixelPreview::Describe("white", 1, 1, 1, [](int, int) { return 98u; })};
    int reads = 0;
    std::string frame = PixelPreview::Frame(layout, [&](uint32_t start, uint32_t count) {
        reads++;
        EXPECT_EQ(start, 99u);  // 1-based
        EXPECT_EQ(count, 8u);
        return std::vector<uint8_t>{7, 0, 1, 2, 3, 4, 5, 6};
    });
    EXPECT_EQ(reads, 1);
    Json::Value v = LoadJsonFromString(frame);
    ASSERT_EQ(v["models"].size(), 2u);
    EXPECT_EQ(base64Decode(v["models"][0]["rgb"].asString()), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(base64Decode(v["models"][1]["rgb"].asString()), (std::vector<unsigned char>{7, 7, 7}));
    EXPECT_EQ(PixelPreview::Frame({}, nullptr), "{\"models\":[]}");
}

TEST(PixelPreview, OnlyPagesThatAskGetFramesAndOnlyNewOnes) {
    std::atomic<int> n{0};
    EventHub::Sources s;
    s.pixels = [&] { return "{\"n\":" + std::to_string(n.load()) + "}"; };
    EventHub hub(4, s);
    webserver ws{create_webserver(0).bind_address("127.0.0.1").max_threads(2)};
    ws.register_resource("/ui/events", &hub);
    ws.start();
    auto open = [&](const std::string& q) {
        int fd = connectTo(ws.get_bound_port());
        sendAll(fd, "GET /ui/events" + q + " HTTP/1.1\r\nHost: x\r\n\r\n");
        return fd;
    };
    int watching = open("?pixels=1"), other = open("");
    std::string seen = readUntil(watching, "{\"n\":0}");
    n = 1;
    seen += readUntil(watching, "{\"n\":1}");
    n = 2;
    seen += readUntil(watching, "{\"n\":2}");
    seen += readUntil(watching, "never sent", 300);  // many more rounds of the same frame
    size_t count = 0;
    for (size_t at = seen.find("event: pixels"); at != std::string::npos;
         at = seen.find("event: pixels", at + 1))
        count++;
    EXPECT_EQ(count, 3u) << seen;
    EXPECT_EQ(readUntil(other, "never sent", 300).find("pixels"), std::string::npos);
    close(watching);
    close(other);
    ws.stop();
}
