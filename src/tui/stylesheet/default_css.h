#pragma once

#include <string_view>

namespace mrn::tui {

// The toolkit's own stylesheet: theme variables for both themes and the
// look of the built-in widgets. An application's stylesheet comes after it.
std::string_view default_css();

}  // namespace mrn::tui
