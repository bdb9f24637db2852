#pragma once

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

// The whole text: its pieces rendered one by one, a blank line between
// them. This is what a view shows.
Lines render_markdown(std::string_view text, int width, const MarkdownTheme& theme);

}  // namespace mrn::tui
