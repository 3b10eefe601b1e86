#include "channeloutput/PixelEncoding.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace {

// Each byte as the 24 SPI bits of its WS281x waveform, built once.
struct WS281xBits {
    uint8_t bytes[256][3];
    WS281xBits() {
        for (int v = 0; v < 256; v++) {
            uint32_t bits = 0;
            for (int b = 7; b >= 0; b--) bits = (bits << 3) | (((v >> b) & 1) ? 0x6 : 0x4);
            bytes[v][0] = uint8_t(bits >> 16);
            bytes[v][1] = uint8_t(bits >> 8);
            bytes[v][2] = uint8_t(bits);
        }
    }
};
const WS281xBits ws281xBits;

constexpr size_t APA102_START_BYTES = 4;

size_t apa102EndBytes(uint32_t pixels) {
    return 4 + (pixels + 15) / 16;
}

}  // namespace

bool ColorOrder::Parse(const std::string& text, ColorOrder& out) {
    if (text.size() != 3 && text.size() != 4) return false;
    ColorOrder o;
    o.channels = uint8_t(text.size());
    bool seen[4] = {false, false, false, false};
    for (size_t i = 0; i < text.size(); i++) {
        const char* names = "RGBW";
        const char* at = strchr(names, toupper(static_cast<unsigned char>(text[i])));
        if (!at || !*at) return false;
        int c = int(at - names);
        if (seen[c]) return false;
        seen[c] = true;
        o.from[i] = uint8_t(c);
    }
    if (!seen[0] || !seen[1] || !seen[2]) return false;
    out = o;
    return true;
}

std::string ColorOrder::Text() const {
    std::string s;
    for (int i = 0; i < channels; i++) s += "RGBW"[from[i]];
    return s;
}

bool PixelEncoding::ParseProtocol(const std::string& text, PixelProtocol& out) {
    std::string t;
    for (char c : text) t += char(tolower(static_cast<unsigned char>(c)));
    if (t == "ws2811" || t == "ws2812" || t == "ws2812b" || t == "sk6812" || t == "ws281x")
        out = PixelProtocol::WS281X;
    else if (t == "apa102" || t == "sk9822")
        out = PixelProtocol::APA102;
    else if (t == "ws2801")
        out = PixelProtocol::WS2801;
    else
        return false;
    return true;
}

const char* PixelEncoding::ProtocolName(PixelProtocol p) {
    switch (p) {
        case PixelProtocol::WS281X:
            return "WS281x";
        case PixelProtocol::APA102:
            return "APA102";
        case PixelProtocol::WS2801:
            return "WS2801";
    }
    return "?";
}

std::array<uint8_t, 256> PixelEncoding::Curve(int brightnessPercent, double gamma) {
    std::array<uint8_t, 256> c{};
    double scale = std::min(100, std::max(0, brightnessPercent)) / 100.0;
    for (int v = 0; v < 256; v++) {
        double x = gamma == 1.0 ? v / 255.0 : std::pow(v / 255.0, gamma);
        c[v] = uint8_t(std::lround(255.0 * x * scale));
    }
    return c;
}

PixelEncoding::PixelEncoding(const Settings& s) : cfg(s), curve(Curve(s.brightness, s.gamma)) {}

size_t PixelEncoding::FrameBytes() const {
    size_t data = size_t(cfg.pixels) * cfg.order.channels;
    switch (cfg.protocol) {
        case PixelProtocol::WS281X:
            return data * 3 + WS281X_RESET_BYTES;
        case PixelProtocol::APA102:
            return APA102_START_BYTES + size_t(cfg.pixels) * 4 + apa102EndBytes(cfg.pixels);
        case PixelProtocol::WS2801:
            return data;
    }
    return 0;
}

void PixelEncoding::Encode(const uint8_t* channels, std::vector<uint8_t>& out) const {
    out.assign(FrameBytes(), 0);
    const int n = cfg.order.channels;
    const uint8_t* from = cfg.order.from;
    uint8_t* o = out.data();
    if (cfg.protocol == PixelProtocol::APA102) o += APA102_START_BYTES;
    for (uint32_t p = 0; p < cfg.pixels; p++, channels += n) {
        switch (cfg.protocol) {
            case PixelProtocol::WS281X:
                for (int i = 0; i < n; i++, o += 3) memcpy(o, ws281xBits.bytes[curve[channels[from[i]]]], 3);
                break;
            case PixelProtocol::APA102:
                *o++ = uint8_t(0xE0 | (cfg.globalBrightness & 0x1F));
                for (int i = 0; i < 3; i++) *o++ = curve[channels[from[i]]];
                break;
            case PixelProtocol::WS2801:
                for (int i = 0; i < n; i++) *o++ = curve[channels[from[i]]];
                break;
        }
    }
    // The reset, start and end frames are the zeros `assign` left.
}

std::vector<std::pair<size_t, size_t>> PixelEncoding::Split(size_t bytes, size_t maxBytes) {
    std::vector<std::pair<size_t, size_t>> parts;
    for (size_t off = 0; maxBytes && off < bytes; off += maxBytes)
        parts.push_back({off, std::min(maxBytes, bytes - off)});
    return parts;
}
