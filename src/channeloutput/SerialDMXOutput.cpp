#include "channeloutput/SerialDMXOutput.h"

#include <algorithm>
#include <chrono>

#include "channeloutput/EnttecProFraming.h"
#include "channeloutput/OutputConfig.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/SerialLine.h"
#include "common.h"
#include "platform/Logging.h"

namespace {

constexpr int SERIAL_ANSWER_MS = 1000;  // a widget answers within a few ms
constexpr int64_t NS_PER_BIT = 1000000000LL / SerialLine::DMX_BAUD;
constexpr int BITS_PER_SLOT = 11;  // start, 8 data, 2 stop

const char* protocolName(SerialDMXOutput::Protocol p) {
    return p == SerialDMXOutput::Protocol::ENTTEC_PRO ? "enttec-pro" : "open-dmx";
}

}  // namespace

bool SerialDMXOutput::ParseConfig(const Json::Value& o, Config& c, std::string& why) {
    c = Config();
    c.device = OutputConfig::Text(o, "device");
    std::string protocol = toLowerCopy(OutputConfig::Text(o, "protocol"));
    int first = OutputConfig::Int(o, "startChannel", 1);
    int count = OutputConfig::Int(o, "channelCount", 512);
    std::string refused = c.device.empty() ? "" : OutputConfig::DeviceRefusal(c.device);
    if (c.device.empty())
        why = "no \"device\"";
    else if (!refused.empty())
        why = refused;
    else if (protocol != "enttec-pro" && protocol != "open-dmx" && protocol != "uart")
        why = "unknown \"protocol\" '" + protocol + "' (enttec-pro, open-dmx or uart)";
    else if (count < 1 || count > 512)
        why = "channelCount out of 1-512";
    else if (first < 1 || uint64_t(first) - 1 + uint64_t(count) > LYRD_MAX_CHANNELS)
        why = "channels beyond the buffer";
    if (!why.empty()) return false;
    c.protocol = protocol == "enttec-pro" ? Protocol::ENTTEC_PRO : Protocol::OPEN_DMX;
    c.start = uint32_t(first - 1);
    c.count = uint32_t(count);
    return true;
}

int64_t SerialDMXOutput::RawFrameIntervalNS(uint32_t slots) {
    int64_t wire = (BREAK_US + MARK_US) * 1000LL + int64_t(slots + 1) * BITS_PER_SLOT * NS_PER_BIT;
    return std::max<int64_t>(wire, (1000000000LL + MAX_FRAMES_PER_SECOND - 1) / MAX_FRAMES_PER_SECOND);
}

SerialDMXOutput::~SerialDMXOutput() {
    if (writer) writer->Stop();
}

bool SerialDMXOutput::Init(const Json::Value& config) {
    std::string why;
    if (!ParseConfig(config, cfg, why)) {
        LogErr(VB_CHANNELOUT, "Serial DMX output (%s): %s; skipped\n",
               cfg.device.empty() ? "no device" : cfg.device.c_str(), why.c_str());
        return false;
    }
    SetRanges({Range(cfg, "")});
    LogInfo(VB_CHANNELOUT, "Serial DMX (%s) on %s: channels %u-%u\n", protocolName(cfg.protocol),
            cfg.device.c_str(), cfg.start + 1, cfg.start + cfg.count);
    writer.reset(new DeviceWriter("Serial DMX on " + cfg.device, cfg.device, *this, retryMS));
    writer->Start();
    return true;
}

int SerialDMXOutput::SendData(const uint8_t* channels) {
    writer->Submit(channels + cfg.start, cfg.count);
    return 1;
}

SentRange SerialDMXOutput::Range(const Config& c, const std::string& at) {
    return {c.start, c.start + c.count, at, "serial-dmx output to " + c.device};
}

std::string SerialDMXOutput::SerialNumber() const {
    std::lock_guard<std::mutex> l(serialLock);
    return serialNumber;
}

