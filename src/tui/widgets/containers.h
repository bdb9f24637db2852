#pragma once

#include "tui/tree/scroll_view.h"
#include "tui/tree/widget.h"

namespace mrn::tui {

// Children one below the other (the default layout); fills the height left.
class Vertical : public Widget {
public:
    Vertical() { add_type("Vertical"); }
};

// Children side by side; as high as its tallest child.
class Horizontal : public Widget {
public:
    Horizontal() { add_type("Horizontal"); }
};

// A plain box; fills the space left.
class Container : public Widget {
public:
    Container() { add_type("Container"); }
};

// A vertical container that scrolls.
using VerticalScroll = ScrollView;

// Helper: `w` with an id and classes set, for compact composition.
template <class W>
std::shared_ptr<W> with(std::shared_ptr<W> w, const std::string& id, std::initializer_list<std::string> classes = {}) {
    if (!id.empty()) w->set_id(id);
    for (const auto& c : classes) w->add_class(c);
    return w;
}

}  // namespace mrn::tui
