#pragma once

#include "tui/tree/app.h"
#include "tui/tree/widget.h"

namespace mrn::app {

// Gives `w` the focus unless it already holds it or one of its children
// does: a delayed focus must not pull it back from where the user's keys
// moved it in the meantime (Tab to a button, typing into a field).
inline void focus_unless_within(tui::Widget& w) {
    const tui::Widget* focused = w.app() ? w.app()->focused() : nullptr;
    if (focused != &w && !w.is_ancestor_of(focused)) {
        w.focus();
    }
}

}  // namespace mrn::app
