#pragma once

#include <string>
#include <string_view>

namespace mrn::deploy {

// A TOML document is UTF-8 text. toml11 3.7 reads outside its buffer while
// it reports broken UTF-8 inside a string, so every document is checked
// with this before it reaches the parser: throws toml::syntax_error naming
// the file `name` and the line of the first byte that is no UTF-8.
void check_toml_utf8(std::string_view text, const std::string& name);

}  // namespace mrn::deploy
