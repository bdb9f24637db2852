/*
 * Paints the application's active bindings from left to right on one row, each as a bold, reversed
 * key followed by its description.
 */
#include "tui/widgets/footer.h"

#include "tui/text/width.h"
#include "tui/tree/app.h"

namespace mrn::tui {

Footer::Footer() { add_type("Footer"); }

void Footer::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    Rect area = c.intersect(clip);
    if (area.empty() || !app()) return;
    Style base = text_style();
    Style key = base;
    key.attrs |= kBold | kReverse;
    int x = c.x;
    // Only whole entries: a key cut off from what it does says nothing.
    for (const Binding* b : app()->active_bindings()) {
        const std::string shown_key = " " + b->display_key() + " ";
        const std::string shown_text = " " + b->description + " ";
        // Measured against the content's edge, not the clip, in cells: with 10 left, " ^q " and "
        // Quit " (4 + 6) still fit.
        if (x + display_width(shown_key) + display_width(shown_text) > c.right()) break;
        x = buf.put_text(x, c.y, shown_key, key, area);
        x = buf.put_text(x, c.y, shown_text, base, area);
    }
}

}  // namespace mrn::tui
