/*
 * Draws a row of titles and shows one pane at a time. Key presses and clicks on the bar both end
 * in set_active() of its owner, which sets the panes' display flags, refreshes the bar and posts
 * TabActivated. No separate pane list exists: panes() picks them out of the children on each call,
 * so drawing, hit testing and stepping share the order of mounting.
 */
#include "tui/widgets/tabs.h"

#include "tui/text/width.h"

namespace mrn::tui {

Tabs::Tabs(TabbedContent& owner) : owner_(owner) {
    add_type("Tabs");
    set_focusable(true);
}

bool Tabs::on_key(const KeyEvent& k) {
    if (k.key == "left")
        owner_.step(-1);
    else if (k.key == "right")
        owner_.step(1);
    else
        return false;
    return true;
}

// The spans must match what render_lines() draws. Titles "ab" and "c" cover columns 0-3 and 5-7;
// column 4 is the gap and hits nothing.
bool Tabs::on_click(int x, int) {
    int pos = 0;
    for (TabPane* p : owner_.panes()) {
        int w = display_width(p->title()) + 2;
        if (x >= pos && x < pos + w) {
            owner_.set_active(p->id());
            return true;
        }
        pos += w + 1;
    }
    return false;
}

Lines Tabs::render_lines(int) {
    Line l;
    Style active;
    active.attrs = kBold | kUnderline;
    if (has_focus()) active.attrs |= kReverse;
    Style other;
    other.attrs = kDim;
    bool first = true;
    for (TabPane* p : owner_.panes()) {
        if (!first) l.append(" ");
        first = false;
        l.append(" " + p->title() + " ", p->id() == owner_.active() ? active : other);
    }
    return {l};
}

TabbedContent::TabbedContent() {
    add_type("TabbedContent");
    bar_ = std::make_shared<Tabs>(*this);
    mount(bar_);
}

std::shared_ptr<TabPane> TabbedContent::add_pane(const std::string& id, const std::string& title,
                                                 std::shared_ptr<Widget> content) {
    auto pane = std::make_shared<TabPane>(title);
    pane->set_id(id);
    if (content) pane->mount(content);
    mount(pane);
    // Set directly rather than through set_active(), so the first pane posts no TabActivated.
    if (active_.empty())
        active_ = id;
    else
        pane->set_display(false);
    bar_->refresh(true);
    return pane;
}

std::vector<TabPane*> TabbedContent::panes() const {
    std::vector<TabPane*> out;
    for (auto& c : children())
        if (auto* p = dynamic_cast<TabPane*>(c.get())) out.push_back(p);
    return out;
}

void TabbedContent::set_active(const std::string& id) {
    bool found = false;
    for (TabPane* p : panes())
        if (p->id() == id) found = true;
    if (!found || id == active_) return;
    active_ = id;
    for (TabPane* p : panes()) p->set_display(p->id() == id);
    bar_->refresh(true);
    auto m = std::make_shared<TabActivated>();
    m->tabs = this;
    m->pane_id = id;
    post_message(m);
}

void TabbedContent::step(int by) {
    auto ps = panes();
    if (ps.empty()) return;
    int n = static_cast<int>(ps.size());
    int idx = 0;
    for (int i = 0; i < n; ++i)
        if (ps[static_cast<size_t>(i)]->id() == active_) idx = i;
    // Adding n before the second modulo wraps a negative index: of 3 panes, stepping by -1 from 0
    // gives -1, then 2.
    set_active(ps[static_cast<size_t>(((idx + by) % n + n) % n)]->id());
}

}  // namespace mrn::tui
