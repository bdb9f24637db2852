#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mrn::core {

// Offset of the first byte that does not start a valid UTF-8 sequence, or
// nothing when the whole text is valid UTF-8.
std::optional<size_t> utf8_error_offset(std::string_view text);

// `bytes` as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside a UTF-8
// sequence (an incomplete sequence at the end is left out).
size_t utf8_complete_prefix(std::string_view bytes);

// `text` with every trailing white-space character removed.
std::string_view rstrip(std::string_view text);

// `text` with white space removed at both ends.
std::string_view strip(std::string_view text);

}  // namespace mrn::core
