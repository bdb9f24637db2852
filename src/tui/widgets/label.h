#pragma once

#include <string>
#include <utility>

#include "tui/widgets/static.h"

namespace mrn::tui {

// A short text (a field name, a title).
class Label : public Static {
public:
    explicit Label(std::string text = {}, bool markup = false) : Static(std::move(text), markup) { add_type("Label"); }
};

}  // namespace mrn::tui