Json::Value SerialDMXOutput::Info() const {
    Json::Value v;
    v["type"] = "serial-dmx";
    v["device"] = cfg.device;
    v["protocol"] = protocolName(cfg.protocol);
    v["startChannel"] = cfg.start + 1;
    v["channelCount"] = cfg.count;
    if (cfg.protocol == Protocol::ENTTEC_PRO) {
        v["serialNumber"] = SerialNumber();
    } else {
        std::lock_guard<std::mutex> l(serialLock);
        v["breakUS"] = breaks.ToJson();
        v["markUS"] = marks.ToJson();
    }
    writer->DescribeTo(v);
    return v;
}

void SerialDMXOutput::Timing::Add(int64_t ns) {
    last = ns;
    longest = std::max(longest, ns);
    total += ns;
    count++;
}

Json::Value SerialDMXOutput::Timing::ToJson() const {
    Json::Value v;
    v["last"] = Json::Int64(last / 1000);
    v["longest"] = Json::Int64(longest / 1000);
    v["mean"] = Json::Int64(count ? total / int64_t(count) / 1000 : 0);
    return v;
}

int64_t SerialDMXOutput::MinFrameIntervalNS() const {
    return cfg.protocol == Protocol::OPEN_DMX ? RawFrameIntervalNS(cfg.count) : 0;
}

bool SerialDMXOutput::Opened(DeviceFile& dev, std::string& why) {
    if (dev.kind() == DeviceFile::SPI) {
        why = dev.path() + " is an SPI device, not a serial port";
        return false;
    }
    if (dev.kind() != DeviceFile::TERMINAL) return true;
    if (!SerialLine::SetRaw(dev.fd(), SerialLine::DMX_BAUD, why)) return false;
    if (cfg.protocol != Protocol::ENTTEC_PRO) return true;
    std::string serial = readSerialNumber(dev);
    {
        std::lock_guard<std::mutex> l(serialLock);
        serialNumber = serial;
    }
    if (serial.empty())
        LogWarn(VB_CHANNELOUT,
                "Serial DMX on %s: the widget gave no serial number (not an Enttec DMX USB Pro?)\n",
                cfg.device.c_str());
    else
        LogInfo(VB_CHANNELOUT, "Serial DMX on %s: Enttec DMX USB Pro serial number %s\n", cfg.device.c_str(),
                serial.c_str());
    return true;
}

std::string SerialDMXOutput::readSerialNumber(DeviceFile& dev) {
    SerialLine::FlushInput(dev.fd());
    auto ask = EnttecProFraming::Message(EnttecProFraming::LABEL_SERIAL_NUMBER, nullptr, 0);
    std::string why;
    if (!dev.WriteAll(ask.data(), ask.size(), why)) return "";
    EnttecProFraming::Parser parser;
    std::vector<EnttecProFraming::Parser::Message> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SERIAL_ANSWER_MS);
    uint8_t buf[256];
    while (std::chrono::steady_clock::now() < deadline) {
        int left = int(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        ssize_t n = dev.ReadSome(buf, sizeof(buf), std::max(1, left));
        if (n < 0) break;
        parser.Feed(buf, size_t(n), got);
        for (const auto& m : got)
            if (m.label == EnttecProFraming::LABEL_SERIAL_NUMBER)
                return EnttecProFraming::SerialNumberText(m.data);
        got.clear();
    }
    return "";
}

bool SerialDMXOutput::Write(DeviceFile& dev, const std::vector<uint8_t>& frame, std::string& why) {
    size_t slots = std::min<size_t>(frame.size(), cfg.count);
    if (cfg.protocol == Protocol::ENTTEC_PRO) {
        EnttecProFraming::DMXMessage(frame.data(), slots, message);
    } else {
        message.assign(slots + 1, 0);  // start code 0
        std::copy(frame.begin(), frame.begin() + slots, message.begin() + 1);
        if (dev.kind() == DeviceFile::TERMINAL) {
            // The writer paced this frame after the previous one's wire time;
            // a driver still holding bytes gets a moment more, so the break
            // never cuts the previous frame short.
            SerialLine::WaitUntilSent(dev.fd(), 25000);
            SerialLine::BreakTiming took;
            if (!SerialLine::SendBreak(dev.fd(), BREAK_US, MARK_US, took, why)) return false;
            std::lock_guard<std::mutex> l(serialLock);
            breaks.Add(took.breakNS);
            marks.Add(took.markNS);
        }
    }
    return dev.WriteAll(message.data(), message.size(), why);
}
