/*
 * Keeps a list of lines and paints only the rows in the viewport. Text given to write() is split
 * into lines that each pass through write_line(), which counts their bytes and drops old lines
 * past the limits. With wrapping on, rows_ holds the wrapped rows and rewrap() adds just the lines
 * it has not seen; dropping lines sets rows_width_ to -1, so that everything is wrapped anew.
 */
#include "tui/widgets/log_view.h"

#include "tui/text/markup.h"

namespace mrn::tui {

LogView::LogView(bool markup, bool wrap, size_t max_lines) : markup_(markup), wrap_(wrap), max_lines_(max_lines) {
    add_type("LogView");
    set_focusable(true);
    set_auto_follow(true);
}

void LogView::write(std::string_view text) {
    Lines parsed;
    if (markup_) {
        try {
            parsed = parse_markup(text);
        } catch (const MarkupError&) {
            parsed = plain_lines(text);
        }
    } else {
        parsed = plain_lines(text);
    }
    if (!parsed.empty() && parsed.back().empty() && !text.empty() && text.back() == '\n') parsed.pop_back();
    for (auto& l : parsed) write_line(std::move(l));
}

namespace {

size_t text_bytes_of(const Line& line) {
    size_t n = 0;
    for (const auto& span : line.spans) n += span.text.size();
    return n;
}

}  // namespace

// Takes effect at the next write_line(), not at once. The byte limit applies only when `note` is
// callable, since write_line() picks the mode by testing note_.
void LogView::set_cap(size_t max_lines, size_t max_bytes, std::function<Line(size_t)> note) {
    max_lines_ = max_lines;
    max_bytes_ = max_bytes;
    note_ = std::move(note);
}

void LogView::write_line(Line line) {
    bytes_ += text_bytes_of(line);
    lines_.push_back(std::move(line));
    if (note_) {
        // Once lines have been dropped, lines_[0] is the note and is not counted.
        const size_t kept = lines_.size() - (dropped_ > 0 ? 1 : 0);
        if ((max_lines_ > 0 && kept > max_lines_) || (max_bytes_ > 0 && bytes_ > max_bytes_)) drop_oldest();
    } else if (max_lines_ > 0 && lines_.size() > max_lines_) {
        size_t drop = lines_.size() - max_lines_;
        for (size_t i = 0; i < drop; ++i) bytes_ -= text_bytes_of(lines_[i]);
        lines_.erase(lines_.begin(), lines_.begin() + static_cast<long>(drop));
        rows_width_ = -1;
    }
    refresh(true);
}

void LogView::drop_oldest() {
    const size_t first = dropped_ > 0 ? 1 : 0;  // past the note
    size_t end = first;
    const auto over = [&] {
        const size_t kept = lines_.size() - end;
        return (max_lines_ > 0 && kept > max_lines_ / 10 * 9) || (max_bytes_ > 0 && bytes_ > max_bytes_ / 10 * 9);
    };
    // With max_lines_ 1000 and no byte limit, the 1001st line leaves 900: 101 go at once, and the
    // next drop waits for 101 more. The newest line stays even if it alone exceeds the byte limit.
    while (lines_.size() - end > 1 && over()) {
        bytes_ -= text_bytes_of(lines_[end]);
        ++end;
    }
    if (end == first) return;
    dropped_ += end - first;
    lines_.erase(lines_.begin() + static_cast<long>(first), lines_.begin() + static_cast<long>(end));
    // The first drop inserts the note in front; later ones overwrite it with the new total.
    if (first == 0) {
        lines_.insert(lines_.begin(), note_(dropped_));
    } else {
        lines_[0] = note_(dropped_);
    }
    rows_width_ = -1;
}

void LogView::clear() {
    lines_.clear();
    dropped_ = 0;
    bytes_ = 0;
    rows_.clear();
    rows_lines_ = 0;
    scroll_y_ = 0;
    refresh(true);
}

void LogView::rewrap(int width) {
    if (rows_width_ != width) {
        rows_.clear();
        rows_lines_ = 0;
        rows_width_ = width;
    }
    for (; rows_lines_ < lines_.size(); ++rows_lines_)
        for (auto& r : wrap_line(lines_[rows_lines_], width)) rows_.push_back(std::move(r));
}

int LogView::content_height(int width) {
    if (!wrap_) return static_cast<int>(lines_.size());
    rewrap(width);
    return static_cast<int>(rows_.size());
}

int LogView::content_width() {
    int w = 0;
    // Measures the last 1000 lines at most, so the cost stays bounded in a long log.
    size_t start = lines_.size() > 1000 ? lines_.size() - 1000 : 0;
    for (size_t i = start; i < lines_.size(); ++i) w = std::max(w, lines_[i].width());
    return w + 1;
}

void LogView::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& v = viewport();
    Rect area = v.intersect(clip);
    if (area.empty()) return;
    const std::vector<Line>* src = &lines_;
    if (wrap_) {
        rewrap(v.width);
        src = &rows_;
    }
    Style base = text_style();
    for (int y = area.y; y < area.bottom(); ++y) {
        // The row in the whole log: scroll_y_ 100 and the third row of the viewport give 102.
        const int row = scroll_y_ + (y - v.y);
        const auto i = static_cast<size_t>(row);
        if (i >= src->size()) break;
        buf.put_line(v.x, y, (*src)[i], base, area);
    }
}

}  // namespace mrn::tui
