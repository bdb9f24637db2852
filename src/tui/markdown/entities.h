#pragma once

#include <string>
#include <string_view>

namespace mrn::tui {

// The text an entity reference as md4c reports it stands for: "&copy;",
// "&#169;" or "&#xA9;". Named references come from the HTML5 list; a number
// that is no Unicode scalar value (0, a surrogate, beyond U+10FFFF) gives
// U+FFFD; an unknown name is shown as written.
std::string decode_entity(std::string_view entity);

}  // namespace mrn::tui
