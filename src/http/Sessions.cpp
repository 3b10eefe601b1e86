#include "http/Sessions.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <vector>

#include "http/AccessControl.h"

Sessions::Sessions(Clock clock) : clock(std::move(clock)) {}

std::string Sessions::RandomHex(size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    size_t got = 0;
    while (got < bytes) {
        ssize_t n = getrandom(buf.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += static_cast<size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buf) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

void Sessions::DropExpired(std::chrono::steady_clock::time_point now) {
    for (auto it = open.begin(); it != open.end();)
        it = it->second.expires <= now ? open.erase(it) : std::next(it);
}

std::string Sessions::Open(const std::string& token) {
    std::string id = RandomHex(32);
    if (id.empty()) return "";
    auto now = clock();
    std::lock_guard<std::mutex> l(lock);
    DropExpired(now);
    if (open.size() >= MAX_SESSIONS) {
        auto soonest = std::min_element(open.begin(), open.end(), [](const auto& a, const auto& b) {
            return a.second.expires < b.second.expires;
        });
        open.erase(soonest);
    }
    open[id] = Entry{now + std::chrono::seconds(LIFETIME_SECONDS), token};
    return id;
}

bool Sessions::Valid(const std::string& id, const std::string& token) {
    if (id.empty() || token.empty()) return false;
    auto now = clock();
    std::lock_guard<std::mutex> l(lock);
    auto it = open.find(id);
    if (it == open.end()) return false;
    if (it->second.expires <= now || !AccessControl::ConstantTimeEquals(it->second.token, token)) {
        // Expired, or the token has changed since the login: gone for good.
        open.erase(it);
        return false;
    }
    return true;
}

void Sessions::Close(const std::string& id) {
    std::lock_guard<std::mutex> l(lock);
    open.erase(id);
}

size_t Sessions::Count() {
    std::lock_guard<std::mutex> l(lock);
    DropExpired(clock());
    return open.size();
}
