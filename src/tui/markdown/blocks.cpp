/*
 * Scans Markdown one finished line at a time and records the offsets where top-level blocks begin,
 * so that a growing text need not be split again from its start. feed() sorts each line by the
 * state the earlier lines left: inside a fence, inside an HTML block, blank, or ordinary. The
 * helpers above it judge one line and keep nothing. Offsets count bytes of the text given, so line
 * ends must be made LF before the first feed(), not between calls.
 */
#include "tui/markdown/blocks.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace mrn::tui {
namespace {

bool is_blank(std::string_view l) {
    return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

// Indentation is not skipped, so only a marker in the first column counts. "-" alone and "12) x"
// are markers; "1.5" and a number of ten digits are not.
bool is_list_marker(std::string_view l) {
    if (l.empty()) return false;
    auto followed = [&](size_t i) { return i >= l.size() || l[i] == ' ' || l[i] == '\t' || l[i] == '\r'; };
    if (l[0] == '-' || l[0] == '*' || l[0] == '+') return followed(1);
    size_t i = 0;
    while (i < l.size() && i < 9 && std::isdigit(static_cast<unsigned char>(l[i]))) ++i;
    return i > 0 && i < l.size() && (l[i] == '.' || l[i] == ')') && followed(i + 1);
}

// A fence opener: up to three blanks, then three or more ` or ~.
bool fence(std::string_view l, char& ch, size_t& len) {
    size_t i = 0;
    while (i < l.size() && i < 3 && l[i] == ' ') ++i;
    if (i >= l.size() || (l[i] != '`' && l[i] != '~')) return false;
    char c = l[i];
    size_t n = 0;
    while (i + n < l.size() && l[i + n] == c) ++n;
    if (n < 3) return false;
    // Backticks later in the line make it inline code, as in "```a```"; a tilde fence has no such
    // limit.
    if (c == '`' && l.substr(i + n).find('`') != std::string_view::npos) return false;
    ch = c;
    len = n;
    return true;
}

// HTML blocks that may hold blank lines (comments, <pre>, <script>,
// <style>, <textarea>): the text that ends them, or "" for none.
std::string_view html_block_end(std::string_view l) {
    size_t i = 0;
    while (i < l.size() && i < 3 && l[i] == ' ') ++i;
    std::string lower;
    // Ten characters are enough for the longest opener, "<textarea", and the character after it.
    for (size_t k = i; k < l.size() && k < i + 10; ++k)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(l[k])));
    if (lower.rfind("<!--", 0) == 0) return "-->";
    for (std::string_view tag : {"pre", "script", "style", "textarea"}) {
        if (lower.size() > tag.size() + 1 && lower[0] == '<' && lower.compare(1, tag.size(), tag) == 0) {
            char after = lower[tag.size() + 1];
            if (after == ' ' || after == '>' || after == '\t') {
                if (tag == "pre") return "</pre>";
                if (tag == "script") return "</script>";
                if (tag == "style") return "</style>";
                return "</textarea>";
            }
        }
    }
    return {};
}

// Only `hay` is lowered, so `needle` must be in lower case already.
bool contains_nocase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() &&
               std::tolower(static_cast<unsigned char>(hay[i + k])) == static_cast<unsigned char>(needle[k]))
            ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// The closing run must be at least as long as the opening one: "```" inside a "````" block is
// code.
bool closes_fence(std::string_view l, char ch, size_t len) {
    size_t i = 0;
    while (i < l.size() && i < 3 && l[i] == ' ') ++i;
    size_t n = 0;
    while (i + n < l.size() && l[i + n] == ch) ++n;
    // Only spaces may follow it: the parser takes a line with a tab after
    // the fence for a line of the code.
    const std::string_view rest = l.substr(i + n);
    return n >= len && std::all_of(rest.begin(), rest.end(), [](char c) { return c == ' ' || c == '\r'; });
}

}  // namespace

void BlockSplitter::feed(std::string_view text) {
    while (pos_ < text.size()) {
        // (A long last line is searched once, not again per call.)
        const size_t e = text.find('\n', std::max(pos_, searched_));
        if (e == std::string_view::npos) {
            // The next call resumes the search here, while pos_ stays at the start of the
            // unfinished line.
            searched_ = text.size();
            break;  // incomplete last line
        }
        const std::string_view line = text.substr(pos_, e - pos_);
        const size_t p = pos_;
        // Moved on before the line is judged, since a closing fence records the start of the line
        // after it.
        pos_ = e + 1;
        const bool first = block_first_;
        block_first_ = false;
        if (first) block_is_list_ = is_list_marker(line);
        if (in_fence_) {
            if (closes_fence(line, fence_char_, fence_len_)) {
                in_fence_ = false;
                // A fence inside a list item or right below a paragraph line is part of a larger
                // block, which goes on after the fence closes.
                if (fence_opens_block_) {
                    // Nothing after a closed code block belongs to it.
                    starts_.push_back(pos_);
                    block_first_ = true;
                }
            }
            // Blank lines in code must not count, or the first line after the fence could be split
            // off.
            prev_blank_ = false;
        } else if (!html_end_.empty()) {
            if (contains_nocase(line, html_end_)) html_end_ = {};
            prev_blank_ = false;
        } else if (is_blank(line)) {
            prev_blank_ = true;
        } else {
            bool block_start = first;
            if (prev_blank_ && !first && line[0] != ' ' && line[0] != '\t') {
                const bool list_line = is_list_marker(line);
                // A marker after a blank line carries on a loose list: "- a", blank, "- b" is one
                // block, but "- a", blank, "text" is two.
                if (!(block_is_list_ && list_line)) {
                    starts_.push_back(p);
                    block_is_list_ = list_line;
                    block_start = true;
                }
            }
            char c;
            size_t n;
            if (fence(line, c, n)) {
                in_fence_ = true;
                fence_opens_block_ = block_start;
                fence_char_ = c;
                fence_len_ = n;
            } else if (auto end = html_block_end(line); !end.empty() && !contains_nocase(line.substr(4), end)) {
                // Reached only if the line does not also end the block. The search skipped four
                // characters so that the dashes of an opener such as "<!-->" are not taken for its
                // end. The view points at a string literal and so outlives `text`.
                html_end_ = end;
            }
            prev_blank_ = false;
        }
    }
}

void LineEnds::append(std::string& out, std::string_view in) {
    out.reserve(out.size() + in.size());
    for (const char c : in) {
        // The CR has already given the LF. Clearing the flag keeps a second LF: CR LF LF becomes
        // two line ends.
        if (c == '\n' && after_cr_) {
            after_cr_ = false;
            continue;
        }
        after_cr_ = c == '\r';
        out.push_back(after_cr_ ? '\n' : c);
    }
}

std::string with_lf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    LineEnds().append(out, text);
    return out;
}

// A last line without a line feed is not looked at: "a\n\nb" gives only 0, "a\n\nb\n" gives 0 and
// 3.
std::vector<size_t> block_starts(std::string_view text) {
    BlockSplitter splitter;
    splitter.feed(text);
    return splitter.starts();
}

}  // namespace mrn::tui
