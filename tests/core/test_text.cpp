#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mrn::core {
namespace {

TEST(Text, StripWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n", ""},
        {"  a b  ", "a b"},
        {"\u3000中文\u00A0\u2003", "中文"},
        {"\x1f" "x\x0b", "x"},
        {"\xFF x \xFF", "\xFF x \xFF"},  // stray bytes are no white space
        {"x\xE3\x80", "x\xE3\x80"},      // a cut sequence at the end is kept
        {"\u200B x", "\u200B x"},        // zero-width space is no white space
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_white_space(in), out) << in;
    }
}

TEST(Text, FirstCharsCountsCodePointsAndNeverCutsOne) {
    struct Case {
        std::string text;
        size_t count;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"abc", 5, "abc"},
        {"abc", 0, ""},
        {"中文字", 2, "中文"},
        {"🔧x", 1, "🔧"},
        {"⚠️y", 1, "\u26A0"},               // U+FE0F is a character of its own
        {"\xFF\xFE" "ab", 3, "\xFF\xFE" "a"},  // each stray byte is one character
        {"\xE4\xB8" "a", 1, "\xE4"},          // a cut sequence: its bytes count one by one
        {"\xC0\x80z", 2, "\xC0\x80"},         // overlong form: two stray bytes
        {"\xED\xA0\x80", 1, "\xED"},          // surrogate: not a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_chars(c.text, c.count), c.expected) << c.text << " / " << c.count;
    }
}

TEST(Text, TerminalSequencesAreStrippedWholeAndTextStays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[31mred\x1b[0m normal \x1b[1;32mbold 绿\x1b[m", "red normal bold 绿"},
        {"a\x1b[2K\x1b[1Gb", "ab"},                                   // erase line, column 1
        {"\x1b]0;title\x07x\x1b]8;;http://e.org\x1b\\link\x1b]8;;\x1b\\", "xlink"},  // OSC, BEL and ST
        {"\x1b(Bx\x1b=y\x1b" "7z", "xyz"},                                // charset, keypad, save cursor
        {"\x1b[\n", "\n"},                                             // broken CSI: the line feed stays
        {"plain\ttext", "plain\ttext"},
        {"cut \x1b[3", "cut \x1b[3"},                                 // cut off: stays
        {"cut \x1b]0;no end", "cut \x1b]0;no end"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_terminal_sequences(in), out) << escape_controls(in);
    }
}

TEST(Text, EscapeControlsLeavesTextAndTabs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"中文 text\t", "中文 text\t"},
        {"\x1b[2J\x07\n\r\x7f", "\\x1b[2J\\x07\\x0a\\x0d\\x7f"},
        {"\xc2\x9b\xc2\x85\xc2\xa0", "\\u009b\\u0085\xc2\xa0"},  // C1 escaped, NBSP kept
        {"\x9b \xff", "\\x9b \\xff"},                                  // stray bytes
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escape_controls(in), out) << in;
    }
}

TEST(Text, UrlPasswordsAreMaskedAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@host/v1", "http://user:***@host/v1"},
        {"连接到 https://a:b@h:8080 失败；再试 http://c:d@x/?q=1", "连接到 https://a:***@h:8080 失败；再试 http://c:***@x/?q=1"},
        {"http://user@host/v1", "http://user@host/v1"},
        {"http://host/v1?to=a:b@c", "http://host/v1?to=a:b@c"},
        {"http://u:p:q@h", "http://u:***@h"},
        {"'http://u:p@h'", "'http://u:***@h'"},
        {"no url: a:b@c", "no url: a:b@c"},
        {"http://", "http://"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(mask_url_credentials(in), out) << in;
    }
}

}  // namespace
}  // namespace mrn::core
