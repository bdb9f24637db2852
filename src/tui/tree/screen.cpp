/*
 * Keeps the focus of one widget tree and closes the screen with a result. Focus is a weak
 * reference that is checked on each read, so a widget destroyed or moved to another screen counts
 * as unfocused.
 */
#include "tui/tree/screen.h"

#include "tui/tree/app.h"

namespace mrn::tui {

Screen::Screen(bool modal) : modal_(modal) { add_type("Screen"); }

Widget* Screen::focused() const {
    auto f = focused_.lock();
    if (!f || f->screen() != this) return nullptr;
    return f.get();
}

void Screen::set_focus(Widget* w) {
    Widget* old = focused();
    if (w && !w->can_focus()) return;
    if (old == w) return;
    // Stored before the handlers run, so on_blur() and on_focus() already see the new focus.
    focused_ = w ? w->weak_from_this() : std::weak_ptr<Widget>();
    if (old) {
        old->on_blur();
        old->refresh();
    }
    if (w) {
        w->on_focus();
        w->refresh();
        w->scroll_visible();
    }
    if (app()) {
        app()->bump_style_generation();
        app()->request_frame(true);
    }
}

std::vector<Widget*> Screen::focus_chain() const {
    std::vector<Widget*> out;
    std::function<void(const Widget&)> walk = [&](const Widget& w) {
        for (const auto& c : w.children()) {
            // Skips the whole subtree, not just the child.
            if (!c->displayed() || c->disabled()) continue;
            if (c->can_focus()) out.push_back(c.get());
            walk(*c);
        }
    };
    walk(*this);
    return out;
}

void Screen::focus_next(int step) {
    auto chain = focus_chain();
    if (chain.empty()) {
        set_focus(nullptr);
        return;
    }
    Widget* cur = focused();
    auto n = static_cast<int>(chain.size());
    int idx = -1;
    for (int i = 0; i < n; ++i)
        if (chain[static_cast<size_t>(i)] == cur) idx = i;
    // The double modulo wraps negative steps: from index 0 of 4, step -1 gives 3.
    int next = idx < 0 ? (step > 0 ? 0 : n - 1) : ((idx + step) % n + n) % n;
    set_focus(chain[static_cast<size_t>(next)]);
}

void Screen::dismiss(std::any result) {
    App* a = app();
    if (!a || &a->screen() != this || a->screen_count() < 2) return;
    // Copied first, since popping may free this screen and on_result with it.
    auto cb = on_result;
    a->pop_screen();
    if (cb) cb(std::move(result));
}

}  // namespace mrn::tui
