#include "deploy/toml_text.h"

#include <algorithm>
#include <toml.hpp>

#include "core/text.h"

namespace mrn::deploy {

void check_toml_utf8(std::string_view text, const std::string& name) {
    const auto bad = core::utf8_error_offset(text);
    if (!bad) return;
    const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(*bad), '\n');
    throw toml::syntax_error(name + " 第 " + std::to_string(line) + " 行不是有效的 UTF-8 文本", toml::source_location());
}

}  // namespace mrn::deploy
