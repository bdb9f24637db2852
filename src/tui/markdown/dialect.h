#pragma once

// The Markdown dialect of every parse: what is shown and what is copied
// must read the same text the same way.

#include <md4c.h>

namespace mrn::tui {

inline constexpr unsigned MARKDOWN_DIALECT = MD_DIALECT_GITHUB | MD_FLAG_NOHTMLSPANS;

}  // namespace mrn::tui
