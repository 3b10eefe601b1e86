/*
 * Each open page gets a Client, a byte queue that the HTTP server drains through read() while the
 * hub appends to it under the Client's own mutex. render_GET fills a first batch (retry delay,
 * current status, recent log), admits the page into the weak-pointer list under the hub's lock and
 * starts the publisher thread. run() wakes every 25 ms (250 ms with no pages), works out which
 * periodic events are due and hands them to publishRound. publishRound builds one shared set of
 * bytes plus each page's own status, channels and pixels part. The pixelClients counter is shared
 * with the pages, which lower it when they are destroyed.
 */
#include "webpage/EventHub.h"

#include <json/json.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common.h"
#include "platform/Logging.h"
#include "webpage/LogTail.h"

using httpserver::http_request;
using httpserver::http_response;
using httpserver::string_response;

// One open page: bytes waiting to be sent, read by the server on a worker.
class EventHub::Client : public httpserver::stream_source {
public:
    uint32_t channelStart = 0;
    uint32_t channelCount = 0;
    bool pixels = false;
    // Set only once the page is admitted as a pixel page, so a page refused with 503 never lowers
    // the count it never raised.
    std::shared_ptr<std::atomic<int>> pixelCount;  // the hub's count of pixel pages

    // Runs when the last owner lets go, so the pixel count falls without the hub having to notice
    // the page went away.
    ~Client() override {
        if (pixelCount) (*pixelCount)--;
    }
    // render_GET sets these before the page is in the list, and only publishRound touches them
    // after that, so they need no lock.
    std::string sentStatus;   // the last status document queued (publisher thread)
    std::string sentMeaning;  // its meaning (splitStatus), publisher thread
    std::string sentTick;     // the last tick data queued, publisher thread

    // False when the page fell too far behind and was dropped.
    bool push(const std::string& bytes) {
        std::lock_guard<std::mutex> l(m);
        if (closed) return false;
        // Counts only the unread bytes: with 1,000,000 unread and 100,000 more, 1,100,000 >
        // 1,048,576 closes the page. From then on every push fails, and read ends the stream once
        // the rest is drained.
        if (queued.size() - offset + bytes.size() > kMaxQueuedBytes) {
            closed = true;
            return false;
        }
        queued += bytes;
        return true;
    }

    ssize_t read(char* buf, size_t max) override {
        std::lock_guard<std::mutex> l(m);
        size_t avail = queued.size() - offset;
        // Returning 0 leaves the connection parked with nothing to send; -1, which ends it, comes
        // only after closing and draining.
        if (avail == 0) return closed ? -1 : 0;
        size_t n = std::min(avail, max);
        memcpy(buf, queued.data() + offset, n);
        offset += n;
        // Bytes already sent are dropped once all is read, or once more than 64 KiB have been
        // consumed. For example, offset 70,000 of 100,000 leaves 30,000 bytes at offset 0.
        if (offset == queued.size()) {
            queued.clear();
            offset = 0;
        } else if (offset > 65536) {
            queued.erase(0, offset);
            offset = 0;
        }
        return static_cast<ssize_t>(n);
    }

private:
    std::mutex m;
    std::string queued;
    size_t offset = 0;
    bool closed = false;
};

EventHub::EventHub(size_t maxClients, Sources sources)
    : maxClients(maxClients), sources(std::move(sources)) {}

// stopping is set under the lock so the wait predicate in run() sees it; the thread exists only if
// some page ever opened.
EventHub::~EventHub() {
    {
        std::lock_guard<std::mutex> l(lock);
        stopping = true;
    }
    wakeup.notify_all();
    if (publisher.joinable()) publisher.join();
}

