#include "lockstep/HttpProber.h"

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>

#include "platform/Logging.h"

namespace {

struct Transfer {
    HttpProber::Response response;
};

size_t collect(void* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    // A page is a few kilobytes; anything huge is not a controller's.
    if (t->response.body.size() < (1u << 20))
        t->response.body.append(static_cast<const char*>(data), size * n);
    return size * n;
}

}  // namespace

HttpProber::HttpProber(Handler h, Expander e, std::string userAgent)
    : handler(std::move(h)), expander(std::move(e)), agent(std::move(userAgent)) {
    multi = curl_multi_init();
    if (!multi) {
        LogErr(VB_SYNC, "HTTP probing unavailable: curl_multi_init failed\n");
        return;
    }
    thread = std::thread([this] { Run(); });
}

HttpProber::~HttpProber() {
    {
        std::lock_guard<std::mutex> l(lock);
        stopping = true;
        if (multi) curl_multi_wakeup(static_cast<CURLM*>(multi));
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
    if (multi) curl_multi_cleanup(static_cast<CURLM*>(multi));
}

void HttpProber::Queue(Job job) {
    {
        std::lock_guard<std::mutex> l(lock);
        if (!multi || stopping) return;
        jobs.push_back(std::move(job));
        curl_multi_wakeup(static_cast<CURLM*>(multi));
    }
    changed.notify_all();
}

void HttpProber::Discover(const std::string& list) {
    Job j;
    j.list = list;
    j.discovery = true;
    Queue(std::move(j));
}

void HttpProber::Probe(const std::string& address) {
    Job j;
    j.address = address;
    Queue(std::move(j));
}

bool HttpProber::Busy() {
    std::lock_guard<std::mutex> l(lock);
    return working || !jobs.empty();
}

bool HttpProber::WaitIdle(int timeoutMs) {
    std::unique_lock<std::mutex> l(lock);
    return changed.wait_for(l, std::chrono::milliseconds(timeoutMs),
                            [this] { return (!working && jobs.empty()) || stopping; });
}

void HttpProber::Run() {
    CURLM* m = static_cast<CURLM*>(multi);
    std::deque<Transfer> waiting;  // requests not yet started
    std::map<CURL*, std::unique_ptr<Transfer>> running;
    for (;;) {
        std::deque<Job> taken;
        {
            std::unique_lock<std::mutex> l(lock);
            if (!stopping && jobs.empty() && waiting.empty() && running.empty()) {
                working = false;
                changed.notify_all();
                changed.wait(l, [this] { return stopping || !jobs.empty(); });
            }
            if (stopping) break;
            working = true;
            taken.swap(jobs);
        }
        for (auto& job : taken) {
            if (!job.discovery) {
                Transfer t;
                t.response.address = job.address;
                waiting.push_back(std::move(t));
                continue;
            }
            std::set<std::string> named;
            for (const auto& a : expander(job.list, named)) {
                Transfer t;
                t.response.address = a;
                t.response.named = named.count(a) > 0;
                t.response.discovery = true;
                waiting.push_back(std::move(t));
            }
        }
        while (!waiting.empty() && running.size() < MAX_TRANSFERS) {
            auto t = std::make_unique<Transfer>(std::move(waiting.front()));
            waiting.pop_front();
            CURL* easy = curl_easy_init();
            if (!easy) {
                handler(t->response);  // not ok: as if it did not answer
                continue;
            }
            const bool d = t->response.discovery;
            std::string url = "http://" + t->response.address + "/";
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, d ? 5000L : 1000L);
            curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, d ? 1L : 0L);
            curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(easy, CURLOPT_TCP_FASTOPEN, 1L);
            curl_easy_setopt(easy, CURLOPT_HTTP09_ALLOWED, 1L);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
            curl_multi_add_handle(m, easy);
            running[easy] = std::move(t);
        }
        int still = 0;
        curl_multi_perform(m, &still);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            std::unique_ptr<Transfer> t = std::move(running[easy]);
            running.erase(easy);
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &t->response.code);
            t->response.ok = msg->data.result == CURLE_OK;
            if (!t->response.ok)
                LogDebug(VB_SYNC, "No/Error response from %s.  Response code: %d\n",
                         t->response.address.c_str(), static_cast<int>(t->response.code));
            curl_multi_remove_handle(m, easy);
            curl_easy_cleanup(easy);
            handler(t->response);
        }
        if (!running.empty()) {
            int fds = 0;
            CURLMcode rc = curl_multi_poll(m, nullptr, 0, 100, &fds);
            if (rc != CURLM_OK)
                LogErr(VB_SYNC, "error: curl_multi_poll() returned %d\n", static_cast<int>(rc));
        }
    }
    for (auto& r : running) {
        curl_multi_remove_handle(m, r.first);
        curl_easy_cleanup(r.first);
    }
    std::lock_guard<std::mutex> l(lock);
    working = false;
    changed.notify_all();
}
