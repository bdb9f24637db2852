#pragma once

#include "tui/tree/widget.h"

namespace mrn::tui {

// The bottom line: the active key bindings and what they do.
class Footer : public Widget {
public:
    Footer();
    void paint_content(CellBuffer& buf, const Rect& clip) override;
    int content_height(int) override { return 1; }
};

}  // namespace mrn::tui
