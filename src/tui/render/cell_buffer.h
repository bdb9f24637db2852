#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/render/geometry.h"
#include "tui/text/styled_text.h"

namespace mrn::tui {

// One terminal cell. A two-cell cluster sits in its first cell; the second
// cell has width 0 and empty text.
struct Cell {
    std::string text = " ";
    Style style;
    uint8_t width = 1;
    bool ambiguous = false;  // the terminal may disagree on the width
    bool operator==(const Cell&) const = default;
};

class CellBuffer {
public:
    CellBuffer() = default;
    CellBuffer(int width, int height);

    [[nodiscard]] int width() const { return width_; }
    [[nodiscard]] int height() const { return height_; }
    [[nodiscard]] Size size() const { return {width_, height_}; }
    void resize(int width, int height);
    void clear(const Style& style = {});

    [[nodiscard]] const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
    Cell& at(int x, int y) { return cells_[index(x, y)]; }

    // Fills `rect` (clipped to the buffer and `clip`) with blanks in `style`.
    void fill(const Rect& rect, const Style& style, const Rect& clip);

    // Writes `text` from (x, y), clipped to `clip`; style fields that are
    // unset keep what the cell had (so text inherits the background under
    // it). Returns the x after the text. A wide cluster cut by the clip edge
    // becomes a blank.
    int put_text(int x, int y, std::string_view text, const Style& style, const Rect& clip);
    int put_line(int x, int y, const Line& line, const Style& base, const Rect& clip);

    // Applies `style` over the cells of `rect` (used for cursor and
    // selection highlights).
    void patch_style(const Rect& rect, const Style& style, const Rect& clip);

    // The text of row `y`, trailing blanks kept.
    [[nodiscard]] std::string row_text(int y) const;
    // All rows joined by line feeds, trailing blanks of each row removed.
    [[nodiscard]] std::string text() const;

private:
    [[nodiscard]] size_t index(int x, int y) const {
        return static_cast<size_t>(y) * static_cast<size_t>(width_) + static_cast<size_t>(x);
    }
    void put_cell(int x, int y, std::string_view glyph, int w, bool ambiguous, const Style& style);
    int width_ = 0;
    int height_ = 0;
    std::vector<Cell> cells_;
};

}  // namespace mrn::tui
