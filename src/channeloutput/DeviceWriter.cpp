/*
 * Moves frames from the output thread to one device, on a writer thread of its own. DeviceFile
 * opens a path and sorts it into a kind. It writes or reads the device with poll, so both a
 * stalled write and a pending stop are noticed; for a regular file it keeps no descriptor and
 * replaces the file's contents instead. DeviceWriter keeps one pending frame under its mutex:
 * Submit overwrites it and takeFrame swaps it out. The run loop opens the device, paces the
 * frames, writes them through the Link, and after a failure closes the device and retries. Stop
 * sets the flag under the lock, wakes the waits, writes to a pipe the device polls also watch, and
 * joins the thread before closing anything it uses.
 */
#include "channeloutput/DeviceWriter.h"

#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "channeloutput/OutputConfig.h"
#include "common.h"
#include "platform/Logging.h"
#include "platform/Warnings.h"

namespace {

// The floor on the time between two writes of a regular file, so such a file is rewritten at most
// four times a second.
constexpr int64_t FILE_INTERVAL_NS = 250 * 1000000LL;

// Monotonic nanoseconds, on the same clock and epoch that sleepUntil turns back into a
// steady_clock time point.
int64_t nowNS() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Reads errno when called, so it must run before anything else can change errno.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + strerror(errno);
}

}  // namespace

// ---- DeviceFile

const char* DeviceFile::KindName(Kind k) {
    switch (k) {
        case SPI:
            return "spidev";
        case TERMINAL:
            return "serial port";
        case STREAM:
            return "plain writes";
        case FILE:
            return "file of the last frame";
    }
    return "?";
}

bool DeviceFile::Open(const std::string& path, std::string& why) {
    // Starting from a closed state means a reopen never leaks the previous descriptor; `target`
    // stays the path itself when realpath fails.
    Close();
    where = target = path;
    if (char* real = realpath(path.c_str(), nullptr)) {
        target = real;
        free(real);
    }
    struct stat st {};
    // stat follows links, so the checks below see what the path finally leads to; a missing path
    // fails here with the errno text.
    if (stat(path.c_str(), &st) != 0) {
        why = "can not open " + errnoText(path.c_str());
        return false;
    }
    // Checked again now: what the path leads to may have changed since the
    // configuration was read (a link re-pointed, a file put in its place).
    why = OutputConfig::DeviceRefusal(path);
    if (!why.empty()) return false;
    if (S_ISREG(st.st_mode)) {
        // Only in the outputs' own folder (DeviceRefusal), replaced through a
        // temporary file beside it: its folder must take one.
        std::string folder = target.substr(0, target.find_last_of('/') + 1);
        // Both the file and its folder must be writable: a target of "/a/b/dev.txt" also checks
        // "/a/b/", and a target with no slash checks "." instead. No descriptor is opened for this
        // kind.
        if (access(target.c_str(), W_OK) != 0 || access(folder.empty() ? "." : folder.c_str(), W_OK) != 0) {
            why = "can not write " + errnoText(path.c_str());
            return false;
        }
        type = FILE;
        return true;
    }
    // Sockets, directories and block devices end here.
    if (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        why = path + " is neither a device, a FIFO nor a file";
        return false;
    }
    // A FIFO is opened for writing only: with no reader the open fails
    // (ENXIO), which counts as a missing device until one comes.
    int flags = O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    // O_NONBLOCK makes a full device answer EAGAIN instead of blocking, which WriteAll turns into
    // a poll bounded by stallMS.
    fdesc = open(path.c_str(), flags | (S_ISFIFO(st.st_mode) ? O_WRONLY : O_RDWR));
    // A character device that refuses read-write access is tried again write-only, so a device the
    // process may only write still opens.
    if (fdesc < 0 && S_ISCHR(st.st_mode) && (errno == EACCES || errno == EROFS))
        fdesc = open(path.c_str(), flags | O_WRONLY);
    if (fdesc < 0) {
        why = errno == ENXIO && S_ISFIFO(st.st_mode) ? path + " has no reader"
                                                     : "can not open " + errnoText(path.c_str());
        return false;
    }
    uint8_t mode = 0;
    // The kind is found by asking: SPI_IOC_RD_MODE succeeds only on a spidev device, then isatty
    // picks out terminals.
    if (S_ISFIFO(st.st_mode))
        type = STREAM;
    else if (ioctl(fdesc, SPI_IOC_RD_MODE, &mode) == 0)
        type = SPI;
    else if (isatty(fdesc))
        type = TERMINAL;
    else
        type = STREAM;  // the SPI and terminal ioctls answered ENOTTY
    return true;
}

