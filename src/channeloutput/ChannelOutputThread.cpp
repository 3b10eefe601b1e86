#include "channeloutput/ChannelOutputThread.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "channelinput/Bridge.h"
#include "channeloutput/ChannelOutputs.h"
#include "channeloutput/ChannelRemaps.h"
#include "channeloutput/ChannelTester.h"
#include "channeloutput/MemoryLock.h"
#include "channeloutput/Sequence.h"
#include "effects/Effects.h"
#include "overlays/Glaze.h"
#include "platform/Logging.h"

namespace {

std::mutex controlLock;  // serialises start and stop
std::thread outputThread;
std::atomic<bool> running{false};
std::atomic<bool> stopRequested{false};
std::atomic<bool> alwaysTransmit{false};

std::mutex sendLock;  // one frame composed and sent at a time
std::vector<uint8_t> frameBuffer;

std::atomic<uint64_t> framesSent{0};
std::atomic<uint64_t> framesSkipped{0};
std::atomic<uint64_t> framesLate{0};
std::atomic<int64_t> lastTurn{0};
std::atomic<int64_t> maxLateness{0};
std::atomic<int64_t> lastLateness{0};
std::atomic<void (*)(int64_t)> latenessHook{nullptr};

const int64_t NS_PER_MS = 1000000;
// Longest single sleep, so a stop request is seen promptly even while a
// remote holds frames for its master.
const int64_t MAX_SLEEP_NS = 50 * NS_PER_MS;
// Idle frames sent before the thread stops: the last state reaches the lights.
const int IDLE_FRAMES_BEFORE_STOP = 2;
// While a frame holds longer than this (a sequence's long frame, a remote
// waiting for its master) it is sent again, so receivers, which give a
// source up after 2.5 s without a packet, keep it: E1.31's keep-alive
// interval of 800-1000 ms.
const int64_t KEEPALIVE_NS = 900 * NS_PER_MS;
// A real-time thread wakes this long before a frame's deadline and waits out
// the rest on the processor: the timer's wake-up latency (tens to hundreds
// of microseconds on a busy or virtual machine) then passes before the
// deadline instead of after it.  Costs about as much processor time per
// frame (under 1 % of a core at 40 frames/s).
const int64_t EARLY_WAKE_NS = 200000;
std::atomic<bool> realTime{false};  // the thread got SCHED_FIFO
// A remote's timeline moves when a report of its master comes, just after
// the master showed a frame; the next frame's deadline was taken before
// that.  The thread wakes this long before a sequence's deadline to take it
// again, so a frame the report moved earlier goes out at its new time
// rather than a frame late.  More than the largest slew a report brings
// (the media clock moves a master's timeline by about half a millisecond a
// frame); a report that comes later than this is taken at the next frame.
const int64_t RECHECK_BEFORE_NS = 2 * NS_PER_MS;
// The last tick sent a frame.  Live input alone leaves as it arrives and the
// ticks in between send nothing: those are not worth waking early for.
bool tickSent = true;              // output thread only
std::atomic<int64_t> lastSend{0};  // monotonic ns the outputs last got a frame from this thread; 0: none

int64_t monoNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void keepAlive(int64_t now);

// precise: the deadline is a frame's, worth waking early for (see
// EARLY_WAKE_NS); a recheck is not.
void sleepUntil(int64_t deadline, bool precise = true) {
    while (!stopRequested) {
        int64_t now = monoNow();
        if (now >= deadline) return;
        int64_t sent = lastSend;
        if (sent && now - sent >= KEEPALIVE_NS) {
            keepAlive(now);
            continue;
        }
        int64_t target = std::min(deadline, now + MAX_SLEEP_NS);
        if (sent) target = std::min(target, sent + KEEPALIVE_NS);
        if (target == deadline && precise && realTime && tickSent) {
            target -= EARLY_WAKE_NS;
            if (target <= now) continue;  // the last stretch, on the processor
        }
        struct timespec ts = {time_t(target / 1000000000), long(target % 1000000000)};
        int rc;
        while ((rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr)) == EINTR) {
        }
        if (rc != 0) {
            // A preloaded time library (faketime in the fortnight test) can
            // turn an absolute deadline into one the kernel refuses; sleeping
            // the same stretch relatively keeps the thread from spinning at
            // real-time priority until the kernel throttles it.
            int64_t rest = target - monoNow();
            if (rest > 0) {
                struct timespec rel = {time_t(rest / 1000000000), long(rest % 1000000000)};
                nanosleep(&rel, nullptr);
            }
        }
    }
}

