// A pixel string on the board's SPI pins, through the kernel's spidev
// driver (no root: the "spi" group may use /dev/spidev*).  One output per
// spidev device; several strings are several outputs.
//
//   {"type": "spi-pixels", "enabled": 1, "device": "/dev/spidev0.0",
//    "protocol": "ws2812", "pixelCount": 150, "startChannel": 1,
//    "colorOrder": "GRB", "brightness": 100, "gamma": 1.0}
//
// "protocol": ws2811 / ws2812 / ws2812b / sk6812 / ws281x (sent at 2.4 MHz,
// see PixelEncoding.h), apa102 / sk9822 or ws2801 (clocked at "speed" Hz,
// default 4 MHz and 1 MHz, APA102 with "globalBrightness" 1-31, default 31).
// "colorOrder" defaults to GRB for WS281x, BGR for APA102, RGB for WS2801;
// an order with W takes four channels per pixel (WS281x and WS2801 only).
// "brightness" (1-100 %) and "gamma" (0.1-5) shape every value.
//
// spidev takes at most its buffer size ("bufsiz", 4096 bytes unless the
// kernel's spidev.bufsiz parameter raised it) per transfer: a longer frame
// goes in several transfers, which clocked strings do not mind; for WS281x
// the log says how far to raise bufsiz, as the gaps between transfers may
// latch the string early.  A device path that is no spidev device (a FIFO,
// a file) gets the same bytes written plainly.
//
// Threading: as ChannelOutput; the device is written on the output's own
// DeviceWriter thread, which also encodes the frame.
#pragma once

#include <memory>
#include <string>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/DeviceWriter.h"
#include "channeloutput/PixelEncoding.h"

class SPIPixelOutput : public ChannelOutput, private DeviceWriter::Link {
public:
    struct Config {
        std::string device;
        uint32_t start = 0;  // 0-based first channel
        uint32_t speedHz = 0;
        PixelEncoding::Settings pixels;
    };
    // The settings of a configuration object; false with the reason.
    static bool ParseConfig(const Json::Value& config, Config& out, std::string& why);
    // spidev's buffer size: /sys/module/spidev/parameters/bufsiz, else 4096.
    static size_t SpidevBufferSize();

    ~SPIPixelOutput() override;
    bool Init(const Json::Value& config) override;
    int SendData(const uint8_t* channels) override;
    // The channels a parsed configuration sends.  Its row of the output
    // kinds' table (OutputKinds.h) checks and ranges it through ParseConfig.
    static SentRange Range(const Config& c, const std::string& at);
    std::string TypeName() const override { return "SPI pixels"; }
    Json::Value Info() const override;

    // Test seam: retry interval of a missing device (ms), before Init.
    void SetRetryMS(int ms) { retryMS = ms; }

private:
    bool Opened(DeviceFile& dev, std::string& why) override;
    bool Write(DeviceFile& dev, const std::vector<uint8_t>& frame, std::string& why) override;

    Config cfg;
    std::unique_ptr<PixelEncoding> encoding;
    std::vector<uint8_t> encoded;  // writer thread only
    size_t maxTransfer = 0;        // writer thread only
    int retryMS = 3000;
    std::unique_ptr<DeviceWriter> writer;
};
