#pragma once

#include <string>
#include <string_view>

#include "tui/text/style.h"

namespace mrn::tui {

// Colours for highlighted code, by token kind ("keyword", "string",
// "comment", "number", "type", "function", "preproc", ...).
struct CodeTheme {
    std::string name;
    Color background;
    Color foreground;
    [[nodiscard]] Style token(std::string_view kind) const;
};

// "material" (dark) and "xcode" (light); anything else gives "material".
const CodeTheme& code_theme(std::string_view name);

}  // namespace mrn::tui
