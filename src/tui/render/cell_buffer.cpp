/*
 * Keeps a grid of styled cells, row by row in one vector, and draws clipped text and rectangles
 * into it. put_line hands its spans to put_text, which splits them into clusters and writes each
 * visible one through put_cell. The rule shared by the writers is that a cluster of width 2 is
 * followed by a cell of width 0, so whoever overwrites one half must blank the other. at() checks
 * no bounds, so the drawing methods first cut their area to the buffer.
 */
#include "tui/render/cell_buffer.h"

#include "tui/text/width.h"

namespace mrn::tui {

CellBuffer::CellBuffer(int width, int height) { resize(width, height); }

// Drops the old contents even when the size stays the same. Negative sizes become 0, and the
// product is taken in size_t so that it cannot overflow an int.
void CellBuffer::resize(int width, int height) {
    width_ = std::max(0, width);
    height_ = std::max(0, height);
    cells_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), Cell{});
}

// Replaces the whole style of each cell, where fill lets unset colours show what was there before.
void CellBuffer::clear(const Style& style) {
    Cell blank;
    blank.style = style;
    std::fill(cells_.begin(), cells_.end(), blank);
}

void CellBuffer::fill(const Rect& rect, const Style& style, const Rect& clip) {
    Rect r = rect.intersect(clip).intersect({0, 0, width_, height_});
    // (An empty rectangle may start just past the last column: no cell of
    // it is looked at.)
    if (r.empty()) return;
    for (int y = r.y; y < r.bottom(); ++y) {
        // A wide cluster cut by either edge loses its outer half too.
        if (r.x > 0 && at(r.x, y).width == 0 && at(r.x - 1, y).width == 2) {
            at(r.x - 1, y).text = " ";
            at(r.x - 1, y).width = 1;
        }
        // Both edges are mended before the loop below, which sets every width to 1 and so would
        // hide that a cluster was cut. With columns 2 to 4 filled and a wide cluster at 4, column
        // 5 becomes a blank.
        if (r.right() < width_ && at(r.right() - 1, y).width == 2) {
            at(r.right(), y).text = " ";
            at(r.right(), y).width = 1;
        }
        for (int x = r.x; x < r.right(); ++x) {
            Cell& c = at(x, y);
            c.text = " ";
            c.width = 1;
            c.ambiguous = false;
            c.style = c.style.patched(style);
            // Attributes and link are replaced, not merged, so bold text or a link under the
            // rectangle does not live on in the blanks.
            c.style.attrs = style.attrs;
            c.style.link = style.link;
        }
    }
}

// The caller guarantees that x, and x + 1 when w is 2, lie in the buffer. The clip is not known
// here: mending a cut cluster may change a neighbour just outside it.
void CellBuffer::put_cell(int x, int y, std::string_view glyph, int w, bool ambiguous, const Style& style) {
    // Writing over half of a wide cluster blanks its other half.
    Cell& c = at(x, y);
    if (c.width == 0 && x > 0 && at(x - 1, y).width == 2) {
        at(x - 1, y).text = " ";
        at(x - 1, y).width = 1;
    }
    // Needed for a narrow glyph only; a wide one overwrites the second cell further down.
    if (c.width == 2 && x + 1 < width_ && (w == 1)) {
        at(x + 1, y).text = " ";
        at(x + 1, y).width = 1;
    }
    Style s = c.style.patched(style);
    s.attrs = style.attrs;
    s.link = style.link;
    c.text.assign(glyph);
    c.width = static_cast<uint8_t>(w);
    c.ambiguous = ambiguous;
    c.style = s;
    if (w == 2) {
        // The second cell may itself start another wide cluster. Writing at 2 over a cluster at 3
        // and 4 takes cell 3, so cell 4 must become a blank.
        Cell& n = at(x + 1, y);
        if (n.width == 2 && x + 2 < width_) {
            at(x + 2, y).text = " ";
            at(x + 2, y).width = 1;
        }
        n.text.clear();
        n.width = 0;
        n.ambiguous = false;
        n.style = s;
    }
}

