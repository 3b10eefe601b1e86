// The SPI pixel and serial DMX outputs against devices made here: FIFOs as
// the "not a spidev / not a terminal" case and a pseudo-terminal as a serial
// port, with this test answering as the widget.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/ConfigCheck.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/EnttecProFraming.h"
#include "channeloutput/SPIPixelOutput.h"
#include "channeloutput/Sequence.h"
#include "channeloutput/SerialDMXOutput.h"
#include "common.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"
#include "settings.h"

namespace {

using Bytes = std::vector<uint8_t>;

Json::Value parse(const std::string& text) {
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

// Reads exactly n bytes from fd, waiting up to timeoutMS for them.
Bytes readBytes(int fd, size_t n, int timeoutMS = 3000) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        uint8_t buf[8192];
        ssize_t got = read(fd, buf, std::min(sizeof(buf), n - out.size()));
        if (got > 0) out.insert(out.end(), buf, buf + got);
    }
    return out;
}

template <typename F>
bool waitFor(F cond, int timeoutMS = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class DeviceOutputsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/lyrd-dev-XXXXXX";
        dir = mkdtemp(tmpl);
        channels.assign(LYRD_MAX_CHANNELS, 0);
        for (size_t i = 0; i < 4096; i++) channels[i] = uint8_t(i * 7 + 3);
        SetLogSink([this](int level, const std::string&, const std::string& msg) {
            std::lock_guard<std::mutex> l(logLock);
            if (level <= LOG_WARN) errors += msg;
        });
    }
    void TearDown() override {
        SetLogSink(nullptr);
        for (int fd : fds) close(fd);
        system(("rm -rf " + dir).c_str());
    }
    std::string fifo(const char* name) {
        std::string p = dir + "/" + name;
        EXPECT_EQ(0, mkfifo(p.c_str(), 0600));
        return p;
    }
    int reader(const std::string& path) {
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        fds.push_back(fd);
        return fd;
    }
    std::string logged() {
        std::lock_guard<std::mutex> l(logLock);
        return errors;
    }
    std::string dir;
    Bytes channels;
    std::vector<int> fds;
    std::mutex logLock;
    std::string errors;
};

TEST_F(DeviceOutputsTest, BadPixelConfigurationsAreRefusedWithTheirReason) {
    const std::pair<const char*, const char*> bad[] = {
        {R"({"protocol": "ws2812", "pixelCount": 10})", "no \"device\""},
        {R"({"device": "/x", "protocol": "ws2813x", "pixelCount": 10})", "unknown \"protocol\""},
        {R"({"device": "/x", "protocol": "ws2812"})", "pixelCount out of"},
        {R"({"device": "/x", "protocol": "apa102", "pixelCount": 10, "colorOrder": "RGBW"})",
         "no white channel"},
        {R"({"device": "/x", "protocol": "ws2812", "pixelCount": 10, "colorOrder": "RGG"})",
         "bad \"colorOrder\""},
        {R"({"device": "/x", "protocol": "ws2812", "pixelCount": 10, "startChannel": 1048575})", "beyond"},
        {R"({"device": "/x", "protocol": "ws2812", "pixelCount": 10, "gamma": "x"})", nullptr},
        {R"({"device": "/x", "protocol": "ws2812", "pixelCount": 10, "gamma": 9})", "gamma out of"},
        {R"({"device": "/x", "protocol": "ws2801", "pixelCount": 10, "speed": 1})", "speed out of"},
    };
    for (const auto& b : bad) {
        SPIPixelOutput::Config c;
        std::string why;
        bool ok = SPIPixelOutput::ParseConfig(parse(b.first), c, why);
        if (!b.second) {
            EXPECT_TRUE(ok) << b.first << ": a gamma that is not a number keeps the default";
            EXPECT_EQ(1.0, c.pixels.gamma);
            continue;
        }
        EXPECT_FALSE(ok) << b.first;
        EXPECT_NE(std::string::npos, why.find(b.second)) << b.first << " -> " << why;
    }
    SerialDMXOutput::Config d;
    std::string why;
    EXPECT_FALSE(SerialDMXOutput::ParseConfig(parse(R"({"device": "/x", "protocol": "dmxter"})"), d, why));
    EXPECT_FALSE(SerialDMXOutput::ParseConfig(
        parse(R"({"device": "/x", "protocol": "uart", "channelCount": 513})"), d, why));
}

