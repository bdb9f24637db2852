#include "tui/widgets/markdown_view.h"

#include "tui/tree/app.h"

namespace mrn::tui {

MarkdownView::MarkdownView(std::string markdown) : stream_(std::make_unique<MarkdownStream>()) {
    add_type("MarkdownView");
    take(markdown);
}

bool MarkdownView::take(std::string_view text) {
    line_ends_.append(chunk_, text);
    if (chunk_.empty()) return false;  // nothing, or the LF of a CR LF
    stream_->append(chunk_);
    // (The room of a text of megabytes is not kept for the next piece.)
    if (chunk_.capacity() > kKeptChunkRoom) {
        std::string().swap(chunk_);
    } else {
        chunk_.clear();
    }
    return true;
}

bool MarkdownView::dark() const { return app() ? app()->dark() : dark_; }

void MarkdownView::update(std::string markdown) {
    line_ends_ = LineEnds();
    stream_ = std::make_unique<MarkdownStream>();
    take(markdown);
    refresh(true);
}

void MarkdownView::append(std::string_view chunk) {
    if (take(chunk)) refresh(true);
}

const Lines& MarkdownView::lines(int width) {
    dark_ = dark();
    MarkdownTheme theme = MarkdownTheme::for_dark(dark_);
    theme.link_addresses = app() != nullptr && !app()->hyperlinks_shown();
    stream_->draw(lines_, 0, width, theme);
    return lines_;
}

void MarkdownView::on_theme_changed() {
    stream_->redraw();
    refresh(true);
}

void MarkdownView::on_mount() {
    if (dark_ != dark()) stream_->redraw();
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
