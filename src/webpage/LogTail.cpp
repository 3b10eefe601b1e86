#include "webpage/LogTail.h"

#include <atomic>

#include "platform/Logging.h"

namespace {
std::atomic<LogTail*> attached{nullptr};

void tap(int level, const std::string& line) {
    if (LogTail* t = attached.load()) t->append(line, level);
}
}  // namespace

void LogTail::append(const std::string& line, int level) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.size() > byteBudget) text.resize(byteBudget);
    std::lock_guard<std::mutex> l(lock);
    bytes += text.size();
    lines.push_back(Entry{std::move(text), level});
    ++newest;
    while (lines.size() > capacity || bytes > byteBudget) {
        bytes -= lines.front().text.size();
        lines.pop_front();
    }
}

size_t LogTail::size() const {
    std::lock_guard<std::mutex> l(lock);
    return lines.size();
}

size_t LogTail::byteCount() const {
    std::lock_guard<std::mutex> l(lock);
    return bytes;
}

std::vector<LogTail::Entry> LogTail::entries(uint64_t after, size_t limit, uint64_t& last) const {
    std::lock_guard<std::mutex> l(lock);
    last = newest;
    std::vector<Entry> out;
    if (after >= newest) return out;
    uint64_t wanted = newest - after;
    if (wanted > lines.size()) wanted = lines.size();
    if (wanted > limit) wanted = limit;
    out.assign(lines.end() - static_cast<long>(wanted), lines.end());
    return out;
}

std::vector<std::string> LogTail::since(uint64_t after, size_t limit, uint64_t& last) const {
    std::vector<std::string> out;
    for (auto& e : entries(after, limit, last)) out.push_back(std::move(e.text));
    return out;
}

const char* LogTail::LevelName(int level) {
    return level >= LOG_ERR && level <= LOG_EXCESS ? LogLevelToString(level) : "";
}

uint64_t LogTail::lastNumber() const {
    std::lock_guard<std::mutex> l(lock);
    return newest;
}

void LogTail::attach(LogTail* tail) {
    attached.store(tail);
    SetLogTap(tail ? tap : nullptr);
}
