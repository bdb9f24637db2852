/*
 * Draws the active key bindings in one row, as many as fit. paint_content() asks the application
 * for the bindings, fit() picks the entries, and the widths counted there must match the spaces
 * painted here.
 */
#include "tui/widgets/footer.h"

#include <algorithm>

#include "tui/text/width.h"
#include "tui/tree/app.h"

namespace mrn::tui {

namespace {

// The 4 are the blanks painted around key and description: "^q" with "Quit" takes 2 + 4 + 4 = 10
// cells.
int entry_width(const Footer::Entry& e) { return display_width(e.key) + display_width(e.description) + 4; }

int total_width(const std::vector<Footer::Entry>& entries) {
    int w = 0;
    for (const auto& e : entries) w += entry_width(e);
    return w;
}

}  // namespace

Footer::Footer() { add_type("Footer"); }

std::vector<Footer::Entry> Footer::fit(const std::vector<const Binding*>& bindings, int width) const {
    struct Candidate {
        Entry full;
        Entry brief;
        int rank;
    };
    std::vector<Candidate> all;
    for (const Binding* b : bindings) {
        // Hints are looked up by the raw `keys`, not by the displayed key. Without a hint the rank
        // is 100, and without a short text the full description stands in.
        const auto hint = hints_.find(b->keys);
        const std::string key = b->display_key();
        const bool hinted = hint != hints_.end();
        const std::string brief =
            hinted && !hint->second.short_description.empty() ? hint->second.short_description : b->description;
        all.push_back({{key, b->description}, {key, brief}, hinted ? hint->second.rank : 100});
    }
    std::vector<Entry> full;
    std::vector<Entry> brief;
    for (const auto& c : all) {
        full.push_back(c.full);
        brief.push_back(c.brief);
    }
    if (total_width(full) <= width) return full;
    // Shortened, then without the bindings that matter least (the later of
    // equal ranks first).
    std::vector<bool> kept(all.size(), true);
    auto shown = [&] {
        std::vector<Entry> out;
        for (size_t i = 0; i < all.size(); ++i)
            if (kept[i]) out.push_back(brief[i]);
        return out;
    };
    std::vector<Entry> out = shown();
    while (!out.empty() && total_width(out) > width) {
        size_t drop = all.size();
        for (size_t i = 0; i < all.size(); ++i) {
            // With ranks 10, 100 and 100, `>=` moves the choice on to the third entry; the second
            // goes next, the first last. If not even one entry fits, the result is empty.
            if (kept[i] && (drop == all.size() || all[i].rank >= all[drop].rank)) drop = i;
        }
        kept[drop] = false;
        out = shown();
    }
    return out;
}

void Footer::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    Rect area = c.intersect(clip);
    if (area.empty() || !app()) return;
    Style base = text_style();
    Style key = base;
    key.attrs |= kBold | kReverse;
    int x = c.x;
    // Only whole entries: a key cut off from what it does says nothing.
    for (const Entry& e : fit(app()->active_bindings(), c.width)) {
        x = buf.put_text(x, c.y, " " + e.key + " ", key, area);
        x = buf.put_text(x, c.y, " " + e.description + " ", base, area);
    }
}

}  // namespace mrn::tui
