/*
 * Lays out a block of text and paints the rows that show. Markup is parsed in update() and wrapped
 * whole into wrapped_. Plain text is cut into segments, one per line or piece of a very long line;
 * starts_ holds where each begins and rows_end_ the running count of rows, so painting finds a row
 * by binary search and lays out just its segment. content_height() brings the counts to a width
 * and must run before rows are looked up; width_ -1 forces it to recount. append() and
 * replace_from() recount plain text from the first segment touched.
 */
#include "tui/widgets/static.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "core/text.h"
#include "tui/text/markup.h"
#include "tui/text/width.h"
#include "tui/tree/app.h"

namespace mrn::tui {
namespace {

constexpr size_t kMaxSegment = 64 * 1024;
constexpr int kNoWrap = 1 << 20;

// Printable ASCII takes one cell per byte, so the byte count is the width and no layout is needed.
// A false for other text only means that its rows must be counted in full.
bool simple_fits(std::string_view s, int width) {
    if (static_cast<int>(s.size()) > width) return false;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) return false;
    }
    return true;
}

// A line wider than `width` cut to end with an ellipsis in its last cells
// (a wide character that does not fit whole goes too).
Line cut_with_ellipsis(Line line, int width) {
    if (width <= 0 || width >= kNoWrap || line.width() <= width) return line;
    // One cell is kept for the ellipsis: "abcdefg" at width 5 gives "abcd…". When nothing fits
    // before it, it takes the style of the line's first span.
    Line out = crop_line(line, width - 1);
    Style last = out.spans.empty() ? (line.spans.empty() ? Style{} : line.spans.front().style) : out.spans.back().style;
    out.append("…", last);
    return out;
}

Lines cut_lines(const Lines& lines, int width) {
    Lines out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(cut_with_ellipsis(l, width));
    return out;
}

}  // namespace

Static::Static(std::string text, bool markup) : markup_(markup) {
    add_type("Static");
    update(std::move(text));
}

void Static::set_wrap(bool wrap) {
    wrap_ = wrap;
    width_ = -1;
    refresh(true);
}

void Static::update(std::string text) {
    if (markup_) {
        Lines parsed = parse_markup(text);  // may throw: the old text stays
        parsed_ = std::move(parsed);
        text_ = std::move(text);
    } else {
        // Offsets into the text are stored in 32 bits, hence the limit. The check comes before any
        // change, so a throw leaves the old text in place.
        if (text.size() > kMaxText) {
            throw std::length_error("文本过长：单个文本区最多显示 4 GiB");
        }
        text_ = std::move(text);
        marks_.clear();
        // Even an empty text has one segment, at 0; append() and the rows_end_.back() of
        // content_height() rely on that.
        starts_.assign(1, 0);
        index_from(0);
        natural_ = -1;
    }
    width_ = -1;
    cached_segment_ = SIZE_MAX;
    refresh(true);
}

void Static::append(std::string_view more) {
    if (more.empty()) return;
    if (markup_) {
        update(text_ + std::string(more));
        return;
    }
    if (more.size() > kMaxText - text_.size()) {
        throw std::length_error("文本过长：单个文本区最多显示 4 GiB");
    }
    // Only the last segment can grow, so indexing and counting restart there: "a\nb" has starts 0
    // and 2, and appending "c\nd" gives 0, 2 and 5.
    size_t last = starts_.size() - 1;
    text_.append(more);
    index_from(last);
    if (width_ >= 0) count_rows_from(last);
    if (natural_ >= 0)
        for (size_t i = last; i < starts_.size(); ++i)
            natural_ = std::max(natural_, segment_rows(i, kNoWrap).front().width());
    if (cached_segment_ >= last) cached_segment_ = SIZE_MAX;
    if (app()) app()->request_frame(true);
}

