#include "core/terminal_text.h"
#include "core/text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/recorded_outputs.h"

namespace mrn::core {

void PrintTo(const TextRun& r, std::ostream* os) {
    *os << '"' << r.text << "\" fg " << int(r.attrs.fg.kind) << ":" << int(r.attrs.fg.r) << " bg "
        << int(r.attrs.bg.kind) << ":" << int(r.attrs.bg.r) << " flags " << r.attrs.flags;
}

namespace {

namespace rec = mrn::testing::recorded;
using Kind = TextAttrs::Color::Kind;

TextAttrs::Color idx(uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
TextAttrs::Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }

TEST(Sgr, ParametersSetColoursAndAttributes) {
    struct Case {
        std::string params;
        TextAttrs expected;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"0", {}},
        {"1;31", {idx(1), {}, TextAttrs::kBold}},
        {"01;34", {idx(4), {}, TextAttrs::kBold}},
        {"92;104", {idx(10), idx(12), 0}},
        {"38;5;208", {idx(208), {}, 0}},
        {"38:5:208", {idx(208), {}, 0}},
        {"48;2;10;20;30", {{}, rgb(10, 20, 30), 0}},
        {"48:2::10:20:30", {{}, rgb(10, 20, 30), 0}},
        {"38:2:1:2:3", {rgb(1, 2, 3), {}, 0}},
        {"2;3;4;5;7;9",
         {{},
          {},
          TextAttrs::kDim | TextAttrs::kItalic | TextAttrs::kUnderline | TextAttrs::kBlink | TextAttrs::kReverse |
              TextAttrs::kStrike}},
        {"1;2;22", {}},
        {"4;24", {}},
        {"4:3", {{}, {}, TextAttrs::kUnderline}},
        {"4;4:0", {}},
        {"31;39;41;49", {}},
        {"1;0;32", {idx(2), {}, 0}},
        // Out of range, cut short or unknown: ignored, the rest applies
        // where it can.
        {"38;5;300;1", {{}, {}, TextAttrs::kBold}},
        {"38;2;1;2", {}},
        {"38;5", {}},
        {"1;38", {{}, {}, TextAttrs::kBold}},
        {"99999999999999;1", {{}, {}, TextAttrs::kBold}},
        {"53;73;1", {{}, {}, TextAttrs::kBold}},
    };
    for (const auto& c : cases) {
        TextAttrs a;
        apply_sgr(a, c.params);
        EXPECT_EQ(a, c.expected) << c.params;
        // The sequence made of the result sets the same again.
        TextAttrs again;
        const std::string seq = sgr_sequence(a);
        ASSERT_TRUE(seq.starts_with("\x1b[") && seq.ends_with("m")) << seq;
        apply_sgr(again, seq.substr(2, seq.size() - 3));
        EXPECT_EQ(again, a) << c.params << " -> " << seq;
    }
}

TEST(OutputFilter, KeepsSgrAndLineControlsOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"plain\n", "plain\n"},
        {"a\rb\tc\bd\n", "a\rb\tc\bd\n"},
        {"\x1b[31mred\x1b[0m\n", "\x1b[0;31mred\x1b[0m\n"},
        // Cursor moves, erasing, titles, the clipboard, hyperlinks,
        // private modes, key modes, charset switches: removed.
        {"\x1b[2J\x1b[Hx\x1b[10;5Hy", "xy"},
        // Erasing in the line and going to a column stay, in one form.
        {"a\x1b[Kb\x1b[2Kc\x1b[1Gd\x1b[12G\x1b[3K\x1b[99999G", "a\x1b[0Kb\x1b[2Kc\x1b[1Gd\x1b[12G\x1b[4096G"},
        {"\x1b]0;title\x07t\x1b]2;title\x1b\\u", "tu"},
        {"\x1b]52;c;aGVsbG8=\x07v", "v"},
        {"\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\", "link"},
        {"\x1b[?25l\x1b[?1049hw\x1b[>4;1m", "w"},
        {"\x1b(B\x1b=\x1b"
         "7z\x1b"
         "8",
         "z"},
        {"\x1bP1$r0m\x1b\\q", "q"},
        // Bells, other C0 controls, DEL and C1 controls: removed.
        {"a\x07\x01\x7f\x0b\x0c"
         "b\xc2\x9b"
         "31mc\xc2\x85",
         "ab31mc"},
        // A string never closed ends at the line feed; the rest shows.
        {"\x1b]0;title\nnext\n", "\nnext\n"},
        // A colour set and left on is reset at the end of the piece.
        {"\x1b[1mbold", "\x1b[0;1mbold\x1b[0m"},
        // Non-ASCII text passes.
        {"中文 ✓\n", "中文 ✓\n"},
    };
    for (const auto& c : cases) {
        OutputFilter f;
        EXPECT_EQ(f.feed(c.in), c.out) << c.in;
    }
}

