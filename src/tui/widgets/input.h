#pragma once

#include <string>
#include <string_view>

#include "tui/tree/widget.h"

namespace mrn::tui {

// A single-line text field. The cursor moves and deletes by grapheme
// cluster; the view scrolls by cell width so that the cursor stays visible.
// A password field shows one "•" per cluster.
class Input : public Widget {
public:
    struct Changed : Message {
        Input* input = nullptr;
        std::string value;
    };
    struct Submitted : Message {
        Input* input = nullptr;
        std::string value;
    };

    // Shown at a side of the field where text is scrolled out of view.
    static constexpr std::string_view LEFT_MARK = "‹";
    static constexpr std::string_view RIGHT_MARK = "›";

    explicit Input(std::string value = {}, std::string placeholder = {}, bool password = false);

    [[nodiscard]] const std::string& value() const { return value_; }
    // Replaces the text, puts the cursor at its end and posts Changed.
    void set_value(std::string value);
    [[nodiscard]] const std::string& placeholder() const { return placeholder_; }
    void set_placeholder(std::string p);
    [[nodiscard]] bool password() const { return password_; }
    void set_password(bool on);
    [[nodiscard]] size_t cursor() const { return cursor_; }  // byte offset
    void set_cursor(size_t byte_offset);
    // Inserts at the cursor (line breaks become blanks, controls dropped).
    void insert_text(std::string_view text);

    bool on_key(const KeyEvent& k) override;
    bool on_paste(const PasteEvent& p) override;
    bool on_click(int x, int y) override;
    int content_width() override;
    int content_height(int) override { return 1; }
    void paint_content(CellBuffer& buf, const Rect& clip) override;
    std::optional<std::pair<int, int>> cursor_position() const override;

private:
    [[nodiscard]] std::string shown() const;  // text as displayed
    [[nodiscard]] int cursor_cell() const;    // cursor column in shown()
    void changed();
    void clamp_view();
    std::string value_;
    std::string placeholder_;
    bool password_;
    size_t cursor_ = 0;
    int view_ = 0;  // first visible cell
};

}  // namespace mrn::tui
