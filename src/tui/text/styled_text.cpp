#include "tui/text/styled_text.h"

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
    bool wide;
};

}  // namespace

Lines wrap_line(const Line& line, int width) {
    if (width <= 0) return {line};
    std::vector<Piece> pieces;
    int total = 0;
    for (size_t si = 0; si < line.spans.size(); ++si) {
        const auto& t = line.spans[si].text;
        size_t p = 0;
        while (p < t.size()) {
            auto c = next_cluster(t, p);
            bool space = (c.end - c.begin == 1 && t[c.begin] == ' ');
            pieces.push_back({si, c.begin, c.end, c.width, space, c.width == 2});
            total += c.width;
            p = c.end;
        }
    }
    if (total <= width) return {line};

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
        int w = 0;
        size_t i = start;
        size_t last_break = 0;  // index where the next line may start, 0 = none
        while (i < pieces.size() && w + pieces[i].width <= width) {
            w += pieces[i].width;
            if (pieces[i].space)
                last_break = i + 1;
            else if (pieces[i].wide && i + 1 > start)
                last_break = i + 1;
            else if (i > start && pieces[i - 1].wide)
                last_break = std::max(last_break, i);
            ++i;
        }
        if (i >= pieces.size()) {
            emit(start, pieces.size());
            break;
        }
        // The next piece does not fit.
        if (pieces[i].space) {
            emit(start, i);
            while (i < pieces.size() && pieces[i].space) ++i;
            start = i;
            continue;
        }
        if (pieces[i].wide && i > start) {
            emit(start, i);
            start = i;
            continue;
        }
        size_t next = (last_break > start) ? last_break : i;
        if (next == start) next = start + 1;  // a piece wider than the line
        emit(start, next);
        start = next;
        while (start < pieces.size() && pieces[start].space) ++start;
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
