// The web page's login sessions: a login with the right token gets a random
// session id (the cookie carries only that id, never the token), valid
// until it expires, until it is logged out, or until the token changes.
//
// Ids are 32 random bytes from the kernel, in hex.  At most MAX_SESSIONS
// are kept; beyond that the one that ends soonest goes.
//
// Threading: every call from any thread; one lock inside.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class Sessions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr size_t MAX_SESSIONS = 256;
    static constexpr int LIFETIME_SECONDS = 7 * 24 * 3600;

    explicit Sessions(Clock clock);

    // A new session for a login made with `token`; "" when no random bytes
    // could be had (the login then fails rather than hand out a guessable id).
    std::string Open(const std::string& token);
    // True while id is open, unexpired and was opened with today's token.
    bool Valid(const std::string& id, const std::string& token);
    void Close(const std::string& id);
    size_t Count();

    // 2 * bytes hex digits from the kernel's random source; "" on failure.
    static std::string RandomHex(size_t bytes);

private:
    struct Entry {
        std::chrono::steady_clock::time_point expires;
        std::string token;  // in memory only, as the setting itself is
    };
    void DropExpired(std::chrono::steady_clock::time_point now);

    Clock clock;
    std::mutex lock;
    std::map<std::string, Entry> open;
};
