#include "tui/text/styled_text.h"

#include "tui/text/line_break.h"
#include "tui/text/width.h"

namespace mrn::tui {

void Line::append(std::string_view text, const Style& style) {
    if (text.empty()) return;
    if (!spans.empty() && spans.back().style == style) {
        spans.back().text.append(text);
    } else {
        spans.push_back({std::string(text), style});
    }
}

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
        cur.append(buf, style);
        out.push_back(std::move(cur));
        cur = Line{};
        buf.clear();
        col = 0;
    };
    while (p < text.size()) {
        char ch = text[p];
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

struct Piece {
    size_t span;
    size_t begin;
    size_t end;
    int width;
    bool space;
    bool opportunity;  // a row may start here
};

}  // namespace

Lines wrap_line(const Line& line, int width, std::vector<bool>* soft_starts) {
    if (soft_starts) soft_starts->assign(1, true);
    if (width <= 0) return {line};
    std::vector<Piece> pieces;
    int total = 0;
    for (size_t si = 0; si < line.spans.size(); ++si) {
        const auto& t = line.spans[si].text;
        size_t p = 0;
        while (p < t.size()) {
            auto c = next_cluster(t, p);
            bool space = (c.end - c.begin == 1 && t[c.begin] == ' ');
            pieces.push_back({si, c.begin, c.end, c.width, space, false});
            total += c.width;
            p = c.end;
        }
    }
    if (total <= width) return {line};

    {
        // The opportunities of the whole line's text, on the clusters that
        // start there.
        std::string text;
        for (const auto& s : line.spans) text += s.text;
        const std::vector<size_t> breaks = line_break_opportunities(text);
        size_t at = 0;
        size_t k = 0;
        size_t span_offset = 0;
        size_t span = 0;
        for (auto& pc : pieces) {
            while (span < pc.span) span_offset += line.spans[span++].text.size();
            at = span_offset + pc.begin;
            while (k < breaks.size() && breaks[k] < at) ++k;
            pc.opportunity = k < breaks.size() && breaks[k] == at;
        }
    }

    Lines out;
    auto emit = [&](size_t from, size_t to) {
        // Drop trailing spaces of the line.
        while (to > from && pieces[to - 1].space) --to;
        Line l;
        for (size_t i = from; i < to; ++i) {
            const auto& pc = pieces[i];
            l.append(std::string_view(line.spans[pc.span].text).substr(pc.begin, pc.end - pc.begin),
                     line.spans[pc.span].style);
        }
        out.push_back(std::move(l));
    };
    size_t start = 0;
    while (start < pieces.size()) {
        // The row takes pieces while what it shows (without the spaces at
        // its end, which hang past the width) fits, and ends at the last
        // opportunity before the piece that does not fit.
        int w = 0;
        size_t i = start;
        size_t last_break = start;
        for (; i < pieces.size(); ++i) {
            if (i > start && pieces[i].opportunity) last_break = i;
            w += pieces[i].width;
            if (!pieces[i].space && w > width) break;
        }
        if (i >= pieces.size()) {
            emit(start, pieces.size());
            break;
        }
        // No opportunity in the row: cut before the piece that does not fit
        // (a piece wider than the row stands alone).
        const bool soft = last_break > start;
        size_t next = soft ? last_break : std::max(i, start + 1);
        emit(start, next);
        start = next;
        while (start < pieces.size() && pieces[start].space) ++start;
        if (soft_starts && start < pieces.size()) soft_starts->push_back(soft);
    }
    if (out.empty()) out.emplace_back();
    return out;
}

Lines wrap_lines(const Lines& lines, int width) {
    Lines out;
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
        size_t n = prefix_fitting(s.text, width - w);
        out.append(std::string_view(s.text).substr(0, n), s.style);
        break;
    }
    return out;
}

Line restyle(const Line& line, const Style& base) {
    Line out;
    for (const auto& s : line.spans) out.append(s.text, base.patched(s.style));
    return out;
}

}  // namespace mrn::tui
