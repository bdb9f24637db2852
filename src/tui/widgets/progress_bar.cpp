/*
 * Draws a one-line bar with a percentage after it: 30 of 40 done at width 20 gives " 75%" 4 cells
 * and the bar 16, 12 of them filled. A total of zero or less shows 0%.
 */
#include "tui/widgets/progress_bar.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace mrn::tui {

Lines ProgressBar::render_lines(int width) {
    double share = total_ > 0 ? std::clamp(done_ / total_, 0.0, 1.0) : 0.0;
    std::string pct = " " + std::to_string(std::lround(share * 100)) + "%";
    int bar = std::max(0, std::min(width, 1 << 16) - static_cast<int>(pct.size()));
    int full = static_cast<int>(bar * share);
    Line l;
    std::string a, b;
    for (int i = 0; i < full; ++i) a += "━";
    for (int i = full; i < bar; ++i) b += "─";
    Style on;
    on.fg = Color::indexed(4);
    Style off;
    off.attrs = kDim;
    l.append(a, on);
    l.append(b, off);
    l.append(pct);
    return {l};
}

}  // namespace mrn::tui