// "a\nb" gives "event: x\ndata: a\ndata: b\n\n". Empty data still gives one empty data line, and a
// trailing newline adds another.
std::string EventHub::formatEvent(const std::string& event, const std::string& data) {
    std::string out = "event: " + event + "\n";
    size_t start = 0;
    while (true) {
        size_t end = data.find('\n', start);
        out +=
            "data: " + data.substr(start, end == std::string::npos ? std::string::npos : end - start) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out + "\n";
}

// A "log" event: the line's number (the page asks for what came after the
// last one it saw), its text and its level (the page filters by it).
static std::string logEvent(uint64_t n, const LogTail::Entry& line) {
    Json::Value v;
    v["n"] = Json::UInt64(n);
    v["line"] = line.text;
    v["level"] = LogTail::LevelName(line.level);
    return EventHub::formatEvent("log", SaveJsonToString(v, ""));
}

// Nine digits at most keeps strtol inside even a 32-bit long (999,999,999 < 2^31); signs and
// spaces are rejected.
static bool parseNumber(const std::string& text, long& out) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    out = strtol(text.c_str(), nullptr, 10);
    return true;
}

// "1-512" gives start 1, count 512; "5-5" gives count 1; "100-5000" gives 4901, capped at 4096. A
// missing, leading or trailing dash, start 0, end below start, or start above 1,048,576 all fail.
bool EventHub::parseChannelRange(const std::string& text, uint32_t& start, uint32_t& count) {
    size_t dash = text.find('-');
    if (dash == std::string::npos || dash == 0 || dash + 1 >= text.size()) return false;
    long a = 0, b = 0;
    if (!parseNumber(text.substr(0, dash), a) || !parseNumber(text.substr(dash + 1), b)) return false;
    if (a < 1 || b < a || a > (1 << 20)) return false;
    start = static_cast<uint32_t>(a);
    count = std::min<uint32_t>(static_cast<uint32_t>(b - a + 1), kMaxChannelsPerClient);
    return true;
}

// Returns strong copies so that pushes happen outside the hub's lock, and prunes entries whose
// pages are gone.
std::vector<std::shared_ptr<EventHub::Client>> EventHub::liveClients() {
    std::lock_guard<std::mutex> l(lock);
    std::vector<std::shared_ptr<Client>> out;
    std::vector<std::weak_ptr<Client>> kept;
    for (auto& w : clients) {
        if (auto c = w.lock()) {
            out.push_back(c);
            kept.push_back(w);
        }
    }
    clients.swap(kept);
    return out;
}

size_t EventHub::clientCount() {
    return liveClients().size();
}

std::shared_ptr<http_response> EventHub::render_GET(const http_request& req) {
    if (req.get_path() != "/ui/events") return std::make_shared<string_response>("Not Found", 404);
    auto client = std::make_shared<Client>();
    std::string range = req.get_arg("channels");
    // A bad range is refused before anything is queued or registered.
    if (!range.empty() && !parseChannelRange(range, client->channelStart, client->channelCount)) {
        return std::make_shared<string_response>("channels must be START-END, e.g. 1-512", 400);
    }
    client->pixels = req.get_arg("pixels") == "1";
    // The page starts from the current state and the recent log.
    std::string hello = "retry: 2000\n\n";
    if (sources.status) {
        // Seeds the page's last-sent state with this document, so the first round resends status
        // only if it changed.
        client->sentStatus = sources.status();
        splitStatus(client->sentStatus, client->sentMeaning, client->sentTick);
        hello += formatEvent("status", client->sentStatus);
    }
    if (sources.log) {
        uint64_t last = 0;
        auto lines = sources.log->entries(0, 200, last);
        // `last` is the number of the newest line: with last 500 and 200 lines returned, they are
        // numbered 301 to 500, the same numbering publishRound uses.
        uint64_t n = last - lines.size();
        for (const auto& line : lines) hello += logEvent(++n, line);
    }
    client->push(hello);
    {
        std::lock_guard<std::mutex> l(lock);
        // Pages already gone are pruned first, so they do not count toward maxClients.
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const std::weak_ptr<Client>& w) { return w.expired(); }),
                      clients.end());
        if (clients.size() >= maxClients) {
            LogWarn(VB_HTTP, "Event stream refused: %zu pages already open\n", maxClients);
            return std::make_shared<string_response>(
                "Too many open pages (" + std::to_string(maxClients) + "); close one and reload", 503);
        }
        clients.push_back(client);
        if (client->pixels) {
            client->pixelCount = pixelClients;
            (*pixelClients)++;
        }
    }
    // Started after admission and kept until the destructor; a refused page never starts it.
    ensureThread();
    auto res = std::make_shared<httpserver::stream_response>(client, "text/event-stream");
    res->with_header("Cache-Control", "no-store");
    // Asks a buffering reverse proxy such as nginx to pass events through at once.
    res->with_header("X-Accel-Buffering", "no");
    return res;
}

