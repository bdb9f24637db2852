/*
 * Paints the title centred in one row, with an optional clock at the right. While mounted, an
 * interval repaints the row each second; detach() cancels it.
 */
#include "tui/widgets/header.h"

#include <ctime>

#include "tui/text/width.h"
#include "tui/tree/app.h"

namespace mrn::tui {

Header::Header(bool show_clock) : show_clock_(show_clock) {
    add_type("Header");
    clock_text = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[16];
        std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
        return std::string(buf);
    };
}

void Header::on_mount() {
    if (show_clock_) set_interval(std::chrono::seconds(1), [this] { refresh(); });
}

void Header::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    Rect area = c.intersect(clip);
    if (area.empty() || !app()) return;
    Style base = text_style();
    std::string clock = show_clock_ ? clock_text() : std::string();
    int cw = display_width(clock);
    // Room for the clock is reserved on both sides to keep the title centred: 40 cells and an
    // 8-cell clock leave 40 - 2 * 9 = 22. In a row of 12 the title vanishes and the clock stays.
    std::string title = truncate_to_width(app()->title(), std::max(0, c.width - 2 * (cw + 1)));
    int tw = display_width(title);
    Style t = base;
    t.attrs |= kBold;
    buf.put_text(c.x + (c.width - tw) / 2, c.y, title, t, area);
    if (cw > 0 && c.width > cw + tw + 2) buf.put_text(c.right() - cw - 1, c.y, clock, base, area);
}

}  // namespace mrn::tui
