#include "webpage/LineDiff.h"

#include <algorithm>
#include <cstdint>

namespace linediff {

namespace {

std::string cut(const std::string& line) {
    if (line.size() <= kMaxLineBytes) return line;
    size_t end = kMaxLineBytes;
    // Never half a UTF-8 character: back off over continuation bytes.
    while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) end--;
    return line.substr(0, end) + "\xE2\x80\xA6";  // "…"
}

}  // namespace

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

Result Diff(const std::string& before, const std::string& after, size_t context, size_t maxLines) {
    std::vector<std::string> a = SplitLines(before), b = SplitLines(after);
    size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) head++;
    size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
        tail++;
    const size_t n = a.size() - head - tail, m = b.size() - head - tail;

    // Every line of both texts in order, as ops over (index in a, index in b).
    std::vector<Line> all;
    all.reserve(head + tail + n + m);
    Result r;
    for (size_t i = 0; i < head; i++) all.push_back({'=', a[i], 1});
    if (n && m && (n + 1) * (m + 1) <= kMaxCells) {
        // The common lines of the middles: L[i][j] for a[head+i..], b[head+j..].
        // A common subsequence is no longer than the shorter side, which
        // the cell budget keeps far below 65536.
        std::vector<uint16_t> L((n + 1) * (m + 1), 0);
        auto at = [&](size_t i, size_t j) -> uint16_t& { return L[i * (m + 1) + j]; };
        for (size_t i = n; i-- > 0;)
            for (size_t j = m; j-- > 0;)
                at(i, j) = a[head + i] == b[head + j] ? uint16_t(at(i + 1, j + 1) + 1)
                                                      : std::max(at(i + 1, j), at(i, j + 1));
        size_t i = 0, j = 0;
        while (i < n || j < m) {
            if (i < n && j < m && a[head + i] == b[head + j]) {
                all.push_back({'=', a[head + i], 1});
                i++, j++;
            } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
                all.push_back({'-', a[head + i++], 1});
            } else {
                all.push_back({'+', b[head + j++], 1});
            }
        }
    } else {
        r.coarse = n && m;
        for (size_t i = 0; i < n; i++) all.push_back({'-', a[head + i], 1});
        for (size_t j = 0; j < m; j++) all.push_back({'+', b[head + j], 1});
    }
    for (size_t i = a.size() - tail; i < a.size(); i++) all.push_back({'=', a[i], 1});

    // Fold the unchanged runs, keeping `context` lines next to each change.
    for (const Line& l : all) {
        if (l.op == '-') r.removed++;
        if (l.op == '+') r.added++;
    }
    auto emit = [&](Line l) {
        if (r.lines.size() >= maxLines) {
            r.truncated = true;
            return;
        }
        l.text = cut(l.text);
        r.lines.push_back(std::move(l));
    };
    for (size_t k = 0; k < all.size();) {
        if (all[k].op != '=') {
            emit(all[k++]);
            continue;
        }
        size_t end = k;
        while (end < all.size() && all[end].op == '=') end++;
        size_t keepBefore = k == 0 ? 0 : context;            // after the previous change
        size_t keepAfter = end == all.size() ? 0 : context;  // before the next change
        if (end - k <= keepBefore + keepAfter + 1) {
            for (; k < end; k++) emit(all[k]);
            continue;
        }
        for (size_t x = 0; x < keepBefore; x++) emit(all[k + x]);
        emit({'~', "", end - k - keepBefore - keepAfter});
        for (size_t x = end - keepAfter; x < end; x++) emit(all[x]);
        k = end;
    }
    return r;
}

}  // namespace linediff
