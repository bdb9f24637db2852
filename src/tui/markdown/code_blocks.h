#pragma once

// The code blocks of a Markdown text, as a reader would copy them.

#include <string>
#include <string_view>
#include <vector>

namespace mrn::tui {

// The text of every code block (fenced or indented, at any depth), in
// order, without fences or indentation; each ends with its last line feed.
std::vector<std::string> code_blocks(std::string_view markdown);

// A code block with the language its fence names ("python"; empty when
// none is named or the block is indented).
struct CodeBlock {
    std::string text;
    std::string language;
};
std::vector<CodeBlock> code_blocks_with_language(std::string_view markdown);

}  // namespace mrn::tui
