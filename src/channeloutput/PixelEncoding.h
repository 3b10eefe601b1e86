// The bytes a pixel string is sent over SPI: pure functions of the channel
// values, the protocol and the string's settings, so every byte is tested
// without a device.
//
//   WS2811/WS2812/SK6812: no clock line, so each data bit becomes three SPI
//     bits at 2.4 MHz (1 -> 110, 0 -> 100: 833 ns or 417 ns high in a 1.25 us
//     bit), most significant bit first; the frame ends with zero bytes for
//     300 us of low line, the latch current parts want (>= 280 us).
//   APA102/SK9822: four zero bytes, then per pixel 0xE0 | 5-bit global
//     brightness and the three colour bytes (the parts take B, G, R), then
//     4 + ceil(n/16) zero bytes: the data is delayed half a clock per pixel,
//     so n/2 more clocks push it to the end of the string, and the SK9822
//     latches on a 32-bit zero frame.  Zeros (not 0xFF) so pixels beyond the
//     configured count stay dark.
//   WS2801: the colour bytes only; the part latches when the clock idles.
//
// The colour order names the wire order of the pixel's channels: the
// channel buffer holds R, G, B (and W) per pixel; "GRB" sends G, R, B.
//
// Threading: stateless (an encoder is immutable once built).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class PixelProtocol { WS281X, APA102, WS2801 };

struct ColorOrder {
    uint8_t channels = 3;            // 3, or 4 with a white channel
    uint8_t from[4] = {0, 1, 2, 3};  // wire byte i is channel from[i] of the pixel (R0 G1 B2 W3)

    // "RGB", "grb", "RGBW", "WRGB", ...: each of R, G, B once, W at most
    // once.  False for anything else.
    static bool Parse(const std::string& text, ColorOrder& out);
    std::string Text() const;
};

class PixelEncoding {
public:
    static constexpr uint32_t WS281X_SPI_HZ = 2400000;
    static constexpr uint32_t WS281X_RESET_US = 300;
    // Zero bytes after a WS281x frame: 300 us at 2.4 MHz (90).
    static constexpr size_t WS281X_RESET_BYTES = (WS281X_RESET_US * (WS281X_SPI_HZ / 1000) + 7999) / 8000;

    struct Settings {
        PixelProtocol protocol = PixelProtocol::WS281X;
        ColorOrder order;
        uint32_t pixels = 0;
        int brightness = 100;           // percent of full: every value is scaled by it
        double gamma = 1.0;             // value = 255 * (v/255)^gamma, before brightness
        uint8_t globalBrightness = 31;  // APA102's 5-bit field
    };

    // The protocol of a "protocol" text ("ws2811", "ws2812", "ws2812b",
    // "sk6812", "ws281x", "apa102", "sk9822", "ws2801"); false when unknown.
    static bool ParseProtocol(const std::string& text, PixelProtocol& out);
    static const char* ProtocolName(PixelProtocol p);

    // The lookup table of brightness and gamma (index: channel value).
    static std::array<uint8_t, 256> Curve(int brightnessPercent, double gamma);

    explicit PixelEncoding(const Settings& s);

    const Settings& settings() const { return cfg; }
    // Channels the string reads from the buffer.
    uint32_t ChannelCount() const { return cfg.pixels * cfg.order.channels; }
    // Bytes of one encoded frame.
    size_t FrameBytes() const;
    // Encodes ChannelCount() channels from `channels` into `out` (resized to
    // FrameBytes()).
    void Encode(const uint8_t* channels, std::vector<uint8_t>& out) const;

    // (offset, length) pieces of at most maxBytes covering `bytes`.
    static std::vector<std::pair<size_t, size_t>> Split(size_t bytes, size_t maxBytes);

private:
    Settings cfg;
    std::array<uint8_t, 256> curve;
};
