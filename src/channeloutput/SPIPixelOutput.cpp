#include "channeloutput/SPIPixelOutput.h"

#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "channeloutput/OutputConfig.h"
#include "channeloutput/Sequence.h"
#include "platform/Logging.h"

namespace {

constexpr size_t SPIDEV_DEFAULT_BUFSIZ = 4096;
constexpr int MAX_PIXELS = 65536;

}  // namespace

bool SPIPixelOutput::ParseConfig(const Json::Value& o, Config& c, std::string& why) {
    c = Config();
    c.device = OutputConfig::Text(o, "device");
    std::string protocol = OutputConfig::Text(o, "protocol");
    auto& px = c.pixels;
    int first = OutputConfig::Int(o, "startChannel", 1);
    int count = OutputConfig::Int(o, "pixelCount", 0);
    px.brightness = OutputConfig::Int(o, "brightness", 100);
    px.gamma = OutputConfig::Real(o, "gamma", 1.0);
    int global = OutputConfig::Int(o, "globalBrightness", 31);
    if (c.device.empty()) {
        why = "no \"device\"";
        return false;
    }
    why = OutputConfig::DeviceRefusal(c.device);
    if (!why.empty()) return false;
    if (!PixelEncoding::ParseProtocol(protocol, px.protocol)) {
        why = "unknown \"protocol\" '" + protocol + "' (ws2811, ws2812, sk6812, apa102, sk9822 or ws2801)";
        return false;
    }
    const char* defaultOrder = px.protocol == PixelProtocol::WS281X   ? "GRB"
                               : px.protocol == PixelProtocol::APA102 ? "BGR"
                                                                      : "RGB";
    // Empty (the page's default) is the protocol's usual order too.
    std::string order = OutputConfig::Text(o, "colorOrder");
    if (order.empty() && !(o.isMember("colorOrder") && !o["colorOrder"].isString())) order = defaultOrder;
    int speed = OutputConfig::Int(o, "speed", px.protocol == PixelProtocol::APA102 ? 4000000 : 1000000);
    if (!ColorOrder::Parse(order, px.order))
        why = "bad \"colorOrder\" '" + order + "' (R, G and B once each, W at most once)";
    else if (px.order.channels == 4 && px.protocol == PixelProtocol::APA102)
        why = "APA102 pixels have no white channel";
    else if (count < 1 || count > MAX_PIXELS)
        why = "pixelCount out of 1-" + std::to_string(MAX_PIXELS);
    else if (first < 1 || uint64_t(first) - 1 + uint64_t(count) * px.order.channels > LYRD_MAX_CHANNELS)
        why = "channels beyond the buffer";
    else if (px.brightness < 1 || px.brightness > 100)
        why = "brightness out of 1-100";
    else if (!(px.gamma >= 0.1 && px.gamma <= 5.0))
        why = "gamma out of 0.1-5";
    else if (global < 1 || global > 31)
        why = "globalBrightness out of 1-31";
    else if (px.protocol != PixelProtocol::WS281X && (speed < 10000 || speed > 50000000))
        why = "speed out of 10000-50000000 Hz";
    if (!why.empty()) return false;
    c.start = uint32_t(first - 1);
    px.pixels = uint32_t(count);
    px.globalBrightness = uint8_t(global);
    c.speedHz = px.protocol == PixelProtocol::WS281X ? PixelEncoding::WS281X_SPI_HZ : uint32_t(speed);
    return true;
}

size_t SPIPixelOutput::SpidevBufferSize() {
    std::ifstream in("/sys/module/spidev/parameters/bufsiz");
    long n = 0;
    if (in >> n && n > 0) return size_t(n);
    return SPIDEV_DEFAULT_BUFSIZ;
}

SPIPixelOutput::~SPIPixelOutput() {
    if (writer) writer->Stop();
}

