#pragma once

// The code blocks of a Markdown text, as a reader would copy them.

#include <string>
#include <string_view>
#include <vector>

namespace mrn::tui {

// The text of every code block (fenced or indented, at any depth), in
// order, without fences or indentation; each ends with its last line feed.
std::vector<std::string> code_blocks(std::string_view markdown);

}  // namespace mrn::tui
