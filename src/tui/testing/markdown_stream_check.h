#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::tui {

// Streams `text` into a fresh MarkdownView in pieces cut at the byte offsets
// `cuts` (in any order; offsets outside the text and repeats are ignored, so
// a cut may fall inside a UTF-8 character) and, after every piece, compares
// the view's lines with render_markdown() of the text appended so far, both
// in the dark theme. Piece k is looked at with widths[k % widths.size()]
// cells (at least 1), so that a width change between two pieces is checked
// too. Returns nothing when every step showed exactly the full render, or a
// description of the first step and line that differ.
std::optional<std::string> markdown_stream_mismatch(std::string_view text, const std::vector<size_t>& cuts,
                                                    const std::vector<int>& widths);

// The same at one width.
std::optional<std::string> markdown_stream_mismatch(std::string_view text, const std::vector<size_t>& cuts, int width);

}  // namespace mrn::tui