TEST(OutputFilter, ASequenceCutBetweenPiecesIsCompletedAndColoursCarryOver) {
    // Every cut of a coloured output gives the same text and colours as the
    // whole, and no piece ends with a colour on.
    const std::string whole = "x \x1b[01;31m\x1b[Kerror\x1b]0;t\x07\x1b[m\x1b[K y\n";
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        OutputFilter f;
        const std::string a = f.feed(std::string_view(whole).substr(0, cut));
        const std::string b = f.feed(std::string_view(whole).substr(cut));
        EXPECT_EQ(terminal_plain_text(a + b), "x error y\n") << cut;
        if (!a.empty()) {
            TerminalLines t;
            t.write(a);
            EXPECT_TRUE(t.attrs().is_default()) << cut;
        }
        TerminalLines t;
        t.write(a + b);
        const auto lines = t.take_finished();
        ASSERT_EQ(lines.size(), 1u) << cut;
        const TextLine expected = {{"x ", {}}, {"error", {idx(1), {}, TextAttrs::kBold}}, {" y", {}}};
        EXPECT_EQ(lines[0], expected) << cut;
    }
}

TEST(OutputFilter, ACharacterCutBetweenPiecesWaitsForItsRest) {
    // (Found by the fuzzer: each piece must be UTF-8 of its own, even with
    // a colour set around the cut.)
    const std::string whole = "\x1b[31m中\x1b[0m文\n";
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        OutputFilter f;
        const std::string a = f.feed(std::string_view(whole).substr(0, cut));
        const std::string b = f.feed(std::string_view(whole).substr(cut));
        EXPECT_EQ(utf8_error_offset(a), std::nullopt) << cut;
        EXPECT_EQ(utf8_error_offset(b), std::nullopt) << cut;
        EXPECT_EQ(terminal_plain_text(a + b), "中文\n") << cut;
    }
}

