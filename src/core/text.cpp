/*
 * Works on UTF-8 text byte by byte: it decodes and repairs characters, strips or escapes controls
 * and terminal sequences, clips to a length, parses numbers and hides passwords inside URLs. The
 * functions that count, trim or filter characters step through the text with one strict decoder,
 * which advances by at least one byte even on malformed input, so their loops end. Error location
 * and lossy decoding use utf8proc instead, with a shortcut for ASCII. Masking and unmasking share
 * one scan for the URL authority. No state is kept between calls, and functions that return a view
 * point into the caller's text, which must outlive the result.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <charconv>

namespace mrn::core {

namespace {

// Malformed input is the pair U+FFFD with length 1. A U+FFFD really present in the text takes
// three bytes, so callers must test the length too in order to tell them apart.
struct Decoded {
    char32_t code_point;  // U+FFFD for a byte that starts no valid sequence
    size_t length;        // bytes used, at least 1
};

// Needs pos < text.size(), since the lead byte is read unchecked. The lead gives the length and
// the top bits, then each further byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then
// 0x20AC, with length 3. Any failure consumes one byte only, so decoding resumes at the very next
// byte.
Decoded decode(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    // Leads C0 and C1 could only begin overlong forms, so they fall to the last branch along with
    // stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0;  // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F;  // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        return {0xFFFD, 1};
    }
    // The length test must come first: it keeps byte(1) from reading past the end when the text
    // stops after the lead.
    if (text.size() - pos < length || byte(1) < low || byte(1) > high) {
        return {0xFFFD, 1};
    }
    for (size_t i = 1; i < length; ++i) {
        if (!is_utf8_continuation(text[pos + i])) {
            return {0xFFFD, 1};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    return {cp, length};
}

// U+FFFD is not in the set, so a malformed byte counts as visible text and stops the trimming in
// strip_white_space().
bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

size_t utf8_char_length(std::string_view text, size_t pos) { return decode(text, pos).length; }

// Steps back from a continuation byte to the lead before it, but not below `floor`. text[pos] is
// read whenever pos > floor, so pos must then be a valid index.
size_t utf8_char_start(std::string_view text, size_t pos, size_t floor) {
    while (pos > floor && is_utf8_continuation(text[pos])) {
        --pos;
    }
    return pos;
}

std::string drop_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const auto d = decode(bytes, pos);
        // The length test keeps a genuine U+FFFD, which is three bytes long; only the decoder's
        // one-byte error result is dropped.
        if (d.code_point != 0xFFFD || d.length > 1) {
            out.append(bytes.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const auto d = decode(text, pos);
        const auto byte = static_cast<unsigned char>(text[pos]);
        // A length of 1 with a byte of 0x7f or more means DEL or a malformed byte, as valid
        // characters above ASCII are longer. ESC becomes \x1b, a line feed \x0a and a stray FF
        // \xff, while a tab passes through.
        if (d.length == 1 && ((byte < 0x20 && byte != '\t') || byte >= 0x7f)) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else if (d.code_point >= 0x80 && d.code_point <= 0x9f) {
            out += "\\u00";
            out += hex[d.code_point >> 4];
            out += hex[d.code_point & 0xf];
        } else {
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

std::string drop_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte >= 0x20 && byte < 0x7f) {
            out += static_cast<char>(byte);  // the common case
            ++pos;
            continue;
        }
        const auto d = decode(text, pos);
        // Malformed bytes are replaced rather than dropped. What matches neither branch vanishes:
        // carriage returns, DEL, C1 and the other C0 controls. Only the control itself goes, so
        // "ESC [0m" leaves "[0m"; removing whole sequences is the work of
        // strip_terminal_sequences().
        if (d.code_point == 0xFFFD && d.length == 1) {
            out += "\xEF\xBF\xBD";
        } else if (byte == '\n' || byte == '\t' || d.code_point >= 0xa0) {
            out.append(text.substr(pos, d.length));
        }
        pos += d.length;
    }
    return out;
}

// Counts code points, so a combining mark adds one of its own, and so does each malformed byte.
size_t count_chars(std::string_view text) {
    size_t count = 0;
    for (size_t pos = 0; pos < text.size(); pos += decode(text, pos).length) {
        ++count;
    }
    return count;
}

std::string_view strip_white_space(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decode(text, begin);
        if (!is_white_space(d.code_point)) {
            break;
        }
        begin += d.length;
    }
    // Walk forwards to find the end of the last non-blank character: UTF-8
    // cannot be decoded reliably backwards when it may be malformed.
    size_t end = begin;
    // `end` moves only past a non-blank character, so blanks inside the text are kept and trailing
    // ones fall off. For text that is all blank, begin and end both equal the size and the result
    // is empty.
    size_t pos = begin;
    while (pos < text.size()) {
        const auto d = decode(text, pos);
        pos += d.length;
        if (!is_white_space(d.code_point)) {
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

std::string_view first_chars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t n = 0; n < count && pos < text.size(); ++n) {
        pos += decode(text, pos).length;
    }
    return text.substr(0, pos);
}

// Gives the offset where the first invalid sequence begins, not the byte inside it that breaks it,
// or nullopt when the whole text is valid.
std::optional<size_t> utf8_error_offset(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are the common case; skip them without a library call.
        if (bytes[pos] < 0x80) {
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        if (n <= 0) {
            return pos;
        }
        pos += static_cast<size_t>(n);
    }
    return std::nullopt;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t start = pos;
        while (pos < bytes.size() && data[pos] < 0x80) {
            ++pos;
        }
        out.append(bytes.substr(start, pos - start));
        if (pos >= bytes.size()) {
            break;
        }
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(data + pos, static_cast<utf8proc_ssize_t>(bytes.size() - pos), &cp);
        // One byte is skipped per failure, so a cut E2 82 yields two replacement characters. Each
        // is three bytes long, so the output can outgrow the space reserved.
        if (n <= 0) {
            out.append("\xEF\xBF\xBD");
            ++pos;
        } else {
            out.append(bytes.substr(pos, static_cast<size_t>(n)));
            pos += static_cast<size_t>(n);
        }
    }
    return out;
}

namespace {

// Where the escape sequence that starts at text[i] (an ESC) ends, or npos
// when the text ends before it does.
size_t escape_sequence_end(std::string_view text, size_t i) {
    // The result is always past the ESC at i, which guarantees progress in the caller's loop. A
    // byte that breaks a sequence is not part of it: for ESC followed by a line feed the end is i
    // + 1 and the line feed survives.
    size_t j = i + 1;
    if (j >= text.size()) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(text[j]);
    if (c == '[') {
        // Parameters and intermediates, then a final byte.
        for (++j; j < text.size(); ++j) {
            const auto b = static_cast<unsigned char>(text[j]);
            if (b >= 0x40 && b <= 0x7E) return j + 1;
            if (b < 0x20 || b > 0x3F) return j;  // broken: the sequence ends before this
        }
        return std::string_view::npos;
    }
    if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
        // A string, ended by BEL or ST (ESC \).
        for (++j; j < text.size(); ++j) {
            if (text[j] == '\a') return j + 1;
            // An ESC without a backslash after it ends the string, and its own index is returned
            // so that it is read as the start of a new sequence. An ESC as the last byte could
            // still become ST, hence npos.
            if (text[j] == '\x1b')
                return j + 1 < text.size() ? (text[j + 1] == '\\' ? j + 2 : j) : std::string_view::npos;
        }
        return std::string_view::npos;
    }
    // Intermediates (0x20 to 0x2F), then one final byte: "\x1b(B", "\x1b=".
    while (j < text.size() && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x2F)
        ++j;
    if (j >= text.size()) return std::string_view::npos;
    const auto f = static_cast<unsigned char>(text[j]);
    // For "\x1b(B" at 0, '(' is skipped as an intermediate, 'B' at 2 is the final byte and the
    // result is 3.
    return f >= 0x30 && f <= 0x7E ? j + 1 : j;
}

}  // namespace

std::string strip_terminal_sequences(std::string_view text) {
    if (text.find('\x1b') == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t esc = text.find('\x1b', i);
        if (esc == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, esc - i));
        const size_t end = escape_sequence_end(text, esc);
        // A sequence that the text ends within is kept as it stands, ESC included, along with
        // everything after it.
        if (end == std::string_view::npos) {
            out.append(text.substr(esc));
            break;
        }
        i = end;
    }
    return out;
}

// `max_bytes` limits the kept text only; the ellipsis comes on top of it. The cut moves back to a
// character boundary, so fewer bytes may be kept.
std::string clip_text(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    return std::string(text.substr(0, utf8_complete_prefix(text.substr(0, max_bytes)))) + "…";
}

std::string clip_text_tail(std::string_view text, size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return std::string(text);
    }
    // The cut moves forward here, so the tail never holds more than `max_bytes` before the
    // ellipsis is added. With a limit of 0 only the ellipsis is left.
    size_t from = text.size() - max_bytes;
    while (from < text.size() && is_utf8_continuation(text[from])) {
        ++from;  // not inside a character
    }
    return "…" + std::string(text.substr(from));
}

size_t utf8_complete_prefix(std::string_view bytes) {
    // Look back at most three bytes for the lead byte of a sequence that the
    // end cuts short.
    const size_t n = bytes.size();
    // A character has at most four bytes, so a cut one shows three at most. With E2 82 at the end,
    // the lead is found at back = 2 and needs 3 bytes, so the prefix stops at n - 2. If all three
    // are continuation bytes, nothing is cut.
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const char c = bytes[n - back];
        if (is_utf8_continuation(c)) {
            continue;  // continuation byte: keep looking for the lead byte
        }
        return utf8_sequence_length(c) > back ? n - back : n;
    }
    return n;
}

namespace {
// Tests ASCII blanks only, unlike is_white_space(), so it can be applied to single bytes without
// splitting a UTF-8 character.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view rstrip(std::string_view text) {
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

namespace {

// The whole text must be one number once outer blanks are stripped: " 42 " gives 42, while "42x",
// an empty text and a value out of range for T give nullopt. std::from_chars ignores the locale
// and takes no leading '+'.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    text = strip(text);
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

namespace {

// The URL authority that follows the "://" at `scheme`: where its password
// starts and how long it is (none without user information and a colon),
// and where the authority ends.
struct Authority {
    // Offset and length, the offset counted from the start of the whole text rather than of the
    // authority. The length is 0 for an empty password, as in "u:@h".
    std::optional<std::pair<size_t, size_t>> password;
    size_t end = 0;
};

Authority authority_at(std::string_view text, size_t scheme) {
    const size_t start = scheme + 3;
    size_t end = start;
    while (end < text.size() && std::string_view("/?#'\"<> \t\r\n").find(text[end]) == std::string_view::npos) {
        ++end;
    }
    const std::string_view authority = text.substr(start, end - start);
    const size_t at = authority.rfind('@');
    const size_t colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    if (colon == std::string_view::npos) {
        return {std::nullopt, end};
    }
    return {std::pair{start + colon + 1, at - colon - 1}, end};
}

// Where the password of the first URL with user information in `text`
// starts and how long it is.
std::optional<std::pair<size_t, size_t>> first_url_password(std::string_view text) {
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
        if (const auto password = authority_at(text, scheme).password) {
            return password;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string unmask_url_password(std::string_view shown, std::string_view original) {
    const auto masked = first_url_password(shown);
    const auto real = first_url_password(original);
    if (!masked || !real || shown.substr(masked->first, masked->second) != "***") {
        return std::string(shown);
    }
    return std::string(shown.substr(0, masked->first)) + std::string(original.substr(real->first, real->second)) +
           std::string(shown.substr(masked->first + masked->second));
}

std::string mask_url_credentials(std::string_view text) {
    std::string out;
    size_t pos = 0;
    for (size_t scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", pos)) {
        const Authority authority = authority_at(text, scheme);
        if (const auto password = authority.password) {
            out.append(text.substr(pos, password->first - pos));
            out += "***";
            // Copying resumes at the '@', so the host is emitted with the next piece or by the
            // final append. In both branches pos ends up beyond this "://", so the next search
            // cannot find it again.
            pos = password->first + password->second;
        } else {
            out.append(text.substr(pos, authority.end - pos));
            pos = authority.end;
        }
    }
    out.append(text.substr(pos));
    return out;
}

std::optional<int> parse_int(std::string_view text) { return parse_number<int>(text); }

std::optional<double> parse_real(std::string_view text) { return parse_number<double>(text); }

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    return rstrip(text);
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && is_space(text[p])) {
            ++p;
        }
        size_t e = p;
        while (e < text.size() && !is_space(text[e])) {
            ++e;
        }
        // Trailing blanks leave p and e both at the end of the text; the test keeps them from
        // adding an empty word.
        if (e > p) {
            out.push_back(text.substr(p, e - p));
        }
        p = e;
    }
    return out;
}

std::string collapse_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (!blank) {
            // A blank is written only after a non-blank, so leading ones vanish and at most one
            // can trail, which the single pop_back() below removes: "  a \n b " gives "a b".
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    if (!out.empty() && out.back() == ' ') {
        out.pop_back();
    }
    return out;
}

// Bytes outside 'A' to 'Z' are untouched, so UTF-8 sequences stay intact, accented capitals keep
// their case and the length does not change.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

}  // namespace mrn::core