bool needsOutput() {
    if (sequence && (sequence->IsSequenceRunning() || sequence->hasBridgeData())) return true;
    return EffectsRunning() || GlazeManager::INSTANCE.hasActiveOverlays() ||
           ChannelTester::INSTANCE.Testing() || alwaysTransmit;
}

uint8_t* buffer() {
    if (frameBuffer.empty()) frameBuffer.assign(LYRD_MAX_CHANNELS, 0);
    return frameBuffer.data();
}

uint32_t copySize() {
    uint32_t n = GetChannelOutputMaxChannel();
    return n ? std::min<uint32_t>(n, LYRD_MAX_CHANNELS) : 0;
}

// Live input, effects, overlays and tester draw over the sequence data, the
// remaps copy the result; then every output sends.
void drawAndSend(uint8_t* buf, int64_t now) {
    ApplyBridgeData(buf, LYRD_MAX_CHANNELS);
    OverlayEffectData(buf, LYRD_MAX_CHANNELS, now);
    GlazeManager::INSTANCE.doOverlays(buf);
    ChannelTester::INSTANCE.OverlayTestData(buf, now / NS_PER_MS);
    ApplyChannelRemaps(buf);
    SendChannelData(buf);
    lastSend = now;
    framesSent++;
}

// The frame last sent, again: the buffer still holds it as composed.
void keepAlive(int64_t now) {
    std::lock_guard<std::mutex> l(sendLock);
    SendChannelData(buffer());
    lastSend = now;
}

// One paced frame; returns the sequence's next due time or 0.
int64_t outputFrame(int64_t now, int64_t period) {
    // Live input with no sequence leaves as it arrives; this tick would repeat
    // it.  Two periods: a console at our own rate must not get every frame twice.
    tickSent = !BridgeOutputIsCurrent(now - 2 * period);
    if (!tickSent) return 0;
    int64_t due = 0;
    {
        std::lock_guard<std::mutex> l(sendLock);
        uint8_t* buf = buffer();
        uint32_t n = copySize();
        if (sequence)
            due = sequence->ProduceFrame(now, buf, n);
        else
            memset(buf, 0, n);
        drawAndSend(buf, now);
    }
    if (sequence) sequence->AfterFrame();
    return due;
}

// Said once per process: the thread stops when idle and starts again with
// the next show, and the answer does not change between starts.
std::atomic<bool> priorityReported{false};
std::atomic<bool> memoryReported{false};
std::atomic<bool> memoryLockedAll{false};

void raisePriority() {
    struct sched_param p {};
    p.sched_priority = 20;
    int r = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    // At normal priority the wait would only compete with the rest of the
    // board for the processor.
    realTime = r == 0;
    // An unprivileged service gets SCHED_FIFO only up to its RLIMIT_RTPRIO
    // (the unit's LimitRTPRIO=); without it frames are paced at normal
    // priority, which works on an idle board but may jitter under load.
    if (r != 0 && !priorityReported.exchange(true)) {
        LogInfo(VB_CHANNELOUT,
                "Channel output thread runs without real-time priority: %s (needs CAP_SYS_NICE or "
                "LimitRTPRIO=%d)\n",
                strerror(r), p.sched_priority);
    }
}

// Stack the output path may use below runLoop: touched (and locked) before
// the first frame, so no frame faults a fresh stack page in.
const size_t STACK_RESERVE = 64 * 1024;

// Touches the frame buffer and STACK_RESERVE of stack and locks them (or
// the whole process, see MemoryLock.h); a refusal is said once and the
// thread runs on.  Not inlined: the reserve lies below runLoop's frame.
__attribute__((noinline)) void lockMemory() {
    volatile uint8_t reserve[STACK_RESERVE];
    for (size_t i = 0; i < STACK_RESERVE; i += 512) reserve[i] = 0;
    uint8_t* buf;
    {
        std::lock_guard<std::mutex> l(sendLock);
        buf = buffer();
    }
    // mlockall covers every thread's pages as they are touched: a later
    // start only needs its fresh stack touched, which the loop above did.
    if (memoryLockedAll) return;
    MemoryLock::Outcome o = MemoryLock::Lock(MemoryLock::RealSystem(), buf, LYRD_MAX_CHANNELS,
                                             const_cast<uint8_t*>(reserve), STACK_RESERVE);
    if (o.locked && o.plan == MemoryLock::Plan::Everything) memoryLockedAll = true;
    if (memoryReported.exchange(true)) return;
    if (o.locked)
        LogDebug(VB_CHANNELOUT, "%s\n", o.text.c_str());
    else
        LogInfo(VB_CHANNELOUT, "%s\n", o.text.c_str());
}

