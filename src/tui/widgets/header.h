#pragma once

#include <functional>
#include <string>

#include "tui/tree/widget.h"

namespace mrn::tui {

// The top line: the application's title in the middle and a clock (HH:MM:SS)
// on the right, redrawn once a second.
class Header : public Widget {
public:
    explicit Header(bool show_clock = true);
    void on_mount() override;
    void paint_content(CellBuffer& buf, const Rect& clip) override;
    int content_height(int) override { return 1; }
    // The time shown; replaceable for tests.
    std::function<std::string()> clock_text;

private:
    bool show_clock_;
};

}  // namespace mrn::tui
