#pragma once

#include <functional>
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

    // Keeps the newest lines within `max_lines` and `max_bytes` of text (0:
    // no limit), the newest line always: past either the oldest go, down to
    // nine tenths of it (so that dropping is rare), and the first line is
    // `note(lines dropped so far)`. Without a cap set this way, max_lines of
    // the constructor drops the oldest lines down to it, without a note.
    void set_cap(size_t max_lines, size_t max_bytes, std::function<Line(size_t dropped)> note);
    // Lines dropped so far by the cap.
    [[nodiscard]] size_t dropped_lines() const { return dropped_; }
    // Bytes of text of the lines kept (the note not counted).
    [[nodiscard]] size_t text_bytes() const { return bytes_; }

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
    void drop_oldest();
    bool markup_;
    bool wrap_;
    size_t max_lines_;
    size_t max_bytes_ = 0;
    std::function<Line(size_t)> note_;
    size_t dropped_ = 0;
    size_t bytes_ = 0;
    std::vector<Line> lines_;
    std::vector<Line> rows_;  // wrapped rows when wrapping
    int rows_width_ = -1;
    size_t rows_lines_ = 0;  // lines already in rows_
};

}  // namespace mrn::tui