// Formatted once for all pages; a page that was dropped ignores the push.
void EventHub::publish(const std::string& event, const std::string& data) {
    std::string bytes = formatEvent(event, data);
    for (auto& c : liveClients()) {
        c->push(bytes);
        c->wake();
    }
}

// For example, {"seconds_played":5,"health":{"ok":true,"freeMB":900},"uptime":"3h"} gives the tick
// {"seconds_played":5,"health":{...}} and the meaning {"health":true}.
void EventHub::splitStatus(const std::string& doc, std::string& meaning, std::string& tick) {
    // Shown by the page and moving on their own while a show plays.
    static const char* const kTicking[] = {"seconds_played", "seconds_elapsed", "seconds_remaining",
                                           "time_elapsed",   "time_remaining",  "health"};
    // Moving on their own, not shown by the page: they go out with the
    // next meaningful change or the minute's refresh.
    static const char* const kDrifting[] = {
        "time",          "timeStr",    "timeStrFull",   "dateStr",     "uptime",    "uptimeTotalSeconds",
        "uptimeSeconds", "uptimeDays", "uptimeMinutes", "uptimeHours", "uptimeStr", "sensors"};
    Json::Value v;
    if (!LoadJsonFromString(doc, v) || !v.isObject()) {
        meaning = doc;
        tick.clear();
        return;
    }
    Json::Value t(Json::objectValue);
    for (const char* k : kTicking) {
        if (!v.isMember(k)) continue;
        t[k] = v[k];
        v.removeMember(k);
    }
    for (const char* k : kDrifting) v.removeMember(k);
    // Whether the board is healthy is news at once; its free megabytes are not.
    if (t.isMember("health")) v["health"] = t["health"].get("ok", true);
    // operator[] creates a null "scheduler" when there is none, and the branch below removes it
    // again so the meaning stays unchanged.
    Json::Value& sched = v["scheduler"];
    if (sched.isObject() && sched["currentPlaylist"].isObject()) {
        for (const char* k : {"currentTime", "currentTimeStr", "secondsRemaining"})
            sched["currentPlaylist"].removeMember(k);
    } else if (sched.isNull()) {
        v.removeMember("scheduler");
    }
    meaning = SaveJsonToString(v, "");
    tick = SaveJsonToString(t, "");
}

void EventHub::publishRound(bool channelsDue, bool heartbeatDue, bool pixelsDue, bool tickDue,
                            bool refreshDue) {
    auto open = liveClients();
    // With no page open, no source is called at all.
    if (open.empty()) return;
    // One frame for every page that watches; unchanged frames are not sent again.
    std::string pixelsEvent;
    // A frame is made only while some page watches. Empty frames and frames equal to the last one
    // sent are skipped.
    if (pixelsDue && sources.pixels && pixelClients->load() > 0) {
        std::string frame = sources.pixels();
        if (!frame.empty() && frame != lastPixels) {
            pixelsEvent = formatEvent("pixels", frame);
            lastPixels.swap(frame);
        }
    }
    std::string bytes;
    std::string status = sources.status ? sources.status() : "";
    std::string meaning, tick;
    if (sources.status) splitStatus(status, meaning, tick);
    std::string statusEvent, tickEvent;
    if (sources.log) {
        uint64_t last = 0;
        auto lines = sources.log->entries(lastLog, 200, last);
        uint64_t n = last - lines.size();
        // Log lines after lastLog go into the bytes shared by every page.
        for (const auto& line : lines) bytes += logEvent(n++ + 1, line);
        lastLog = last;
    }
    if (heartbeatDue) bytes += ": ping\n\n";
    for (auto& c : open) {
        std::string mine;
        // If only seconds_played moved, the meaning is unchanged, so just a tick goes out, at most
        // once a second. sentStatus stays old, so the next minute's refresh resends the whole
        // document if anything in it still differs.
        if (sources.status && c->sentStatus != status) {
            if (c->sentMeaning != meaning || (refreshDue && c->sentStatus != status)) {
                // Formatted at most once per round and shared by every page that needs it.
                if (statusEvent.empty()) statusEvent = formatEvent("status", status);
                c->sentStatus = status;
                c->sentMeaning = meaning;
                c->sentTick = tick;
                mine = statusEvent;
            } else if (tickDue && c->sentTick != tick) {
                if (tickEvent.empty()) tickEvent = formatEvent("tick", tick);
                c->sentTick = tick;
                mine = tickEvent;
            }
        }
        mine += bytes;
        // Each page gets its own range, read fresh for it.
        if (channelsDue && c->channelCount && sources.channels) {
            Json::Value v;
            v["start"] = c->channelStart;
            Json::Value& values = v["values"] = Json::Value(Json::arrayValue);
            for (uint8_t b : sources.channels(c->channelStart, c->channelCount)) values.append(b);
            mine += formatEvent("channels", SaveJsonToString(v, ""));
        }
        if (c->pixels) mine += pixelsEvent;
        // Pages with nothing new get no push and no wake.
        if (mine.empty()) continue;
        c->push(mine);
        c->wake();
    }
}

