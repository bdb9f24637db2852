/*
 * Runs the nodes of the widget tree: membership, styling, messages, timers and painting of text.
 * mount_widget() passes the application down through attach(), which composes the subtree, and
 * mark_mounted() then announces it; remove() reverses this through detach(). Changes of id, class
 * or inline style end in style_changed(), which requests a frame with layout. In a frame,
 * resolve_style() has to come before set_layout(), which takes the gutter from style_, and
 * paint_content() then draws the cached lines inside content_.
 */
#include "tui/tree/widget.h"

#include <algorithm>

#include "tui/stylesheet/stylesheet.h"
#include "tui/tree/app.h"
#include "tui/tree/screen.h"
#include "tui/tree/scroll_view.h"

namespace mrn::tui {

Widget::Widget() = default;

Widget::~Widget() {
    // A child may outlive its parent through another shared_ptr, so its raw back pointer is
    // cleared here.
    for (auto& c : children_) c->parent_ = nullptr;
}

Widget& Widget::set_id(std::string id) {
    id_ = std::move(id);
    style_changed();
    return *this;
}

bool Widget::has_class(std::string_view c) const {
    return std::find(classes_.begin(), classes_.end(), c) != classes_.end();
}

Widget& Widget::add_class(const std::string& c) {
    if (!has_class(c)) {
        classes_.push_back(c);
        style_changed();
    }
    return *this;
}

Widget& Widget::remove_class(const std::string& c) {
    auto it = std::find(classes_.begin(), classes_.end(), c);
    if (it != classes_.end()) {
        classes_.erase(it);
        style_changed();
    }
    return *this;
}

Widget& Widget::set_style(const std::string& property, const std::string& value) {
    // The declaration is tried on a throwaway style first, so a bad one throws before inline_ is
    // touched. An existing property is replaced in place, which keeps one entry per property.
    ComputedStyle probe;
    std::string err = apply_declaration(probe, property, value);
    if (!err.empty()) throw StylesheetError(err);
    for (auto& kv : inline_)
        if (kv.first == property) {
            kv.second = value;
            style_changed();
            return *this;
        }
    inline_.emplace_back(property, value);
    style_changed();
    return *this;
}

void Widget::style_changed() {
    if (app_) {
        app_->bump_style_generation();
        app_->request_frame(true);
    }
}

// A child that already has a parent is moved: it leaves the old one first, which also unmounts it.
// The position is looked up after that, since the removal may have shifted this same list; a
// `before` that is not found appends.
void Widget::mount_widget(const std::shared_ptr<Widget>& child, const Widget* before) {
    if (!child || child.get() == this) return;
    if (child->parent_) child->remove();
    child->parent_ = this;
    auto pos = children_.end();
    if (before) {
        pos = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == before; });
    }
    children_.insert(pos, child);
    if (app_) {
        child->attach(app_);
        if (mounted_) child->mark_mounted();
        style_changed();
    }
}

// app_ is set before compose(), so children mounted there are attached at once; the loop reaches
// them again, but composed_ keeps their compose() from running twice. The flag survives detach(),
// so a widget mounted again keeps the children it has.
void Widget::attach(App* app) {
    app_ = app;
    if (!composed_) {
        composed_ = true;
        compose();
    }
    auto kids = children_;
    for (auto& c : kids) c->attach(app);
}

void Widget::mark_mounted() {
    // Children come first, so on_mount() finds the existing subtree mounted. The copy keeps the
    // loop valid when a handler changes children_.
    auto kids = children_;
    for (auto& c : kids)
        if (!c->mounted_) c->mark_mounted();
    if (!mounted_) {
        mounted_ = true;
        on_mount();
    }
}

void Widget::detach() {
    auto kids = children_;
    for (auto& c : kids) c->detach();
    // app_ is still set while on_unmount() runs. Timers are cancelled after it, which also catches
    // one started in that handler.
    if (mounted_) {
        mounted_ = false;
        on_unmount();
    }
    if (app_) {
        for (auto id : timers_) app_->cancel_timer(id);
    }
    timers_.clear();
    app_ = nullptr;
}

