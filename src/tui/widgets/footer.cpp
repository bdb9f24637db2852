#include "tui/widgets/footer.h"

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
    for (const Binding* b : app()->active_bindings()) {
        if (x >= c.right()) break;
        x = buf.put_text(x, c.y, " " + b->display_key() + " ", key, area);
        x = buf.put_text(x, c.y, " " + b->description + " ", base, area);
    }
}

}  // namespace mrn::tui