void EventHub::nudge() {
    {
        std::lock_guard<std::mutex> l(lock);
        nudged = true;
    }
    wakeup.notify_all();
}

void EventHub::ensureThread() {
    std::lock_guard<std::mutex> l(lock);
    // Checked under the lock so that two first pages start one thread, and none starts after
    // shutdown began.
    if (publisher.joinable() || stopping) return;
    publisher = std::thread([this] { run(); });
}

void EventHub::run() {
    pthread_setname_np(pthread_self(), "lyrd-events");
    using clock = std::chrono::steady_clock;
    const auto pixelsPeriod = std::chrono::milliseconds(kPixelsPeriodMs);
    auto nextChannels = clock::now();
    auto nextPixels = clock::now();
    // Channels, pixels and ticks are due at the first round; the heartbeat and the full refresh
    // come after 10 s and 60 s.
    auto nextBeat = clock::now() + std::chrono::seconds(10);
    auto nextTick = clock::now();
    auto nextRefresh = clock::now() + std::chrono::seconds(60);
    std::unique_lock<std::mutex> l(lock);
    while (!stopping) {
        // Sleep long while no page is open; a new page wakes nothing but
        // its own first answer carries the current state anyway.  Pixel
        // frames keep their own beat, so waking for them does not drift.
        bool idle = clients.empty();
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            idle ? std::chrono::milliseconds(250) : std::chrono::milliseconds(25));
        // Cut short to meet the next pixel deadline, but never under 1 ms.
        if (!idle && pixelClients->load() > 0)
            wait = std::max(std::chrono::milliseconds(1),
                            std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               nextPixels - clock::now())));
        wakeup.wait_for(l, wait, [this] { return stopping || nudged; });
        if (stopping) break;
        nudged = false;
        // Unlocked during the round so render_GET and nudge are not held up by the sources.
        l.unlock();
        auto now = clock::now();
        bool channelsDue = now >= nextChannels;
        if (channelsDue) nextChannels = now + std::chrono::milliseconds(100);
        bool pixelsDue = now >= nextPixels;
        // The pixel beat advances by whole periods. From a deadline of 1000, waking at 1020 gives
        // 1050; waking at 1120, more than a period late, gives 1170 rather than a burst of
        // catch-up frames.
        if (pixelsDue)
            nextPixels = now - nextPixels > pixelsPeriod ? now + pixelsPeriod : nextPixels + pixelsPeriod;
        bool beatDue = now >= nextBeat;
        if (beatDue) nextBeat = now + std::chrono::seconds(10);
        bool tickDue = now >= nextTick;
        if (tickDue) nextTick = now + std::chrono::seconds(1);
        bool refreshDue = now >= nextRefresh;
        if (refreshDue) nextRefresh = now + std::chrono::seconds(60);
        publishRound(channelsDue, beatDue, pixelsDue, tickDue, refreshDue);
        l.lock();
    }
}
