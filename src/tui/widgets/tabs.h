#pragma once

#include <string>
#include <vector>

#include "tui/tree/widget.h"

namespace mrn::tui {

class TabbedContent;

// One page of a TabbedContent.
class TabPane : public Widget {
public:
    explicit TabPane(std::string title) : title_(std::move(title)) { add_type("TabPane"); }
    [[nodiscard]] const std::string& title() const { return title_; }

private:
    std::string title_;
};

// The row of tab titles; focused, left and right switch the page.
class Tabs : public Widget {
public:
    explicit Tabs(TabbedContent& owner);
    bool on_key(const KeyEvent& k) override;
    bool on_click(int x, int y) override;
    Lines render_lines(int width) override;

private:
    TabbedContent& owner_;
};

// Pages with a row of titles; one page shows at a time.
class TabbedContent : public Widget {
public:
    struct TabActivated : Message {
        TabbedContent* tabs = nullptr;
        std::string pane_id;
    };

    TabbedContent();
    // Adds a page holding `content`; the first page added is active.
    std::shared_ptr<TabPane> add_pane(const std::string& id, const std::string& title,
                                      std::shared_ptr<Widget> content = nullptr);
    void set_active(const std::string& id);
    [[nodiscard]] const std::string& active() const { return active_; }
    [[nodiscard]] std::vector<TabPane*> panes() const;
    void step(int by);
    [[nodiscard]] Tabs& tab_bar() { return *bar_; }

private:
    std::shared_ptr<Tabs> bar_;
    std::string active_;
};

}  // namespace mrn::tui
