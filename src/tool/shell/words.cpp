/*
 * Turns pieces of raw shell text into the values the shell would see, one left-to-right pass each.
 * The unquoted and double-quoted decoders append to a caller's Unquoted, so a word built from
 * several pieces gathers its text and its quote mask in order. The ANSI-C, here-document and tab
 * functions return plain strings instead, without a mask. The glob and brace checks then read text
 * and mask side by side, and single_quoted goes the other way, from a value back to shell text.
 */
#include "tool/shell/words.h"

#include <cstdint>

namespace mrn::tool::shell::detail {

void Unquoted::add(std::string_view part, bool is_quoted) {
    text.append(part);
    // The mask grows by as many bytes as the text; the pattern checks below index both with the
    // same position and rely on equal lengths.
    quoted.append(part.size(), is_quoted ? '1' : '0');
}

void Unquoted::add(char c, bool is_quoted) {
    text.push_back(c);
    quoted.push_back(is_quoted ? '1' : '0');
}

void add_unquoted_word(std::string_view raw, Unquoted& out) {
    for (size_t i = 0; i < raw.size(); ++i) {
        // A backslash that is the last byte has nothing to escape, so it takes the other branch
        // and stays as an unquoted literal.
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            if (raw[i + 1] != '\n') {
                out.add(raw[i + 1], true);
            }
            // Steps over the escaped byte, which would otherwise be added a second time as
            // unquoted.
            ++i;
        } else {
            out.add(raw[i], false);
        }
    }
}

void add_double_quoted(std::string_view inside, Unquoted& out) {
    for (size_t i = 0; i < inside.size(); ++i) {
        const char c = inside[i];
        if (c == '\\' && i + 1 < inside.size()) {
            const char next = inside[i + 1];
            if (next == '\n') {
                ++i;
                continue;
            }
            // Before any other byte the backslash is kept: `\n` inside double quotes gives two
            // bytes, both marked quoted.
            if (next == '$' || next == '`' || next == '"' || next == '\\') {
                out.add(next, true);
                ++i;
                continue;
            }
        }
        out.add(c, true);
    }
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    // Negative, so that callers can test for the end of the digits with `>= 0`.
    return -1;
}

// The caller must have ruled out surrogates and values past 0x10FFFF. For example, 0x20AC takes
// the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

std::optional<std::string> decode_ansi_c(std::string_view inside) {
    std::string out;
    // No escape decodes to more bytes than it takes to write, so this reservation is enough for
    // the whole result.
    out.reserve(inside.size());
    for (size_t i = 0; i < inside.size(); ++i) {
        const char c = inside[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i + 1 >= inside.size()) {
            out.push_back(c);
            break;
        }
        const char e = inside[++i];
        switch (e) {
            case 'a':
                out.push_back('\a');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'e':
            case 'E':
                out.push_back('\x1B');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'v':
                out.push_back('\v');
                break;
            case '\\':
            case '\'':
            case '"':
            case '?':
                out.push_back(e);
                break;
            case 'c': {
                if (i + 1 >= inside.size()) {
                    return std::nullopt;
                }
                const char x = inside[++i];
                // Keeps the low five bits: `\cA` is 0x41 & 0x1F = 1. `\c@` comes out as NUL and is
                // refused below.
                const char control = x == '?' ? '\x7F' : static_cast<char>(x & 0x1F);
                if (control == '\0') {
                    return std::nullopt;
                }
                out.push_back(control);
                break;
            }
            case 'x':
            case 'u':
            case 'U': {
                const size_t max_digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                uint32_t value = 0;
                size_t digits = 0;
                // Stops at the first byte that is no hex digit or at the limit, so `\x414` is the
                // byte 0x41 followed by a literal 4. Eight digits just fit in 32 bits.
                while (digits < max_digits && i + 1 < inside.size() && hex_value(inside[i + 1]) >= 0) {
                    value = value * 16 + static_cast<uint32_t>(hex_value(inside[++i]));
                    ++digits;
                }
                if (digits == 0 || value == 0) {
                    return std::nullopt;
                }
                if (e == 'x') {
                    out.push_back(static_cast<char>(value));
                } else {
                    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
                        return std::nullopt;
                    }
                    append_utf8(out, value);
                }
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    uint32_t value = static_cast<uint32_t>(e - '0');
                    // The first digit is already in `e`, so at most two more are read: `\101` is
                    // 64 + 1 = 65, the letter A.
                    for (int k = 0; k < 2 && i + 1 < inside.size() && inside[i + 1] >= '0' && inside[i + 1] <= '7';
                         ++k) {
                        value = value * 8 + static_cast<uint32_t>(inside[++i] - '0');
                    }
                    // Three octal digits can reach 511 and only the low byte counts, so `\400`
                    // (256) is a NUL too.
                    if ((value & 0xFF) == 0) {
                        return std::nullopt;
                    }
                    out.push_back(static_cast<char>(value & 0xFF));
                } else {
                    // bash keeps an unknown escape as written.
                    out.push_back('\\');
                    out.push_back(e);
                }
        }
    }
    return out;
}

