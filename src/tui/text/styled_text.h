#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/text/style.h"

namespace mrn::tui {

struct Span {
    std::string text;
    Style style;
    bool operator==(const Span&) const = default;
};

// One line of styled text (no line feeds inside).
struct Line {
    std::vector<Span> spans;

    void append(std::string_view text, const Style& style = {});
    void append(const Line& other);
    [[nodiscard]] int width() const;
    [[nodiscard]] std::string plain() const;
    [[nodiscard]] bool empty() const;
    bool operator==(const Line&) const = default;
};

using Lines = std::vector<Line>;

// Splits plain text at line feeds ("\r\n" counts as one); tabs become spaces
// up to the next multiple of 4 cells.
Lines plain_lines(std::string_view text, const Style& style = {});

// `line` cut into lines of at most `width` cells at the last line-break
// opportunity that fits (UAX #14: after spaces, between ideographs, not
// before closing punctuation; see line_break.h), or before the cluster that
// does not fit when a row has none. The spaces at a break are dropped.
// `soft_starts`, when given, gets for each row whether it starts at an
// opportunity (the first row does; one cut for want of one does not).
Lines wrap_line(const Line& line, int width, std::vector<bool>* soft_starts = nullptr);
Lines wrap_lines(const Lines& lines, int width);

// `line` cut to `width` cells (no ellipsis).
Line crop_line(const Line& line, int width);

// Every span of `line` with `base` under its own style.
Line restyle(const Line& line, const Style& base);

}  // namespace mrn::tui
