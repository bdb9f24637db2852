#pragma once

#include <cstddef>
#include <string_view>

// Small UTF-8 helpers of the agent-framework client: white space and
// character counts are by code point, never by byte.
namespace mrn::backend::varnel {

// `text` without leading and trailing white space. White space is the ASCII
// set (blank, \t, \n, \v, \f, \r, \x1c-\x1f) and the Unicode separators
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000 (ideographic space).
std::string_view strip_white_space(std::string_view text);

// The first `count` characters of `text`. A well-formed UTF-8 sequence is one
// character and is never cut; each byte that starts no well-formed sequence
// counts as one character of its own.
std::string_view first_chars(std::string_view text, size_t count);

}  // namespace mrn::backend::varnel
