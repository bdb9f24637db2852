// SPDX-License-Identifier: Apache-2.0
// One output keeps its newest lines within the limits.
#include <gtest/gtest.h>

#include "app/terminal/output_widgets.h"
#include "core/terminal_text.h"
#include "support/recorded_outputs.h"

#include <cstdlib>

namespace mrn::app {
namespace {

// Feeds OutputLine with very long output, recorded program output, carriage returns and a NO_COLOR
// setting, then checks what it keeps. Results are read in two ways: text() gives the plain text,
// while styled_rows flattens render_lines into strings that show each span's style. Recorded
// output goes through write, which cuts it into pieces and passes them through one OutputFilter
// into append, so results must not depend on where the cuts fall. Tests that need no filter call
// append directly.
TEST(OutputLine, AnEndlessOutputKeepsItsNewestLinesAndCountsTheRest) {
    // The promise: the newest MAX_OUTPUT_LINES lines stay, whatever the
    // output's length; the oldest go only a tenth past it.
    for (const size_t total : {size_t{100'000}, size_t{110'000}, size_t{110'001}, size_t{200'000}, size_t{250'000}}) {
        SCOPED_TRACE(total);
        OutputLine out;
        std::string chunk;
        for (size_t written = 0; written < total;) {
            chunk.clear();
            // The second condition shortens the last chunk: 110,001 lines arrive as eleven chunks
            // of 10,000 and one of a single line.
            for (int i = 0; i < 10000 && written < total; ++i) {
                chunk += "line " + std::to_string(written++) + "\n";
            }
            out.append(chunk);
            // Checked after each append, so even a passing overshoot fails, not just a wrong final
            // size.
            ASSERT_LE(out.output_lines(), output_cut_point(MAX_OUTPUT_LINES));
        }
        const std::string& text = out.text();
        const size_t kept = out.output_lines();
        EXPECT_GE(kept, std::min(total, MAX_OUTPUT_LINES));
        // The notice about omitted lines is part of text() but must not count as an output line,
        // or this sum would be one too high.
        EXPECT_EQ(out.omitted_lines() + kept, total);
        if (total <= output_cut_point(MAX_OUTPUT_LINES)) {
            EXPECT_EQ(out.omitted_lines(), 0u);
            EXPECT_EQ(text.substr(0, 7), "line 0\n");
        } else {
            EXPECT_EQ(text.substr(0, text.find('\n')), "… " + std::to_string(out.omitted_lines()) + " 行已省略");
            const std::string first = "line " + std::to_string(out.omitted_lines()) + "\n";
            EXPECT_EQ(text.substr(text.find('\n') + 1, first.size()), first);
        }
        const std::string last = "line " + std::to_string(total - 1) + "\n";
        EXPECT_EQ(text.substr(text.size() - last.size()), last);
    }

    // Bytes count too: long lines reach the byte limit first.
    OutputLine wide;
    const std::string line(1 << 20, 'x');
    for (int i = 0; i < 80; ++i) {
        wide.append(line + "\n");
        // text() includes the omission notice, and the 100 extra bytes leave room for it.
        ASSERT_LE(wide.text().size(), output_cut_point(MAX_OUTPUT_BYTES) + 100);
    }
    // Cutting whole lines can land below the limit by up to one line, hence the allowance of one
    // line's size.
    EXPECT_GE(wide.text().size(), MAX_OUTPUT_BYTES - line.size());
    EXPECT_GT(wide.omitted_lines(), 0u);
}

namespace rec = mrn::testing::recorded;

// What `out` shows, row by row: each span as "text" or "text{style}" with
// the style as b(old), d(im), u(nderline), r(everse), fg:N / fg:#rrggbb.
std::vector<std::string> styled_rows(OutputLine& out) {
    std::vector<std::string> rows;
    for (const auto& line : out.render_lines(200)) {
        std::string row;
        for (const auto& span : line.spans) {
            row += span.text;
            const auto& st = span.style;
            // A span in the default style adds only its text, so neighbouring plain spans read as
            // one.
            if (st == tui::Style{}) continue;
            row += "{";
            if (st.attrs & tui::kBold) row += "b";
            if (st.attrs & tui::kDim) row += "d";
            if (st.attrs & tui::kItalic) row += "i";
            if (st.attrs & tui::kUnderline) row += "u";
            if (st.attrs & tui::kReverse) row += "r";
            if (st.attrs & tui::kStrike) row += "s";
            auto color = [&](const char* name, const tui::Color& c) {
                // An indexed colour holds its palette number in the r field, so 208 prints as
                // "fg:208". The leading space stays even without attribute letters, giving "{
                // fg:208}".
                if (c.kind == tui::Color::Kind::Indexed) row += std::string(" ") + name + ":" + std::to_string(c.r);
                if (c.kind == tui::Color::Kind::Rgb)
                    row += std::string(" ") + name + ":" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                           std::to_string(c.b);
            };
            color("fg", st.fg);
            color("bg", st.bg);
            row += "}";
        }
        rows.push_back(row);
    }
    return rows;
}

// A program's output in pieces, through the filter each stream has.
void write(OutputLine& out, std::string_view output, size_t piece) {
    // One filter serves all pieces because an escape sequence may begin in one piece and end in
    // the next. A piece size of 0 would never advance through non-empty output.
    core::OutputFilter filter;
    for (size_t at = 0; at < output.size(); at += piece) out.append(filter.feed(output.substr(at, piece)));
}

TEST(OutputLine, ProgramsShowTheirColoursAndTheTextStaysPlain) {
    struct Case {
        const char* name;
        std::string_view output;
        std::vector<std::string> rows;
        std::string text;  // what the transcript and copying get
    };
    // Each list of rows ends with an empty string because the text ends with a line feed, which
    // opens one more row.
    const std::vector<Case> cases = {
        {"grep",
         rec::GREP,
         {"alpha error{b fg:1} one", "gamma error{b fg:1} two", ""},
         "alpha error one\ngamma error two\n"},
        {"ls",
         rec::LS,
         {"link{b fg:6}", "plain.txt", "run.sh{b fg:2}", "sub{b fg:4}", ""},
         "link\nplain.txt\nrun.sh\nsub\n"},
        {"git log",
         rec::GIT_LOG,
         {"6b6ea09 ({ fg:3}HEAD -> {b fg:6}master{b fg:2}){ fg:3} second", "6b88e55{ fg:3} first", ""},
         "6b6ea09 (HEAD -> master) second\n6b88e55 first\n"},
        {"systemctl",
         rec::SYSTEMCTL,
         {"System has not been booted with systemd as init system (PID 1). Can't operate.{b fg:1}",
          "Failed to connect to bus: Host is down{b fg:1}", ""},
         "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
         "Failed to connect to bus: Host is down\n"},
        {"256 colours", rec::GREP_256, {"beta{ fg:208}", ""}, "beta\n"},
        {"24-bit", rec::GREP_RGB, {"beta{ur bg:10,20,30}", ""}, "beta\n"},
        {"dim", rec::GREP_DIM, {"beta{dis}", ""}, "beta\n"},
        {"dd",
         rec::DD,
         {"3707043840 bytes (3.7 GB, 3.5 GiB) copied, 6 s, 618 MB/s", "60000+0 records in", "60000+0 records out",
          "3932160000 bytes (3.9 GB, 3.7 GiB) copied, 6.37682 s, 617 MB/s", ""},
         "3707043840 bytes (3.7 GB, 3.5 GiB) copied, 6 s, 618 MB/s\n60000+0 records in\n60000+0 records out\n"
         "3932160000 bytes (3.9 GB, 3.7 GiB) copied, 6.37682 s, 617 MB/s\n"},
        {"curl",
         rec::CURL,
         {"######################################################################## 100.0%", ""},
         "######################################################################## 100.0%\n"},
    };
    for (const auto& c : cases) {
        // One-byte pieces split every escape sequence and every multi-byte character; the last
        // size delivers the output whole.
        for (const size_t piece : {size_t{1}, size_t{5}, c.output.size()}) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            OutputLine out;
            write(out, c.output, piece);
            EXPECT_EQ(styled_rows(out), c.rows);
            EXPECT_EQ(out.text(), c.text);
            // A status line after the output has none of its styles.
            out.append("\n[命令完成] 退出码: 0");
            EXPECT_EQ(styled_rows(out).back(), "[命令完成] 退出码: 0");
        }
    }
}

TEST(OutputLine, ACarriageReturnRewritesTheLineUnderWay) {
    OutputLine out;
    out.append("start\n");
    for (int i = 0; i <= 100; i += 10) {
        out.append("\r" + std::string(i / 10, '#') + " " + std::to_string(i) + "%");
        // Each state starts with a carriage return, so eleven updates still leave two lines:
        // "start" and the one being rewritten.
        EXPECT_EQ(out.line_count(), 2u);
    }
    EXPECT_EQ(out.text(), "start\n########## 100%");
    // A shorter state leaves the end of the longer one, as on a terminal;
    // the line ends at the line feed (CR LF too) and the next one begins.
    out.append("\rdone\r\nnext\n");
    // "done" covers four of the ten hashes, leaving six and " 100%". The carriage return before
    // the line feed erases nothing.
    EXPECT_EQ(out.text(), "start\ndone###### 100%\nnext\n");
    // Coloured states: only the last one's colours stay.
    out.append("\x1b[0;31m 1%\x1b[0m\r\x1b[0;32m 2%\x1b[0m");
    // Both states are three characters wide, so the second covers the first completely, and SGR
    // code 32 becomes palette index 2.
    EXPECT_EQ(styled_rows(out).back(), " 2%{ fg:2}");
}

TEST(OutputLine, NoColorDropsTheStylesOfPrograms) {
    ::setenv("NO_COLOR", "1", 1);
    // NO_COLOR is set only while this object is constructed and is gone before output arrives, so
    // the choice must be made at construction and kept.
    OutputLine out;
    ::unsetenv("NO_COLOR");
    write(out, rec::GIT_LOG, 7);
    // These are the rows of the "git log" case above without their braces: the styles go, and the
    // escape sequences still do not show up as text.
    EXPECT_EQ(styled_rows(out), (std::vector<std::string>{"6b6ea09 (HEAD -> master) second", "6b88e55 first", ""}));
}

}  // namespace
}  // namespace mrn::app
