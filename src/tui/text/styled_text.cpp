#include "tui/text/styled_text.h"

#include "tui/text/line_break.h"
#include "tui/text/width.h"

#include <algorithm>

namespace mrn::tui {

void Line::append(std::string_view text, const Style& style) {
    // Empty text adds no span. Together with the merge below, this lets lines built from
    // differently sized chunks compare equal.
    if (text.empty()) return;
    if (!spans.empty() && spans.back().style == style) {
        spans.back().text.append(text);
    } else {
        spans.push_back({std::string(text), style});
    }
}

// `other` must be a different line, because `spans` can grow while the loop walks it.
void Line::append(const Line& other) {
    for (const auto& s : other.spans) append(s.text, s.style);
}

int Line::width() const {
    int w = 0;
    for (const auto& s : spans) w += display_width(s.text);
    return w;
}

std::string Line::plain() const {
    std::string out;
    for (const auto& s : spans) out += s.text;
    return out;
}

bool Line::empty() const {
    // Spans can also be filled in directly, so a line with spans may still have no text.
    for (const auto& s : spans)
        if (!s.text.empty()) return false;
    return true;
}

Lines plain_lines(std::string_view text, const Style& style) {
    Lines out;
    Line cur;
    std::string buf;
    int col = 0;
    size_t p = 0;
    auto flush = [&] {
        // Runs once per line feed and once at the end, so empty text gives one empty line and
        // "a\n" gives two lines.
        cur.append(buf, style);
        out.push_back(std::move(cur));
        cur = Line{};
        buf.clear();
        col = 0;
    };
    while (p < text.size()) {
        char ch = text[p];
        // Line feeds, carriage returns and tabs are handled before next_cluster(), which would
        // take "\r\n" as a single cluster.
        if (ch == '\n') {
            flush();
            ++p;
            continue;
        }
        if (ch == '\r') {
            ++p;
            continue;
        }
        if (ch == '\t') {
            // At column 5 this is 3 spaces, reaching 8; at column 4 it is a full 4.
            int n = 4 - col % 4;
            buf.append(static_cast<size_t>(n), ' ');
            col += n;
            ++p;
            continue;
        }
        auto c = next_cluster(text, p);
        buf.append(text.substr(c.begin, c.end - c.begin));
        col += c.width;
        p = c.end;
    }
    flush();
    return out;
}

namespace {

// Where a cluster of a line starts: its span and its byte offset there.
struct Pos {
    size_t span = 0;
    size_t at = 0;
    bool operator==(const Pos&) const = default;
};

// The clusters of a line's spans one after another (each span's text cut
// into clusters of its own), and which of them a row may start at: nothing
// is kept per cluster, so that a line of megabytes costs its rows only.
class Walk {
public:
    Walk(const Line& line, std::string_view text, std::vector<size_t> span_offsets)
        : line_(line), offsets_(std::move(span_offsets)), breaks_(text) {}

    // The first cluster (the end when there is none).
    [[nodiscard]] Pos first() const { return settle({0, 0}); }
    [[nodiscard]] bool end(const Pos& p) const { return p.span >= line_.spans.size(); }
    [[nodiscard]] Cluster cluster(const Pos& p) const { return next_cluster(line_.spans[p.span].text, p.at); }
    [[nodiscard]] Pos after(const Pos& p, const Cluster& c) const { return settle({p.span, c.end}); }
    [[nodiscard]] bool space(const Pos& p, const Cluster& c) const {
        return c.end - c.begin == 1 && line_.spans[p.span].text[c.begin] == ' ';
    }

    // Whether a row may start at the cluster `c` at `p`. The rows ask in
    // order from where the last one began (`forget` before).
    bool opportunity(const Pos& p, const Cluster& c) {
        const size_t at = offsets_[p.span] + c.begin;
        while (!done_ && (head_ == known_.size() || known_.back() < at)) {
            const size_t b = breaks_.next();
            if (b == std::string_view::npos) {
                done_ = true;
            } else {
                known_.push_back(b);
            }
        }
        return std::binary_search(known_.begin() + static_cast<long>(head_), known_.end(), at);
    }
    // The opportunities before `p` are asked for no more.
    void forget(const Pos& p) {
        if (end(p)) return;
        const size_t at = offsets_[p.span] + p.at;
        while (head_ < known_.size() && known_[head_] < at) ++head_;
        if (head_ > 1024 && head_ * 2 > known_.size()) {
            known_.erase(known_.begin(), known_.begin() + static_cast<long>(head_));
            head_ = 0;
        }
    }

private:
    // `p`, or the next cluster's start when `p` is the end of its span.
    [[nodiscard]] Pos settle(Pos p) const {
        while (p.span < line_.spans.size() && p.at >= line_.spans[p.span].text.size()) p = {p.span + 1, 0};
        return p;
    }