int CellBuffer::put_text(int x, int y, std::string_view text, const Style& style, const Rect& clip) {
    // Text may start left of the clip or on a row outside it: x still advances, and only cells
    // inside are written.
    Rect r = clip.intersect({0, 0, width_, height_});
    bool row_ok = y >= r.y && y < r.bottom();
    size_t p = 0;
    while (p < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[p]);
        // Shortcut for a printable ASCII byte. The next byte must be ASCII too, since a combining
        // mark there would belong to the same cluster: "e" followed by U+0301 has to go through
        // next_cluster.
        if (b >= 0x20 && b < 0x7F && (p + 1 == text.size() || static_cast<unsigned char>(text[p + 1]) < 0x80)) {
            if (row_ok && x >= r.x && x < r.right()) put_cell(x, y, text.substr(p, 1), 1, false, style);
            ++x;
            ++p;
            if (!row_ok && x >= r.right()) break;
            continue;
        }
        auto c = next_cluster(text, p);
        p = c.end;
        if (c.width == 0) continue;  // controls and zero-width clusters take no cell
        if (row_ok) {
            std::string_view glyph =
                c.invalid ? std::string_view("\xEF\xBF\xBD") : text.substr(c.begin, c.end - c.begin);
            // Declared out here because glyph may point into it until put_cell has copied the
            // text.
            std::string fixed;
            if (!c.invalid && c.width == 1 &&
                (static_cast<unsigned char>(glyph[0]) == 0xCC || static_cast<unsigned char>(glyph[0]) == 0xCD)) {
                // A combining mark without a base: give it one.
                fixed = " " + std::string(glyph);
                glyph = fixed;
            }
            // With the clip ending before column 10, a wide cluster at 9 has only its first half
            // inside, so column 9 gets a blank. The same holds for a second half at the left edge.
            if (c.width == 2) {
                bool first_in = x >= r.x && x < r.right();
                bool second_in = x + 1 >= r.x && x + 1 < r.right();
                if (first_in && second_in) {
                    put_cell(x, y, glyph, 2, c.ambiguous, style);
                } else if (first_in) {
                    put_cell(x, y, " ", 1, false, style);
                } else if (second_in) {
                    put_cell(x + 1, y, " ", 1, false, style);
                }
            } else if (x >= r.x && x < r.right()) {
                put_cell(x, y, glyph, 1, c.ambiguous, style);
            }
        }
        x += c.width;
        if (x >= r.right()) break;
    }
    return x;
}

int CellBuffer::put_line(int x, int y, const Line& line, const Style& base, const Rect& clip) {
    // Each span starts at the x the one before returned, and its own style goes over base.
    for (const auto& s : line.spans) {
        if (x >= clip.right()) break;
        x = put_text(x, y, s.text, base.patched(s.style), clip);
    }
    return x;
}

// Leaves text and widths alone, so wide clusters need no mending here.
void CellBuffer::patch_style(const Rect& rect, const Style& style, const Rect& clip) {
    Rect r = rect.intersect(clip).intersect({0, 0, width_, height_});
    for (int y = r.y; y < r.bottom(); ++y)
        for (int x = r.x; x < r.right(); ++x) at(x, y).style = at(x, y).style.patched(style);
}

std::string CellBuffer::row_text(int y) const {
    std::string out;
    // A second half adds empty text, so a wide cluster appears once and the string's length is not
    // the column count.
    for (int x = 0; x < width_; ++x) out += at(x, y).text;
    return out;
}

std::string CellBuffer::text() const {
    std::string out;
    for (int y = 0; y < height_; ++y) {
        std::string row = row_text(y);
        while (!row.empty() && row.back() == ' ') row.pop_back();
        out += row;
        // Blank rows stay as empty lines; there is no line feed after the last row.
        if (y + 1 < height_) out += '\n';
    }
    return out;
}

}  // namespace mrn::tui
