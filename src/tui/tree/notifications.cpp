/*
 * Paints notifications as a stack of boxes that grows upward from the lower right corner, from the
 * last element of the list to the first, until the rows run out.
 */
#include "tui/tree/notifications.h"

#include <algorithm>

#include "tui/stylesheet/stylesheet.h"
#include "tui/text/styled_text.h"

namespace mrn::tui {

void paint_notifications(CellBuffer& buf, const std::vector<Notification>& notes, const Stylesheet& css, bool dark,
                         int bottom) {
    const Size size = buf.size();
    const Rect full{0, 0, size.width, size.height};
    // Notifications, newest at the bottom, in the lower right corner.
    int y = bottom < 0 ? size.height - 2 : std::min(bottom, size.height - 1);
    for (auto it = notes.rbegin(); it != notes.rend() && y > 0; ++it) {
        // 80 columns give a box of 50 at column 29, with one column free on its right; 30 columns
        // give 26 at column 3.
        int w = std::min(50, std::max(10, size.width - 4));
        int x = std::max(0, size.width - w - 1);
        const char* var = it->severity == Severity::Error     ? "error"
                          : it->severity == Severity::Warning ? "warning"
                                                              : "success";
        Style edge;
        edge.fg = parse_color(css.variable(dark, var)).value_or(Color::indexed(2));
        Style box;
        box.bg = parse_color(css.variable(dark, "panel")).value_or(Color::indexed(8));
        box.fg = parse_color(css.variable(dark, "foreground")).value_or(Color::indexed(7));
        Lines body;
        if (!it->title.empty()) {
            Line tl;
            Style ts = edge;
            ts.attrs = kBold;
            tl.append(it->title, ts);
            body.push_back(tl);
        }
        // Three columns go to the bar, the gap after it and a free one at the right edge.
        for (auto& l : wrap_lines(plain_lines(it->message), w - 3)) body.push_back(l);
        int h = static_cast<int>(body.size());
        int top = y - h + 1;
        // A box that does not fit whole is left out, and so are all older ones.
        if (top < 0) break;
        Rect r{x, top, w, h};
        buf.fill(r, box, full);
        for (int i = 0; i < h; ++i) {
            buf.put_text(x, top + i, "▌", edge, full);
            buf.put_line(x + 2, top + i, body[static_cast<size_t>(i)], box, {x, top, w - 1, h});
        }
        y = top - 1;
    }
}

}  // namespace mrn::tui