    const Line& line_;
    std::vector<size_t> offsets_;  // where each span's text starts in the line's
    LineBreaks breaks_;
    std::vector<size_t> known_;  // opportunities read, from `head_` on still of use
    size_t head_ = 0;
    bool done_ = false;
};

}  // namespace

Lines wrap_line(const Line& line, int width, std::vector<bool>* soft_starts) {
    if (soft_starts) soft_starts->assign(1, true);
    if (width <= 0) return {line};
    {
        int total = 0;
        for (const auto& span : line.spans) {
            for (size_t p = 0; p < span.text.size() && total <= width;) {
                const Cluster c = next_cluster(span.text, p);
                total += c.width;
                p = c.end;
            }
        }
        if (total <= width) return {line};
    }
    // The opportunities of the whole line's text, on the clusters that
    // start there.
    std::string joined;
    std::vector<size_t> offsets;
    size_t offset = 0;
    for (const auto& s : line.spans) {
        offsets.push_back(offset);
        offset += s.text.size();
    }
    if (line.spans.size() > 1) {
        joined.reserve(offset);
        for (const auto& s : line.spans) joined += s.text;
    }
    Walk walk(line, line.spans.size() == 1 ? std::string_view(line.spans[0].text) : std::string_view(joined),
              std::move(offsets));

    Lines out;
    // The row of the text from `from` to `to` (where its last cluster that
    // is no space ends).
    auto emit = [&](const Pos& from, const Pos& to) {
        Line l;
        for (size_t span = from.span; span < line.spans.size() && span <= to.span; ++span) {
            const std::string& t = line.spans[span].text;
            const size_t begin = span == from.span ? from.at : 0;
            const size_t end = span == to.span ? to.at : t.size();
            if (end > begin) l.append(std::string_view(t).substr(begin, end - begin), line.spans[span].style);
        }
        out.push_back(std::move(l));
    };
    Pos start = walk.first();
    while (!walk.end(start)) {
        // The row takes clusters while what it shows (without the spaces at
        // its end, which hang past the width) fits, and ends at the last
        // opportunity before the cluster that does not fit.
        walk.forget(start);
        int w = 0;
        Pos i = start;
        Pos last_break = start;
        Pos shown = start;  // where its last cluster that is no space ends
        Pos shown_at_break = start;
        bool over = false;
        while (!walk.end(i)) {
            const Cluster c = walk.cluster(i);
            if (!(i == start) && walk.opportunity(i, c)) {
                last_break = i;
                shown_at_break = shown;
            }
            w += c.width;
            const bool space = walk.space(i, c);
            if (!space && w > width) {
                over = true;
                break;
            }
            i = walk.after(i, c);
            if (!space) shown = i;
        }
        if (!over) {
            emit(start, shown);
            break;
        }
        // No opportunity in the row: cut before the cluster that does not
        // fit (a cluster wider than the row stands alone).
        const bool soft = !(last_break == start);
        Pos next;
        if (soft) {
            next = last_break;
            emit(start, shown_at_break);
        } else if (!(i == start)) {
            next = i;
            emit(start, shown);
        } else {
            next = walk.after(start, walk.cluster(start));
            emit(start, next);
        }
        start = next;
        while (!walk.end(start)) {
            const Cluster c = walk.cluster(start);
            if (!walk.space(start, c)) break;
            start = walk.after(start, c);
        }
        if (soft_starts && !walk.end(start)) soft_starts->push_back(soft);
    }
    if (out.empty()) out.emplace_back();
    return out;
}

Lines wrap_lines(const Lines& lines, int width) {
    Lines out;
    // An empty line comes back from wrap_line() as one line, so blank rows are kept.
    for (const auto& l : lines) {
        auto w = wrap_line(l, width);
        for (auto& x : w) out.push_back(std::move(x));
    }
    return out;
}

Line crop_line(const Line& line, int width) {
    Line out;
    int w = 0;
    for (const auto& s : line.spans) {
        if (w >= width) break;
        int sw = display_width(s.text);
        if (w + sw <= width) {
            out.append(s.text, s.style);
            w += sw;
            continue;
        }
        // A wide character that only half fits is left out, so the result can be a cell narrower
        // than `width`.
        size_t n = prefix_fitting(s.text, width - w);
        out.append(std::string_view(s.text).substr(0, n), s.style);
        break;
    }
    return out;
}

Line restyle(const Line& line, const Style& base) {
    Line out;
    // The span's own colours win over `base`, while the attributes of both are combined. Spans
    // that end up with equal styles are merged.
    for (const auto& s : line.spans) out.append(s.text, base.patched(s.style));
    return out;
}

}  // namespace mrn::tui