void Widget::remove() {
    if (!parent_) return;
    // Erasing the entry in the parent's list may drop the last other reference; this one keeps the
    // object alive until the function ends.
    auto keep = shared_from_this();
    App* app = app_;
    Widget* old_parent = parent_;
    if (app) {
        // Focus is checked before detach(), while the subtree is still intact, and cleared through
        // the old parent, which stays in the tree.
        Widget* f = app->focused();
        bool lose_focus = f && (f == this || is_ancestor_of(f));
        detach();
        if (lose_focus) {
            if (Screen* s = old_parent->screen()) s->set_focus(nullptr);
        }
    }
    auto& sib = old_parent->children_;
    sib.erase(std::remove_if(sib.begin(), sib.end(), [&](const auto& c) { return c.get() == this; }), sib.end());
    parent_ = nullptr;
    if (app) {
        app->bump_style_generation();
        app->request_frame(true);
    }
}

void Widget::remove_children() {
    // remove() erases from children_, so the loop walks a copy.
    auto kids = children_;
    for (auto& c : kids) c->remove();
}

Screen* Widget::screen() const {
    const Widget* w = this;
    while (w->parent_) w = w->parent_;
    // Gives null when the topmost node is not a Screen, as in a subtree not mounted yet.
    return dynamic_cast<Screen*>(const_cast<Widget*>(w));
}

bool Widget::is_ancestor_of(const Widget* w) const {
    for (const Widget* p = w ? w->parent_ : nullptr; p; p = p->parent_)
        if (p == this) return true;
    return false;
}

Widget* Widget::find(std::string_view id) {
    if (id_ == id) return this;
    for (auto& c : children_)
        if (auto* f = c->find(id)) return f;
    return nullptr;
}

// Matches come in depth-first order, parents before their children, without this widget itself.
// The pointers own nothing.
std::vector<Widget*> Widget::query(std::string_view selector) {
    auto sel = Stylesheet::parse_selector(selector);
    std::vector<Widget*> out;
    std::function<void(Widget&)> walk = [&](Widget& w) {
        for (auto& c : w.children_) {
            if (Stylesheet::matches(sel, *c)) out.push_back(c.get());
            walk(*c);
        }
    };
    walk(*this);
    return out;
}

void Widget::set_disabled(bool d) {
    if (d == disabled_) return;
    disabled_ = d;
    // The flag is already set here, so can_focus() refuses this widget while the focus moves on.
    if (d && has_focus()) {
        if (Screen* s = screen()) s->focus_next();
    }
    style_changed();
    refresh();
}

bool Widget::displayed() const {
    for (const Widget* w = this; w; w = w->parent_) {
        // An inline display (set_display) wins over the stylesheet, also
        // before the next frame has resolved the styles again.
        bool shown = w->style_.display;
        for (const auto& kv : w->inline_)
            if (kv.first == "display") shown = kv.second != "none";
        if (!shown) return false;
    }
    return true;
}

bool Widget::can_focus() const {
    if (!focusable_ || !mounted_) return false;
    for (const Widget* w = this; w; w = w->parent_)
        if (w->disabled_) return false;
    return displayed();
}

void Widget::set_display(bool shown) { set_style("display", shown ? "block" : "none"); }

void Widget::focus() {
    if (Screen* s = screen()) s->set_focus(this);
}

bool Widget::has_focus() const { return app_ && app_->focused() == this; }

void Widget::post_message(std::shared_ptr<Message> m) {
    if (!app_) return;
    // The queue holds a weak reference, so a waiting message does not keep a removed widget alive.
    std::weak_ptr<Widget> weak = weak_from_this();
    App* app = app_;
    app->call_later([weak, m, app] {
        auto self = weak.lock();
        if (!self || !self->is_mounted()) return;  // removed meanwhile
        m->sender = self.get();
        // Hold every node of the path while handlers run.
        std::vector<std::shared_ptr<Widget>> path;
        // The route is fixed before the first handler runs: a handler that removes a widget does
        // not change who gets the message next. The application's handlers come last, unless one
        // on the path set `stopped`.
        for (Widget* w = self.get(); w; w = w->parent_) path.push_back(w->shared_from_this());
        for (auto& w : path) {
            w->handlers_.dispatch(*m);
            if (m->stopped) return;
        }
        app->handlers_.dispatch(*m);
    });
}