void Static::replace_from(size_t from, std::string_view more, const std::vector<StyleMark>& marks) {
    if (markup_) {
        update(text_.substr(0, std::min(from, text_.size())) + std::string(more));
        return;
    }
    from = std::min(from, text_.size());
    if (more.size() > kMaxText - from) {
        throw std::length_error("文本过长：单个文本区最多显示 4 GiB");
    }
    // The segment holding `from`: with starts 0, 2 and 5, offset 4 is in segment 1. Those before
    // it keep their index and row counts.
    const auto seg = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), static_cast<uint32_t>(from)) -
                                         starts_.begin() - 1);
    text_.resize(from);
    text_.append(more);
    marks_.erase(
        std::lower_bound(marks_.begin(), marks_.end(), from, [](const StyleMark& m, size_t at) { return m.at < at; }),
        marks_.end());
    // New marks count from the start of `more`, so they are shifted by `from`. They must come in
    // rising order, as the binary searches over marks_ need it.
    for (const auto& m : marks) marks_.push_back({static_cast<uint32_t>(m.at + from), m.style});
    index_from(seg);
    if (width_ >= 0) count_rows_from(seg);
    if (natural_ >= 0)
        for (size_t i = seg; i < starts_.size(); ++i)
            natural_ = std::max(natural_, segment_rows(i, kNoWrap).front().width());
    if (cached_segment_ >= seg) cached_segment_ = SIZE_MAX;
    if (app()) app()->request_frame(true);
}

// Marks after the cut move with their text, and the last style set at or before it is set again
// right after the prefix. Cutting 10 bytes for a 4-byte prefix moves a mark from 12 to 6, and one
// at 7 comes back at 4.
void Static::replace_front(size_t bytes, std::string_view prefix) {
    bytes = std::min(bytes, text_.size());
    std::vector<StyleMark> marks;
    std::optional<Style> at_cut;
    for (const auto& m : marks_) {
        if (m.at <= bytes) {
            at_cut = m.style;
        } else {
            marks.push_back({static_cast<uint32_t>(m.at - bytes + prefix.size()), m.style});
        }
    }
    if (at_cut && *at_cut != Style{}) marks.insert(marks.begin(), {static_cast<uint32_t>(prefix.size()), *at_cut});
    // In plain mode update() clears marks_, so the moved marks go in after it.
    update(std::string(prefix) + text_.substr(bytes));
    marks_ = std::move(marks);
}

void Static::index_from(size_t seg) {
    starts_.resize(seg + 1);
    size_t p = starts_[seg];
    while (true) {
        size_t nl = text_.find('\n', p);
        size_t limit = p + kMaxSegment;
        if (nl != std::string::npos && nl <= limit) {
            p = nl + 1;
            starts_.push_back(static_cast<uint32_t>(p));  // a text ending in a line feed has an empty last line
            continue;
        }
        // 150000 ASCII bytes without a line feed give starts 0, 65536 and 131072.
        if (text_.size() <= limit) break;
        // A very long line: cut it, but not inside a UTF-8 sequence.
        p = core::utf8_char_start(text_, limit, p + 1);
        starts_.push_back(static_cast<uint32_t>(p));
    }
}

