#pragma once

#include <map>
#include <string>
#include <vector>

#include "tui/tree/widget.h"

namespace mrn::tui {

struct Binding;

// How the footer may fit a binding into a narrow line: a shorter text for
// what it does, and how much it matters (lower ranks are kept longer).
struct FooterHint {
    std::string short_description;
    int rank = 100;
};

// The bottom line: the active key bindings and what they do. When they do
// not all fit, the descriptions are shortened first (to the hints' short
// texts), then the bindings of the highest rank are left out, one at a
// time, until the rest fits; the order of those shown stays.
class Footer : public Widget {
public:
    Footer();
    // Hints by the bindings' `keys`.
    void set_hints(std::map<std::string, FooterHint> hints) { hints_ = std::move(hints); }
    void paint_content(CellBuffer& buf, const Rect& clip) override;
    int content_height(int) override { return 1; }

    struct Entry {
        std::string key;
        std::string description;
    };
    // What fits in `width` cells of the bindings given.
    [[nodiscard]] std::vector<Entry> fit(const std::vector<const Binding*>& bindings, int width) const;

private:
    std::map<std::string, FooterHint> hints_;
};

}  // namespace mrn::tui
