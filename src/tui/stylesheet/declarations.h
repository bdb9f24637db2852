#pragma once

#include <string>
#include <string_view>

#include "tui/stylesheet/computed_style.h"

namespace mrn::tui {

// Applies one declaration ("color: red") to a style; returns an error text
// or "".
std::string apply_declaration(ComputedStyle& style, std::string_view property, std::string_view value);

// Letters, digits, '-' and '_', not empty: what names types, ids, classes
// and properties.
bool is_css_identifier(std::string_view s);

}  // namespace mrn::tui