std::string_view Static::segment(size_t i) const {
    size_t b = starts_[i];
    size_t e = i + 1 < starts_.size() ? starts_[i + 1] : text_.size();
    std::string_view s(text_.data() + b, e - b);
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

Line Static::styled_segment(size_t i) const {
    const size_t b = starts_[i];
    const std::string_view s = segment(i);
    // The style at the start of the segment is that of the last mark at or before it, which may
    // lie in an earlier line.
    auto it =
        std::upper_bound(marks_.begin(), marks_.end(), b, [](size_t at, const StyleMark& m) { return at < m.at; });
    Style style = it == marks_.begin() ? Style{} : std::prev(it)->style;
    Line line;
    std::string buf;
    int col = 0;
    size_t p = 0;
    while (p < s.size()) {
        for (; it != marks_.end() && it->at <= b + p; ++it) {
            if (it->style != style) {
                line.append(buf, style);
                buf.clear();
                style = it->style;
            }
        }
        // Text is taken up to the next mark; a cluster that a mark falls inside stays whole, in
        // the style it began with.
        const size_t stop = it != marks_.end() && it->at < b + s.size() ? it->at - b : s.size();
        while (p < stop) {
            const char ch = s[p];
            if (ch == '\r') {
                ++p;
            } else if (ch == '\t') {
                // Tabs go to the next multiple of 4: at column 5, 3 blanks.
                const int n = 4 - col % 4;
                buf.append(static_cast<size_t>(n), ' ');
                col += n;
                ++p;
            } else {
                const auto c = next_cluster(s, p);
                buf.append(s.substr(c.begin, c.end - c.begin));
                col += c.width;
                p = c.end;
            }
        }
    }
    line.append(buf, style);
    return line;
}

Lines Static::segment_rows(size_t i, int width) const {
    Line line;
    if (marks_.empty()) {
        Lines l = plain_lines(segment(i));
        if (l.empty()) l.emplace_back();
        line = std::move(l.front());
        for (size_t k = 1; k < l.size(); ++k) line.append(l[k]);  // lone carriage returns
    } else {
        line = styled_segment(i);
    }
    // Without wrapping a segment is exactly one row, which count_rows_from() takes for granted.
    if (!wrap_) return {cut_with_ellipsis(std::move(line), width)};
    if (width <= 0 || width >= kNoWrap) return {line};
    return wrap_line(line, width);
}

// rows_end_[i] is the number of rows in segments 0 to i: segments of 1, 3 and 2 rows give 1, 4 and
// 6. width_ must be set first, and each count must match what segment_rows() returns, as
// paint_content() finds rows by it.
void Static::count_rows_from(size_t seg) {
    rows_end_.resize(seg);
    uint32_t total = seg == 0 ? 0 : rows_end_[seg - 1];
    for (size_t i = seg; i < starts_.size(); ++i) {
        std::string_view s = segment(i);
        uint32_t n = (simple_fits(s, width_) || !wrap_) ? 1 : static_cast<uint32_t>(segment_rows(i, width_).size());
        total += n;
        rows_end_.push_back(total);
    }
}

void Static::wrap_markup(int width) {
    wrapped_ = !wrap_                             ? cut_lines(parsed_, width)
               : (width <= 0 || width >= kNoWrap) ? parsed_
                                                  : wrap_lines(parsed_, width);
}

// Lays out the whole text for the given width and leaves the counts and rows cached for painting
// as they are.
Lines Static::render_lines(int width) {
    if (markup_) {
        if (!wrap_) return cut_lines(parsed_, width);
        return (width <= 0 || width >= kNoWrap) ? parsed_ : wrap_lines(parsed_, width);
    }
    Lines out;
    for (size_t i = 0; i < starts_.size(); ++i)
        for (auto& r : segment_rows(i, width)) out.push_back(std::move(r));
    return out;
}

int Static::content_height(int width) {
    if (width != width_) {
        width_ = width;
        cached_segment_ = SIZE_MAX;
        if (markup_)
            wrap_markup(width);
        else
            count_rows_from(0);
    }
    return markup_ ? static_cast<int>(wrapped_.size()) : static_cast<int>(rows_end_.back());
}

int Static::content_width() {
    if (markup_) {
        int w = 0;
        for (const auto& l : parsed_) w = std::max(w, l.width());
        return w;
    }
    if (natural_ < 0) {
        natural_ = 0;
        for (size_t i = 0; i < starts_.size(); ++i) natural_ = std::max(natural_, display_width(segment(i)));
    }
    return natural_;
}

void Static::paint_content(CellBuffer& buf, const Rect& clip) {
    const Rect& c = content_region();
    if (c.empty()) return;
    int n = content_height(c.width);
    int top = c.y;
    if (n < c.height) {
        if (style().content_v == VAlign::Middle)
            top += (c.height - n) / 2;
        else if (style().content_v == VAlign::Bottom)
            top += c.height - n;
    }
    Rect area = c.intersect(clip);
    Style base = text_style();
    int first = std::max(0, area.y - top);
    int last = std::min(n, area.bottom() - top);
    for (int i = first; i < last; ++i) {
        const Line* l = nullptr;
        if (markup_) {
            l = &wrapped_[static_cast<size_t>(i)];
        } else {
            auto row = static_cast<uint32_t>(i);
            // With rows_end_ 1, 4 and 6, row 3 falls in segment 1 as its third row (k 2). The rows
            // of the segment last laid out are kept, so a long segment filling the screen is laid
            // out once, not once per row.
            size_t seg =
                static_cast<size_t>(std::upper_bound(rows_end_.begin(), rows_end_.end(), row) - rows_end_.begin());
            if (seg >= starts_.size()) break;
            if (seg != cached_segment_) {
                cached_rows_ = segment_rows(seg, c.width);
                cached_segment_ = seg;
            }
            uint32_t before = seg == 0 ? 0 : rows_end_[seg - 1];
            size_t k = row - before;
            if (k >= cached_rows_.size()) continue;
            l = &cached_rows_[k];
        }
        int x = c.x;
        if (style().text_align != HAlign::Left) {
            int lw = l->width();
            if (lw < c.width) x += style().text_align == HAlign::Center ? (c.width - lw) / 2 : c.width - lw;
        }
        buf.put_line(x, top + i, *l, base, area);
    }
}

}  // namespace mrn::tui
