/*
 * Tests how text is measured and broken into rows. Cluster boundaries and cell widths come first,
 * against hand-written cases and against the utf8proc tables; truncation and wrapping build on the
 * same units, since a row is filled by cells but must be cut between clusters. One wrapping test
 * runs in a forked child to measure peak memory. The last test covers the splitting of raw text
 * into lines.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include "tui/text/styled_text.h"
#include "tui/text/width.h"

namespace mrn::tui {
namespace {

// The width is in terminal cells and the clusters are the steps next_cluster() takes through the
// text, which may be invalid UTF-8.
struct WidthCase {
    const char* name;
    std::string text;
    int width;
    int clusters;
};

// Cells and clusters differ in both directions: three emoji tied by joiners are one cluster of 2
// cells, while a control character is a cluster of 0 cells, so "a", BEL, "b" gives 2 cells and 3
// clusters. Each byte of a broken sequence counts as one cell and one cluster.
TEST(Width, ClustersAndCells) {
    const WidthCase cases[] = {
        {"ascii", "abc", 3, 3},
        {"cjk", "中文", 4, 2},
        {"mixed", "a中b", 4, 3},
        {"combining acute attaches", "e\xCC\x81", 1, 1},
        {"emoji presentation", "\xF0\x9F\x98\x80", 2, 1},
        {"text symbol + VS16 is wide", "\xE2\x9D\xA4\xEF\xB8\x8F", 2, 1},
        {"VS15 stays narrow", "\xE2\x9D\xA4\xEF\xB8\x8E", 1, 1},
        {"ZWJ family", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2, 1},
        {"flag pair", "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3", 2, 1},
        {"lone regional indicator", "\xF0\x9F\x87\xA8", 1, 1},
        {"control takes no cell",
         "a\x07"
         "b",
         2, 3},
        {"invalid byte is one cell",
         "a\xFF"
         "b",
         3, 3},
        {"truncated sequence", "\xE4\xB8", 2, 2},
        {"hangul jamo cluster", "\xE1\x84\x80\xE1\x85\xA1", 2, 1},
        {"fullwidth punctuation", "，。", 4, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(display_width(c.text), c.width);
        int n = 0;
        // The loop ends only if next_cluster() moves forward on each call, on invalid bytes too.
        for (size_t p = 0; p < c.text.size(); p = next_cluster(c.text, p).end) ++n;
        EXPECT_EQ(n, c.clusters);
    }
}

// The short cut for ASCII, CJK ideographs, CJK punctuation and fullwidth
// forms agrees with the Unicode tables for every code point it covers.
TEST(Width, ShortCutsAgreeWithTheUnicodeTables) {
    // The buffer is not zero-terminated, so the string is built from the returned byte count.
    const auto utf8 = [](utf8proc_int32_t cp) {
        utf8proc_uint8_t buf[4];
        const auto n = utf8proc_encode_char(cp, buf);
        return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    };
    // These ranges have to follow the short cut: a range added there but not here would go
    // unchecked.
    std::vector<utf8proc_int32_t> covered;
    for (utf8proc_int32_t cp = 0x20; cp < 0x7F; ++cp) covered.push_back(cp);
    for (utf8proc_int32_t cp = 0x4E00; cp <= 0x9FEF; ++cp) covered.push_back(cp);
    for (utf8proc_int32_t cp = 0x3001; cp <= 0x3011; ++cp) covered.push_back(cp);
    for (utf8proc_int32_t cp = 0xFF01; cp <= 0xFF5E; ++cp) covered.push_back(cp);
    // What may follow: covered characters, and ones that combine (a
    // combining accent, a variation selector, a joiner, a voiced mark).
    const utf8proc_int32_t after[] = {'a', ' ', 0x4E2D, 0x3002, 0xFF0C, 0x0301, 0xFE0F, 0x200D, 0x3099, 0xFF9E};
    // About 21,000 characters with ten followers each. The checks are ASSERTs so that a wrong
    // range stops at its first character and does not flood the log.
    for (utf8proc_int32_t first : covered) {
        const std::string head = utf8(first);
        ASSERT_EQ(next_cluster(head, 0).end, head.size()) << std::hex << first;
        ASSERT_EQ(next_cluster(head, 0).width, utf8proc_charwidth(first)) << std::hex << first;
        for (utf8proc_int32_t next : after) {
            const std::string text = head + utf8(next);
            const bool breaks = utf8proc_grapheme_break(first, next);
            // Without a break the cluster takes in both characters: "a" plus the two-byte U+0301
            // ends at 3, while "a" plus "a" ends at 1.
            const size_t expected_end = breaks ? head.size() : text.size();
            ASSERT_EQ(next_cluster(text, 0).end, expected_end) << std::hex << first << " " << next;
        }
    }
}

// The text is 12 bytes: "a" at 0, the flag at 1 to 8, "e" with its accent at 9 to 11. Walking back
// gives 9, 1 and 0. Stopping at 5 would cut the flag between its two regional indicators.
TEST(Width, PrevClusterWalksBackWholeClusters) {
    std::string t =
        "a\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3"
        "e\xCC\x81";
    size_t end = t.size();
    size_t p = prev_cluster_start(t, end);
    EXPECT_EQ(t.substr(p), "e\xCC\x81");
    p = prev_cluster_start(t, p);
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(prev_cluster_start(t, p), 0u);
}

// "中文字" needs 6 cells. With 4 allowed, the ellipsis takes one, and of the 3 left "中" uses 2, so
// the result is 3 cells wide and not filled up with half a character. A text that fits exactly
// gets no ellipsis. prefix_fitting() answers in bytes: 3 cells hold one "中", which is 3 bytes
// long.
TEST(Width, TruncateNeverSplitsAWideCharacter) {
    EXPECT_EQ(truncate_to_width("中文字", 4), "中…");
    EXPECT_EQ(truncate_to_width("中文", 4), "中文");
    EXPECT_EQ(prefix_fitting("中文", 3), 3u);
}

// The space at a break belongs to neither row, but spaces inside a row are kept. CJK text may
// break between any two of the characters here, and a word longer than the row is cut. At width 1
// the two-cell "中" still gets a row of its own, too wide as it is, since otherwise wrapping could
// not move on.
TEST(Wrap, BreaksAtSpacesCjkAndLongWords) {
    struct Case {
        const char* text;
        int width;
        std::vector<std::string> lines;
    } cases[] = {
        {"hello world", 5, {"hello", "world"}},
        {"hello world", 8, {"hello", "world"}},
        {"中文中文中", 4, {"中文", "中文", "中"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
        {"ab 中文字", 5, {"ab 中", "文字"}},
        {"a  b", 10, {"a  b"}},
        {"中x", 1, {"中", "x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Line l;
        l.append(c.text);
        auto out = wrap_line(l, c.width);
        std::vector<std::string> got;
        for (auto& x : out) got.push_back(x.plain());
        EXPECT_EQ(got, c.lines);
    }
}

// "aaa bbb" fills the 7 cells, so the break falls inside the bold span. Both halves must carry the
// style.
TEST(Wrap, KeepsSpanStylesAcrossBreaks) {
    Line l;
    Style bold;
    bold.attrs = kBold;
    l.append("aaa ", {});
    l.append("bbb ccc", bold);
    auto out = wrap_line(l, 7);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].plain(), "aaa bbb");
    EXPECT_EQ(out[0].spans.back().style, bold);
    EXPECT_EQ(out[1].spans.at(0).style, bold);
}

TEST(Wrap, AHugeLineCostsItsRowsOnly) {
    // A 16 MiB line (an answer of one event) kept 32 bytes per character
    // while it was wrapped: 0.7 GB. Measured in a child of its own, whose
    // peak memory may grow by a small multiple of the line.
    const size_t size = size_t{16} << 20;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, because a gtest failure recorded in it would not
    // reach the parent.
    if (child == 0) {
        // Built before the first measurement, so the line's own 16 MiB are part of the baseline.
        Line line;
        line.append(std::string(size, 'a'));
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const Lines rows = wrap_line(line, 100);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        // 16,777,216 characters at 100 per row make 167,772 full rows and a last one of 16.
        const bool right = rows.size() == size / 100 + 1 && rows.back().plain() == std::string(size % 100, 'a');
        // Linux gives ru_maxrss in KiB, so this is MiB. The limit below comes to 8 * 16 = 128 MiB.
        const long grown_mib = (after.ru_maxrss - before.ru_maxrss) / 1024;
        ::_exit(!right ? 2 : grown_mib > 8 * static_cast<long>(size >> 20) ? 3 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "wrong rows";
    EXPECT_NE(WEXITSTATUS(status), 3) << "the peak memory grew by more than 8 times the line";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The tab fills up to the next multiple of four columns: after "a" that is three spaces. "\r\n"
// counts as one line end, and the newline at the end of the text opens a last, empty line.
TEST(PlainLines, ExpandsTabsAndSplitsLines) {
    auto lines = plain_lines("a\tb\r\nc\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].plain(), "a   b");
    EXPECT_EQ(lines[1].plain(), "c");
    EXPECT_EQ(lines[2].plain(), "");
}

}  // namespace
}  // namespace mrn::tui
