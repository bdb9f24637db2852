#pragma once

#include <memory>
#include <string_view>

#include "tui/markdown/code_theme.h"
#include "tui/text/styled_text.h"

namespace mrn::tui {

// Source lines of `code` coloured for `language` (a fence info word such
// as "cpp", "python", "sh"); tokens come from GNU source-highlight, colours
// from `theme`. Unknown languages and highlighter failures give plain lines
// in the theme's foreground. Tabs become four blanks.
Lines highlight_code(std::string_view code, std::string_view language, const CodeTheme& theme);

// Whether the highlighter's rules remember their last search within a line
// and skip the searches in text that lacks a character every match of the
// rule holds (on unless turned off): the colours are the same either way,
// only searches are saved. Off is for comparing.
void remember_highlight_searches(bool on);

// The lines of one code block coloured a piece at a time: each piece starts
// in the state the pieces before left the highlighter in, so that the
// pieces together colour exactly as highlight_code() of their whole text.
class CodeHighlighter {
public:
    CodeHighlighter(std::string_view language, const CodeTheme& theme);
    ~CodeHighlighter();
    CodeHighlighter(const CodeHighlighter&) = delete;
    CodeHighlighter& operator=(const CodeHighlighter&) = delete;

    // The lines of `code` (whole lines) coloured; the state moves on.
    Lines next(std::string_view code);
    // The lines of `code` coloured as next() would; the state stays.
    Lines peek(std::string_view code);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mrn::tui
