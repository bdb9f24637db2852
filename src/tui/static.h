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
    // Adds to the end of the text. Plain text costs only the new text and
    // the line it continues, so a long command output can grow line by
    // line; markup text is parsed again whole.
    void append(std::string_view more);
    [[nodiscard]] const std::string& text() const { return text_; }
    [[nodiscard]] bool markup() const { return markup_; }
    void set_wrap(bool wrap) {
        wrap_ = wrap;
        wrapped_width_ = -1;
        refresh(true);
    }

    Lines render_lines(int width) override;
    int content_height(int width) override;
    int content_width() override;
    void paint_content(CellBuffer& buf, const Rect& clip) override;

private:
    std::string text_;
    Lines parsed_;
    bool markup_;
    bool wrap_ = true;
    size_t last_rows_ = 0;  // rows of the last line in the line cache
    Lines wrapped_;         // the line cache for wrapped_width_
    int wrapped_width_ = -1;
};

// A short text (a field name, a title).
class Label : public Static {
public:
    explicit Label(std::string text = {}, bool markup = false) : Static(std::move(text), markup) { add_type("Label"); }
};

}  // namespace mrn::tui
