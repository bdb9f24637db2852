#pragma once

#include <string_view>

#include "tui/tree/scroll_view.h"

namespace mrn::tui {

// A scrolling log of lines. Drawing and scrolling cost depends only on the
// rows shown, not on how many lines are kept. Lines are cut at the width
// unless wrapping is on. While the view sits at the end it follows new
// lines.
class LogView : public ScrollView {
public:
    explicit LogView(bool markup = false, bool wrap = false, size_t max_lines = 0);

    // Adds text (line feeds start new lines). With markup on, text whose
    // markup cannot be parsed is kept as plain text.
    void write(std::string_view text);
    void write_line(Line line);
    void clear();
    [[nodiscard]] size_t line_count() const { return lines_.size(); }
    [[nodiscard]] const Line& line(size_t i) const { return lines_[i]; }

    [[nodiscard]] bool has_virtual_content() const override { return true; }
    int content_height(int width) override;
    int content_width() override;
    void paint_content(CellBuffer& buf, const Rect& clip) override;

private:
    void rewrap(int width);
    bool markup_;
    bool wrap_;
    size_t max_lines_;
    std::vector<Line> lines_;
    std::vector<Line> rows_;  // wrapped rows when wrapping
    int rows_width_ = -1;
    size_t rows_lines_ = 0;  // lines already in rows_
};

}  // namespace mrn::tui
