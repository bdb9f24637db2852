#include "core/known_secrets.h"
#include "core/secrets.h"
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
        {"\x1f"
         "x\x0b",
         "x"},
        {"\xFF x \xFF", "\xFF x \xFF"},  // stray bytes are no white space
        {"x\xE3\x80", "x\xE3\x80"},      // a cut sequence at the end is kept
        {"\u200B x", "\u200B x"},        // zero-width space is no white space
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(strip_white_space(in), out) << in;
    }
}

// Only A–Z change: bytes of other characters stay, whatever the locale.
TEST(Text, AsciiLowerChangesOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("HTTP/1.1 401 Unauthorized"), "http/1.1 401 unauthorized");
    EXPECT_EQ(ascii_lower("ÄÖÜ Straße 错误 ABC"), "ÄÖÜ straße 错误 abc");
    EXPECT_EQ(ascii_lower(std::string("\xC4\x80Z", 3)), std::string("\xC4\x80z", 3));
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
        {"⚠️y", 1, "\u26A0"},  // U+FE0F is a character of its own
        {"\xFF\xFE"
         "ab",
         3,
         "\xFF\xFE"
         "a"},  // each stray byte is one character
        {"\xE4\xB8"
         "a",
         1, "\xE4"},                   // a cut sequence: its bytes count one by one
        {"\xC0\x80z", 2, "\xC0\x80"},  // overlong form: two stray bytes
        {"\xED\xA0\x80", 1, "\xED"},   // surrogate: not a character
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_chars(c.text, c.count), c.expected) << c.text << " / " << c.count;
    }
}

TEST(Text, Utf8SequenceLengthIsTheLeadBytesPattern) {
    const std::vector<std::pair<unsigned char, size_t>> cases = {
        {'a', 1},  {0x7F, 1}, {0x80, 1}, {0xBF, 1},  // ASCII, continuation bytes
        {0xC0, 2}, {0xC1, 2}, {0xC2, 2}, {0xDF, 2},  // overlong leads count by their bits too
        {0xE0, 3}, {0xED, 3}, {0xEF, 3}, {0xF0, 4}, {0xF4, 4},
        {0xF7, 4}, {0xF8, 1}, {0xFE, 1}, {0xFF, 1},  // no UTF-8 lead byte at all
    };
    for (const auto& [lead, length] : cases) {
        EXPECT_EQ(utf8_sequence_length(static_cast<char>(lead)), length) << static_cast<int>(lead);
        EXPECT_EQ(is_utf8_continuation(static_cast<char>(lead)), lead >= 0x80 && lead <= 0xBF)
            << static_cast<int>(lead);
    }
}

TEST(Text, Utf8BoundariesAreFoundWithoutCuttingACharacter) {
    struct Start {
        std::string text;
        size_t pos;
        size_t floor;
        size_t expected;
    };
    const std::vector<Start> starts = {
        {"a中b", 0, 0, 0},      {"a中b", 1, 0, 1}, {"a中b", 2, 0, 1},
        {"a中b", 3, 0, 1},      {"a中b", 4, 0, 4}, {"a中b", 3, 2, 2},  // never below the floor
        {"\x80\x80x", 1, 0, 0},  // stray continuation bytes: back to the text's start
        {"🔧", 3, 0, 0},
    };
    for (const auto& c : starts) {
        EXPECT_EQ(utf8_char_start(c.text, c.pos, c.floor), c.expected) << c.text << " @" << c.pos;
    }
    const std::vector<std::pair<std::string, size_t>> prefixes = {
        {"", 0},
        {"abc", 3},
        {"a中", 4},
        {"a\xE4\xB8", 1},
        {"a\xE4", 1},
        {"\xF0\x9F\x94", 0},
        {"\xF8\x80", 2},          // no lead byte: nothing is waited for
        {"\x80\x80\x80\x80", 4},  // continuation bytes alone: kept
    };
    for (const auto& [bytes, length] : prefixes) {
        EXPECT_EQ(utf8_complete_prefix(bytes), length) << bytes;
    }
    EXPECT_EQ(clip_text_tail("ab中文", 4), "…文");
    EXPECT_EQ(clip_text_tail("ab中文", 3), "…文");
    EXPECT_EQ(clip_text("ab中文", 4), "ab…");
}

