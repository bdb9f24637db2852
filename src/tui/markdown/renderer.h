#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tui/markdown/blocks.h"
#include "tui/text/styled_text.h"

namespace mrn::tui {

// Colours of rendered Markdown; `code_theme` names the code colours
// ("material" or "xcode").
struct MarkdownTheme {
    bool dark = true;
    std::string code_theme = "material";
    static MarkdownTheme for_dark(bool dark) { return {dark, dark ? "material" : "xcode"}; }
};

// Renders one piece of Markdown (md4c, CommonMark with GitHub tables,
// strikethrough, task lists and autolinks) into lines of at most `width`
// cells. Incomplete input renders as it stands.
Lines render_markdown_piece(std::string_view text, int width, const MarkdownTheme& theme);

// The rows of a fenced code block that grows while it streams, block by
// block of complete lines: each line is parsed, coloured and cut into rows
// once, in the state the lines before it left the highlighter in. The rows
// fed plus those of peek() are exactly render_markdown_piece() of the
// opening line and the same text, for a top-level block at `width`.
class CodeBlockStream {
public:
    // `opening_line`: the fence line with its line feed.
    CodeBlockStream(std::string opening_line, int width, const MarkdownTheme& theme);
    ~CodeBlockStream();
    CodeBlockStream(const CodeBlockStream&) = delete;
    CodeBlockStream& operator=(const CodeBlockStream&) = delete;

    // Rows of the next complete lines (each ending in a line feed, none
    // closing the block).
    Lines feed(std::string_view lines);
    // Rows of an incomplete last line (maybe empty), as they would show if
    // the text ended there; nothing is kept.
    Lines peek(std::string_view partial);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole text: its pieces rendered one by one, a blank line between
// them. This is what a view shows.
Lines render_markdown(std::string_view text, int width, const MarkdownTheme& theme);

}  // namespace mrn::tui
