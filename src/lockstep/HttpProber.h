// Fetches the web pages of devices (HTTP GET "/") on a thread of its own,
// with libcurl's multi interface, so that the main loop never waits on a
// controller that is slow, or switched off: the hourly re-probe of tens of
// unicast controllers and the discovery of a wide subnet used to stall the
// show (and, with enough of them off, the watchdog).
//
// Two kinds of work, queued from any thread and done in the order given:
//   Discover(list)  a "LockstepHTTPSubnets" style list, expanded on the
//                   prober's thread (names are looked up there too); 1 s to
//                   connect, 5 s in all, redirects followed.
//   Probe(address)  one page, 1 s in all (the hourly re-probe).
// Every finished transfer (or one that failed) is handed to the handler on
// the prober's thread.  At most MAX_TRANSFERS run at once.
//
// Threading: Discover, Probe, Busy and WaitIdle from any thread; the handler
// runs on the prober's thread and must take its own locks.  The destructor
// stops the thread (transfers under way are dropped) and joins it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

class HttpProber {
public:
    static constexpr size_t MAX_TRANSFERS = 128;

    struct Response {
        std::string address;
        bool named = false;      // came from a host name in a discovery list
        bool discovery = false;  // from Discover (else from Probe)
        bool ok = false;         // the transfer completed
        long code = 0;           // HTTP status (0 when none)
        std::string body;
    };
    using Handler = std::function<void(const Response&)>;
    // Expands a discovery list; names that were host names go into `named`.
    using Expander =
        std::function<std::set<std::string>(const std::string& list, std::set<std::string>& named)>;

    HttpProber(Handler handler, Expander expander, std::string userAgent);
    ~HttpProber();
    HttpProber(const HttpProber&) = delete;
    HttpProber& operator=(const HttpProber&) = delete;

    void Discover(const std::string& list);
    void Probe(const std::string& address);
    // Work queued or under way.
    bool Busy();
    // For tests and shutdown: true once nothing is queued or running.
    bool WaitIdle(int timeoutMs);

private:
    struct Job {
        std::string list;     // discovery list, or
        std::string address;  // one probe
        bool discovery = false;
    };
    void Run();
    void Queue(Job job);

    Handler handler;
    Expander expander;
    const std::string agent;

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool working = false;  // the thread holds work
    bool stopping = false;
    void* multi = nullptr;  // CURLM*, woken when work arrives
    std::thread thread;
};
