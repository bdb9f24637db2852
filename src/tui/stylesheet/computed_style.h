#pragma once

#include "tui/render/geometry.h"
#include "tui/text/style.h"

namespace mrn::tui {

struct Length {
    enum class Unit { Auto, Cells, Percent, Fr };
    Unit unit = Unit::Auto;
    double value = 0;
    bool operator==(const Length&) const = default;
    [[nodiscard]] bool is_auto() const { return unit == Unit::Auto; }
    [[nodiscard]] bool is_fr() const { return unit == Unit::Fr; }
    // Cells for fixed units against `whole`; -1 for auto and fr.
    [[nodiscard]] int resolve(int whole) const {
        if (unit == Unit::Cells) return static_cast<int>(value);
        if (unit == Unit::Percent) return static_cast<int>(whole * value / 100.0);
        return -1;
    }
};

enum class BorderKind { None, Solid, Round, Heavy, Double, Ascii, Tall };
enum class Dock { None, Top, Bottom };
enum class HAlign { Left, Center, Right };
enum class VAlign { Top, Middle, Bottom };

// The resolved look and box of one widget.
struct ComputedStyle {
    Style text;        // colour and attributes of the text (inherited)
    Color background;  // unset: the parent shows through
    Length width, height;
    Length min_width, max_width, min_height, max_height;
    Edges padding, margin;
    BorderKind border = BorderKind::None;
    Color border_color;
    bool display = true;
    bool horizontal = false;  // layout of the children
    Dock dock = Dock::None;
    HAlign align_h = HAlign::Left;  // children within the widget
    VAlign align_v = VAlign::Top;
    HAlign text_align = HAlign::Left;  // content within the widget
    VAlign content_v = VAlign::Top;

    [[nodiscard]] Edges border_edges() const {
        int b = border == BorderKind::None ? 0 : 1;
        return {b, b, b, b};
    }
    // Border plus padding.
    [[nodiscard]] Edges gutter() const {
        Edges b = border_edges();
        return {b.top + padding.top, b.right + padding.right, b.bottom + padding.bottom, b.left + padding.left};
    }
};

}  // namespace mrn::tui
