// Frame pacing of the channel-output thread: a 100,000-channel sequence
// (196 E1.31 universes, multicast on loopback in a private network
// namespace) played at 40 frames/s while a busy thread keeps the other core
// loaded.  Prints frame-start lateness against the ideal schedule (p50, p99,
// max), frames skipped, CPU time per frame of the output thread and RSS.
// Also what the output path must not do while it plays: allocate (counted
// by this program's operator new on the output thread) or fault pages in
// (the thread's minor and major faults).  Targets: p99 under 100 us, max
// under 5 ms, no skipped frames, no allocation or page fault per frame.
//
//   bench_channelout_pacing [seconds, default 60]
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "bench_channelout_common.h"
#include "bench_result.h"
#include "channeloutput/ChannelOutputThread.h"
#include "channeloutput/Sequence.h"

namespace {

std::vector<int64_t> lateness;
std::atomic<size_t> samples{0};
std::atomic<int64_t> firstCPU{0}, lastCPU{0};

// Frames before the counting starts: the first ones open the outputs' streams.
const size_t WARM_UP = 40;
thread_local bool countAllocations = false;
std::atomic<uint64_t> allocations{0};
std::atomic<long> faultsAtWarmUp{-1}, majorAtWarmUp{-1}, faultsNow{0}, majorNow{0};

void onFrame(int64_t lateNS) {
    int64_t cpu = cobench::cpuNS(CLOCK_THREAD_CPUTIME_ID);
    if (samples == 0) firstCPU = cpu;
    lastCPU = cpu;
    size_t i = samples++;
    if (i < lateness.size()) lateness[i] = lateNS;
    struct rusage ru {};
    getrusage(RUSAGE_THREAD, &ru);
    if (i == WARM_UP) {
        faultsAtWarmUp = ru.ru_minflt;
        majorAtWarmUp = ru.ru_majflt;
        countAllocations = true;
    }
    faultsNow = ru.ru_minflt;
    majorNow = ru.ru_majflt;
}

}  // namespace

// Counts what the output thread allocates once it plays.  (gcc takes free
// in a replaced operator delete for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    if (countAllocations) allocations++;
    if (void* p = malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    free(p);
}
void operator delete(void* p, size_t) noexcept {
    free(p);
}

int main(int argc, char** argv) {
    // LYRD_BENCH_PACING_SECONDS shortens the run for make bench-quick.
    const char* envSeconds = getenv("LYRD_BENCH_PACING_SECONDS");
    int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : envSeconds ? std::max(1, atoi(envSeconds)) : 60;
    if (!cobench::enterPrivateNetwork()) return 1;
    SetLogLevelComplex("warn");
    const int channels = 100000, fps = 40, frames = seconds * fps + fps;
    std::string dir = cobench::setUp(channels, frames, 1000 / fps);
    if (dir.empty()) return 1;
    InitializeChannelOutputs();
    printf("channels: %u in %d universes\n", GetChannelOutputMaxChannel(), (channels + 511) / 512);
    lateness.assign(size_t(frames) + 100, 0);
    sequence = new Sequence();

    std::atomic<bool> busy{true};
    std::thread burner([&] {
        volatile uint64_t x = 0;
        while (busy) x = x + 1;
    });

    SetChannelOutputLatenessHook(onFrame);
    ResetChannelOutputStats();
    long rssBefore = cobench::statusKB("VmRSS:");
    sequence->StartSequence("bench.lseq", 0);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    size_t n = std::min(samples.load(), lateness.size());
    ChannelOutputStats st = GetChannelOutputStats();
    long rss = cobench::statusKB("VmRSS:"), hwm = cobench::statusKB("VmHWM:"),
         locked = cobench::statusKB("VmLck:");
    sequence->CloseSequenceFile();
    StopChannelOutputThread();
    SetChannelOutputLatenessHook(nullptr);
    busy = false;
    burner.join();

    std::vector<int64_t> v(lateness.begin(), lateness.begin() + long(n));
    printf("frames: %zu in %d s (expected %d)\n", n, seconds, seconds * fps);
    printf("lateness p50 %.1f us, p99 %.1f us, max %.1f us\n", cobench::percentile(v, 50) / 1000,
           cobench::percentile(v, 99) / 1000, double(*std::max_element(v.begin(), v.end())) / 1000);
    printf("skipped frames: %llu\n", (unsigned long long)st.framesSkipped);
    printf("output thread CPU per frame: %.1f us\n",
           n > 1 ? double(lastCPU - firstCPU) / double(n - 1) / 1000 : 0.0);
    printf("RSS: %ld kB before start, %ld kB playing, peak %ld kB\n", rssBefore, rss, hwm);
    double cpuUS = n > 1 ? double(lastCPU - firstCPU) / double(n - 1) / 1000 : 0.0;
    benchres::result("output pacing: frame lateness p99", "< 100 us", "p50 / max in the same run",
                     "%.1f us (p50 %.1f, max %.1f)", cobench::percentile(v, 99) / 1000,
                     cobench::percentile(v, 50) / 1000, double(*std::max_element(v.begin(), v.end())) / 1000);
    benchres::result("output pacing: frame lateness max", "< 5 ms", "-", "%.1f us",
                     double(*std::max_element(v.begin(), v.end())) / 1000);
    benchres::result("output pacing: skipped frames", "0", "-", "%llu of %zu",
                     (unsigned long long)st.framesSkipped, n);
    benchres::result("output pacing: CPU per frame", "-", "-", "%.1f us", cpuUS);
    size_t counted = n > WARM_UP ? n - WARM_UP : 0;
    benchres::result("output pacing: allocations on the output thread", "0", "-", "%llu in %zu frames",
                     (unsigned long long)allocations.load(), counted);
    benchres::result("output pacing: page faults on the output thread", "0", "-",
                     "%ld (%ld major) in %zu frames", faultsAtWarmUp < 0 ? 0L : faultsNow - faultsAtWarmUp,
                     majorAtWarmUp < 0 ? 0L : majorNow - majorAtWarmUp, counted);
    benchres::result("output pacing: RSS playing", "-", "before start",
                     "%.1f MB (%.1f MB before), mappings locked %.0f MB", rss / 1024.0, rssBefore / 1024.0,
                     locked / 1024.0);
    delete sequence;
    sequence = nullptr;
    CloseChannelOutputs();
    cobench::tearDown(dir);
    return 0;
}
