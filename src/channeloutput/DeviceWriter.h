// A device an output writes its frames to (an SPI bus, a serial port, a
// FIFO), served by a thread of its own so a slow, stuck or unplugged device
// never holds up the channel-output thread, its frame clock or the other
// outputs.
//
// The output thread hands each frame to Submit, which copies it and returns:
// a frame the writer has not taken yet is replaced by the newer one.  The
// writer thread opens the device, lets the output's Link set it up, and
// writes each frame through the Link.  When the device is missing or fails
// it closes it, logs the reason once (error level), shows a warning and
// tries again every retry interval; when it opens again it logs that and
// withdraws the warning.
//
// What a path is, found when it opens:
//   SPI       a spidev device (its SPI ioctls answer)
//   TERMINAL  a serial port or pseudo-terminal
//   STREAM    any other character device, or a FIFO (opened for writing
//             only, so a FIFO nobody reads counts as missing)
//   FILE      a regular file in the media directory's devices/ folder:
//             replaced whole by the latest frame, at most four times a
//             second (a view of the last frame, not a stream)
// Anything else, or a character device outside /dev, is refused
// (OutputConfig::DeviceRefusal) when it opens, as when it was configured.
//
// Threading: Submit and GetStatus from any thread; the Link's calls only on
// the writer thread.  The destructor stops and joins the thread.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DeviceFile {
public:
    enum Kind { SPI, TERMINAL, STREAM, FILE };

    ~DeviceFile() { Close(); }
    // Opens `path` for writing (and reading, for a terminal); false with
    // the reason when it can not.
    bool Open(const std::string& path, std::string& why);
    void Close();

    int fd() const { return fdesc; }
    Kind kind() const { return type; }
    const std::string& path() const { return where; }
    // The device the path leads to ("/dev/ttyUSB0" for a /dev/serial/by-id
    // link); the path itself when it is no link.
    const std::string& resolved() const { return target; }
    static const char* KindName(Kind k);

    // Writes all bytes, waiting while the device takes them; gives up after
    // `stallMS` without progress or when `stopFD` becomes readable.
    bool WriteAll(const uint8_t* data, size_t n, std::string& why);
    // Reads what arrives within `waitMS` (terminals); -1 on error.
    ssize_t ReadSome(uint8_t* buf, size_t n, int waitMS);

    int stopFD = -1;  // set by the writer: readable once it is stopping
    int stallMS = 2000;

private:
    int fdesc = -1;
    Kind type = STREAM;
    std::string where, target;
};

class DeviceWriter {
public:
    // The protocol side of a device, called on the writer thread only.
    class Link {
    public:
        virtual ~Link() {}
        // The device just opened: set it up (line speed, SPI mode), read
        // what it tells of itself.  False with the reason to close it and
        // try again later.
        virtual bool Opened(DeviceFile& dev, std::string& why) = 0;
        // One frame from the bytes given to Submit.  False with the reason
        // when the device failed.
        virtual bool Write(DeviceFile& dev, const std::vector<uint8_t>& frame, std::string& why) = 0;
        // Shortest time between the starts of two frames (0: none).
        virtual int64_t MinFrameIntervalNS() const { return 0; }
    };

    struct Status {
        bool open = false;
        std::string kind;       // DeviceFile::KindName of the open device
        std::string resolved;   // DeviceFile::resolved of the open device
        std::string lastError;  // why it last failed; "" while it has not
        uint64_t framesWritten = 0;
        uint64_t framesReplaced = 0;  // handed over but replaced before written
        uint64_t failures = 0;
    };

    // `label` starts its log lines ("SPI pixels on /dev/spidev0.0").
    DeviceWriter(std::string label, std::string path, Link& link, int retryMS = 3000);
    ~DeviceWriter();
    DeviceWriter(const DeviceWriter&) = delete;
    DeviceWriter& operator=(const DeviceWriter&) = delete;

    void Start();
    void Stop();
    void Submit(const uint8_t* data, size_t n);
    Status GetStatus() const;
    // The status as members of `out` ("open", "kind", "error",
    // "framesWritten", "framesReplaced"), for the outputs' Info().
    void DescribeTo(Json::Value& out) const;
    const std::string& path() const { return devicePath; }

private:
    void run();
    bool openDevice();
    void failed(const std::string& why);
    void recovered();
    // Waits until `deadlineNS` (monotonic) or Stop; false when stopping.
    bool sleepUntil(int64_t deadlineNS);
    // Waits for a frame newer than the last taken; false when stopping.
    bool takeFrame(std::vector<uint8_t>& into);

    const std::string label;
    const std::string devicePath;
    Link& link;
    const int retryMS;
    DeviceFile dev;

    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool haveFrame = false;
    std::vector<uint8_t> next;
    Status status;
    std::string warning;  // the warning shown while the device is failing

    int stopPipe[2] = {-1, -1};
    std::thread thread;
};
