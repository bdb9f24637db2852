#include "tui/text/width.h"

#include <utf8proc.h>

namespace mrn::tui {
namespace {

// Decodes one code point at `pos`; returns its length, or -1 for an invalid
// sequence (then `cp` is U+FFFD and the length is one byte).
int decode(std::string_view text, size_t pos, utf8proc_int32_t& cp) {
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                              static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
        cp = 0xFFFD;
        return -1;
    }
    return static_cast<int>(n);
}

bool is_regional_indicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

bool is_control(utf8proc_int32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Wide characters that never combine with what follows them when that is
// one of them or ASCII: CJK ideographs, CJK punctuation, fullwidth forms.
// Most text of an answer is these or ASCII, so they skip the lookups.
bool is_plain_wide(utf8proc_int32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FEF) || (cp >= 0x3001 && cp <= 0x3011) || (cp >= 0xFF01 && cp <= 0xFF5E);
}

}  // namespace

Cluster next_cluster(std::string_view text, size_t pos) {
    Cluster c;
    c.begin = pos;
    const auto byte_at = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    // Printable ASCII before ASCII (or the end) is a cluster of one cell.
    if (byte_at(pos) >= 0x20 && byte_at(pos) < 0x7F && (pos + 1 == text.size() || byte_at(pos + 1) < 0x80)) {
        c.end = pos + 1;
        c.width = 1;
        return c;
    }
    utf8proc_int32_t first = 0;
    int n = decode(text, pos, first);
    if (n < 0) {
        c.end = pos + 1;
        c.width = 1;
        c.invalid = true;
        return c;
    }
    size_t p = pos + static_cast<size_t>(n);
    if (is_plain_wide(first)) {
        utf8proc_int32_t next = 0;
        if (p == text.size() || byte_at(p) < 0x80 || (decode(text, p, next) > 0 && is_plain_wide(next))) {
            c.end = p;
            c.width = 2;
            return c;
        }
    }
    if (is_control(first)) {
        // CR LF stays one cluster; any other control stands alone.
        if (first == '\r' && p < text.size() && text[p] == '\n') ++p;
        c.end = p;
        c.control = true;
        return c;
    }
    utf8proc_int32_t state = 0;
    utf8proc_int32_t prev = first;
    int regional = is_regional_indicator(first) ? 1 : 0;
    bool joined = false;
    while (p < text.size()) {
        utf8proc_int32_t cp = 0;
        int m = decode(text, p, cp);
        if (m < 0 || is_control(cp)) break;
        if (utf8proc_grapheme_break_stateful(prev, cp, &state)) break;
        if (cp == 0xFE0F || cp == 0x200D) joined = true;
        if (is_regional_indicator(cp)) ++regional;
        prev = cp;
        p += static_cast<size_t>(m);
    }
    c.end = p;
    int w = utf8proc_charwidth(first);
    auto cat = utf8proc_category(first);
    if (w == 0 && (cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_MC)) {
        w = 1;  // a mark without base: shown on its own cell
    }
    if (joined || regional >= 2) {
        w = 2;
        c.ambiguous = true;
    }
    c.width = w > 2 ? 2 : w;
    return c;
}

size_t prev_cluster_start(std::string_view text, size_t pos) {
    // Walk forward from a safe point: the start of the line or a few code
    // points back is not enough for long clusters, so walk from the start of
    // the previous plain-ASCII byte boundary.
    size_t start = pos;
    int steps = 0;
    while (start > 0 && steps < 64) {
        --start;
        unsigned char b = static_cast<unsigned char>(text[start]);
        if (b < 0x80 && steps > 0) break;
        ++steps;
    }
    // A cluster longer than that (marks on marks) may hold the point
    // reached: walk from the start then.
    if (steps == 64) start = 0;
    size_t last = start;
    size_t p = start;
    while (p < pos) {
        last = p;
        p = next_cluster(text, p).end;
    }
    return last;
}

int display_width(std::string_view text) {
    int w = 0;
    size_t p = 0;
    while (p < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[p]);
        if (b >= 0x20 && b < 0x7F &&
            (p + 1 == text.size() || static_cast<unsigned char>(text[p + 1]) < 0x80)) {  // ASCII fast path
            ++w;
            ++p;
            continue;
        }
        auto c = next_cluster(text, p);
        w += c.width;
        p = c.end;
    }
    return w;
}

size_t prefix_fitting(std::string_view text, int cells) {
    int w = 0;
    size_t p = 0;
    while (p < text.size()) {
        auto c = next_cluster(text, p);
        if (w + c.width > cells) break;
        w += c.width;
        p = c.end;
    }
    return p;
}

std::string truncate_to_width(std::string_view text, int cells) {
    if (display_width(text) <= cells) return std::string(text);
    if (cells <= 0) return {};
    return std::string(text.substr(0, prefix_fitting(text, cells - 1))) + "…";
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t p = 0;
    while (p < text.size()) {
        utf8proc_int32_t cp = 0;
        int n = decode(text, p, cp);
        if (n < 0) {
            out += "\xEF\xBF\xBD";
            ++p;
        } else {
            out.append(text.substr(p, static_cast<size_t>(n)));
            p += static_cast<size_t>(n);
        }
    }
    return out;
}

}  // namespace mrn::tui
