// The last lines of the daemon's log, kept in memory for the web page (the
// console or the log file may be all there is otherwise).  Lines are
// numbered from 1 so a reader can ask for what came after the last one it
// saw.  At most `capacity` lines and `byteBudget` bytes of them are kept
// (the oldest go first), so long lines cannot fill the memory.  Each line
// keeps its level (LogLevel) so the page can filter by it: the text of a
// line does not carry it.
//
// Threading: append() is called by the log's tap under the log's lock and
// only takes this object's own short lock; everything else from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

class LogTail {
public:
    static constexpr size_t DEFAULT_BYTES = 256 * 1024;
    explicit LogTail(size_t capacity = 1000, size_t byteBudget = DEFAULT_BYTES)
        : capacity(capacity), byteBudget(byteBudget) {}

    struct Entry {
        std::string text;
        int level;  // LogLevel; 0 when not known
    };

    void append(const std::string& line, int level = 0);
    // Lines numbered after `after` (at most `limit`, the newest ones);
    // `last` becomes the number of the newest line.
    std::vector<std::string> since(uint64_t after, size_t limit, uint64_t& last) const;
    // The same with each line's level.
    std::vector<Entry> entries(uint64_t after, size_t limit, uint64_t& last) const;
    // "error", "warn", "info", "debug", "excess"; "" for 0 or anything else.
    static const char* LevelName(int level);
    uint64_t lastNumber() const;
    size_t size() const;
    size_t byteCount() const;

    // Feeds the daemon's log into `tail` (nullptr detaches).
    static void attach(LogTail* tail);

private:
    const size_t capacity;
    const size_t byteBudget;
    mutable std::mutex lock;
    std::deque<Entry> lines;
    size_t bytes = 0;
    uint64_t newest = 0;
};
