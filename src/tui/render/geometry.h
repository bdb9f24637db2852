/*
 * Integer sizes, rectangles and edge widths for laying out and clipping cells. Rectangles are
 * half-open: right() and bottom() are the first column and row outside.
 */
#pragma once

#include <algorithm>

namespace mrn::tui {

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool operator==(const Rect&) const = default;
    [[nodiscard]] int right() const { return x + width; }
    [[nodiscard]] int bottom() const { return y + height; }
    [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
    [[nodiscard]] bool contains(int px, int py) const { return px >= x && px < right() && py >= y && py < bottom(); }
    // Rectangles that do not meet give a size of 0, never a negative one: columns 0 to 4 and 8 to
    // 12 give x 8, width 0.
    [[nodiscard]] Rect intersect(const Rect& o) const {
        int nx = std::max(x, o.x);
        int ny = std::max(y, o.y);
        int nr = std::min(right(), o.right());
        int nb = std::min(bottom(), o.bottom());
        return {nx, ny, std::max(0, nr - nx), std::max(0, nb - ny)};
    }
};

// Four edge widths (padding, margin, border).
struct Edges {
    int top = 0;
    int right = 0;
    int bottom = 0;
    int left = 0;
    bool operator==(const Edges&) const = default;
    [[nodiscard]] int horizontal() const { return left + right; }
    [[nodiscard]] int vertical() const { return top + bottom; }
};

// The size stops at 0, but the origin moves by the full edge: width 1 with left 2 gives x + 2,
// width 0.
inline Rect shrink(const Rect& r, const Edges& e) {
    return {r.x + e.left, r.y + e.top, std::max(0, r.width - e.horizontal()), std::max(0, r.height - e.vertical())};
}

}  // namespace mrn::tui