TEST_F(DeviceOutputsTest, MissingDeviceWarnsRetriesAndRecovers) {
    std::string path = dir + "/later";
    SPIPixelOutput out;
    out.SetRetryMS(50);
    ASSERT_TRUE(out.Init(parse(R"({"device": ")" + path + R"(", "protocol": "ws2801", "pixelCount": 2})")));
    ASSERT_TRUE(waitFor([&] { return logged().find("No such file or directory") != std::string::npos; }));
    auto warned = [&] {
        for (const auto& w : WarningHolder::GetWarnings())
            if (w.find(path) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(warned());
    for (int i = 0; i < 100; i++) out.SendData(channels.data());  // never waits for the device
    // A FIFO without a reader is still missing; with one it opens.
    fifo("later");
    ASSERT_TRUE(waitFor([&] { return logged().find("has no reader") != std::string::npos; }));
    int fd = reader(path);
    ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
    EXPECT_FALSE(warned());
    out.SendData(channels.data());
    EXPECT_EQ(Bytes(channels.begin(), channels.begin() + 6), readBytes(fd, 6));
    std::string log = logged();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("trying again", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(2u, lines) << "each new reason logged once:\n" << log;
}

TEST_F(DeviceOutputsTest, AStuckDeviceNeverHoldsUpTheOutputThread) {
    std::string path = fifo("stuck");
    reader(path);  // opened, never read: the pipe fills and writes stall
    SPIPixelOutput out;
    ASSERT_TRUE(out.Init(parse(R"({"device": ")" + path + R"(", "protocol": "ws2812", "pixelCount": 800})")));
    ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
    for (int i = 0; i < 200; i++) out.SendData(channels.data());
    EXPECT_GT(out.Info()["framesReplaced"].asUInt64(), 0u);
}

TEST_F(DeviceOutputsTest, TheLastFrameHandedOverIsWrittenBeforeTheOutputCloses) {
    std::string path = fifo("last");
    int fd = reader(path);
    Bytes blank(LYRD_MAX_CHANNELS, 0);
    {
        SPIPixelOutput out;
        ASSERT_TRUE(
            out.Init(parse(R"({"device": ")" + path + R"(", "protocol": "ws2801", "pixelCount": 3})")));
        ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
        out.SendData(channels.data());
        out.SendData(blank.data());  // an orderly stop blanks the lights
    }
    Bytes all = readBytes(fd, 18, 1000);
    ASSERT_GE(all.size(), 9u);
    EXPECT_EQ(Bytes(9, 0), Bytes(all.end() - 9, all.end()));
}

TEST_F(DeviceOutputsTest, ARegularFileHoldsTheLatestFrameWhole) {
    // Only in the media directory's devices/ folder (see the next test).
    ResetLyrDirsForTesting(dir, dir);
    ASSERT_EQ(0, mkdir((dir + "/devices").c_str(), 0755));
    std::string path = dir + "/devices/frame.bin";
    ASSERT_TRUE(PutFileContents(path, "old"));
    SPIPixelOutput out;
    ASSERT_TRUE(out.Init(parse(R"({"device": ")" + path + R"(", "protocol": "ws2801", "pixelCount": 3})")));
    ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
    out.SendData(channels.data());
    std::string want(channels.begin(), channels.begin() + 9);
    EXPECT_TRUE(waitFor([&] { return GetFileContents(path) == want; }));
}

// A device that is a regular file elsewhere (under root: /etc/passwd) would
// be replaced four times a second: refused by the editor's check, by the
// loader and when it opens, and the file keeps its bytes and its mode.
TEST_F(DeviceOutputsTest, ARegularFileOutsideTheDevicesFolderIsNeverWritten) {
    ResetLyrDirsForTesting(dir, dir);
    ASSERT_EQ(0, mkdir((dir + "/devices").c_str(), 0755));
    std::string victim = dir + "/passwd";
    ASSERT_TRUE(PutFileContents(victim, "root:x:0:0::/root:/bin/sh\n"));
    ASSERT_EQ(0, chmod(victim.c_str(), 0600));
    // A link in the devices folder that leads out of it counts as where it leads.
    std::string link = dir + "/devices/link";
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));
    for (const std::string& device : {victim, link, std::string("relative/path")}) {
        std::string spi =
            R"({"type": "spi-pixels", "device": ")" + device + R"(", "protocol": "ws2801", "pixelCount": 3})";
        std::string dmx = R"({"type": "serial-dmx", "device": ")" + device + R"(", "protocol": "uart"})";
        SPIPixelOutput::Config sc;
        SerialDMXOutput::Config dc;
        std::string why;
        EXPECT_FALSE(SPIPixelOutput::ParseConfig(parse(spi), sc, why)) << device;
        EXPECT_NE(why.find("the device '" + device + "'"), std::string::npos) << why;
        EXPECT_FALSE(SerialDMXOutput::ParseConfig(parse(dmx), dc, why)) << device;
        auto problems = CheckChannelOutputs(parse(R"({"channelOutputs": [)" + spi + "," + dmx + "]}"));
        ASSERT_EQ(problems.size(), 2u) << device;
        for (const auto& p : problems) {
            EXPECT_FALSE(p.warning);
            EXPECT_NE(p.message.find("the device"), std::string::npos) << p.message;
        }
        SPIPixelOutput out;
        EXPECT_FALSE(out.Init(parse(spi))) << device;
        // A restored archive's outputs file goes through the same check.
        std::string restored =
            ConfigCheck::Check("config/co-universes.json", R"({"channelOutputs": [)" + dmx + "]}");
        EXPECT_NE(restored.find("the device '" + device + "'"), std::string::npos) << restored;
    }
    // A FIFO that becomes a regular file after the output was configured.
    std::string later = fifo("later-file");
    SPIPixelOutput out;
    ASSERT_TRUE(out.Init(parse(R"({"device": ")" + later + R"(", "protocol": "ws2801", "pixelCount": 3})")));
    ASSERT_EQ(0, unlink(later.c_str()));
    ASSERT_TRUE(PutFileContents(later, "keep"));
    for (int i = 0; i < 5; i++) {
        out.SendData(channels.data());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(waitFor(
        [&] { return out.Info()["error"].asString().find("regular file") != std::string::npos; }, 15000))
        << out.Info().toStyledString();
    EXPECT_EQ(GetFileContents(later), "keep");
    EXPECT_EQ(GetFileContents(victim), "root:x:0:0::/root:/bin/sh\n");
    struct stat st {};
    ASSERT_EQ(0, stat(victim.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

class SerialPortTest : public DeviceOutputsTest {
protected:
    void SetUp() override {
        DeviceOutputsTest::SetUp();
        int slave = -1;
        char name[256];
        // qemu-user (a board's build tested on this machine) has no
        // pseudo-terminals.
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0)
            GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
        path = name;
        fds.push_back(master);
        fds.push_back(slave);  // kept open so the master never sees a hang-up
    }
    int master = -1;
    std::string path;
};

TEST_F(SerialPortTest, EnttecProGivesItsSerialNumberThenTakesFramedUniverses) {
    std::thread widget([this] {
        Bytes ask = readBytes(master, 5);
        if (ask == EnttecProFraming::Message(10, nullptr, 0)) {
            auto answer = EnttecProFraming::Message(10, Bytes{0x21, 0x43, 0x65, 0x07}.data(), 4);
            write(master, answer.data(), answer.size());
        }
    });
    SerialDMXOutput out;
    ASSERT_TRUE(out.Init(parse(R"({"device": ")" + path +
                               R"(", "protocol": "enttec-pro", "startChannel": 2, "channelCount": 100})")));
    widget.join();
    ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
    EXPECT_EQ("07654321", out.SerialNumber());
    EXPECT_EQ("07654321", out.Info()["serialNumber"].asString());
    out.SendData(channels.data());
    Bytes want;
    EnttecProFraming::DMXMessage(channels.data() + 1, 100, want);
    EXPECT_EQ(want, readBytes(master, want.size()));
}

TEST_F(SerialPortTest, AnUnpluggedPortIsClosedAndReported) {
    SerialDMXOutput out;
    out.SetRetryMS(50);
    ASSERT_TRUE(
        out.Init(parse(R"({"device": ")" + path + R"(", "protocol": "open-dmx", "channelCount": 24})")));
    ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
    close(master);  // the far side hangs up, as a USB adapter pulled out does
    fds.erase(fds.begin());
    ASSERT_TRUE(waitFor([&] {
        out.SendData(channels.data());
        return !out.Info()["open"].asBool();
    }));
    EXPECT_NE("", out.Info()["error"].asString());
    EXPECT_NE(std::string::npos, logged().find("Serial DMX on " + path)) << logged();
}

TEST_F(SerialPortTest, OpenDMXFramesAreStartCodeAndSlotsAtMost44ASecond) {
    SerialDMXOutput out;
    ASSERT_TRUE(out.Init(parse(R"({"device": ")" + path + R"(", "protocol": "uart", "channelCount": 512})")));
    ASSERT_TRUE(waitFor([&] { return out.Info()["open"].asBool(); }));
    EXPECT_EQ("serial port", out.Info()["kind"].asString());
    out.SendData(channels.data());
    Bytes want(1, 0);
    want.insert(want.end(), channels.begin(), channels.begin() + 512);
    EXPECT_EQ(want, readBytes(master, want.size()));
    // Sleeps never end early: the break and mark last at least what was asked.
    EXPECT_GE(out.Info()["breakUS"]["longest"].asInt(), SerialDMXOutput::BREAK_US);
    EXPECT_GE(out.Info()["markUS"]["longest"].asInt(), SerialDMXOutput::MARK_US);
    EXPECT_GE(SerialDMXOutput::RawFrameIntervalNS(512), 1000000000LL / 44);
    EXPECT_GE(SerialDMXOutput::RawFrameIntervalNS(512), 513 * 44000LL) << "the frame's 513 bytes on the wire";
}

}  // namespace
