// A line difference between two texts, for showing what restoring an earlier
// version would change before it is restored.
//
// Bounded for a small board: the lines both texts share at their start and
// end are set aside first; the rest is compared line by line (a longest
// common subsequence) only while that takes at most kMaxCells steps, and is
// otherwise shown as all of one removed and all of the other added
// ("coarse").  Unchanged runs are folded to `context` lines around each
// change; the answer stops after `maxLines` lines ("truncated"), and a line
// is cut after kMaxLineBytes bytes (at a character boundary).
//
// Pure: no state, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace linediff {

constexpr size_t kMaxCells = 2u << 20;
constexpr size_t kMaxLineBytes = 400;

struct Line {
    char op = '=';     // '=' in both, '-' only in `before`, '+' only in `after`, '~' folded
    std::string text;  // '~': empty
    size_t count = 1;  // '~': how many unchanged lines were folded
};

struct Result {
    std::vector<Line> lines;
    size_t added = 0, removed = 0;  // over the whole texts, also past a truncation
    bool coarse = false;
    bool truncated = false;
};

// The texts' lines end at "\n"; a final line without one counts as a line.
std::vector<std::string> SplitLines(const std::string& text);

Result Diff(const std::string& before, const std::string& after, size_t context = 3, size_t maxLines = 2000);

}  // namespace linediff