TEST(Text, TerminalSequencesAreStrippedWholeAndTextStays) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\x1b[31mred\x1b[0m normal \x1b[1;32mbold 绿\x1b[m", "red normal bold 绿"},
        {"a\x1b[2K\x1b[1Gb", "ab"},                                                  // erase line, column 1
        {"\x1b]0;title\x07x\x1b]8;;http://e.org\x1b\\link\x1b]8;;\x1b\\", "xlink"},  // OSC, BEL and ST
        {"\x1b(Bx\x1b=y\x1b"
         "7z",
         "xyz"},            // charset, keypad, save cursor
        {"\x1b[\n", "\n"},  // broken CSI: the line feed stays
        {"plain\ttext", "plain\ttext"},
        {"cut \x1b[3", "cut \x1b[3"},  // cut off: stays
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
        {"\x9b \xff", "\\x9b \\xff"},                            // stray bytes
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(escape_controls(in), out) << in;
    }
}

TEST(Text, DropControlsKeepsWhatTheScreenShows) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"中文 text\tand\nmore", "中文 text\tand\nmore"},
        {"x\x1b[201~\ntouch /tmp/PJ\n", "x[201~\ntouch /tmp/PJ\n"},  // the ESC goes, the rest is text
        {std::string("a\r\nb\x07\x08\x0b\x0c\0c\x7f", 11), "a\nbc"},
        {"\xc2\x9b"
         "1m\xc2\x85\xc2\xa0\xc2\x9d",
         "1m\xc2\xa0"},  // C1 gone, NBSP kept
        {"\x9b"
         "31m \xff",
         "\xef\xbf\xbd"
         "31m \xef\xbf\xbd"},  // stray bytes as U+FFFD
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(drop_controls(in), out) << escape_controls(in);
    }
}

TEST(Text, UrlPasswordsAreMaskedAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://user:secret@host/v1", "http://user:***@host/v1"},
        {"连接到 https://a:b@h:8080 失败；再试 http://c:d@x/?q=1",
         "连接到 https://a:***@h:8080 失败；再试 http://c:***@x/?q=1"},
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

TEST(Text, AMaskedUrlPasswordStandsForTheOriginalOne) {
    const char* original = "http://alice:S3cret@h/v1";
    const std::pair<const char*, const char*> cases[] = {
        {"http://alice:***@h/v1", "http://alice:S3cret@h/v1"},    // as shown
        {"http://alice:***@h/v2/", "http://alice:S3cret@h/v2/"},  // edited around it
        {"https://bob:***@other:8080", "https://bob:S3cret@other:8080"},
        {"http://alice:N3w@h/v1", "http://alice:N3w@h/v1"},  // a new one typed
        {"http://h/v1", "http://h/v1"},                      // taken out
        {"http://alice:****@h/v1", "http://alice:****@h/v1"},
    };
    for (const auto& [shown, out] : cases) {
        EXPECT_EQ(unmask_url_password(shown, original), out) << shown;
    }
    EXPECT_EQ(unmask_url_password("http://alice:***@h/v1", "http://h/v1"), "http://alice:***@h/v1");
}

TEST(KnownSecrets, EveryRememberedKeyAndUrlPasswordIsMasked) {
    forget_secrets();
    remember_secret(" sk-abcdef123 ");  // white space around it is no part of it
    remember_secret("short");           // too short: ordinary words would go
    remember_secret("sk-abcdef12345678");
    remember_secret("");
    EXPECT_EQ(mask_known_secrets("bad key sk-abcdef12345678, was sk-abcdef123 and short; http://u:pw@h/"),
              "bad key ***, was *** and short; http://u:***@h/");
    forget_secrets();
    EXPECT_EQ(mask_known_secrets("sk-abcdef123"), "sk-abcdef123");
}

}  // namespace
}  // namespace mrn::core
