#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "tui/text/styled_text.h"

namespace mrn::tui {

// Raised for markup that cannot be parsed; the message names the tag and its
// offset.
class MarkupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Inline markup: "[bold red]x[/]", "[white on green]x[/white on green]",
// "[link=https://a]a[/link]", "\[" for a literal bracket. A bracket that does
// not open a tag ("[已中断]", "[1]", "[ x ]") is plain text. Tags left open
// at the end close there. Throws MarkupError.
Lines parse_markup(std::string_view text, const Style& base = {});

// `text` with every '[' that could open a tag escaped.
std::string escape_markup(std::string_view text);

}  // namespace mrn::tui
