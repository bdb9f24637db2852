#include "tui/static.h"

#include "tui/markup.h"

namespace mrn::tui {

Static::Static(std::string text, bool markup) : markup_(markup) {
    add_type("Static");
    update(std::move(text));
}

void Static::update(std::string text) {
    Lines parsed = markup_ ? parse_markup(text) : plain_lines(text);
    text_ = std::move(text);
    parsed_ = std::move(parsed);
    refresh(true);
}

Lines Static::render_lines(int width) {
    if (!wrap_ || width <= 0 || width >= (1 << 20)) return parsed_;
    return wrap_lines(parsed_, width);
}

}  // namespace mrn::tui