bool SPIPixelOutput::Init(const Json::Value& config) {
    std::string why;
    if (!ParseConfig(config, cfg, why)) {
        LogErr(VB_CHANNELOUT, "SPI pixel output (%s): %s; skipped\n",
               cfg.device.empty() ? "no device" : cfg.device.c_str(), why.c_str());
        return false;
    }
    SetRanges({Range(cfg, "")});
    encoding.reset(new PixelEncoding(cfg.pixels));
    LogInfo(VB_CHANNELOUT, "SPI pixels on %s: %u %s pixels (%s), channels %u-%u, %zu bytes a frame\n",
            cfg.device.c_str(), cfg.pixels.pixels, PixelEncoding::ProtocolName(cfg.pixels.protocol),
            cfg.pixels.order.Text().c_str(), cfg.start + 1, cfg.start + encoding->ChannelCount(),
            encoding->FrameBytes());
    writer.reset(new DeviceWriter("SPI pixels on " + cfg.device, cfg.device, *this, retryMS));
    writer->Start();
    return true;
}

int SPIPixelOutput::SendData(const uint8_t* channels) {
    writer->Submit(channels + cfg.start, encoding->ChannelCount());
    return 1;
}

SentRange SPIPixelOutput::Range(const Config& c, const std::string& at) {
    return {c.start, c.start + uint64_t(c.pixels.pixels) * c.pixels.order.channels, at,
            "spi-pixels output to " + c.device};
}

Json::Value SPIPixelOutput::Info() const {
    Json::Value v;
    v["type"] = "spi-pixels";
    v["device"] = cfg.device;
    v["protocol"] = PixelEncoding::ProtocolName(cfg.pixels.protocol);
    v["pixelCount"] = cfg.pixels.pixels;
    v["colorOrder"] = cfg.pixels.order.Text();
    v["startChannel"] = cfg.start + 1;
    v["frameBytes"] = Json::UInt64(encoding->FrameBytes());
    writer->DescribeTo(v);
    return v;
}

bool SPIPixelOutput::Opened(DeviceFile& dev, std::string& why) {
    if (dev.kind() == DeviceFile::TERMINAL) {
        why = dev.path() + " is a serial port, not an SPI device";
        return false;
    }
    maxTransfer = 0;
    if (dev.kind() != DeviceFile::SPI) return true;
    uint8_t mode = SPI_MODE_0, bits = 8;
    uint32_t speed = cfg.speedHz;
    if (ioctl(dev.fd(), SPI_IOC_WR_MODE, &mode) != 0 ||
        ioctl(dev.fd(), SPI_IOC_WR_BITS_PER_WORD, &bits) != 0 ||
        ioctl(dev.fd(), SPI_IOC_WR_MAX_SPEED_HZ, &speed) != 0) {
        why = std::string("can not set SPI mode 0, 8 bits, ") + std::to_string(speed) +
              " Hz: " + strerror(errno);
        return false;
    }
    maxTransfer = SpidevBufferSize();
    size_t frame = encoding->FrameBytes();
    if (frame > maxTransfer) {
        size_t parts = PixelEncoding::Split(frame, maxTransfer).size();
        if (cfg.pixels.protocol == PixelProtocol::WS281X)
            LogWarn(
                VB_CHANNELOUT,
                "SPI pixels on %s: a frame of %zu bytes goes in %zu transfers (spidev bufsiz %zu); the gaps "
                "between them may latch WS281x pixels early: raise it with spidev.bufsiz=%zu on the kernel "
                "command line\n",
                cfg.device.c_str(), frame, parts, maxTransfer, frame);
        else
            LogInfo(VB_CHANNELOUT,
                    "SPI pixels on %s: a frame of %zu bytes goes in %zu transfers (spidev bufsiz %zu)\n",
                    cfg.device.c_str(), frame, parts, maxTransfer);
    }
    return true;
}

bool SPIPixelOutput::Write(DeviceFile& dev, const std::vector<uint8_t>& frame, std::string& why) {
    if (frame.size() < encoding->ChannelCount()) return true;  // never handed a short frame
    encoding->Encode(frame.data(), encoded);
    if (dev.kind() != DeviceFile::SPI) return dev.WriteAll(encoded.data(), encoded.size(), why);
    for (const auto& part : PixelEncoding::Split(encoded.size(), maxTransfer)) {
        struct spi_ioc_transfer t {};
        t.tx_buf = uint64_t(uintptr_t(encoded.data() + part.first));
        t.len = uint32_t(part.second);
        t.speed_hz = cfg.speedHz;
        t.bits_per_word = 8;
        if (ioctl(dev.fd(), SPI_IOC_MESSAGE(1), &t) < 0) {
            why = std::string("SPI transfer failed: ") + strerror(errno);
            return false;
        }
    }
    return true;
}
