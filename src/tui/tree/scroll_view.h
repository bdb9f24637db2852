#pragma once

#include "tui/tree/widget.h"

namespace mrn::tui {

// A container whose children may be taller than it; it shows a window on
// them and a scroll bar in its last column. Focused, it scrolls with the
// arrow keys, page keys, home and end; the mouse wheel scrolls the view
// under the pointer.
class ScrollView : public Widget {
public:
    ScrollView();

    [[nodiscard]] bool scrolls() const override { return true; }
    [[nodiscard]] int scroll_y() const { return scroll_y_; }
    [[nodiscard]] int max_scroll_y() const;
    [[nodiscard]] int viewport_height() const { return viewport_.height; }
    [[nodiscard]] const Rect& viewport() const { return viewport_; }
    [[nodiscard]] int virtual_height() const { return virtual_height_; }

    void scroll_to(int y);
    void scroll_lines(int n) { scroll_to(scroll_y_ + n); }
    void scroll_page(int pages) { scroll_to(scroll_y_ + pages * std::max(1, viewport_.height - 1)); }
    void scroll_home() { scroll_to(0); }
    // Scrolls to the end at the next layout, after content added now.
    void scroll_end();
    // Brings `w` (a descendant) into view after the next layout.
    void scroll_to_widget(Widget* w);
    // Whether the view follows new content while it sits at the end.
    void set_auto_follow(bool on) { follow_ = on; }
    [[nodiscard]] bool at_end() const { return scroll_y_ >= max_scroll_y(); }

    bool on_key(const KeyEvent& k) override;
    bool on_wheel(int lines) override;

    // Layout support: height of the content for the width of the view.
    // Containers measure their children; subclasses that draw lines
    // themselves override it.
    [[nodiscard]] virtual bool has_virtual_content() const { return false; }
    void set_virtual_height(int h);
    void set_viewport(const Rect& r);
    void apply_pending_scroll();
    // The bar stands in the column next to the border (or at the edge),
    // the right padding between it and the content.
    void paint_scrollbar(CellBuffer& buf, const Rect& clip) const;
    // Drawn over the children and the bar (a subclass's marker); nothing
    // by default.
    virtual void paint_overlay(CellBuffer&, const Rect&) {}
    // After the children were placed: scrolls a widget asked for into view.
    void after_layout();

protected:
    int scroll_y_ = 0;

private:
    int virtual_height_ = 0;
    Rect viewport_;
    bool pending_end_ = false;
    bool follow_ = false;
    std::weak_ptr<Widget> pending_widget_;
};

}  // namespace mrn::tui
