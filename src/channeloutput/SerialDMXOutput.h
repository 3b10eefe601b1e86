// One DMX universe out of a serial port: a USB DMX widget or the board's own
// UART with a DMX line driver.
//
//   {"type": "serial-dmx", "enabled": 1, "device": "/dev/ttyUSB0",
//    "protocol": "enttec-pro", "startChannel": 1, "channelCount": 512}
//
// "protocol":
//   "enttec-pro"  Enttec DMX USB Pro and compatibles: each frame one label 6
//                 message (EnttecProFraming.h); the widget makes the DMX
//                 signal.  Its serial number (label 10) is asked for each
//                 time the port opens, logged and shown in Info().
//   "open-dmx"    an FTDI cable or the board's UART ("uart" says the same):
//                 250,000 baud 8N2 set through termios2, then per frame a
//                 break of >= 100 us, a mark after break of >= 16 us and one
//                 write of start code 0 and the slots; at most 44 frames a
//                 second, and never sooner than the previous frame has left
//                 the wire (11 bits of 4 us per byte).
// "channelCount" 1-512 (default 512) slots from "startChannel" on.  A path
// that is no terminal (a FIFO, a file) gets the same bytes written plainly.
//
// Threading: as ChannelOutput; the port is written on the output's own
// DeviceWriter thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "channeloutput/ChannelOutput.h"
#include "channeloutput/DeviceWriter.h"

class SerialDMXOutput : public ChannelOutput, private DeviceWriter::Link {
public:
    enum class Protocol { ENTTEC_PRO, OPEN_DMX };
    struct Config {
        std::string device;
        Protocol protocol = Protocol::ENTTEC_PRO;
        uint32_t start = 0;  // 0-based first channel
        uint32_t count = 512;
    };
    static constexpr int BREAK_US = 100;
    static constexpr int MARK_US = 16;
    static constexpr int MAX_FRAMES_PER_SECOND = 44;

    static bool ParseConfig(const Json::Value& config, Config& out, std::string& why);
    // Shortest time between two raw DMX frame starts of `slots` slots: the
    // break, the mark and the bytes on the wire, and never above 44 a second.
    static int64_t RawFrameIntervalNS(uint32_t slots);

    ~SerialDMXOutput() override;
    bool Init(const Json::Value& config) override;
    int SendData(const uint8_t* channels) override;
    // The channels a parsed configuration sends.  Its row of the output
    // kinds' table (OutputKinds.h) checks and ranges it through ParseConfig.
    static SentRange Range(const Config& c, const std::string& at);
    std::string TypeName() const override { return "serial DMX"; }
    Json::Value Info() const override;

    // The widget's serial number as last read; "" before or without one.
    std::string SerialNumber() const;
    void SetRetryMS(int ms) { retryMS = ms; }

private:
    bool Opened(DeviceFile& dev, std::string& why) override;
    bool Write(DeviceFile& dev, const std::vector<uint8_t>& frame, std::string& why) override;
    int64_t MinFrameIntervalNS() const override;
    std::string readSerialNumber(DeviceFile& dev);

    // The break and mark the kernel gave, in us: last, longest, mean.
    struct Timing {
        int64_t last = 0, longest = 0, total = 0;
        uint64_t count = 0;
        void Add(int64_t ns);
        Json::Value ToJson() const;
    };

    Config cfg;
    std::vector<uint8_t> message;   // writer thread only
    mutable std::mutex serialLock;  // guards serialNumber and the timings
    std::string serialNumber;
    Timing breaks, marks;
    int retryMS = 3000;
    std::unique_ptr<DeviceWriter> writer;
};
