#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::core {

// Offset of the first byte that does not start a valid UTF-8 sequence, or
// nothing when the whole text is valid UTF-8.
std::optional<size_t> utf8_error_offset(std::string_view text);

// `bytes` as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Length of the longest prefix of `bytes` that does not end inside a UTF-8
// sequence (an incomplete sequence at the end is left out).
size_t utf8_complete_prefix(std::string_view bytes);

// Bytes of the character at text[pos]: a well-formed UTF-8 sequence is one
// character; each byte that starts none (stray, cut short, overlong,
// surrogate) is a character of its own, so no byte is skipped or split.
size_t utf8_char_length(std::string_view text, size_t pos);

// Whether `byte` continues a UTF-8 sequence (10xxxxxx) instead of starting
// one.
constexpr bool is_utf8_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The bytes a UTF-8 sequence has by the bits of its lead byte: 2 for
// 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx, and 1 for any other byte (ASCII,
// a continuation byte, 0xF8 to 0xFF). Whether the sequence is well-formed
// (overlong, surrogate, above U+10FFFF) is not looked at.
constexpr size_t utf8_sequence_length(char lead) {
    const auto byte = static_cast<unsigned char>(lead);
    return (byte & 0xE0) == 0xC0 ? 2 : (byte & 0xF0) == 0xE0 ? 3 : (byte & 0xF8) == 0xF0 ? 4 : 1;
}

// `pos` moved back to the byte that starts the character it is in: past the
// continuation bytes at and before it, but never below `floor` (pos <
// text.size()).
size_t utf8_char_start(std::string_view text, size_t pos, size_t floor = 0);

// Characters in `text`, counted as utf8_char_length() walks them.
size_t count_chars(std::string_view text);

// The first `count` characters of `text`; a character is never cut.
std::string_view first_chars(std::string_view text, size_t count);

// `text` whole when it has at most `max_bytes` bytes, else as much of it as
// fits in `max_bytes` without cutting a UTF-8 sequence, then "…" (for an
// error body that a server may make as long as it likes).
std::string clip_text(std::string_view text, size_t max_bytes);
// The same from the end: "…" and the last bytes that fit.
std::string clip_text_tail(std::string_view text, size_t max_bytes);

// What of a server's error body goes into an error (the window and the log
// show it).
inline constexpr size_t kMaxErrorBodyShown = 4096;

// `bytes` without the bytes that start no well-formed UTF-8 sequence.
std::string drop_invalid_utf8(std::string_view bytes);

// `text` with every control character written out: C0 except tab (line feed
// included) and DEL as "\x1b", C1 as "\u009b", and bytes that start no
// UTF-8 sequence as "\xff". What remains is valid UTF-8 that no terminal
// takes as a command.
std::string escape_controls(std::string_view text);

// `text` as the screen shows it, for what leaves the program as text (the
// clipboard, a saved record): without the C0 controls except line feed and
// tab, without DEL and the C1 controls (U+0080 to U+009F), and with each byte
// that starts no UTF-8 sequence as U+FFFD. No terminal takes what remains as
// a command, and a sequence whose ESC is gone is harmless printable text.
std::string drop_controls(std::string_view text);

// `text` without the terminal's escape sequences that programs write to
// colour or place their output: CSI (ESC [ ... final byte, "\x1b[31m"),
// OSC (ESC ] ... BEL or ESC \, a window title or a link) and the other
// ESC sequences. A sequence cut off at the end stays as it is.
std::string strip_terminal_sequences(std::string_view text);

// `text` without leading and trailing Unicode white space: the ASCII set
// (blank, \t, \n, \v, \f, \r, \x1c-\x1f) and U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
// Each run of blanks, tabs and line ends as one blank, none at the ends.
std::string collapse_blanks(std::string_view text);

// The text with A–Z as a–z, whatever the locale; other bytes unchanged.
std::string ascii_lower(std::string_view text);

std::string_view strip_white_space(std::string_view text);

// `text` with every trailing ASCII white-space character removed.
std::string_view rstrip(std::string_view text);

// `text` with ASCII white space removed at both ends.
std::string_view strip(std::string_view text);

// The whole of `text` (ASCII white space allowed around it) as a decimal
// integer or a real number; nothing when it is empty, has anything else or
// is out of range.
std::optional<int> parse_int(std::string_view text);
std::optional<double> parse_real(std::string_view text);

// `text` with the password in the user information of every URL in it
// replaced by "***" ("http://user:***@host/v1"); everything else unchanged.
std::string mask_url_credentials(std::string_view text);

// `shown` (a URL as mask_url_credentials() showed it, edited since or not)
// with its password "***" put back as `original` has it; `shown` as it is
// when its password is no "***" or `original` has none.
std::string unmask_url_password(std::string_view shown, std::string_view original);

// The pieces of `text` between runs of ASCII white space.
std::vector<std::string_view> split_words(std::string_view text);

}  // namespace mrn::core
