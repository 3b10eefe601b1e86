// Bytes of the outputs that drive lights straight from the board: pixel
// strings on SPI and the Enttec DMX USB Pro's messages.
#include <gtest/gtest.h>

#include <vector>

#include "channeloutput/EnttecProFraming.h"
#include "channeloutput/PixelEncoding.h"

namespace {

using Bytes = std::vector<uint8_t>;

PixelEncoding encoder(PixelProtocol p, const char* order, uint32_t pixels, int brightness = 100,
                      double gamma = 1.0) {
    PixelEncoding::Settings s;
    s.protocol = p;
    EXPECT_TRUE(ColorOrder::Parse(order, s.order));
    s.pixels = pixels;
    s.brightness = brightness;
    s.gamma = gamma;
    return PixelEncoding(s);
}

TEST(ColorOrderTest, NamesEachColourOnceWithAnOptionalWhite) {
    ColorOrder o;
    ASSERT_TRUE(ColorOrder::Parse("grb", o));
    EXPECT_EQ(3, o.channels);
    EXPECT_EQ("GRB", o.Text());
    EXPECT_EQ((Bytes{1, 0, 2}), Bytes(o.from, o.from + 3));
    ASSERT_TRUE(ColorOrder::Parse("WRGB", o));
    EXPECT_EQ(4, o.channels);
    EXPECT_EQ((Bytes{3, 0, 1, 2}), Bytes(o.from, o.from + 4));
    for (const char* bad : {"", "RG", "RRB", "RGBWW", "RGX", "RGWW", "RGW"})
        EXPECT_FALSE(ColorOrder::Parse(bad, o)) << bad;
}

TEST(PixelEncodingTest, WS281xSendsEachBitAsThreeSPIBitsThenAResetOfAtLeast280us) {
    // One pixel R=0x80 G=0x01 B=0xFF, wire order GRB.
    const uint8_t ch[] = {0x80, 0x01, 0xFF};
    Bytes out;
    encoder(PixelProtocol::WS281X, "GRB", 1).Encode(ch, out);
    ASSERT_EQ(9 + PixelEncoding::WS281X_RESET_BYTES, out.size());
    const Bytes bits = {0x92, 0x49, 0x26,   // G 0x01: 100 x7, 110
                        0xD2, 0x49, 0x24,   // R 0x80: 110, 100 x7
                        0xDB, 0x6D, 0xB6};  // B 0xFF: 110 x8
    EXPECT_EQ(bits, Bytes(out.begin(), out.begin() + 9));
    EXPECT_EQ(Bytes(PixelEncoding::WS281X_RESET_BYTES, 0), Bytes(out.begin() + 9, out.end()));
    EXPECT_GE(PixelEncoding::WS281X_RESET_BYTES * 8 * 1e6 / PixelEncoding::WS281X_SPI_HZ, 280.0);
}

TEST(PixelEncodingTest, RGBWStringsTakeFourChannelsPerPixel) {
    const uint8_t ch[] = {1, 2, 3, 4, 5, 6, 7, 8};  // R G B W of two pixels
    auto e = encoder(PixelProtocol::WS2801, "GRBW", 2);
    EXPECT_EQ(8u, e.ChannelCount());
    Bytes out;
    e.Encode(ch, out);
    EXPECT_EQ((Bytes{2, 1, 3, 4, 6, 5, 7, 8}), out);
}

TEST(PixelEncodingTest, BrightnessLimitAndGammaApplyToEveryValue) {
    auto half = PixelEncoding::Curve(50, 1.0);
    EXPECT_EQ(0, half[0]);
    EXPECT_EQ(128, half[255]);
    auto gamma = PixelEncoding::Curve(100, 2.2);
    EXPECT_EQ(0, gamma[0]);
    EXPECT_EQ(56, gamma[128]);
    EXPECT_EQ(255, gamma[255]);
    const uint8_t ch[] = {255, 128, 0};
    Bytes out;
    encoder(PixelProtocol::WS2801, "RGB", 1, 50, 2.2).Encode(ch, out);
    EXPECT_EQ((Bytes{128, 28, 0}), out);
}

TEST(PixelEncodingTest, APA102FramesStartWithZerosAndEndWithHalfAClockPerPixel) {
    const uint8_t ch[] = {10, 20, 30, 40, 50, 60};
    PixelEncoding::Settings s;
    s.protocol = PixelProtocol::APA102;
    ASSERT_TRUE(ColorOrder::Parse("BGR", s.order));
    s.pixels = 2;
    s.globalBrightness = 7;
    Bytes out;
    PixelEncoding(s).Encode(ch, out);
    EXPECT_EQ((Bytes{0, 0, 0, 0, 0xE7, 30, 20, 10, 0xE7, 60, 50, 40, 0, 0, 0, 0, 0}), out);
    for (uint32_t n : {16u, 17u, 800u}) {
        s.pixels = n;
        EXPECT_EQ(4 + 4 * n + 4 + (n + 15) / 16, PixelEncoding(s).FrameBytes()) << n;
    }
}

TEST(PixelEncodingTest, ProtocolNames) {
    PixelProtocol p;
    ASSERT_TRUE(PixelEncoding::ParseProtocol("WS2812B", p));
    EXPECT_EQ(PixelProtocol::WS281X, p);
    ASSERT_TRUE(PixelEncoding::ParseProtocol("sk9822", p));
    EXPECT_EQ(PixelProtocol::APA102, p);
    EXPECT_FALSE(PixelEncoding::ParseProtocol("ws2813x", p));
}

TEST(PixelEncodingTest, SplitCoversTheFrameInPiecesOfTheBufferSize) {
    using Parts = std::vector<std::pair<size_t, size_t>>;
    EXPECT_EQ((Parts{{0, 4096}, {4096, 3194}}), PixelEncoding::Split(7290, 4096));
    EXPECT_EQ((Parts{{0, 4096}}), PixelEncoding::Split(4096, 4096));
    EXPECT_TRUE(PixelEncoding::Split(100, 0).empty());
}

TEST(EnttecProFramingTest, DMXMessageCarriesStartCodeAndSlots) {
    Bytes slots(512);
    for (size_t i = 0; i < slots.size(); i++) slots[i] = uint8_t(i * 7);
    Bytes m;
    EnttecProFraming::DMXMessage(slots.data(), slots.size(), m);
    ASSERT_EQ(518u, m.size());
    EXPECT_EQ((Bytes{0x7E, 6, 0x01, 0x02, 0}), Bytes(m.begin(), m.begin() + 5));
    EXPECT_EQ(slots, Bytes(m.begin() + 5, m.end() - 1));
    EXPECT_EQ(0xE7, m.back());
    // Short universes are padded to the 24 slots the widget takes at least.
    EnttecProFraming::DMXMessage(slots.data(), 3, m);
    ASSERT_EQ(30u, m.size());
    EXPECT_EQ((Bytes{0x7E, 6, 25, 0, 0, 0, 7, 14, 0}), Bytes(m.begin(), m.begin() + 9));
}

TEST(EnttecProFramingTest, SerialNumberAnswerIsReadFromNoisyPiecemealInput) {
    EnttecProFraming::Parser p;
    std::vector<EnttecProFraming::Parser::Message> got;
    const Bytes noise = {0x00, 0x7E, 0x0A, 0xFF, 0xFF};  // a 0x7E whose length is impossible
    auto answer = EnttecProFraming::Message(10, Bytes{0x78, 0x56, 0x34, 0x12}.data(), 4);
    Bytes all = noise;
    all.insert(all.end(), answer.begin(), answer.end());
    for (uint8_t b : all) p.Feed(&b, 1, got);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(10, got[0].label);
    EXPECT_EQ("12345678", EnttecProFraming::SerialNumberText(got[0].data));
    EXPECT_EQ("", EnttecProFraming::SerialNumberText({0x7A, 0, 0, 0}));
    EXPECT_EQ("", EnttecProFraming::SerialNumberText({1, 2, 3}));
}

}  // namespace
