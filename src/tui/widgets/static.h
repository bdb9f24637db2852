#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tui/text/style.h"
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
    // Plain text may carry styles: each mark styles the text from byte `at`
    // up to the next mark (the text before the first one has the widget's
    // own style), over the widget's style as markup does.
    struct StyleMark {
        uint32_t at = 0;
        Style style;
        bool operator==(const StyleMark&) const = default;
    };

    // Longest plain text one Static holds; update() and append() beyond it
    // throw std::length_error and keep the text shown before.
    static constexpr size_t kMaxText = UINT32_MAX;

    explicit Static(std::string text = {}, bool markup = false);

    void update(std::string text);
    // Adds to the end of the text. Plain text costs only the new text and
    // the line it continues; markup text is parsed again whole.
    void append(std::string_view more);
    [[nodiscard]] const std::string& text() const { return text_; }
    // Plain mode: the text from byte `from` on is replaced by `more`, styled
    // by `marks` (their offsets counted from `from`, in order). Costs the
    // new text and the line it continues, as append() does.
    void replace_from(size_t from, std::string_view more, const std::vector<StyleMark>& marks = {});
    // Plain mode: the first `bytes` of the text (whole lines) are replaced
    // by `prefix`, which has the widget's own style.
    void replace_front(size_t bytes, std::string_view prefix);
    [[nodiscard]] const std::vector<StyleMark>& style_marks() const { return marks_; }
    // Lines held (plain text: a line over 64 KiB counts once per piece).
    [[nodiscard]] size_t line_count() const { return markup_ ? parsed_.size() : starts_.size(); }
    [[nodiscard]] bool markup() const { return markup_; }
    // Off: each line is one row, cut at the width with "…" at its end.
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
    [[nodiscard]] Line styled_segment(size_t i) const;
    // Markup mode.
    void wrap_markup(int width);

    std::string text_;
    bool markup_;
    bool wrap_ = true;
    int width_ = -1;  // width the row counts are for

    // plain: where each line (segment) starts. 32-bit offsets keep a
    // million-line output small; a plain text is limited to kMaxText bytes.
    std::vector<uint32_t> starts_;
    std::vector<StyleMark> marks_;    // plain: styles, by offset
    std::vector<uint32_t> rows_end_;  // plain: rows up to and including segment i
    int natural_ = -1;                // plain: widest line so far (-1 unknown)
    size_t cached_segment_ = SIZE_MAX;
    Lines cached_rows_;

    Lines parsed_;   // markup: parsed lines
    Lines wrapped_;  // markup: rows for width_
};

}  // namespace mrn::tui
