#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/tree/widget.h"

namespace mrn::tui {

// Text, wrapped to the width. Plain text is shown exactly as given (square
// brackets included); with markup on, "[bold]x[/]" tags style it and
// update() throws MarkupError for markup that cannot be parsed, keeping the
// text shown before.
//
// Plain text is stored compactly (the text and an index of its lines) and
// only the rows on screen are built when painting, so a command output of a
// million lines stays cheap. A line longer than 64 KiB is broken into
// pieces of that size before wrapping.
class Static : public Widget {
public:
    // Longest plain text one Static holds; update() and append() beyond it
    // throw std::length_error and keep the text shown before.
    static constexpr size_t kMaxText = UINT32_MAX;

    explicit Static(std::string text = {}, bool markup = false);

    void update(std::string text);
    // Adds to the end of the text. Plain text costs only the new text and
    // the line it continues; markup text is parsed again whole.
    void append(std::string_view more);
    [[nodiscard]] const std::string& text() const { return text_; }
    // Lines held (plain text: a line over 64 KiB counts once per piece).
    [[nodiscard]] size_t line_count() const { return markup_ ? parsed_.size() : starts_.size(); }
    [[nodiscard]] bool markup() const { return markup_; }
    void set_wrap(bool wrap);

    Lines render_lines(int width) override;
    int content_height(int width) override;
    int content_width() override;
    void paint_content(CellBuffer& buf, const Rect& clip) override;

private:
    // Plain mode.
    void index_from(size_t segment);
    void count_rows_from(size_t segment);
    [[nodiscard]] std::string_view segment(size_t i) const;
    [[nodiscard]] Lines segment_rows(size_t i, int width) const;
    // Markup mode.
    void wrap_markup(int width);

    std::string text_;
    bool markup_;
    bool wrap_ = true;
    int width_ = -1;  // width the row counts are for

    // plain: where each line (segment) starts. 32-bit offsets keep a
    // million-line output small; a plain text is limited to kMaxText bytes.
    std::vector<uint32_t> starts_;
    std::vector<uint32_t> rows_end_;  // plain: rows up to and including segment i
    int natural_ = -1;                // plain: widest line so far (-1 unknown)
    size_t cached_segment_ = SIZE_MAX;
    Lines cached_rows_;

    Lines parsed_;   // markup: parsed lines
    Lines wrapped_;  // markup: rows for width_
};

}  // namespace mrn::tui