void runLoop() {
    raisePriority();
    lockMemory();
    LogDebug(VB_CHANNELOUT, "Channel output thread started\n");
    int64_t next = monoNow();
    bool paced = false;  // `next` is the sequence's deadline
    int idle = 0;
    while (!stopRequested) {
        if (paced && sequence) {
            sleepUntil(next - RECHECK_BEFORE_NS, false);
            if (stopRequested) break;
            int64_t due = sequence->NextDue();
            if (due > 0 && due < next) next = due;
        }
        sleepUntil(next);
        if (stopRequested) break;
        int64_t now = monoNow();
        // A reference slewed the frame due now a little later: send it then,
        // rather than the frame shown again now and the next one a few
        // milliseconds after.
        if (sequence) {
            int64_t later = sequence->DeferredDue(now);
            if (later > now) {
                next = later;
                continue;
            }
        }
        int64_t late = now - next;
        lastTurn = now;
        lastLateness = late;
        if (late > maxLateness) maxLateness = late;
        if (auto hook = latenessHook.load()) hook(late);

        int64_t period = sequence ? sequence->GetFramePeriodNS() : LYRD_DEFAULT_FRAME_MS * NS_PER_MS;
        if (late >= period) framesSkipped += uint64_t(late / period);
        bool isLate = late > period / 2;
        if (isLate) framesLate++;
        SetChannelOutputFrameLate(isLate);
        int64_t due = outputFrame(now, period);
        SetChannelOutputFrameLate(false);
        paced = due > 0;
        next = due > 0 ? due : next + period;
        // After a long stall the idle schedule restarts instead of bursting.
        if (next < now - period) next = now;

        if (needsOutput()) {
            idle = 0;
        } else if (++idle >= IDLE_FRAMES_BEFORE_STOP) {
            // Start/Stop hold controlLock while joining us: never wait for it.
            std::unique_lock<std::mutex> l(controlLock, std::try_to_lock);
            if (l.owns_lock() && !needsOutput()) {
                // Receivers with a backup source take it over now rather
                // than after their timeout, and none holds a look we left.
                {
                    std::lock_guard<std::mutex> f(sendLock);
                    EndChannelOutputStreams();
                }
                lastSend = 0;
                running = false;
                LogDebug(VB_CHANNELOUT, "Channel output thread stopping: nothing to output\n");
                return;
            }
        }
    }
    lastSend = 0;
    running = false;
}

}  // namespace

int ChannelOutputThreadIsRunning() {
    return running ? 1 : 0;
}

void StartChannelOutputThread() {
    std::lock_guard<std::mutex> l(controlLock);
    if (running) return;
    if (outputThread.joinable()) outputThread.join();
    stopRequested = false;
    running = true;
    outputThread = std::thread(runLoop);
}

void StopChannelOutputThread() {
    std::lock_guard<std::mutex> l(controlLock);
    stopRequested = true;
    if (outputThread.joinable()) outputThread.join();
    running = false;
}

void ForceChannelOutputNow() {
    std::lock_guard<std::mutex> l(sendLock);
    uint8_t* buf = buffer();
    uint32_t n = copySize();
    if (sequence)
        sequence->CopyCurrentFrame(buf, n);
    else
        memset(buf, 0, n);
    drawAndSend(buf, monoNow());
}

void WithOutputFrameLocked(const std::function<void()>& fn) {
    std::lock_guard<std::mutex> l(sendLock);
    fn();
}

void ResetChannelOutputFrameNumber() {
    if (sequence) sequence->ResetFrameClock();
}

void CalculateNewChannelOutputDelay(float mediaPosition) {
    if (sequence) sequence->UpdateMediaPosition(mediaPosition, monoNow());
}

void ResetMasterPosition() {
    if (sequence) sequence->ResetMasterPosition();
}

void UpdateMasterPosition(double position, int64_t atNS, double toldFrames) {
    if (sequence) sequence->UpdateMasterPosition(position, atNS ? atNS : monoNow(), toldFrames);
}

void SetChannelOutputAlwaysTransmit(bool on) {
    alwaysTransmit = on;
}

ChannelOutputStats GetChannelOutputStats() {
    ChannelOutputStats s;
    s.framesSent = framesSent;
    s.framesSkipped = framesSkipped;
    s.framesLate = framesLate;
    s.lastTurnNS = lastTurn;
    s.maxLatenessNS = maxLateness;
    s.lastLatenessNS = lastLateness;
    return s;
}

void ResetChannelOutputStats() {
    framesSent = 0;
    framesSkipped = 0;
    maxLateness = 0;
    lastLateness = 0;
}

void SetChannelOutputLatenessHook(void (*hook)(int64_t)) {
    latenessHook = hook;
}

int64_t ChannelOutputMonotonicNS() {
    return monoNow();
}
