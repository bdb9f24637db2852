#pragma once

#include "tui/render/cell_buffer.h"
#include "tui/tree/widget.h"

namespace mrn::tui {

// Resolves styles (when `styles` is set) and places `root` and everything
// below it in `area`.
void layout_tree(Widget& root, const Rect& area, bool styles);

// Paints `root` and its children into `buf`, clipped to `clip`.
void paint_tree(Widget& root, CellBuffer& buf, const Rect& clip);

// Natural outer size of a widget (used by auto sizes).
int intrinsic_width(Widget& w);
int intrinsic_height(Widget& w, int width);

}  // namespace mrn::tui
