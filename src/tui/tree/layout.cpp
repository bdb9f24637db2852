/*
 * Turns a widget tree into rectangles and then paints it into a cell buffer. layout_tree resolves
 * styles from the root down, and place and place_children then recurse, with arrange computing the
 * boxes for one level of children at a time. When a size depends on content, the intrinsic
 * functions measure it, calling back into arrange with an unbounded height for children that
 * stack. Scroll views are laid out at full height and shifted by their scroll offset. paint_tree
 * relies on the regions, viewports and styles left by layout, so layout has to run first.
 */
#include "tui/tree/layout.h"

#include <algorithm>
#include <vector>

#include "tui/text/width.h"
#include "tui/tree/scroll_view.h"

namespace mrn::tui {
namespace {

// A child and its outer rectangle. Margins lie outside `r`, so code that needs the full extent
// adds them back.
struct Box {
    Widget* w;
    Rect r;
};

// Parents go first, because each child is resolved against its parent's finished style.
void resolve_styles(Widget& w, const ComputedStyle* parent) {
    w.resolve_style(parent);
    for (auto& c : w.children()) resolve_styles(*c, &w.style());
}

// A limit that resolves below zero means no limit. The minimum is applied last and so beats the
// maximum: 50 with max 30 and min 40 gives 40. The result is never negative.
int clamp_len(int v, const Length& mn, const Length& mx, int whole) {
    int lo = mn.resolve(whole);
    int hi = mx.resolve(whole);
    if (hi >= 0) v = std::min(v, hi);
    if (lo >= 0) v = std::max(v, lo);
    return std::max(0, v);
}

// Children whose style turns display off take no space at all. The pointers are borrowed from the
// widget's own child list.
std::vector<Widget*> shown_children(Widget& w) {
    std::vector<Widget*> out;
    for (auto& c : w.children())
        if (c->style().display) out.push_back(c.get());
    return out;
}

// Height used for measuring: far beyond real content, yet low enough that adding offsets and
// margins stays within int.
constexpr int kUnbounded = 1 << 24;

std::vector<Box> arrange(Widget& p, Rect area, bool unbounded);

// Arranges the children from row 0, so the lowest bottom edge, margin included, is the height they
// need. Heights 3 and 2 with a bottom margin of 1 on the second give 6.
int measure_children_height(Widget& w, int inner_width) {
    auto boxes = arrange(w, {0, 0, inner_width, kUnbounded}, true);
    int bottom = 0;
    for (auto& b : boxes) bottom = std::max(bottom, b.r.bottom() + b.w->style().margin.bottom);
    return bottom;
}

// An explicit width is resolved against the whole width, while a filling one gets what the margins
// leave: 80 columns with margins of 2 on both sides give 76.
int resolve_width_in(Widget& c, int whole, bool fill_default) {
    const auto& s = c.style();
    int avail = whole - s.margin.horizontal();
    int w = s.width.resolve(whole);
    if (w < 0) w = (s.width.is_fr() || fill_default) ? avail : intrinsic_width(c);
    return clamp_len(w, s.min_width, s.max_width, whole);
}

// Computes the boxes of the shown children without placing them, so it serves both measuring and
// real layout. Docked children come first in the result, then the flow in child order. Fixed and
// content sizes are settled before the fr children share what is left.
std::vector<Box> arrange(Widget& p, Rect area, bool unbounded) {
    std::vector<Box> out;
    auto kids = shown_children(p);
    if (kids.empty()) return out;
    const bool horizontal = p.style().horizontal;
    // Docked children take their edge first.
    std::vector<Widget*> flow;
    for (Widget* c : kids) {
        const auto& s = c->style();
        // An unbounded area has no real bottom edge to dock to, so docked children are measured as
        // part of the flow.
        if (s.dock == Dock::None || unbounded) {
            flow.push_back(c);
            continue;
        }
        int w = resolve_width_in(*c, area.width, true);
        int h = s.height.resolve(area.height);
        // The width has to be known first, since content height can depend on it.
        if (h < 0) h = intrinsic_height(*c, w);
        h = clamp_len(h, s.min_height, s.max_height, area.height);
        // Applied after the minimum height, so a docked child never exceeds the space still free.
        h = std::min(h, std::max(0, area.height - s.margin.vertical()));
        Rect r{area.x + s.margin.left, 0, w, h};
        if (s.dock == Dock::Top) {
            r.y = area.y + s.margin.top;
            area.y += h + s.margin.vertical();
        } else {
            // Only the height shrinks here; area.y stays. In 24 rows, a one-row top dock leaves
            // rows 1 to 23, and a one-row bottom dock then lands on row 23 and leaves 22 rows for
            // the rest.
            r.y = area.bottom() - s.margin.bottom - h;
        }
        area.height = std::max(0, area.height - h - s.margin.vertical());
        out.push_back({c, r});
    }
    if (flow.empty()) return out;
    const auto& ps = p.style();
    size_t n = flow.size();
    std::vector<int> main(n, 0), cross(n, 0);
    std::vector<double> fr(n, 0);
    int used = 0;
    double fr_total = 0;
    for (size_t i = 0; i < n; ++i) {
        Widget& c = *flow[i];
        const auto& s = c.style();
        if (!horizontal) {
            cross[i] = resolve_width_in(c, area.width, true);
            // A percentage of the measuring height would be millions of rows, so it counts as
            // automatic there.
            int h = unbounded && s.height.unit == Length::Unit::Percent ? -1 : s.height.resolve(area.height);
            if (h < 0 && s.height.is_fr() && !unbounded) {
                fr[i] = s.height.value;
                fr_total += fr[i];
            } else {
                if (h < 0) h = intrinsic_height(c, cross[i]);
                main[i] = clamp_len(h, s.min_height, s.max_height, area.height);
                used += main[i];
            }
            // Margins count for fr children too, so the space shared out later is already free of
            // them.
            used += s.margin.vertical();
        } else {
            int w = s.width.resolve(area.width);
            if (w < 0 && s.width.is_fr()) {
                fr[i] = s.width.value;
                fr_total += fr[i];
            } else {
                if (w < 0) w = intrinsic_width(c);
                main[i] = clamp_len(w, s.min_width, s.max_width, area.width);
                used += main[i];
            }
            used += s.margin.horizontal();
        }
    }
    int whole_main = horizontal ? area.width : area.height;
    // The last fr child takes the remainder, so rounding loses no cells: 10 cells over three equal
    // children give 3, 3 and 4. `given` adds up clamped shares, so a minimum that enlarges an
    // earlier child comes out of the last one's share, which clamp_len stops at 0.
    if (fr_total > 0) {
        int rest = std::max(0, whole_main - used);
        int given = 0;
        size_t last = 0;
        for (size_t i = 0; i < n; ++i)
            if (fr[i] > 0) last = i;
        for (size_t i = 0; i < n; ++i) {
            if (fr[i] <= 0) continue;
            int share = i == last ? rest - given : static_cast<int>(rest * fr[i] / fr_total);
            const auto& s = flow[i]->style();
            share = horizontal ? clamp_len(share, s.min_width, s.max_width, area.width)
                               : clamp_len(share, s.min_height, s.max_height, area.height);
            main[i] = share;
            given += share;
            used += share;
        }
    }
    // Heights in a row come after the widths, because intrinsic_height needs the final width in
    // main[i].
    if (horizontal) {
        for (size_t i = 0; i < n; ++i) {
            Widget& c = *flow[i];
            const auto& s = c.style();
            int h = s.height.resolve(area.height);
            if (h < 0) {
                // In a bounded row, a child with children of its own stretches to the full height,
                // while a leaf with automatic height keeps that of its content.
                bool fill = s.height.is_fr() || (!c.children().empty() && !unbounded);
                h = fill ? area.height - s.margin.vertical() : intrinsic_height(c, main[i]);
            }
            cross[i] = clamp_len(h, s.min_height, s.max_height, area.height);
        }
    }
    // Alignment of the group along the main axis.
    int offset = 0;
    // Nothing is left over once an unlimited fr child has taken the rest, so alignment matters for
    // fixed or content sizes. With 5 free rows, Middle starts the group 2 rows down.
    if (!unbounded && used < whole_main) {
        int free = whole_main - used;
        if (!horizontal)
            offset = ps.align_v == VAlign::Middle ? free / 2 : ps.align_v == VAlign::Bottom ? free : 0;
        else
            offset = ps.align_h == HAlign::Center ? free / 2 : ps.align_h == HAlign::Right ? free : 0;
    }
    int pos = (horizontal ? area.x : area.y) + offset;
    for (size_t i = 0; i < n; ++i) {
        Widget& c = *flow[i];
        const auto& m = c.style().margin;
        Rect r;
        if (!horizontal) {
            // A child wider than the area gets no shift: it starts at its left margin and runs
            // over on the right.
            int free = area.width - m.horizontal() - cross[i];
            int dx = free <= 0 ? 0 : ps.align_h == HAlign::Center ? free / 2 : ps.align_h == HAlign::Right ? free : 0;
            r = {area.x + m.left + dx, pos + m.top, cross[i], main[i]};
            pos += main[i] + m.vertical();
        } else {
            int free = area.height - m.vertical() - cross[i];
            int dy = (free <= 0 || unbounded)       ? 0
                     : ps.align_v == VAlign::Middle ? free / 2
                     : ps.align_v == VAlign::Bottom ? free
                                                    : 0;
            r = {pos + m.left, area.y + m.top + dy, main[i], cross[i]};
            pos += main[i] + m.horizontal();
        }
        out.push_back({&c, r});
    }
    return out;
}

void place(Widget& w, const Rect& box);

// For a scroll view the order matters: the viewport, then the content height, then the scroll
// offset, and only then the children, whose rows depend on that offset.
void place_children(Widget& w) {
    Rect content = w.content_region();
    if (w.scrolls()) {
        auto& sv = static_cast<ScrollView&>(w);
        // One column is kept for the scrollbar even when none is drawn, so text does not rewrap
        // when the content outgrows the view.
        Rect view{content.x, content.y, std::max(0, content.width - 1), content.height};
        sv.set_viewport(view);
        // Virtual content reports its height for this width, and no children are placed for it.
        if (sv.has_virtual_content()) {
            sv.set_virtual_height(w.content_height(view.width));
            sv.apply_pending_scroll();
            return;
        }
        // Boxes are computed as if unscrolled; the offset is subtracted below, once it is final.
        auto boxes = arrange(w, {view.x, view.y, view.width, kUnbounded}, true);
        int bottom = view.y;
        for (auto& b : boxes) bottom = std::max(bottom, b.r.bottom() + b.w->style().margin.bottom);
        sv.set_virtual_height(bottom - view.y);
        sv.apply_pending_scroll();
        for (auto& b : boxes) {
            Rect r = b.r;
            r.y -= sv.scroll_y();
            place(*b.w, r);
        }
        // Needs the children's new regions, so it comes after they are placed.
        sv.after_layout();
        return;
    }
    for (auto& b : arrange(w, content, false)) place(*b.w, b.r);
}

void place(Widget& w, const Rect& box) {
    w.set_layout(box);
    place_children(w);
}

void draw_border(Widget& w, CellBuffer& buf, const Rect& clip) {
    const auto& s = w.style();
    if (s.border == BorderKind::None) return;
    const Rect& r = w.region();
    if (r.width < 2 || r.height < 2) return;
    // Each set holds the horizontal and vertical edge, then the top left, top right, bottom left
    // and bottom right corners.
    static const char* sets[][6] = {
        {"─", "│", "┌", "┐", "└", "┘"}, {"─", "│", "╭", "╮", "╰", "╯"}, {"━", "┃", "┏", "┓", "┗", "┛"},
        {"═", "║", "╔", "╗", "╚", "╝"}, {"-", "|", "+", "+", "+", "+"}, {"▔", "▎", "▛", "▜", "▙", "▟"},
    };
    int k = 0;
    switch (s.border) {
        case BorderKind::Solid:
            k = 0;
            break;
        case BorderKind::Round:
            k = 1;
            break;
        case BorderKind::Heavy:
            k = 2;
            break;
        case BorderKind::Double:
            k = 3;
            break;
        case BorderKind::Ascii:
            k = 4;
            break;
        case BorderKind::Tall:
            k = 0;
            break;
        case BorderKind::None:
            return;
    }
    auto* g = sets[k];
    Style st;
    st.fg = s.border_color.is_set() ? s.border_color : s.text.fg;
    for (int x = r.x + 1; x < r.right() - 1; ++x) {
        buf.put_text(x, r.y, g[0], st, clip);
        buf.put_text(x, r.bottom() - 1, g[0], st, clip);
    }
    for (int y = r.y + 1; y < r.bottom() - 1; ++y) {
        buf.put_text(r.x, y, g[1], st, clip);
        buf.put_text(r.right() - 1, y, g[1], st, clip);
    }
    buf.put_text(r.x, r.y, g[2], st, clip);
    buf.put_text(r.right() - 1, r.y, g[3], st, clip);
    buf.put_text(r.x, r.bottom() - 1, g[4], st, clip);
    buf.put_text(r.right() - 1, r.bottom() - 1, g[5], st, clip);
    // Drawn over the finished top edge. With its two spaces the title takes at most width - 2
    // columns, so both corners survive: a width of 20 leaves 16 for the text.
    if (!w.border_title().empty() && r.width > 4) {
        Style t = st;
        t.attrs = kBold;
        std::string title = " " + truncate_to_width(w.border_title(), r.width - 4) + " ";
        buf.put_text(r.x + 1, r.y, title, t, clip);
    }
}

}  // namespace

int intrinsic_width(Widget& w) {
    const auto& s = w.style();
    int fixed = s.width.resolve(0);
    // A width in cells is final here; the callers apply minimum and maximum.
    if (s.width.unit == Length::Unit::Cells) return fixed;
    int inner = 0;
    auto kids = shown_children(w);
    if (!kids.empty() && !w.scrolls()) {
        for (Widget* c : kids) {
            int cw = intrinsic_width(*c) + c->style().margin.horizontal();
            // Children of 10 and 6 columns need 16 side by side, but 10 when stacked.
            inner = s.horizontal ? inner + cw : std::max(inner, cw);
        }
    } else {
        inner = w.content_width() + (w.scrolls() ? 1 : 0);
    }
    return clamp_len(inner + s.gutter().horizontal(), s.min_width, s.max_width, 0);
}

// The result includes the gutter but neither margins nor the minimum and maximum, which arrange
// applies.
int intrinsic_height(Widget& w, int width) {
    const auto& s = w.style();
    if (s.height.unit == Length::Unit::Cells) return static_cast<int>(s.height.value);
    int inner_w = std::max(0, width - s.gutter().horizontal());
    int inner = 0;
    if (w.scrolls()) {
        auto& sv = static_cast<ScrollView&>(w);
        // One column less for the scrollbar, matching the viewport in place_children, so that
        // measured and placed text wrap alike.
        inner = sv.has_virtual_content() ? w.content_height(std::max(0, inner_w - 1))
                                         : measure_children_height(w, std::max(0, inner_w - 1));
    } else if (!shown_children(w).empty()) {
        inner = measure_children_height(w, inner_w);
    } else {
        inner = w.content_height(inner_w);
    }
    return inner + s.gutter().vertical();
}

// Without `styles`, the styles from an earlier call are reused, so the first layout of a tree has
// to set it.
void layout_tree(Widget& root, const Rect& area, bool styles) {
    if (styles) resolve_styles(root, nullptr);
    place(root, area);
}

// Later steps draw over earlier ones: background, border, own content, children, then scrollbar
// and overlay. The clip only narrows on the way down, so no child paints outside its parent.
void paint_tree(Widget& w, CellBuffer& buf, const Rect& clip) {
    const auto& s = w.style();
    if (!s.display) return;
    Rect r = w.region().intersect(clip);
    if (r.empty()) return;
    if (s.background.is_set()) {
        Style bg;
        bg.bg = s.background;
        bg.fg = s.text.fg;
        buf.fill(r, bg, clip);
    }
    draw_border(w, buf, r);
    Rect inner = w.content_region().intersect(clip);
    w.paint_content(buf, inner);
    Rect child_clip = inner;
    // The viewport leaves out the scrollbar column, so children scrolled partly out of view are
    // cut at its edges.
    if (w.scrolls()) child_clip = static_cast<ScrollView&>(w).viewport().intersect(clip);
    if (!child_clip.empty()) {
        for (auto& c : w.children()) {
            if (!c->style().display) continue;
            if (c->region().intersect(child_clip).empty()) continue;
            paint_tree(*c, buf, child_clip);
        }
    }
    if (w.scrolls()) {
        auto& view = static_cast<ScrollView&>(w);
        // The scrollbar may sit in the right padding, outside the content region, so it is clipped
        // to the area inside the border instead.
        view.paint_scrollbar(buf, shrink(w.region(), s.border_edges()).intersect(clip));
        view.paint_overlay(buf, view.viewport().intersect(clip));
    }
}

}  // namespace mrn::tui
