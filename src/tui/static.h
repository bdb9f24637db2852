#pragma once

#include <string>

#include "tui/widget.h"

namespace mrn::tui {

// Text, wrapped to the width. Plain text is shown exactly as given (square
// brackets included); with markup on, "[bold]x[/]" tags style it and
// update() throws MarkupError for markup that cannot be parsed, keeping the
// text shown before.
class Static : public Widget {
public:
    explicit Static(std::string text = {}, bool markup = false);

    void update(std::string text);
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] bool markup() const { return markup_; }
    void set_wrap(bool wrap) {
        wrap_ = wrap;
        refresh(true);
    }

    Lines render_lines(int width) override;

private:
    std::string text_;
    Lines parsed_;
    bool markup_;
    bool wrap_ = true;
};

// A short text (a field name, a title).
class Label : public Static {
public:
    explicit Label(std::string text = {}, bool markup = false) : Static(std::move(text), markup) { add_type("Label"); }
};

}  // namespace mrn::tui
