/*
 * Strips white space and cuts text to a number of characters by stepping forwards through UTF-8
 * with one shared decoder. A malformed byte counts as one character, so each step moves on by at
 * least one byte and the loops end. The results are views into the caller's text, which must
 * outlive them.
 */
#include "backend/varnel/utf8_text.h"

namespace mrn::backend::varnel {

namespace {

struct Decoded {
    char32_t code_point;  // U+FFFD for a byte that starts no valid sequence
    size_t length;        // bytes used, at least 1
};

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Needs pos < text.size(). The lead byte fixes the length and the allowed second byte, then each
// further byte adds six bits: E3 80 80 goes from 0x3 over 0xC0 to 0x3000.
Decoded decode(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    size_t length = 0;
    char32_t cp = 0;
    unsigned char low = 0x80;   // allowed range of the second byte
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms.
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
    // The length is tested first, so a sequence cut off at the end of the text is not read past
    // it.
    if (text.size() - pos < length || byte(1) < low || byte(1) > high) {
        return {0xFFFD, 1};
    }
    for (size_t i = 1; i < length; ++i) {
        if (!is_continuation(byte(i))) {
            // Only the lead byte is used up, so the bytes after it are decoded afresh.
            return {0xFFFD, 1};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    return {cp, length};
}

bool is_white_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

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
    size_t pos = begin;
    while (pos < text.size()) {
        const auto d = decode(text, pos);
        pos += d.length;
        if (!is_white_space(d.code_point)) {
            // Moves only past non-blank characters, which keeps inner blanks: " a b " gives begin
            // 1 and end 4. An all-blank text leaves end at begin and gives an empty view.
            end = pos;
        }
    }
    return text.substr(begin, end - begin);
}

// A count beyond the end gives the whole text, and 0 gives an empty view.
std::string_view first_chars(std::string_view text, size_t count) {
    size_t pos = 0;
    for (size_t n = 0; n < count && pos < text.size(); ++n) {
        pos += decode(text, pos).length;
    }
    return text.substr(0, pos);
}

}  // namespace mrn::backend::varnel
