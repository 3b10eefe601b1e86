#include "mediaoutput/VLCWorker.h"

#include <chrono>

#include "platform/Logging.h"

static constexpr int64_t SLOW_JOB_MS = 1000;

VLCWorker& VLCWorker::Instance() {
    static VLCWorker* worker = new VLCWorker();
    return *worker;
}

VLCWorker::~VLCWorker() {
    Shutdown();
}

void VLCWorker::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> l(lock);
        if (!stopped) {
            jobs.push_back(std::move(job));
            if (!thread.joinable()) thread = std::thread([this] { run(); });
            changed.notify_all();
            return;
        }
    }
    job();
}

void VLCWorker::Drain() {
    std::unique_lock<std::mutex> l(lock);
    if (thread.joinable() && std::this_thread::get_id() == thread.get_id()) return;
    changed.wait(l, [this] { return jobs.empty() && running == 0; });
}

void VLCWorker::Shutdown() {
    std::thread ending;
    {
        std::unique_lock<std::mutex> l(lock);
        if (stopped) return;
        changed.wait(l, [this] { return jobs.empty() && running == 0; });
        stopping = true;
        stopped = true;
        changed.notify_all();
        ending.swap(thread);
    }
    if (ending.joinable()) ending.join();
}

size_t VLCWorker::Pending() {
    std::lock_guard<std::mutex> l(lock);
    return jobs.size() + running;
}

void VLCWorker::run() {
    std::unique_lock<std::mutex> l(lock);
    for (;;) {
        changed.wait(l, [this] { return stopping || !jobs.empty(); });
        if (jobs.empty()) return;  // stopping, and nothing left
        std::function<void()> job = std::move(jobs.front());
        jobs.pop_front();
        running = 1;
        l.unlock();
        auto began = std::chrono::steady_clock::now();
        job();
        auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                .count();
        if (took > SLOW_JOB_MS)
            LogWarn(VB_MEDIAOUT, "A media player call took %d ms; media queued behind it started late\n",
                    static_cast<int>(took));
        job = nullptr;  // what the job held goes before the next one runs
        l.lock();
        running = 0;
        changed.notify_all();
    }
}