void DeviceFile::Close() {
    // Resetting fdesc to -1 lets Open, the destructor and the writer each call this without
    // closing a descriptor twice.
    if (fdesc >= 0) close(fdesc);
    fdesc = -1;
}

bool DeviceFile::WriteAll(const uint8_t* data, size_t n, std::string& why) {
    // A regular file takes each frame whole through PutFileContents on the resolved path; fdesc
    // stays -1 for this kind.
    if (type == FILE) {
        // The file a link leads to is replaced, not the link.
        if (PutFileContents(target, std::string(reinterpret_cast<const char*>(data), n))) return true;
        why = "can not replace " + target;
        return false;
    }
    // Partial writes advance data and n: 600 bytes taken as 512 and then 88 leave n at 0 and end
    // the loop.
    while (n > 0) {
        ssize_t w = write(fdesc, data, n);
        if (w > 0) {
            data += w;
            n -= size_t(w);
            continue;
        }
        // EINTR retries the write at once; a zero return or EAGAIN falls through to the poll.
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) {
            why = errnoText("write failed");
            return false;
        }
        // Waits for room on the device or a byte on the stop pipe; without a pipe only the device
        // is polled. A poll interrupted by a signal loops back to the write.
        struct pollfd p[2] = {{fdesc, POLLOUT, 0}, {stopFD, POLLIN, 0}};
        int r = poll(p, stopFD >= 0 ? 2 : 1, stallMS);
        if (r == 0) {
            why = "took no data for " + std::to_string(stallMS) + " ms";
            return false;
        }
        if (r < 0 && errno != EINTR) {
            why = errnoText("poll failed");
            return false;
        }
        // Checked before the device's error flags, so a stop during a stall reports "stopping".
        if (stopFD >= 0 && (p[1].revents & POLLIN)) {
            why = "stopping";
            return false;
        }
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            why = "the device went away";
            return false;
        }
    }
    return true;
}

