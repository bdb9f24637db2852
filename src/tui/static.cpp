/*
 * Holds text in three stages: the source string, its parsed lines, and rows wrapped for one width.
 * update rebuilds the first two and marks the rows stale, append extends the stages in place for
 * plain text, and content_height rewraps when the width differs from the cached one. paint_content
 * draws from those rows, so it calls content_height first.
 */
#include "tui/static.h"

#include "tui/app.h"
#include "tui/markup.h"

namespace mrn::tui {

Static::Static(std::string text, bool markup) : markup_(markup) {
    add_type("Static");
    update(std::move(text));
}

void Static::update(std::string text) {
    // Parse into a local first: if parse_markup throws, no member has changed yet.
    Lines parsed = markup_ ? parse_markup(text) : plain_lines(text);
    text_ = std::move(text);
    parsed_ = std::move(parsed);
    wrapped_width_ = -1;
    refresh(true);
}

void Static::append(std::string_view more) {
    if (more.empty()) return;
    if (markup_) {
        update(text_ + std::string(more));
        return;
    }
    size_t nl = text_.rfind('\n');
    // Start of the last line, taken before the append. "ab\ncd" plus "ef\ng" gives tail 3, so
    // "cdef" and "g" replace "cd".
    size_t tail = nl == std::string::npos ? 0 : nl + 1;
    text_.append(more);
    // The last line and everything after it are parsed again.
    Lines fresh = plain_lines(std::string_view(text_).substr(tail));
    if (!parsed_.empty()) parsed_.pop_back();
    if (wrapped_width_ >= 0) {
        // Drop the rows of the old last line, since fresh begins with that line again.
        wrapped_.resize(wrapped_.size() - std::min(wrapped_.size(), last_rows_));
        for (const auto& l : fresh) {
            Lines rows = wrap_ ? wrap_line(l, wrapped_width_) : Lines{l};
            last_rows_ = rows.size();
            for (auto& r : rows) wrapped_.push_back(std::move(r));
        }
    }
    for (auto& l : fresh) parsed_.push_back(std::move(l));
    if (app()) app()->request_frame(true);
}

int Static::content_height(int width) {
    if (width != wrapped_width_) {
        wrapped_width_ = width;
        wrapped_.clear();
        last_rows_ = 0;
        for (const auto& l : parsed_) {
            // A width of 0 or less, or of 1 << 20 and up, means no wrapping: each line is one row.
            Lines rows = (wrap_ && width > 0 && width < (1 << 20)) ? wrap_line(l, width) : Lines{l};
            last_rows_ = rows.size();
            for (auto& r : rows) wrapped_.push_back(std::move(r));
        }
    }
    return static_cast<int>(wrapped_.size());
}

int Static::content_width() {
    int w = 0;
    for (const auto& l : parsed_) w = std::max(w, l.width());
    return w;
}

void Static::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    if (c.empty()) return;
    int n = content_height(c.width);
    int top = c.y;
    // With 4 rows in a height of 10, Middle moves down 3 and Bottom 6; text that is too tall
    // starts at the top.
    if (n < c.height) {
        if (style().content_v == VAlign::Middle) top += (c.height - n) / 2;
        else if (style().content_v == VAlign::Bottom) top += c.height - n;
    }
    Rect area = c.intersect(clip);
    Style base = text_style();
    // Row indexes count from top: rows above area.y are skipped, and an area of height 0 gives no
    // rows.
    int first = std::max(0, area.y - top);
    int last = std::min(n, area.bottom() - top);
    for (int i = first; i < last; ++i) {
        const Line& l = wrapped_[static_cast<size_t>(i)];
        int x = c.x;
        if (style().text_align != HAlign::Left) {
            int lw = l.width();
            if (lw < c.width) x += style().text_align == HAlign::Center ? (c.width - lw) / 2 : c.width - lw;
        }
        buf.put_line(x, top + i, l, base, area);
    }
}

Lines Static::render_lines(int width) {
    if (!wrap_ || width <= 0 || width >= (1 << 20)) return parsed_;
    return wrap_lines(parsed_, width);
}

}  // namespace mrn::tui
