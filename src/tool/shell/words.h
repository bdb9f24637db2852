#pragma once

// The words of a shell line as the shell sees them after quote removal:
// the decoding of quotes, backslashes and ANSI-C strings, and what makes a
// word's value unknowable before the line runs (glob and brace patterns).

#include <optional>
#include <string>
#include <string_view>

namespace mrn::tool::shell::detail {

// A word's value with, for each byte, whether it was quoted (inside quotes
// or after a backslash): only unquoted bytes can start a glob, a brace
// expansion or a tilde.
struct Unquoted {
    std::string text;
    std::string quoted;  // '1' or '0' for each byte of `text`

    void add(std::string_view part, bool is_quoted);
    void add(char c, bool is_quoted);
};

// An unquoted word (`\x` is x, a backslash before a newline joins lines).
void add_unquoted_word(std::string_view raw, Unquoted& out);
// The inside of "…" (backslash escapes only `$`, `` ` ``, `"`, `\` and the
// newline).
void add_double_quoted(std::string_view inside, Unquoted& out);
// The inside of $'…', decoded as bash does; nothing when it cannot be (a
// NUL byte, which bash cuts the word at, `\x` or `\u` without digits, a code
// point past U+10FFFF, `\c` at the end).
std::optional<std::string> decode_ansi_c(std::string_view inside);
// A here-document's body without quoted delimiter: the backslash escapes
// `$`, `` ` ``, `\` and the newline.
std::string unescape_heredoc(std::string_view body);
// The body of a `<<-` here-document: leading tabs removed from each line.
std::string strip_leading_tabs(std::string_view body);

// An unquoted `*`, `?` or `[…]`, or an extended glob `@(…)` and the like.
bool has_glob(const Unquoted& word);
// An unquoted `{…,…}` or `{a..b}`.
bool has_brace_expansion(const Unquoted& word);

// The single-quoted form of a text that a shell reads back as it is.
std::string single_quoted(std::string_view text);

}  // namespace mrn::tool::shell::detail
