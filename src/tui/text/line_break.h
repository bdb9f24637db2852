#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mrn::tui {

// Where a line of `text` (UTF-8) may be broken: the byte offsets before which
// a row may start, by the Unicode line-breaking algorithm (UAX #14, as ICU
// implements it): after spaces and hyphens, between ideographs, never before
// closing punctuation such as "，" "。" "）" "」" or after opening
// punctuation such as "（" "「". Ascending, each inside (0, text.size()).
std::vector<size_t> line_break_opportunities(std::string_view text);

}  // namespace mrn::tui
