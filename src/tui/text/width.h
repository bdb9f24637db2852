#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mrn::tui {

// The one cell-width policy of the toolkit, used by layout, editing and
// output alike. Text is split into grapheme clusters (utf8proc); a cluster
// takes the width of its first code point (East Asian wide and emoji
// presentation: two cells; combining marks and variation selectors attach to
// their base). A cluster holding U+FE0F or a zero-width joiner, or a pair of
// regional indicators, is two cells. Control characters and zero-width
// clusters take no cell. Bytes that are not valid UTF-8 are one cell each and
// are shown as U+FFFD.
struct Cluster {
    size_t begin = 0;        // byte offset of the cluster in the text
    size_t end = 0;          // byte offset just past it
    int width = 0;           // cells: 0, 1 or 2
    bool invalid = false;    // an invalid byte (shown as U+FFFD)
    bool ambiguous = false;  // width that terminals disagree on (FE0F, ZWJ, flags)
    bool control = false;    // a control character (never sent to the terminal)
};

// The cluster starting at byte `pos` (pos < text.size()).
Cluster next_cluster(std::string_view text, size_t pos);

// Byte offset of the start of the cluster ending at `pos` (pos > 0).
size_t prev_cluster_start(std::string_view text, size_t pos);

// Total cells of `text` (no line breaks expected).
int display_width(std::string_view text);

// Longest prefix of `text` that fits in `cells`; returns its byte length.
size_t prefix_fitting(std::string_view text, int cells);

// `text` cut to `cells` cells, with "…" when it was cut.
std::string truncate_to_width(std::string_view text, int cells);

// Valid UTF-8 with invalid bytes replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

}  // namespace mrn::tui
