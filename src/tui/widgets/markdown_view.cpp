#include "tui/widgets/markdown_view.h"

#include "tui/tree/app.h"

namespace mrn::tui {

MarkdownView::MarkdownView(std::string markdown) : text_(std::move(markdown)) { add_type("MarkdownView"); }

bool MarkdownView::dark() const { return app() ? app()->dark() : dark_; }

void MarkdownView::update(std::string markdown) {
    text_ = std::move(markdown);
    width_ = -1;
    refresh(true);
}

void MarkdownView::append(std::string_view chunk) {
    if (chunk.empty()) return;
    text_.append(chunk);
    if (width_ >= 0 && !starts_.empty() && dark_ == dark()) {
        size_t last = starts_.size() - 1;
        auto more = block_starts(text_, starts_[last]);
        starts_.resize(last);
        starts_.insert(starts_.end(), more.begin(), more.end());
        render_from(last);
    } else {
        width_ = -1;
    }
    refresh(true);
}

void MarkdownView::render_from(size_t first) {
    lines_.resize(first == 0 ? 0 : last_piece_line_);
    MarkdownTheme theme = MarkdownTheme::for_dark(dark_);
    for (size_t i = first; i < starts_.size(); ++i) {
        size_t end = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
        if (i + 1 == starts_.size()) last_piece_line_ = lines_.size();
        Lines piece = render_markdown_piece(std::string_view(text_).substr(starts_[i], end - starts_[i]), width_, theme);
        if (piece.empty()) continue;
        if (!lines_.empty()) lines_.emplace_back();
        for (auto& l : piece) lines_.push_back(std::move(l));
    }
}

const Lines& MarkdownView::lines(int width) {
    if (width != width_ || dark_ != dark()) {
        width_ = width;
        dark_ = dark();
        starts_ = block_starts(text_);
        last_piece_line_ = 0;
        render_from(0);
    }
    return lines_;
}

void MarkdownView::on_theme_changed() {
    width_ = -1;
    refresh(true);
}

void MarkdownView::on_mount() {
    if (dark_ != dark()) width_ = -1;
}

int MarkdownView::content_height(int width) { return static_cast<int>(lines(width).size()); }

int MarkdownView::content_width() {
    // Markdown fills the width it is given; its natural width is a line of
    // 80 cells.
    return 80;
}

void MarkdownView::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    Rect area = c.intersect(clip);
    if (area.empty()) return;
    const Lines& ls = lines(c.width);
    Style base = text_style();
    int first = std::max(0, area.y - c.y);
    int last = std::min(static_cast<int>(ls.size()), area.bottom() - c.y);
    for (int i = first; i < last; ++i) buf.put_line(c.x, c.y + i, ls[static_cast<size_t>(i)], base, area);
}

}  // namespace mrn::tui
