// The line difference shown before a version is restored: exact for the
// small edits a page makes, folded around each change, and bounded for
// documents that differ everywhere.
#include <gtest/gtest.h>

#include <string>

#include "webpage/LineDiff.h"

namespace {

// One line per op: "=text", "-text", "+text", "~N".
std::string render(const linediff::Result& r) {
    std::string out;
    for (const auto& l : r.lines)
        out += l.op == '~' ? "~" + std::to_string(l.count) + "\n" : std::string(1, l.op) + l.text + "\n";
    return out;
}

std::string numbered(int from, int to, const std::string& prefix = "line ") {
    std::string out;
    for (int i = from; i <= to; i++) out += prefix + std::to_string(i) + "\n";
    return out;
}

}  // namespace

TEST(LineDiff, SmallEditsAreExactAndFoldedAroundEachChange) {
    EXPECT_EQ(render(linediff::Diff("a\nb\nc\n", "a\nB\nc\n")), "=a\n-b\n+B\n=c\n");
    // A last line without its newline is a line all the same.
    EXPECT_EQ(render(linediff::Diff("a\nb", "a\nb\nc")), "=a\n=b\n+c\n");
    EXPECT_EQ(render(linediff::Diff("", "x\n")), "+x\n");
    EXPECT_EQ(render(linediff::Diff("x\ny\n", "")), "-x\n-y\n");
    EXPECT_EQ(render(linediff::Diff("", "")), "");

    // 20 lines, line 10 changed and a line added after 20: three lines of
    // context on each side, the rest folded with its count.
    std::string before = numbered(1, 20), after = numbered(1, 9) + "ten\n" + numbered(11, 20) + "end\n";
    linediff::Result r = linediff::Diff(before, after);
    EXPECT_EQ(render(r),
              "~6\n=line 7\n=line 8\n=line 9\n-line 10\n+ten\n=line 11\n=line 12\n=line 13\n~4\n"
              "=line 18\n=line 19\n=line 20\n+end\n");
    EXPECT_EQ(r.added, 2u);
    EXPECT_EQ(r.removed, 1u);
    EXPECT_FALSE(r.coarse || r.truncated);

    // A run only a little longer than both contexts is not folded to save one line.
    EXPECT_EQ(render(linediff::Diff("x\n" + numbered(1, 7) + "y\n", "X\n" + numbered(1, 7) + "Y\n", 3)),
              "-x\n+X\n=line 1\n=line 2\n=line 3\n=line 4\n=line 5\n=line 6\n=line 7\n-y\n+Y\n");
    // The same file: one fold, nothing added or removed.
    r = linediff::Diff(before, before);
    EXPECT_EQ(render(r), "~20\n");
    EXPECT_EQ(r.added + r.removed, 0u);

    // Moved lines come out as the shortest edit: one removed, one added.
    EXPECT_EQ(render(linediff::Diff("a\nb\nc\n", "b\nc\na\n")), "-a\n=b\n=c\n+a\n");
}

TEST(LineDiff, LargeDifferencesStayBounded) {
    // 1,500 lines replaced by 1,500 others: more steps than the budget, so
    // shown whole (removed, then added) instead of compared.
    linediff::Result r = linediff::Diff(numbered(1, 1500, "old "), numbered(1, 1500, "new "), 3, 100000);
    EXPECT_TRUE(r.coarse);
    EXPECT_EQ(r.removed, 1500u);
    EXPECT_EQ(r.added, 1500u);
    EXPECT_EQ(r.lines.front().text, "old 1");
    EXPECT_EQ(r.lines[1500].text, "new 1");
    // A shared start and end are set aside first: a small change in a long
    // file stays exact.
    r = linediff::Diff(numbered(1, 100000), numbered(1, 49999) + "changed\n" + numbered(50001, 100000));
    EXPECT_FALSE(r.coarse);
    EXPECT_EQ(r.added + r.removed, 2u);
    EXPECT_EQ(r.lines.size(), 10u);  // fold, 3, -, +, 3, fold

    // The answer stops at maxLines; the counts still cover everything.
    r = linediff::Diff("", numbered(1, 50), 3, 10);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.lines.size(), 10u);
    EXPECT_EQ(r.added, 50u);

    // A long line is cut, never inside a character (é is two bytes).
    std::string accents;
    for (int i = 0; i < 300; i++) accents += "\xC3\xA9";
    r = linediff::Diff("", accents + "\n");
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0].text, accents.substr(0, linediff::kMaxLineBytes) + "\xE2\x80\xA6");
    r = linediff::Diff("", "a" + accents + "\n");
    EXPECT_EQ(r.lines[0].text, "a" + accents.substr(0, linediff::kMaxLineBytes - 2) + "\xE2\x80\xA6");
}
