#pragma once

#include <any>
#include <functional>

#include "tui/tree/widget.h"

namespace mrn::tui {

// The root of a widget tree that fills the terminal. Screens sit on the
// application's screen stack; only the top one gets keys. A modal screen is
// drawn over the screens below it.
class Screen : public Widget {
public:
    explicit Screen(bool modal = false);

    [[nodiscard]] bool modal() const { return modal_; }
    [[nodiscard]] Widget* focused() const;
    void set_focus(Widget* w);
    // Focusable widgets in order.
    [[nodiscard]] std::vector<Widget*> focus_chain() const;
    void focus_next(int step = 1);

    // Closes the screen (it must be on top) and gives `result` to the
    // callback given to push_screen().
    void dismiss(std::any result = {});

    std::function<void(std::any)> on_result;  // set by push_screen

private:
    bool modal_;
    std::weak_ptr<Widget> focused_;
};

// A screen drawn over the one below it.
class ModalScreen : public Screen {
public:
    ModalScreen() : Screen(true) { add_type("ModalScreen"); }
};

}  // namespace mrn::tui