// Returns the bytes read; 0 when nothing came in time or the wait or read was interrupted or would
// block; -1 on a stop, a poll error or a device error or hang-up.
ssize_t DeviceFile::ReadSome(uint8_t* buf, size_t n, int waitMS) {
    struct pollfd p[2] = {{fdesc, POLLIN, 0}, {stopFD, POLLIN, 0}};
    int r = poll(p, stopFD >= 0 ? 2 : 1, waitMS);
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (stopFD >= 0 && (p[1].revents & POLLIN)) return -1;
    // When the device did not turn readable, its error flags decide between -1 and a quiet 0.
    if (r == 0 || !(p[0].revents & POLLIN)) return (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 0;
    ssize_t got = read(fdesc, buf, n);
    return got < 0 && (errno == EAGAIN || errno == EINTR) ? 0 : got;
}

// ---- DeviceWriter

DeviceWriter::DeviceWriter(std::string label, std::string path, Link& link, int retryMS)
    : label(std::move(label)), devicePath(std::move(path)), link(link), retryMS(retryMS) {}

DeviceWriter::~DeviceWriter() {
    // Joining here keeps the thread from running on a writer whose members are being destroyed.
    Stop();
}

void DeviceWriter::Start() {
    // A second Start while the thread exists does nothing.
    if (thread.joinable()) return;
    // Made before the thread starts, so dev.stopFD is set before run reads it; without a pipe,
    // stopFD stays -1 and a stop during a device write waits out the stall limit.
    if (pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) stopPipe[0] = stopPipe[1] = -1;
    dev.stopFD = stopPipe[0];
    thread = std::thread([this] { run(); });
}

void DeviceWriter::Stop() {
    {
        std::lock_guard<std::mutex> l(lock);
        // Set under the lock so the wait predicates in takeFrame and sleepUntil can not miss it
        // between their check and their sleep.
        stopping = true;
    }
    wake.notify_all();
    if (stopPipe[1] >= 0 && write(stopPipe[1], "x", 1) < 0) {
        // The condition variable still wakes the thread; only a write stuck
        // on the device waits out its stall limit.
    }
    // Joined before dev and the pipe are closed, since the thread uses both until it returns.
    if (thread.joinable()) thread.join();
    dev.Close();
    for (int& fd : stopPipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    std::lock_guard<std::mutex> l(lock);
    // Withdrawn so a stopped output leaves no warning behind.
    if (!warning.empty()) WarningHolder::RemoveWarning(warning);
    warning.clear();
}

void DeviceWriter::Submit(const uint8_t* data, size_t n) {
    {
        std::lock_guard<std::mutex> l(lock);
        // A frame still pending when a new one arrives is dropped and counted, so a slow device
        // always gets the newest frame.
        if (haveFrame) status.framesReplaced++;
        // The bytes are copied, so the caller may reuse its buffer as soon as Submit returns.
        next.assign(data, data + n);
        haveFrame = true;
    }
    wake.notify_one();
}

DeviceWriter::Status DeviceWriter::GetStatus() const {
    std::lock_guard<std::mutex> l(lock);
    return status;
}

void DeviceWriter::DescribeTo(Json::Value& v) const {
    Status s = GetStatus();
    v["open"] = s.open;
    v["kind"] = s.kind;
    v["resolved"] = s.resolved;
    v["error"] = s.lastError;
    v["framesWritten"] = Json::UInt64(s.framesWritten);
    v["framesReplaced"] = Json::UInt64(s.framesReplaced);
}

bool DeviceWriter::sleepUntil(int64_t deadlineNS) {
    std::unique_lock<std::mutex> l(lock);
    // Rebuilds a steady_clock time point from nowNS's nanosecond count.
    auto until = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNS));
    wake.wait_until(l, until, [&] { return stopping; });
    // A timeout returns true; only a stop returns false.
    return !stopping;
}

bool DeviceWriter::takeFrame(std::vector<uint8_t>& into) {
    std::unique_lock<std::mutex> l(lock);
    wake.wait(l, [&] { return stopping || haveFrame; });
    // A frame handed over before Stop is still written: the last one is the
    // blank frame of an orderly stop.
    if (!haveFrame) return false;
    // Swapping hands the writer's previous buffer back as `next`, so Submit's assign can reuse its
    // capacity.
    into.swap(next);
    haveFrame = false;
    return true;
}

void DeviceWriter::failed(const std::string& why) {
    // Every failure is counted; a reason equal to the last one only reaches the debug log, so a
    // device that stays missing logs and warns once per distinct reason.
    std::lock_guard<std::mutex> l(lock);
    status.open = false;
    status.failures++;
    if (why == status.lastError) {
        LogDebug(VB_CHANNELOUT, "%s: %s\n", label.c_str(), why.c_str());
        return;
    }
    status.lastError = why;
    std::string every =
        retryMS % 1000 ? std::to_string(retryMS) + " ms" : std::to_string(retryMS / 1000) + " s";
    LogErr(VB_CHANNELOUT, "%s: %s; trying again every %s\n", label.c_str(), why.c_str(), every.c_str());
    // The previous warning is replaced by one that names the new reason.
    if (!warning.empty()) WarningHolder::RemoveWarning(warning);
    warning = label + ": " + why;
    WarningHolder::AddWarning(warning);
}

