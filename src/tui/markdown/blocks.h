#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace mrn::tui {

// Byte offsets where top-level blocks start in `text`, first 0. Only whole
// lines are looked at: a block starts after a blank line, outside fenced
// code, at a line that is not indented and does not continue a list.
// Splitting is stable: appending text never moves a boundary found before
// the last one.
std::vector<size_t> block_starts(std::string_view text, size_t from = 0);

}  // namespace mrn::tui