TEST(TerminalLines, CarriageReturnRewritesTheLine) {
    struct Case {
        std::string in;
        std::string plain;
    };
    const std::vector<Case> cases = {
        {"10%\r20%\r30%\n", "30%\n"},
        {"abc\r\n", "abc\n"},          // CR LF ends the line, the text stays
        {"abcdef\rxy\n", "xycdef\n"},  // as a terminal: the rest stays
        {"ab\b\bxy\n", "xy\n"},
        {"\b\bx\n", "x\n"},
        {"a\rb\rc", "c"},
        {"line\r", "line"},
        {"进度 10%\r进度 20%\n", "进度 20%\n"},
        {"e\xcc\x81\rx\n", "x\n"},  // a combining mark goes with its letter
        {"a\n\rb\n", "a\nb\n"},
        // Progress displays that erase the line or go to its start.
        {"100%\r\x1b[K5%\n", "5%\n"},
        {"100%\r\x1b[2K5%\n", "5%\n"},
        {"abc\x1b[2Kx\n", "   x\n"},
        {"abcdef\x1b[3G\x1b[0KZ\n", "abZ\n"},
        {"abcdef\x1b[3G\x1b[1KZ\n", "  Zdef\n"},
        {"ab\x1b[5Gx\n", "ab  x\n"},
        {"1/3\x1b[1G2/3\x1b[1G3/3\n", "3/3\n"},
        {std::string(rec::DD),
         "3707043840 bytes (3.7 GB, 3.5 GiB) copied, 6 s, 618 MB/s\n"
         "60000+0 records in\n"
         "60000+0 records out\n"
         "3932160000 bytes (3.9 GB, 3.7 GiB) copied, 6.37682 s, 617 MB/s\n"},
        {std::string(rec::CURL), "######################################################################## 100.0%\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_plain_text(c.in), c.plain) << c.in;
    }
}

TEST(TerminalLines, RecordedOutputsKeepTheirColours) {
    const TextAttrs bold_red{idx(1), {}, TextAttrs::kBold};
    struct Case {
        std::string_view name;
        std::string_view output;
        std::vector<TextLine> lines;
    };
    const std::vector<Case> cases = {
        {"grep",
         rec::GREP,
         {{{"alpha ", {}}, {"error", bold_red}, {" one", {}}}, {{"gamma ", {}}, {"error", bold_red}, {" two", {}}}}},
        {"grep 256", rec::GREP_256, {{{"beta", {idx(208), {}, 0}}}}},
        {"grep rgb", rec::GREP_RGB, {{{"beta", {{}, rgb(10, 20, 30), TextAttrs::kUnderline | TextAttrs::kReverse}}}}},
        {"grep dim", rec::GREP_DIM, {{{"beta", {{}, {}, TextAttrs::kDim | TextAttrs::kItalic | TextAttrs::kStrike}}}}},
        {"ls",
         rec::LS,
         {{{"link", {idx(6), {}, TextAttrs::kBold}}},
          {{"plain.txt", {}}},
          {{"run.sh", {idx(2), {}, TextAttrs::kBold}}},
          {{"sub", {idx(4), {}, TextAttrs::kBold}}}}},
        {"git log",
         rec::GIT_LOG,
         {{{"6b6ea09 (", {idx(3), {}, 0}},
           {"HEAD -> ", {idx(6), {}, TextAttrs::kBold}},
           {"master", {idx(2), {}, TextAttrs::kBold}},
           {")", {idx(3), {}, 0}},
           {" second", {}}},
          {{"6b88e55", {idx(3), {}, 0}}, {" first", {}}}}},
        {"systemctl",
         rec::SYSTEMCTL,
         {{{"System has not been booted with systemd as init system (PID 1). Can't operate.", bold_red}},
          {{"Failed to connect to bus: Host is down", bold_red}}}},
    };
    for (const auto& c : cases) {
        // In pieces of every size, as a pipe may deliver it.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{7}, c.output.size()}) {
            OutputFilter f;
            TerminalLines t;
            for (size_t at = 0; at < c.output.size(); at += piece) t.write(f.feed(c.output.substr(at, piece)));
            EXPECT_EQ(t.take_finished(), c.lines) << c.name << " in pieces of " << piece;
            EXPECT_TRUE(t.open_empty()) << c.name;
            EXPECT_TRUE(t.attrs().is_default()) << c.name;
        }
    }
}

TEST(TerminalLines, StylesOffGivesPlainRuns) {
    TerminalLines t;
    t.set_styles(false);
    t.write(OutputFilter().feed(rec::GIT_LOG));
    const auto lines = t.take_finished();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (TextLine{{"6b6ea09 (HEAD -> master) second", {}}}));
}

TEST(TerminalLines, RewrittenPartsKeepTheAttributesTheyWereWrittenWith) {
    TerminalLines t;
    t.write("\x1b[0;32m####\x1b[0m    50%\r\x1b[0;32m######\x1b[0m");
    EXPECT_EQ(t.open_line(), (TextLine{{"######", {idx(2), {}, 0}}, {"  50%", {}}}));
    EXPECT_FALSE(t.at_line_end());
    t.write("\n");
    EXPECT_TRUE(t.open_empty());
    EXPECT_EQ(t.take_finished().size(), 1u);
}

}  // namespace
}  // namespace mrn::core