TimerId Widget::set_timer(Duration delay, std::function<void()> fn) {
    if (!app_) return 0;
    auto id = app_->set_timer(delay, std::move(fn));
    // The id is kept so that detach() can cancel the timer; 0 means that none was started.
    timers_.push_back(id);
    return id;
}

TimerId Widget::set_interval(Duration every, std::function<void()> fn) {
    if (!app_) return 0;
    auto id = app_->set_interval(every, std::move(fn));
    timers_.push_back(id);
    return id;
}

void Widget::cancel_timer(TimerId id) {
    if (app_) app_->cancel_timer(id);
    timers_.erase(std::remove(timers_.begin(), timers_.end(), id), timers_.end());
}

void Widget::refresh(bool layout) {
    invalidate_cache();
    if (app_) app_->request_frame(layout);
}

void Widget::scroll_visible() {
    // The cast relies on scrolls() being true for ScrollView and its subclasses alone; another
    // type returning true would break it.
    for (Widget* p = parent_; p; p = p->parent_)
        if (p->scrolls()) static_cast<ScrollView*>(p)->scroll_to_widget(this);
}

Lines Widget::render_lines(int) { return {}; }

int Widget::content_width() {
    // Kept apart from the line cache, which holds the lines for the width
    // actually laid out.
    if (natural_width_ < 0) {
        int w = 0;
        // Rendering at 1048576 cells leaves lines practically unwrapped, so the widest one gives
        // the natural width. -1 marks it as not measured.
        for (const auto& l : render_lines(1 << 20)) w = std::max(w, l.width());
        natural_width_ = w;
    }
    return natural_width_;
}

int Widget::content_height(int width) { return static_cast<int>(cached_lines(width).size()); }

const Lines& Widget::cached_lines(int width) {
    // One width is cached at a time; asking for another renders again and replaces the lines, so a
    // reference returned earlier then shows the new content.
    if (!cache_valid_ || cache_width_ != width) {
        cache_ = render_lines(width);
        cache_width_ = width;
        cache_valid_ = true;
    }
    return cache_;
}

Style Widget::text_style() const {
    Style s;
    s.fg = style_.text.fg;
    s.attrs = style_.text.attrs;
    return s;
}

void Widget::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_;
    if (c.empty()) return;
    const Lines& lines = cached_lines(c.width);
    int n = static_cast<int>(lines.size());
    int top = c.y;
    // Spare rows shift the text down: 4 lines in a height of 10 start 3 rows lower for Middle, 6
    // for Bottom. Content taller than the box starts at its top.
    if (n < c.height) {
        if (style_.content_v == VAlign::Middle)
            top += (c.height - n) / 2;
        else if (style_.content_v == VAlign::Bottom)
            top += c.height - n;
    }
    Rect area = c.intersect(clip);
    Style base = text_style();
    int first = std::max(0, area.y - top);
    int last = std::min(n, area.bottom() - top);
    for (int i = first; i < last; ++i) {
        const Line& l = lines[static_cast<size_t>(i)];
        int x = c.x;
        if (style_.text_align != HAlign::Left) {
            int lw = l.width();
            // A line of 7 cells in 20 moves right by 6 when centred, 13 when right-aligned. A line
            // too wide stays at the left edge and is cut by the area.
            if (lw < c.width) x += style_.text_align == HAlign::Center ? (c.width - lw) / 2 : c.width - lw;
        }
        buf.put_line(x, top + i, l, base, area);
    }
}

void Widget::set_layout(const Rect& region) {
    bool resized = region.width != region_.width || region.height != region_.height;
    region_ = region;
    Edges g = style_.gutter();
    content_ = shrink(region, g);
    // Called after both rectangles are updated, so the handler sees the new size; a mere move does
    // not trigger it.
    if (resized && mounted_) on_resize();
}

void Widget::resolve_style(const ComputedStyle* parent) {
    if (!app_) return;
    ComputedStyle s = app_->stylesheet().compute(*this, parent, app_->dark());
    // Inline declarations go on last and so override the stylesheet. Their errors need no check,
    // as set_style() refused bad ones.
    for (const auto& kv : inline_) apply_declaration(s, kv.first, kv.second);
    style_ = s;
}

}  // namespace mrn::tui
