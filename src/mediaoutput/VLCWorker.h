// The one thread that runs libVLC's slow calls for every media output, so
// that no caller waits for them: opening a file and creating its player,
// starting it, stopping and releasing it, reading a file's details.
//
// Jobs run one at a time in the order they were queued, whichever output
// queued them.  That order is what lets a song's stop run off the caller's
// thread: a direct ALSA hardware device can be open in one player only, and
// the stop of the old player (which closes the device) always completes
// before the start of the next one (whose playback opens it).
//
// A job that takes longer than a second is logged: everything queued behind
// it waits, though no caller does.
//
// Threading: any thread may queue.  Jobs must not wait for the worker
// themselves (Drain from a job would never return).  After Shutdown (program
// exit) jobs run on the caller's thread at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class VLCWorker {
public:
    // The process's worker; never destroyed (outputs may still be released
    // by static destructors at exit), its thread is ended by Shutdown.
    static VLCWorker& Instance();

    VLCWorker() = default;
    ~VLCWorker();
    VLCWorker(const VLCWorker&) = delete;
    VLCWorker& operator=(const VLCWorker&) = delete;

    // Queues `job`, starting the thread on first use.
    void Post(std::function<void()> job);
    // Returns once every job queued before the call has run.
    void Drain();
    // Drains, then ends the thread; later jobs run on the caller's thread.
    void Shutdown();
    // Jobs queued or running.
    size_t Pending();

private:
    void run();

    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    size_t running = 0;  // 1 while a job runs
    bool stopping = false;
    bool stopped = false;
    std::thread thread;
};