std::string unescape_heredoc(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '\\' && i + 1 < body.size()) {
            const char next = body[i + 1];
            if (next == '\n') {
                ++i;
                continue;
            }
            // A double quote is not in this list, unlike in add_double_quoted: `\"` in a
            // here-document stays as two bytes.
            if (next == '$' || next == '`' || next == '\\') {
                out.push_back(next);
                ++i;
                continue;
            }
        }
        out.push_back(body[i]);
    }
    return out;
}

std::string strip_leading_tabs(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    bool line_start = true;
    for (const char c : body) {
        if (line_start && c == '\t') {
            continue;
        }
        // Stays true through a run of tabs, so the whole run goes, while a tab after any other
        // byte of the line is kept.
        line_start = c == '\n';
        out.push_back(c);
    }
    return out;
}

bool has_glob(const Unquoted& word) {
    const std::string& t = word.text;
    for (size_t i = 0; i < t.size(); ++i) {
        if (word.quoted[i] == '1') {
            continue;
        }
        const char c = t[i];
        if (c == '*' || c == '?') {
            return true;
        }
        if ((c == '@' || c == '!' || c == '+') && i + 1 < t.size() && t[i + 1] == '(' && word.quoted[i + 1] == '0') {
            return true;
        }
        if (c == '[') {
            // Starts two bytes on because a bracket pattern needs something inside: `[]` is no
            // glob, `[a]` is. The bytes between may be quoted; the closing bracket may not.
            for (size_t j = i + 2; j < t.size(); ++j) {
                if (t[j] == ']' && word.quoted[j] == '0') {
                    return true;
                }
            }
        }
    }
    return false;
}

bool has_brace_expansion(const Unquoted& word) {
    const std::string& t = word.text;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '{' || word.quoted[i] == '1') {
            continue;
        }
        int depth = 0;
        bool separator = false;
        // Looks for the brace that closes this one; a separator counts only at depth 0. In
        // `{a{b,c}` the first brace never closes, but the outer loop goes on to `{b,c}` and finds
        // the expansion there.
        for (size_t j = i + 1; j < t.size(); ++j) {
            if (word.quoted[j] == '1') {
                continue;
            }
            if (t[j] == '{') {
                ++depth;
            } else if (t[j] == '}') {
                if (depth == 0) {
                    if (separator) {
                        return true;
                    }
                    // A closed pair without a separator, such as `{a}`, is literal, but a later
                    // brace may still expand.
                    break;
                }
                --depth;
            } else if (depth == 0 && (t[j] == ',' || (t[j] == '.' && j + 1 < t.size() && t[j + 1] == '.' &&
                                                      word.quoted[j + 1] == '0'))) {
                separator = true;
            }
        }
    }
    return false;
}

std::string single_quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so this closes them, adds an escaped
            // quote and opens them again: `it's` becomes `'it'\''s'`.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

}  // namespace mrn::tool::shell::detail