void DeviceWriter::recovered() {
    std::lock_guard<std::mutex> l(lock);
    // Taken before lastError is cleared: a first open logs "open", an open after a failure logs
    // "open again".
    bool wasFailing = !status.lastError.empty();
    status.open = true;
    status.kind = DeviceFile::KindName(dev.kind());
    status.resolved = dev.resolved();
    status.lastError.clear();
    if (!warning.empty()) WarningHolder::RemoveWarning(warning);
    warning.clear();
    // The resolved name is shown only when it differs, as in "(serial port, /dev/ttyUSB0)" for a
    // link.
    std::string via = dev.resolved() == dev.path() ? "" : ", " + dev.resolved();
    LogInfo(VB_CHANNELOUT, "%s: %s (%s%s)\n", label.c_str(), wasFailing ? "open again" : "open",
            status.kind.c_str(), via.c_str());
}

bool DeviceWriter::openDevice() {
    std::string why;
    // The Link is asked only after Open succeeds; when either fails, the device is closed and the
    // reason they filled in is recorded.
    if (dev.Open(devicePath, why) && link.Opened(dev, why)) {
        recovered();
        return true;
    }
    dev.Close();
    failed(why);
    return false;
}

void DeviceWriter::run() {
    // A FIFO whose reader left answers EPIPE instead of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    // DMX breaks are timed with short sleeps: no slack beyond a microsecond.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    // Frames reach the lights on time on a busy board too: real-time
    // priority below the channel-output thread that feeds this one (the
    // thread only sleeps or waits on the device, never spins).
    struct sched_param prio {};
    prio.sched_priority = 18;
    int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);
    // Without the privilege for SCHED_FIFO the thread keeps its normal priority; this is only
    // logged at debug level.
    if (r != 0) LogDebug(VB_CHANNELOUT, "%s: no real-time priority (%s)\n", label.c_str(), strerror(r));

    // Reused across frames: takeFrame swaps the pending frame into it.
    std::vector<uint8_t> frame;
    // 0 until a frame has been written, so the first frame goes out without a wait.
    int64_t lastStart = 0;
    bool isOpen = false;
    while (true) {
        if (!isOpen && !(isOpen = openDevice())) {
            // While the device is missing, one attempt per retry interval: with 3000 ms, one try
            // every 3 s until Stop.
            if (!sleepUntil(nowNS() + retryMS * 1000000LL)) return;
            continue;
        }
        // Returns false only when stopping with no frame pending, so a frame submitted just before
        // Stop is still written.
        if (!takeFrame(frame)) return;
        int64_t interval = link.MinFrameIntervalNS();
        // The Link's minimum interval is raised to the file floor for a regular file.
        if (dev.kind() == DeviceFile::FILE) interval = std::max(interval, FILE_INTERVAL_NS);
        // Pacing runs from start to start: with a 25 ms interval and a write begun at t, the next
        // write begins no earlier than t + 25 ms, however long the first one took.
        if (lastStart && !sleepUntil(lastStart + interval))  // stopping: still keep the pace
            std::this_thread::sleep_until(
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastStart + interval)));
        lastStart = nowNS();
        std::string why;
        // Only a successful write counts toward framesWritten.
        if (link.Write(dev, frame, why)) {
            std::lock_guard<std::mutex> l(lock);
            status.framesWritten++;
            continue;
        }
        {
            std::lock_guard<std::mutex> l(lock);
            // A failure caused by the stop pipe interrupting WriteAll ends the thread without
            // being recorded as a device failure.
            if (stopping) return;
        }
        // Closed so the next pass reopens it; the failed frame is not retried, and the next one
        // taken is sent instead.
        dev.Close();
        isOpen = false;
        failed(why);
        if (!sleepUntil(nowNS() + retryMS * 1000000LL)) return;
    }
}
