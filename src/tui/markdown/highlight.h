#pragma once

#include <string_view>

#include "tui/markdown/code_theme.h"
#include "tui/text/styled_text.h"

namespace mrn::tui {

// Source lines of `code` coloured for `language` (a fence info word such
// as "cpp", "python", "sh"); tokens come from GNU source-highlight, colours
// from `theme`. Unknown languages and highlighter failures give plain lines
// in the theme's foreground. Tabs become four blanks.
Lines highlight_code(std::string_view code, std::string_view language, const CodeTheme& theme);

}  // namespace mrn::tui
