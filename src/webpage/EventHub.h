// The web page's live event stream at "/ui/events" (Server-Sent Events).
//
// Every open page is one parked connection with its own queue of bytes; no
// thread waits on it.  One publisher thread, running only while pages are
// open, sends:
//   event "status"   the status document whenever it changed in what it
//                    means (checked every 25 ms, so a change reaches the
//                    page within that), and at least once a minute
//   event "tick"     {members of the status that move by themselves: the
//                    entry's elapsed and remaining time, the health line
//                    with its free megabytes} at most once a second, when
//                    they changed; the page merges them into its status
//                    (resending the whole document for these cost a page
//                    about 34 MB an hour)
//   event "log"      each new log line as {"n": number, "line": text}
//   event "channels" {"start": s, "values": [..]} ten times a second, for a
//                    page that asked with "?channels=START-END" (at most
//                    kMaxChannelsPerClient channels)
//   event "pixels"   the overlay models' pixels (PixelPreview.h) twenty
//                    times a second while they change, for a page that
//                    asked with "?pixels=1"; computed once for all pages
// plus a comment line every 10 s, which also finds pages that went away.
// A page that does not read (over 1 MiB queued) is dropped; at most
// maxClients pages at once, the next one is answered 503.
//
// Threading: render_GET on HTTP workers; the publisher on its own thread;
// publish() from any thread (never while holding a lock the sources take).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/httpserver.h"

class LogTail;

class EventHub : public httpserver::http_resource {
public:
    static constexpr uint32_t kMaxChannelsPerClient = 4096;
    static constexpr size_t kMaxQueuedBytes = 1 << 20;

    struct Sources {
        std::function<std::string()> status;  // the status document as JSON text
        LogTail* log = nullptr;
        std::function<std::vector<uint8_t>(uint32_t start, uint32_t count)> channels;
        std::function<std::string()> pixels;  // the "pixels" event's data; "" none
    };
    static constexpr int kPixelsPeriodMs = 50;

    EventHub(size_t maxClients, Sources sources);
    ~EventHub() override;

    std::shared_ptr<httpserver::http_response> render_GET(const httpserver::http_request& req) override;

    // Something may have changed: the publisher looks now rather than at
    // its next poll.  Only signals; safe from any thread.
    void nudge();
    // Queues one event for every open page.
    void publish(const std::string& event, const std::string& data);
    size_t clientCount();
    // One round of the publisher's work (tests drive it without the thread).
    // tickDue: the moving members may go out; refreshDue: the whole status
    // goes out again if anything in it changed.
    void publishRound(bool channelsDue, bool heartbeatDue, bool pixelsDue = false, bool tickDue = true,
                      bool refreshDue = false);
    // Splits a status document into what decides whether it is sent again
    // (`meaning`: the document without the members that move by
    // themselves, the health reduced to ok or not) and the "tick" event's
    // data (those members the page shows).  Pure; a text that is not a JSON
    // object is all meaning.
    static void splitStatus(const std::string& doc, std::string& meaning, std::string& tick);
    // Parses "START-END" (1-based, inclusive); false when malformed.
    static bool parseChannelRange(const std::string& text, uint32_t& start, uint32_t& count);
    // "event: E\ndata: D\n\n", one data line per line of D.
    static std::string formatEvent(const std::string& event, const std::string& data);

    class Client;

private:
    void run();
    void ensureThread();
    std::vector<std::shared_ptr<Client>> liveClients();

    const size_t maxClients;
    Sources sources;
    std::mutex lock;
    std::vector<std::weak_ptr<Client>> clients;
    uint64_t lastLog = 0;
    std::string lastPixels;  // publisher thread
    // Pages watching the pixels; shared with them, as a page may outlive the hub.
    std::shared_ptr<std::atomic<int>> pixelClients = std::make_shared<std::atomic<int>>(0);
    std::thread publisher;
    std::condition_variable wakeup;
    bool stopping = false;
    bool nudged = false;
};
