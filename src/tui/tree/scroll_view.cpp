/*
 * Keeps the vertical scroll offset of a view onto higher content. Keys and the wheel change the
 * offset at once, while requests to show the end or a given widget are stored until layout knows
 * the new sizes. Layout calls set_viewport, set_virtual_height and apply_pending_scroll in that
 * order, then after_layout once children are placed.
 */
#include "tui/tree/scroll_view.h"

#include <algorithm>

#include "tui/tree/app.h"

namespace mrn::tui {

ScrollView::ScrollView() {
    add_type("ScrollView");
    add_type("VerticalScroll");
}

int ScrollView::max_scroll_y() const { return std::max(0, virtual_height_ - viewport_.height); }

void ScrollView::scroll_to(int y) {
    int ny = std::clamp(y, 0, max_scroll_y());
    // An explicit position replaces a pending jump to the end.
    pending_end_ = false;
    if (ny != scroll_y_) {
        scroll_y_ = ny;
        refresh(true);
    }
}

void ScrollView::scroll_end() {
    // Deferred, because content just added is not in the height until the next layout.
    pending_end_ = true;
    refresh(true);
}

void ScrollView::scroll_to_widget(Widget* w) {
    if (!w) return;
    // Held weakly, so a widget destroyed before the next layout is simply skipped.
    pending_widget_ = w->weak_from_this();
    refresh(true);
}

bool ScrollView::on_key(const KeyEvent& k) {
    const std::string& key = k.key;
    if (key == "up")
        scroll_lines(-1);
    else if (key == "down")
        scroll_lines(1);
    else if (key == "page_up")
        scroll_page(-1);
    else if (key == "page_down")
        scroll_page(1);
    else if (key == "home")
        scroll_home();
    else if (key == "end")
        scroll_to(max_scroll_y());
    else
        return false;
    return true;
}

bool ScrollView::on_wheel(int lines) {
    if (lines == 0) return false;
    int before = scroll_y_;
    scroll_lines(lines);
    return scroll_y_ != before || true;
}

void ScrollView::set_virtual_height(int h) {
    // Judged against the old height: a following view of 20 rows at offset 80 of 100 is at the
    // end, so growth to 101 moves it to 81.
    bool was_end = scroll_y_ >= max_scroll_y();
    virtual_height_ = h;
    if (follow_ && was_end) pending_end_ = true;
}

void ScrollView::set_viewport(const Rect& r) {
    // Scrolled to the end before the height changes (after it, a lower view
    // is no longer at the end of the same content): still at the end after.
    // (A following view counts even where its content fits.)
    if (scroll_y_ >= max_scroll_y() && (follow_ || scroll_y_ > 0)) pending_end_ = true;
    viewport_ = r;
}

void ScrollView::apply_pending_scroll() {
    if (pending_end_) {
        scroll_y_ = max_scroll_y();
        pending_end_ = false;
    }
    // Content may have shrunk or the view grown, leaving the old offset too large.
    scroll_y_ = std::clamp(scroll_y_, 0, max_scroll_y());
}

void ScrollView::after_layout() {
    auto w = pending_widget_.lock();
    pending_widget_.reset();
    if (!w || !is_ancestor_of(w.get())) return;
    int top = w->region().y - viewport_.y;  // relative to the view
    int bottom = top + w->region().height;
    int target = scroll_y_;
    if (top < 0)
        target = scroll_y_ + top;
    else if (bottom > viewport_.height)
        target = scroll_y_ + std::min(top, bottom - viewport_.height);
    scroll_to(target);
}

void ScrollView::paint_scrollbar(CellBuffer& buf, const Rect& clip) const {
    if (virtual_height_ <= viewport_.height || viewport_.height <= 0) return;
    // Last column inside the border, past any right padding.
    int x = viewport_.right() + style().padding.right;
    Rect bar{x, viewport_.y, 1, viewport_.height};
    Rect area = bar.intersect(clip);
    if (area.empty()) return;
    int h = viewport_.height;
    // 20 rows showing 100 give a thumb of 4. At offset 40 of 80 it starts at row 8, and at the
    // maximum it touches the bottom. The wide type keeps the products from overflowing.
    int thumb = std::max(1, static_cast<int>(static_cast<long long>(h) * h / virtual_height_));
    int range = std::max(1, max_scroll_y());
    int pos = static_cast<int>(static_cast<long long>(h - thumb) * scroll_y_ / range);
    Style track;
    track.fg = Color::indexed(8);
    Style th;
    th.fg = style().text.fg.is_set() ? style().text.fg : Color::indexed(7);
    for (int i = 0; i < h; ++i) {
        bool in_thumb = i >= pos && i < pos + thumb;
        buf.put_text(x, viewport_.y + i, in_thumb ? "┃" : "│", in_thumb ? th : track, area);
    }
}

}  // namespace mrn::tui
