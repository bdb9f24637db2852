#include "tui/markdown/renderer.h"

#include <md4c.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "tui/markdown/code_theme.h"
#include "tui/markdown/dialect.h"
#include "tui/markdown/entities.h"
#include "tui/markdown/highlight.h"
#include "tui/render/escape_writer.h"
#include "tui/text/width.h"

namespace mrn::tui {
namespace {

struct Palette {
    Color heading, link, quote, code_fg, code_bg, rule, bullet, table;
};

Palette palette(bool dark) {
    if (dark)
        return {*parse_color("#82aaff"), *parse_color("#89ddff"), *parse_color("#8a8a8a"), *parse_color("#f78c6c"),
                *parse_color("#2b2b2b"), *parse_color("#5a5a5a"), *parse_color("#ffcb6b"), *parse_color("#6a6a6a")};
    return {*parse_color("#0550ae"), *parse_color("#0969da"), *parse_color("#6e7781"), *parse_color("#b3261e"),
            *parse_color("#eaeef2"), *parse_color("#afb8c1"), *parse_color("#953800"), *parse_color("#8c959f")};
}

Style code_background(const CodeTheme& code) {
    Style bg;
    bg.bg = code.background;
    return bg;
}

// One source line of a code block as rows of `w` cells on the block's
// background: long lines are cut at the width, not wrapped at words.
void append_code_rows(const Line& l, int w, const Style& bg, Lines& out) {
    const int inner = std::max(1, w - 2);
    Lines parts;
    Line cur;
    int cw = 0;
    for (const auto& s : l.spans) {
        size_t p = 0;
        while (p < s.text.size()) {
            auto c = next_cluster(s.text, p);
            if (cw + c.width > inner && cw > 0) {
                parts.push_back(std::move(cur));
                cur = Line{};
                cw = 0;
            }
            cur.append(std::string_view(s.text).substr(c.begin, c.end - c.begin), s.style);
            cw += c.width;
            p = c.end;
        }
    }
    parts.push_back(std::move(cur));
    for (auto& part : parts) {
        Line row;
        row.append(" ", bg);
        for (auto& s : part.spans) row.append(s.text, bg.patched(s.style));
        const int pad = w - row.width();
        if (pad > 0) row.append(std::string(static_cast<size_t>(pad), ' '), bg);
        out.push_back(std::move(row));
    }
}

// The one row of a code block without lines.
Line blank_code_row(int w, const Style& bg) {
    Line row;
    row.append(std::string(static_cast<size_t>(std::max(1, w)), ' '), bg);
    return row;
}

struct Container {
    bool quote = false;
    std::string first;  // list marker, or the quote bar
    std::string cont;
    bool first_pending = true;
    Style style;
};

struct ListInfo {
    bool ordered = false;
    unsigned next = 1;
    bool tight = true;
    char delim = '.';
    int items = 0;
};

enum class Leaf { None, Para, Heading, Code, Html, Table };

struct TableCell {
    Line text;
    MD_ALIGN align = MD_ALIGN_DEFAULT;
};

using TableRow = std::vector<TableCell>;

// The widest cell of each column (at least 1), over every row.
void widen(std::vector<int>& natural, const TableRow& row) {
    if (natural.size() < row.size()) natural.resize(row.size(), 1);
    for (size_t i = 0; i < row.size(); ++i) natural[i] = std::max(natural[i], row[i].text.width());
}

std::vector<int> natural_widths(const std::vector<TableRow>& rows) {
    std::vector<int> natural;
    for (const auto& r : rows) widen(natural, r);
    return natural;
}

// The drawn column widths for the natural ones in `avail` cells with the
// borders: the widest column gives up a cell until the table fits.
std::vector<int> table_widths(std::vector<int> cw, int avail) {
    const int n = static_cast<int>(cw.size());
    int target = std::max(avail - 1 - 3 * n, n);
    int sum = 0;
    for (int x : cw) sum += x;
    while (sum > target) {
        auto it = std::max_element(cw.begin(), cw.end());
        if (*it <= 1) break;
        --*it;
        --sum;
    }
    return cw;
}

Style table_border(const Palette& pal) {
    Style border;
    border.fg = pal.table;
    return border;
}

// The bars of the block quotes a block stands in, before each of its lines
// as the whole render draws them: "▌ " for each quote before a line of
// content, and the bars alone (no trailing blank) on a blank line between
// two of its blocks.
struct QuoteFrame {
    QuoteFrame(int q, const MarkdownTheme& t) : quotes(std::max(0, q)) { bar.fg = palette(t.dark).quote; }
    // The cells left for the block in `width`.
    [[nodiscard]] int inside(int width) const { return std::max(1, std::max(1, width) - 2 * quotes); }
    [[nodiscard]] Line framed(const Line& l) const {
        if (quotes == 0) return l;
        Line out;
        out.append(bars(), bar);
        out.append(l);
        return out;
    }
    // (A row that goes on is not copied.)
    [[nodiscard]] Line framed(Line&& l) const {
        if (quotes == 0) return std::move(l);
        return framed(static_cast<const Line&>(l));
    }
    // Frames the lines of `lines` from `from` on.
    void frame(Lines& lines, size_t from) const {
        if (quotes == 0) return;
        for (size_t i = from; i < lines.size(); ++i) lines[i] = framed(lines[i]);
    }
    [[nodiscard]] Line blank() const {
        Line out;
        if (quotes > 0) {
            std::string b = bars();
            b.pop_back();
            out.append(b, bar);
        }
        return out;
    }
    [[nodiscard]] std::string bars() const {
        std::string b;
        for (int i = 0; i < quotes; ++i) b += "▌ ";
        return b;
    }
    int quotes;
    Style bar;
};

Line table_rule(const std::vector<int>& cw, const char* l, const char* m, const char* r, const Style& border) {
    Line line;
    std::string s = l;
    for (size_t i = 0; i < cw.size(); ++i) {
        for (int k = 0; k < cw[i] + 2; ++k) s += "─";
        s += i + 1 < cw.size() ? m : r;
    }
    line.append(s, border);
    return line;
}

// The lines of one row: each cell wrapped in its column and aligned.
void table_row_lines(const TableRow& r, const std::vector<int>& cw, const Style& border, Lines& out) {
    const size_t n = cw.size();
    std::vector<Lines> cells(n);
    size_t h = 1;
    for (size_t i = 0; i < n; ++i) {
        cells[i] = i < r.size() ? wrap_line(r[i].text, cw[i]) : Lines{Line{}};
        h = std::max(h, cells[i].size());
    }
    for (size_t k = 0; k < h; ++k) {
        Line line;
        line.append("│", border);
        for (size_t i = 0; i < n; ++i) {
            Line c = k < cells[i].size() ? crop_line(cells[i][k], cw[i]) : Line{};
            int free = cw[i] - c.width();
            int left = 0;
            MD_ALIGN a = i < r.size() ? r[i].align : MD_ALIGN_DEFAULT;
            if (a == MD_ALIGN_CENTER)
                left = free / 2;
            else if (a == MD_ALIGN_RIGHT)
                left = free;
            line.append(std::string(static_cast<size_t>(left + 1), ' '));
            line.append(c);
            line.append(std::string(static_cast<size_t>(free - left + 1), ' '));
            line.append("│", border);
        }
        out.push_back(std::move(line));
    }
}

struct MdRenderer {
    int width;
    const MarkdownTheme& theme;
    const CodeTheme& code;
    Palette pal;
    Lines out;
    std::vector<Container> containers;
    std::vector<ListInfo> lists;
    bool need_blank = false;
    bool any = false;
    // Containers that hold both the previous leaf block and the next one:
    // the blank line between them is drawn inside these only.
    size_t shared_depth = 0;

    Leaf leaf = Leaf::None;
    bool implicit = false;  // a paragraph md4c does not report (tight lists)
    int heading = 0;
    std::vector<Style> styles{Style{}};
    std::vector<size_t> block_styles;  // the depth of `styles` where each open block began
    // The spans entered and not yet left in the open leaf block (spans hold
    // no blocks).
    size_t open_spans = 0;
    Lines para;
    std::string code_text;
    std::string code_lang;

    std::vector<std::vector<TableCell>> rows;
    size_t header_rows = 0;
    bool in_head = false;
    bool in_cell = false;

    // Code blocks are collected (language, text) instead of drawn.
    bool capture = false;
    std::vector<std::pair<std::string, std::string>> captured_blocks;
    // Tables are collected (their rows, the header first) instead of drawn.
    bool capture_tables = false;
    std::vector<std::vector<TableRow>> captured_tables;
    // The kinds of the blocks at the top level, in order.
    std::vector<MD_BLOCKTYPE> top_blocks;
    // A list at the top level: drawn loose even when the parser finds it
    // tight, its items after the first numbered `list_number_skip` further
    // on; whether the parser found it tight, and where each of its items
    // begins in `out`.
    bool list_force_loose = false;
    int list_number_skip = 0;
    bool top_list_tight = true;
    std::vector<size_t> top_item_starts;
    int block_depth = 0;
    // Paragraphs at the top level are collected (their lines split at hard
    // breaks, not wrapped) instead of drawn, and `open_marks` tells whether
    // the text shows a mark that a later closer could still pair with.
    bool capture_paras = false;
    std::vector<Lines> captured_paras;
    bool open_marks = false;
    // Where the first of those marks stands in the text parsed (std::string::npos
    // for none), when the parser's text is that text byte for byte.
    size_t first_open = std::string::npos;
    const char* source = nullptr;
    size_t source_size = 0;

    // `quotes`: the text is the inside of that many block quotes.
    MdRenderer(int w, const MarkdownTheme& t, int quotes = 0)
        : width(std::max(1, w)), theme(t), code(code_theme(t.code_theme)), pal(palette(t.dark)) {
        for (int i = 0; i < quotes; ++i) open_quote();
        base_containers = containers.size();
    }
    size_t base_containers = 0;

    void open_quote() {
        Container c;
        c.quote = true;
        c.first = c.cont = "▌ ";
        c.style.fg = pal.quote;
        containers.push_back(c);
        push(Style{pal.quote, {}, kItalic, 0});
    }

    [[nodiscard]] int prefix_width() const {
        int w = 0;
        for (const auto& c : containers) w += display_width(c.cont);
        return w;
    }
    [[nodiscard]] int avail() const { return std::max(1, width - prefix_width()); }

    Line prefix(bool blank) {
        Line l;
        size_t depth = 0;
        for (auto& c : containers) {
            if (blank && depth++ >= shared_depth) break;
            if (c.quote)
                l.append(c.first, c.style);
            else if (blank)
                l.append(c.cont);
            else
                l.append(c.first_pending ? c.first : c.cont, c.first_pending ? c.style : Style{});
        }
        if (!blank)
            for (auto& c : containers) c.first_pending = false;
        if (blank) {
            // No trailing blanks on an empty line.
            while (!l.spans.empty()) {
                auto& t = l.spans.back().text;
                while (!t.empty() && t.back() == ' ') t.pop_back();
                if (!t.empty()) break;
                l.spans.pop_back();
            }
        }
        return l;
    }

    void emit(const Line& content) {
        Line l = prefix(false);
        l.append(content);
        out.push_back(std::move(l));
    }

    void begin_leaf(Leaf k) {
        if (need_blank && any) out.push_back(prefix(true));
        need_blank = false;
        leaf = k;
        para.assign(1, Line{});
    }

    void pop_container() {
        if (!containers.empty()) containers.pop_back();
        shared_depth = std::min(shared_depth, containers.size());
    }

    void end_leaf() {
        shared_depth = containers.size();
        leaf = Leaf::None;
        implicit = false;
        need_blank = true;
        any = true;
    }

    Style current() const { return styles.back(); }
    void push(const Style& s) { styles.push_back(styles.back().patched(s)); }
    void pop() {
        if (styles.size() > 1) styles.pop_back();
    }

    void flush_text_leaf() {
        if (capture_paras && leaf == Leaf::Para && containers.size() == base_containers) {
            captured_paras.push_back(std::move(para));
            para.clear();
            end_leaf();
            return;
        }
        for (const auto& l : para)
            for (const auto& w : wrap_line(l, avail())) emit(w);
        end_leaf();
    }

    void flush_implicit() {
        if (implicit && leaf == Leaf::Para) flush_text_leaf();
    }

    void text(MD_TEXTTYPE type, std::string_view t) {
        if (leaf == Leaf::Code || leaf == Leaf::Html) {
            code_text.append(t);
            return;
        }
        if (leaf == Leaf::None && !in_cell) {
            begin_leaf(Leaf::Para);
            implicit = true;
        }
        Line& target = in_cell ? rows.back().back().text : para.back();
        if (capture_paras) note_marks(type, t);
        switch (type) {
            case MD_TEXT_SOFTBR:
                target.append(" ", current());
                break;
            case MD_TEXT_BR:
                if (in_cell)
                    target.append(" ", current());
                else
                    para.emplace_back();
                break;
            case MD_TEXT_NULLCHAR:
                target.append("\xEF\xBF\xBD", current());
                break;
            case MD_TEXT_ENTITY:
                target.append(decode_entity(t), current());
                break;
            default: {
                std::string clean;
                for (char c : t) clean += (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
                target.append(clean, current());
            }
        }
    }

    // A delimiter left as text may still pair with one that comes later,
    // except an underscore inside a word. A pipe may make a table of the
    // paragraph's first line, even inside a code span.
    void note_marks(MD_TEXTTYPE type, std::string_view t) {
        if (type == MD_TEXT_CODE) {
            if (const size_t bar = t.find('|'); bar != std::string_view::npos) open_mark(t.data() + bar);
            return;
        }
        if (type != MD_TEXT_NORMAL) return;
        auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
        for (size_t i = 0; i < t.size(); ++i) {
            switch (t[i]) {
                case '_':
                    if (i == 0 || i + 1 == t.size() || !alnum(t[i - 1]) || !alnum(t[i + 1])) open_mark(t.data() + i);
                    break;
                case '*':
                case '~':
                case '`':
                case '[':
                case ']':
                case '<':
                case '|':
                    open_mark(t.data() + i);
                    break;
                default:
                    break;
            }
        }
    }

    // A mark left open at `at`: where it stands in the parsed text, when `at`
    // points there (0, the earliest, when it does not).
    void open_mark(const char* at) {
        open_marks = true;
        const size_t offset =
            source != nullptr && at >= source && at < source + source_size ? static_cast<size_t>(at - source) : 0;
        first_open = std::min(first_open, offset);
    }

    // A link's destination and title take part in pairing as its text does:
    // a later closer pairs with a mark there (and hides both), and a code
    // span, autolink or raw HTML opened there takes the link apart.
    void note_link_marks(const MD_ATTRIBUTE& a) {
        if (capture_paras && a.text != nullptr) note_marks(MD_TEXT_NORMAL, std::string_view(a.text, a.size));
    }

    void enter_block(MD_BLOCKTYPE type, void* detail) {
        if (block_depth++ == 1) top_blocks.push_back(type);
        block_styles.push_back(styles.size());
        if (type != MD_BLOCK_DOC && type != MD_BLOCK_TABLE && type != MD_BLOCK_THEAD && type != MD_BLOCK_TBODY &&
            type != MD_BLOCK_TR && type != MD_BLOCK_TH && type != MD_BLOCK_TD)
            flush_implicit();
        switch (type) {
            case MD_BLOCK_QUOTE:
                open_quote();
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL: {
                ListInfo li;
                li.ordered = type == MD_BLOCK_OL;
                if (li.ordered) {
                    auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
                    li.next = d->start;
                    li.tight = d->is_tight != 0;
                    li.delim = d->mark_delimiter;
                } else {
                    li.tight = static_cast<MD_BLOCK_UL_DETAIL*>(detail)->is_tight != 0;
                }
                if (block_depth == 2) {
                    top_list_tight = li.tight;
                    if (list_force_loose) li.tight = false;
                }
                // No blank line between an item's text and its nested list in a
                // tight list; one that opens the item keeps the item's own.
                const bool nested_in_tight =
                    !lists.empty() && lists.back().tight && !containers.empty() && !containers.back().first_pending;
                lists.push_back(li);
                if (nested_in_tight) need_blank = false;
                break;
            }
            case MD_BLOCK_LI: {
                auto* d = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
                if (lists.empty()) lists.push_back({});
                ListInfo& li = lists.back();
                if (block_depth == 3) {
                    top_item_starts.push_back(out.size());
                    if (li.items == 1) li.next = static_cast<unsigned>(static_cast<int>(li.next) + list_number_skip);
                }
                std::string marker;
                if (li.ordered) {
                    marker = std::to_string(li.next++) + li.delim + " ";
                } else {
                    static const char* bullets[] = {"• ", "◦ ", "▪ "};
                    marker = bullets[(lists.size() - 1) % 3];
                }
                if (d->is_task) marker += (d->task_mark == 'x' || d->task_mark == 'X') ? "☑ " : "☐ ";
                Container c;
                c.first = marker;
                c.cont = std::string(static_cast<size_t>(display_width(marker)), ' ');
                c.style.fg = pal.bullet;
                containers.push_back(c);
                if (li.tight && li.items > 0) need_blank = false;
                ++li.items;
                break;
            }
            case MD_BLOCK_HR: {
                begin_leaf(Leaf::Para);
                std::string rule;
                for (int i = 0; i < avail(); ++i) rule += "─";
                Line l;
                l.append(rule, Style{pal.rule, {}, 0, 0});
                emit(l);
                end_leaf();
                break;
            }
            case MD_BLOCK_H: {
                heading = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
                begin_leaf(Leaf::Heading);
                Style h;
                h.attrs = kBold;
                if (heading <= 2) h.fg = pal.heading;
                if (heading == 1) h.attrs |= kUnderline;
                if (heading >= 4) h.attrs |= kItalic;
                push(h);
                break;
            }
            case MD_BLOCK_CODE: {
                auto* d = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
                begin_leaf(Leaf::Code);
                code_text.clear();
                code_lang.assign(d->lang.text ? std::string_view(d->lang.text, d->lang.size) : std::string_view());
                break;
            }
            case MD_BLOCK_HTML:
                begin_leaf(Leaf::Html);
                code_text.clear();
                break;
            case MD_BLOCK_P:
                if (!in_cell) begin_leaf(Leaf::Para);
                break;
            case MD_BLOCK_TABLE:
                begin_leaf(Leaf::Table);
                rows.clear();
                header_rows = 0;
                break;
            case MD_BLOCK_THEAD:
                in_head = true;
                break;
            case MD_BLOCK_TR:
                rows.emplace_back();
                if (in_head) ++header_rows;
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD: {
                if (rows.empty()) rows.emplace_back();
                TableCell c;
                c.align = static_cast<MD_BLOCK_TD_DETAIL*>(detail)->align;
                rows.back().push_back(c);
                in_cell = true;
                if (type == MD_BLOCK_TH) push(Style{{}, {}, kBold, 0});
                break;
            }
            default:
                break;
        }
    }

    void leave_block(MD_BLOCKTYPE type) {
        --block_depth;
        leave_block_kind(type);
        // A span the parser opened in the block and never closed (it does
        // so around some autolinks) ends with the block.
        open_spans = 0;
        if (!block_styles.empty()) {
            styles.resize(std::max<size_t>(1, std::min(styles.size(), block_styles.back())));
            block_styles.pop_back();
        }
    }

    void leave_block_kind(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_QUOTE:
                flush_implicit();
                pop_container();
                pop();
                need_blank = true;
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                flush_implicit();
                if (!lists.empty()) lists.pop_back();
                need_blank = true;
                break;
            case MD_BLOCK_LI:
                flush_implicit();
                // An empty item still shows its marker.
                if (!containers.empty() && containers.back().first_pending) {
                    begin_leaf(Leaf::Para);
                    emit(Line{});
                    end_leaf();
                }
                pop_container();
                break;
            case MD_BLOCK_H:
                pop();
                flush_text_leaf();
                break;
            case MD_BLOCK_P:
                if (!in_cell && leaf == Leaf::Para) flush_text_leaf();
                break;
            case MD_BLOCK_HTML: {
                Lines lines = plain_lines(code_text);
                if (!lines.empty() && lines.back().empty()) lines.pop_back();
                para = lines;
                flush_text_leaf();
                break;
            }
            case MD_BLOCK_CODE:
                flush_code();
                break;
            case MD_BLOCK_THEAD:
                in_head = false;
                break;
            case MD_BLOCK_TH:
                pop();
                in_cell = false;
                break;
            case MD_BLOCK_TD:
                in_cell = false;
                break;
            case MD_BLOCK_TABLE:
                flush_table();
                break;
            default:
                break;
        }
    }

    void flush_code() {
        if (capture) {
            captured_blocks.push_back({code_lang, code_text});
            end_leaf();
            return;
        }
        const int w = avail();
        const Style bg = code_background(code);
        Lines src = highlight_code(code_text, code_lang, code);
        Lines drawn;
        for (const auto& l : src) append_code_rows(l, w, bg, drawn);
        if (src.empty()) drawn.push_back(blank_code_row(w, bg));
        for (const auto& row : drawn) emit(row);
        end_leaf();
    }

    void flush_table() {
        if (capture_tables) {
            captured_tables.push_back(std::move(rows));
            rows.clear();
            end_leaf();
            return;
        }
        const std::vector<int> cw = table_widths(natural_widths(rows), avail());
        if (cw.empty()) {
            end_leaf();
            return;
        }
        const Style border = table_border(pal);
        emit(table_rule(cw, "┌", "┬", "┐", border));
        Lines drawn;
        for (size_t ri = 0; ri < rows.size(); ++ri) {
            drawn.clear();
            table_row_lines(rows[ri], cw, border, drawn);
            for (const auto& l : drawn) emit(l);
            if (ri + 1 == header_rows && rows.size() > header_rows) emit(table_rule(cw, "├", "┼", "┤", border));
        }
        emit(table_rule(cw, "└", "┴", "┘", border));
        end_leaf();
    }

    void enter_span(MD_SPANTYPE type, void* detail) {
        ++open_spans;
        Style s;
        switch (type) {
            case MD_SPAN_EM:
                s.attrs = kItalic;
                break;
            case MD_SPAN_STRONG:
                s.attrs = kBold;
                break;
            case MD_SPAN_DEL:
                s.attrs = kStrike;
                break;
            case MD_SPAN_U:
                s.attrs = kUnderline;
                break;
            case MD_SPAN_CODE:
                s.fg = pal.code_fg;
                s.bg = pal.code_bg;
                break;
            case MD_SPAN_A: {
                auto* d = static_cast<MD_SPAN_A_DETAIL*>(detail);
                note_link_marks(d->href);
                note_link_marks(d->title);
                s.fg = pal.link;
                s.attrs = kUnderline;
                s.link = link_id(std::string_view(d->href.text ? d->href.text : "", d->href.size));
                if (leaf == Leaf::None && !in_cell) {
                    begin_leaf(Leaf::Para);  // as text() would: the link opens the paragraph
                    implicit = true;
                }
                links.push_back(
                    {std::string(d->href.text ? d->href.text : "", d->href.size), link_text_line(), link_text_size()});
                break;
            }
            case MD_SPAN_IMG: {
                auto* d = static_cast<MD_SPAN_IMG_DETAIL*>(detail);
                note_link_marks(d->src);
                note_link_marks(d->title);
            }
                s.attrs = kItalic;
                push(s);
                text(MD_TEXT_NORMAL, "🖼 ");
                return;
            default:
                break;
        }
        push(s);
    }

    void leave_span(MD_SPANTYPE type) {
        // The parser also leaves a span it never entered: an emphasis whose
        // opener is in an autolink and whose closer follows it. Popping for
        // it took off the style of the block (of the quotes around the
        // text), and the next paragraph of the text lost it.
        if (open_spans == 0) return;
        --open_spans;
        pop();
        if (type != MD_SPAN_A || links.empty()) return;
        const OpenLink link = std::move(links.back());
        links.pop_back();
        if (!theme.link_addresses || !EscapeWriter::linkable(link.href)) return;
        // The text of the link, as far as it went on its line: an address
        // shown as the text already needs no repeat.
        std::string shown;
        if (link_text_line() == link.line) {
            const Line& target = in_cell ? rows.back().back().text : para.back();
            shown = target.plain().substr(std::min(link.offset, target.plain().size()));
        }
        const std::string_view bare =
            std::string_view(link.href).starts_with("mailto:") ? std::string_view(link.href).substr(7) : link.href;
        if (shown == link.href || shown == bare) return;
        Style dim = current();
        dim.attrs |= kDim;
        Line& target = in_cell ? rows.back().back().text : para.back();
        std::string clean;
        for (char c : link.href) clean += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
        target.append(" (" + clean + ")", dim);
    }

    // Where the text of a link began: its line of the paragraph (or -1 in
    // a table cell) and the bytes before it there.
    struct OpenLink {
        std::string href;
        long line = 0;
        size_t offset = 0;
    };
    std::vector<OpenLink> links;
    [[nodiscard]] long link_text_line() const { return in_cell ? -1 : static_cast<long>(para.size()) - 1; }
    [[nodiscard]] size_t link_text_size() const {
        if (in_cell) return rows.empty() || rows.back().empty() ? 0 : rows.back().back().text.plain().size();
        return para.empty() ? 0 : para.back().plain().size();
    }
};

int cb_enter_block(MD_BLOCKTYPE t, void* d, void* u) {
    static_cast<MdRenderer*>(u)->enter_block(t, d);
    return 0;
}
int cb_leave_block(MD_BLOCKTYPE t, void*, void* u) {
    static_cast<MdRenderer*>(u)->leave_block(t);
    return 0;
}
int cb_enter_span(MD_SPANTYPE t, void* d, void* u) {
    static_cast<MdRenderer*>(u)->enter_span(t, d);
    return 0;
}
int cb_leave_span(MD_SPANTYPE t, void*, void* u) {
    static_cast<MdRenderer*>(u)->leave_span(t);
    return 0;
}
int cb_text(MD_TEXTTYPE t, const MD_CHAR* text, MD_SIZE size, void* u) {
    static_cast<MdRenderer*>(u)->text(t, std::string_view(text, size));
    return 0;
}

void parse(std::string_view text, MdRenderer& r) {
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MARKDOWN_DIALECT;
    parser.enter_block = cb_enter_block;
    parser.leave_block = cb_leave_block;
    parser.enter_span = cb_enter_span;
    parser.leave_span = cb_leave_span;
    parser.text = cb_text;
    std::string valid = sanitize_utf8(text);
    if (valid.size() == text.size()) {
        r.source = valid.data();
        r.source_size = valid.size();
    }
    md_parse(valid.data(), static_cast<MD_SIZE>(valid.size()), &parser, &r);
    r.flush_implicit();
}

}  // namespace

std::optional<std::string> quote_inside(std::string_view text, std::string_view* after) {
    std::string inside;
    bool ended = false;  // after a blank line
    size_t p = 0;
    while (p < text.size()) {
        size_t e = text.find('\n', p);
        e = e == std::string_view::npos ? text.size() : e + 1;
        const std::string_view line = text.substr(p, e - p);
        p = e;
        const size_t visible = line.find_first_not_of(" \t\r\n");
        if (visible == std::string_view::npos) {
            ended = true;
            continue;
        }
        if (line.find("]:") != std::string_view::npos) return std::nullopt;
        if (ended) {
            // An incomplete last line after the blank line is a block of its
            // own (unless it is indented or may define a link reference).
            if (after == nullptr || p != text.size() || line.back() == '\n' || visible != 0 || line[0] == '[')
                return std::nullopt;
            *after = line;
            return inside;
        }
        size_t i = 0;
        while (i < line.size() && i < 3 && line[i] == ' ') ++i;
        if (i >= line.size() || line[i] != '>') return std::nullopt;
        ++i;
        if (i < line.size() && line[i] == ' ') ++i;
        // (A tab in the blanks that indent what follows counts its columns
        // from the line's start: taken off the marker, it would count others.)
        const std::string_view rest = line.substr(i);
        const size_t lead = rest.find_first_not_of(' ');
        if (lead != std::string_view::npos && rest[lead] == '\t') return std::nullopt;
        inside.append(rest);
    }
    return inside;
}

namespace {

// The pieces of `text` rendered one by one (inside `quotes` block quotes), a
// blank line between them.
Lines render_pieces(std::string_view text, int width, const MarkdownTheme& theme, int quotes) {
    const Line blank = QuoteFrame(quotes, theme).blank();
    Lines out;
    auto starts = block_starts(text);
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
        Lines piece = render_markdown_piece(text.substr(starts[i], end - starts[i]), width, theme, quotes);
        if (piece.empty()) continue;
        if (!out.empty()) out.push_back(blank);
        for (auto& l : piece) out.push_back(std::move(l));
    }
    return out;
}

}  // namespace

Lines render_markdown_piece(std::string_view text, int width, const MarkdownTheme& theme, int quotes) {
    // A block quote alone shows what stands inside it as a text of its own,
    // and an incomplete line after it is a block of its own.
    if (text.find_first_not_of(' ') != std::string_view::npos && text[text.find_first_not_of(' ')] == '>') {
        std::string_view after;
        if (auto inside = quote_inside(text, &after)) {
            Lines out = render_pieces(*inside, width, theme, quotes + 1);
            if (!after.empty()) {
                Lines next = render_markdown_piece(after, width, theme, quotes);
                if (!out.empty() && !next.empty()) out.push_back(QuoteFrame(quotes, theme).blank());
                for (auto& l : next) out.push_back(std::move(l));
            }
            return out;
        }
    }
    MdRenderer r(width, theme, quotes);
    parse(text, r);
    return std::move(r.out);
}

struct CodeBlockStream::Impl {
    Impl(std::string opening, int w, const MarkdownTheme& t, int quotes)
        : opening_line(std::move(opening)),
          frame(quotes, t),
          width(frame.inside(w)),
          theme(t),
          code(code_theme(t.code_theme)),
          bg(code_background(code)),
          highlighter(language_of(opening_line, t), code) {}

    // The code text of `lines` in this block (the opening line's indent
    // taken off, as the parser does it).
    std::string code_text(std::string_view lines) const {
        if (verbatim(lines)) return std::string(lines);
        MdRenderer r(width, theme);
        r.capture = true;
        std::string text = opening_line;
        text.append(lines);
        parse(text, r);
        return r.captured_blocks.empty() ? std::string() : std::move(r.captured_blocks.front().second);
    }

    // Whether the parser takes `lines` as they are (so that they need not
    // be parsed): a fence at the margin takes off no indent, as long as no
    // line may close it (a fence character after at most three blanks) and
    // none holds a NUL or a byte that is not UTF-8 (drawn as U+FFFD).
    bool verbatim(std::string_view lines) const {
        if (opening_line.empty() || (opening_line[0] != '`' && opening_line[0] != '~')) return false;
        if (lines.find('\0') != std::string_view::npos) return false;
        for (size_t p = 0; p < lines.size();) {
            size_t q = p;
            while (q < lines.size() && q - p < 4 && (lines[q] == ' ' || lines[q] == '\t')) ++q;
            if (q < lines.size() && (lines[q] == '`' || lines[q] == '~')) return false;
            const size_t e = lines.find('\n', p);
            if (e == std::string_view::npos) break;
            p = e + 1;
        }
        return sanitize_utf8(lines).size() == lines.size();
    }

    static std::string language_of(const std::string& opening_line, const MarkdownTheme& t) {
        MdRenderer r(1, t);
        r.capture = true;
        parse(opening_line, r);
        return r.captured_blocks.empty() ? std::string() : r.captured_blocks.front().first;
    }

    Lines rows(const Lines& src) const {
        Lines out;
        for (const auto& l : src) append_code_rows(l, width, bg, out);
        frame.frame(out, 0);
        return out;
    }

    std::string opening_line;
    QuoteFrame frame;
    int width;
    MarkdownTheme theme;
    const CodeTheme& code;
    Style bg;
    CodeHighlighter highlighter;
    size_t source_lines = 0;
};

CodeBlockStream::CodeBlockStream(std::string opening_line, int width, const MarkdownTheme& theme, int quotes)
    : impl_(std::make_unique<Impl>(std::move(opening_line), width, theme, quotes)) {}

CodeBlockStream::~CodeBlockStream() = default;

Lines CodeBlockStream::feed(std::string_view lines) {
    const Lines src = impl_->highlighter.next(impl_->code_text(lines));
    impl_->source_lines += src.size();
    return impl_->rows(src);
}

Lines CodeBlockStream::peek(std::string_view partial) {
    Lines src;
    if (!partial.empty()) src = impl_->highlighter.peek(impl_->code_text(partial));
    if (impl_->source_lines == 0 && src.empty()) return {impl_->frame.framed(blank_code_row(impl_->width, impl_->bg))};
    return impl_->rows(src);
}

struct TableStream::Impl {
    Impl(std::string h, int w, const MarkdownTheme& t, int q)
        : head(std::move(h)),
          width(std::max(1, w)),
          theme(t),
          quotes(q),
          frame(q, t),
          border(table_border(palette(t.dark))) {}

    // What the parser makes of the head and `line`: the table's rows, or
    // nothing when the text is not one table alone.
    std::optional<std::vector<TableRow>> parse_rows(std::string_view line) const {
        MdRenderer r(width, theme, quotes);
        r.capture_tables = true;
        std::string text = head;
        text.append(line);
        parse(text, r);
        if (r.top_blocks.size() != 1 || r.top_blocks[0] != MD_BLOCK_TABLE || r.captured_tables.size() != 1)
            return std::nullopt;
        return std::move(r.captured_tables[0]);
    }

    static bool blank(std::string_view l) {
        return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    }

    // The lines of row `r` at the column widths `cw`, framed, after `out`.
    void row_lines(const TableRow& r, const std::vector<int>& cw, Lines& out) const {
        const size_t from = out.size();
        table_row_lines(r, cw, border, out);
        frame.frame(out, from);
    }
    [[nodiscard]] Line rule(const std::vector<int>& cw, const char* l, const char* m, const char* r) const {
        return frame.framed(table_rule(cw, l, m, r, border));
    }

    std::string head;
    int width;
    MarkdownTheme theme;
    int quotes;
    QuoteFrame frame;
    Style border;
    std::vector<TableRow> rows;  // the header, then the complete rows
    std::vector<int> natural;    // over `rows`
    bool ended = false;          // a blank line came

    // The table drawn with one set of column widths: the top rule, the
    // header and the first `rows` complete rows (after the rule below the
    // header), `end` lines. An open row may widen a column for a while (a
    // cell's emphasis not closed yet, say), so a few of these are kept and
    // each is extended by the rows that came since it was last shown.
    struct Drawn {
        std::vector<int> cw;
        Lines lines;  // empty while they are in `out`
        size_t rows = 0;
        size_t end = 0;
        uint64_t used = 0;
    };
    static constexpr size_t kKeptLayouts = 4;
    std::vector<Drawn> drawn;
    // The one whose lines `out` holds from `at`, if any.
    std::optional<size_t> shown;
    uint64_t clock = 0;
    size_t layouts = 0;

    // Someone else wrote over the lines shown.
    void forget_shown() {
        if (shown) drawn.erase(drawn.begin() + static_cast<std::ptrdiff_t>(*shown));
        shown.reset();
    }
};

TableStream::TableStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TableStream::~TableStream() = default;

std::unique_ptr<TableStream> TableStream::open(std::string_view head, int width, const MarkdownTheme& theme,
                                               int quotes) {
    auto impl = std::make_unique<Impl>(std::string(head), width, theme, quotes);
    auto rows = impl->parse_rows({});
    if (!rows || rows->size() != 1 || rows->front().empty()) return nullptr;
    impl->rows = std::move(*rows);
    impl->natural = natural_widths(impl->rows);
    return std::unique_ptr<TableStream>(new TableStream(std::move(impl)));
}

bool TableStream::add_line(std::string_view line) {
    Impl& t = *impl_;
    if (Impl::blank(line)) {
        t.ended = true;
        return true;
    }
    if (t.ended) return false;
    auto rows = t.parse_rows(line);
    if (!rows || rows->size() != 2) return false;
    widen(t.natural, (*rows)[1]);
    t.rows.push_back(std::move((*rows)[1]));
    return true;
}

bool TableStream::show(Lines& out, size_t at, std::string_view partial) {
    Impl& t = *impl_;
    std::optional<TableRow> last_row;
    Lines after;
    if (!Impl::blank(partial)) {
        if (t.ended) {
            // A block of its own once its line is complete; a link
            // reference definition would reach back into the table, and an
            // indented line continues this block.
            const char c = partial.front();
            if (c == ' ' || c == '\t' || c == '[') {
                t.forget_shown();
                return false;
            }
            after = render_markdown_piece(partial, t.width, t.theme, t.quotes);
        } else {
            auto rows = t.parse_rows(partial);
            if (!rows || rows->size() > 2) {
                t.forget_shown();
                return false;
            }
            if (rows->size() == 2) last_row = std::move((*rows)[1]);
        }
    }
    std::vector<int> natural = t.natural;
    if (last_row) widen(natural, *last_row);
    const std::vector<int> cw = table_widths(std::move(natural), t.frame.inside(t.width));
    if (t.shown && t.drawn[*t.shown].cw != cw) {
        Impl::Drawn& d = t.drawn[*t.shown];
        const auto first = out.begin() + static_cast<std::ptrdiff_t>(at);
        auto kept = std::find_if(t.drawn.begin(), t.drawn.end(), [&](const Impl::Drawn& k) { return k.cw == cw; });
        if (kept != t.drawn.end()) {
            // Trade the lines shown for the ones kept of that layout: they
            // change places (an open row widens a column now and then, and
            // each of the two layouts is shown by turns).
            Lines& aside = kept->lines;
            const size_t shown_end = d.end;
            const size_t kept_end = aside.size();
            const size_t both = std::min(shown_end, kept_end);
            std::swap_ranges(first, first + static_cast<std::ptrdiff_t>(both), aside.begin());
            if (shown_end > both) {
                aside.insert(aside.end(), std::make_move_iterator(first + static_cast<std::ptrdiff_t>(both)),
                             std::make_move_iterator(first + static_cast<std::ptrdiff_t>(shown_end)));
                out.resize(at + both);
            } else {
                out.resize(at + both);
                out.insert(out.end(), std::make_move_iterator(aside.begin() + static_cast<std::ptrdiff_t>(both)),
                           std::make_move_iterator(aside.end()));
                aside.resize(both);
            }
            d.lines = std::move(aside);
            aside.clear();
            t.shown = static_cast<size_t>(kept - t.drawn.begin());
        } else {
            // Put the lines shown aside.
            d.lines.assign(std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(d.end)));
            t.shown.reset();
        }
    }
    if (!t.shown) {
        auto it = std::find_if(t.drawn.begin(), t.drawn.end(), [&](const Impl::Drawn& d) { return d.cw == cw; });
        if (it == t.drawn.end()) {
            if (t.drawn.size() == Impl::kKeptLayouts)
                t.drawn.erase(
                    std::min_element(t.drawn.begin(), t.drawn.end(),
                                     [](const Impl::Drawn& a, const Impl::Drawn& b) { return a.used < b.used; }));
            Impl::Drawn d;
            d.cw = cw;
            d.lines.push_back(t.rule(cw, "┌", "┬", "┐"));
            t.row_lines(t.rows[0], cw, d.lines);
            d.end = d.lines.size();
            t.drawn.push_back(std::move(d));
            it = t.drawn.end() - 1;
            ++t.layouts;
        }
        out.resize(at);
        for (auto& l : it->lines) out.push_back(std::move(l));
        it->lines.clear();
        t.shown = static_cast<size_t>(it - t.drawn.begin());
    }
    Impl::Drawn& d = t.drawn[*t.shown];
    d.used = ++t.clock;
    out.resize(at + d.end);
    for (size_t i = d.rows + 1; i < t.rows.size(); ++i) {
        if (i == 1) out.push_back(t.rule(cw, "├", "┼", "┤"));
        t.row_lines(t.rows[i], cw, out);
    }
    d.rows = t.rows.size() - 1;
    d.end = out.size() - at;
    if (last_row) {
        if (t.rows.size() == 1) out.push_back(t.rule(cw, "├", "┼", "┤"));
        t.row_lines(*last_row, cw, out);
    }
    out.push_back(t.rule(cw, "└", "┴", "┘"));
    if (!after.empty()) {
        out.push_back(t.frame.blank());
        for (auto& l : after) out.push_back(std::move(l));
    }
    return true;
}

size_t TableStream::layouts() const { return impl_->layouts; }

PieceStream::~PieceStream() = default;

struct ListStream::Impl {
    Impl(std::string h, int w, const MarkdownTheme& t, int q)
        : head(std::move(h)), width(std::max(1, w)), theme(t), quotes(q), frame(q, t) {}

    // Item `k` (and whatever follows it in `text`) drawn as in the whole
    // list: after a stand-in first item of the same kind for k > 0.
    struct Items {
        bool ok = false;
        bool tight = true;
        std::vector<size_t> starts;  // in `lines`, the first 0
        Lines lines;
    };
    // Drawn loose, the stand-in comes first for the first item too, with a
    // blank line after it: the parser then reads the items as loose ones
    // (a task item's mark alone is a paragraph of its own only there).
    Items items(size_t k, std::string_view text, bool force_loose) const {
        MdRenderer r(width, theme, quotes);
        r.list_force_loose = force_loose;
        const bool stand_in = k > 0 || force_loose;
        r.list_number_skip = stand_in ? static_cast<int>(k) - 1 : 0;
        std::string all = stand_in ? head : std::string();
        if (stand_in && force_loose) all += '\n';
        all.append(text);
        parse(all, r);
        Items out;
        const size_t skip = stand_in ? 1 : 0;
        if (r.top_blocks.size() != 1 || (r.top_blocks[0] != MD_BLOCK_UL && r.top_blocks[0] != MD_BLOCK_OL) ||
            r.top_item_starts.size() <= skip)
            return out;
        out.ok = true;
        out.tight = r.top_list_tight;
        size_t first = r.top_item_starts[skip];
        // The first item has no blank line before it.
        const bool drop_blank = k == 0 && stand_in && first < r.out.size() && r.out[first] == frame.blank();
        if (drop_blank) ++first;
        for (size_t i = skip; i < r.top_item_starts.size(); ++i)
            out.starts.push_back(i == skip ? 0 : r.top_item_starts[i] - first);
        out.lines.assign(std::make_move_iterator(r.out.begin() + static_cast<std::ptrdiff_t>(first)),
                         std::make_move_iterator(r.out.end()));
        return out;
    }

    // The lines of the complete item `k`.
    std::optional<Lines> item_lines(size_t k, bool force_loose) const {
        Items it = items(k, texts[k], force_loose);
        if (!it.ok || it.starts.size() != 1) return std::nullopt;
        return std::move(it.lines);
    }

    static bool blank(std::string_view l) {
        return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    }

    // Whether the open item's last complete line is blank.
    bool ends_blank() const {
        const std::string& item = texts.back();
        if (item.size() < 2) return true;
        const size_t before = item.rfind('\n', item.size() - 2);
        return blank(std::string_view(item).substr(before == std::string::npos ? 0 : before + 1));
    }

    // The column where the text of the item that `line` starts begins (its
    // marker's indent, the marker and the blanks after it, as CommonMark
    // counts them): a line indented that far belongs to the item. Unknown
    // (npos) when a tab makes it a matter for the parser.
    static size_t content_column(std::string_view line) {
        size_t i = 0;
        while (i < line.size() && line[i] == ' ') ++i;
        if (i >= line.size()) return std::string::npos;
        if (line[i] == '-' || line[i] == '*' || line[i] == '+') {
            ++i;
        } else {
            size_t d = i;
            while (d < line.size() && std::isdigit(static_cast<unsigned char>(line[d]))) ++d;
            if (d == i || d >= line.size() || (line[d] != '.' && line[d] != ')')) return std::string::npos;
            i = d + 1;
        }
        size_t j = i;
        while (j < line.size() && line[j] == ' ') ++j;
        if (j < line.size() && line[j] == '\t') return std::string::npos;
        if (j >= line.size() || line[j] == '\n' || line[j] == '\r' || j - i > 4) return i + 1;
        return j > i ? j : std::string::npos;
    }

    // The blanks that indent `line`, or npos for one that a tab indents.
    static size_t indent(std::string_view line) {
        size_t i = 0;
        while (i < line.size() && line[i] == ' ') ++i;
        return i < line.size() && line[i] == '\t' ? std::string::npos : i;
    }

    std::string head;  // a first item of the same kind, whose text is indented further than any item's marker
    int width;
    MarkdownTheme theme;
    int quotes;
    QuoteFrame frame;
    std::vector<std::string> texts;          // the items, the last one open (complete lines only)
    size_t open_column = std::string::npos;  // content_column() of the open item
    bool loose = false;                      // the complete items make the list loose
    // What `out` holds from `at`: the lines of the first `drawn` items,
    // drawn loose or not, `drawn_end` lines; nothing when not `valid`.
    bool valid = false;
    bool drawn_loose = false;
    size_t drawn = 0;
    size_t drawn_end = 0;
    size_t layouts = 0;
};

ListStream::ListStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ListStream::~ListStream() = default;

std::unique_ptr<ListStream> ListStream::open(std::string_view first_line, int width, const MarkdownTheme& theme,
                                             int quotes) {
    // The stand-in first item: the marker of the first line and one word,
    // after three blanks so that an item whose marker is indented (by up to
    // three) follows it as the next item, not inside it.
    size_t b = 0;
    while (b < first_line.size() && first_line[b] == ' ') ++b;
    if (b > 3) return nullptr;
    size_t m = b;
    while (m < first_line.size() && std::isdigit(static_cast<unsigned char>(first_line[m]))) ++m;
    if (m < first_line.size()) ++m;  // the bullet, or the delimiter after the number
    auto impl = std::make_unique<Impl>(std::string(first_line.substr(b, m - b)) + "   x\n", width, theme, quotes);
    if (first_line.find("]:") != std::string_view::npos) return nullptr;
    Impl::Items it = impl->items(0, first_line, false);
    Impl::Items with_head = impl->items(1, first_line, false);
    if (!it.ok || it.starts.size() != 1 || !with_head.ok || with_head.starts.size() != 1) return nullptr;
    impl->texts.emplace_back(first_line);
    impl->open_column = Impl::content_column(first_line);
    return std::unique_ptr<ListStream>(new ListStream(std::move(impl)));
}

bool TableStream::shed(size_t rows) {
    Impl& t = *impl_;
    for (; rows > 0 && !t.rows.empty(); --rows) t.rows.pop_back();
    for (auto& d : t.drawn)
        for (; rows > 0 && !d.lines.empty(); --rows) d.lines.pop_back();
    if (rows == 0) return false;
    return t.rows.empty() && std::all_of(t.drawn.begin(), t.drawn.end(), [](const auto& d) { return d.lines.empty(); });
}

bool ListStream::add_line(std::string_view line) {
    Impl& t = *impl_;
    // A link reference definition would reach the other items.
    if (line.find("]:") != std::string_view::npos) return false;
    // Blank lines, and lines indented as far as the open item's text, belong
    // to that item.
    const size_t indent = Impl::indent(line);
    if (Impl::blank(line) ||
        (indent != std::string::npos && t.open_column != std::string::npos && indent >= t.open_column)) {
        t.texts.back().append(line);
        return true;
    }
    // An item of the same list starts here (at any indent short of the open
    // item's text), the line continues the open item's paragraph, or the
    // text is more than a list (another list, a heading...).
    const size_t k = t.texts.size() - 1;
    std::string both = t.texts.back();
    both.append(line);
    Impl::Items it = t.items(k, both, t.loose);
    if (!it.ok || it.starts.empty() || it.starts.size() > 2) return false;
    if (it.starts.size() == 1) {
        t.texts.back() = std::move(both);
        return true;
    }
    // Whether blank lines between the items make the list loose is the
    // parser's to say (not after an empty item).
    if (!it.tight) t.loose = true;
    t.texts.emplace_back(line);
    t.open_column = Impl::content_column(line);
    return true;
}

bool ListStream::show(Lines& out, size_t at, std::string_view partial) {
    Impl& t = *impl_;
    if (partial.find("]:") != std::string_view::npos) {
        t.valid = false;
        return false;
    }
    const size_t k = t.texts.size() - 1;
    std::string open = t.texts.back();
    open.append(partial);
    Impl::Items last = t.items(k, open, t.loose);
    Lines after;
    // (Not a line that starts with a fence character: after an item whose
    // code block is still open, the parser reads such a last line in ways of
    // its own until the line is complete: "```py" as text, "`-" as an empty
    // item, "`1." as "1.". The whole render shows what it reads.)
    if (!last.ok && t.ends_blank() && !partial.empty() && partial.front() != ' ' && partial.front() != '\t' &&
        partial.front() != '[' && partial.front() != '`' && partial.front() != '~') {
        // The list ended with the blank line: what follows is a block of its
        // own once its line is complete.
        last = t.items(k, t.texts.back(), t.loose);
        after = render_markdown_piece(partial, t.width, t.theme, t.quotes);
    }
    if (!last.ok) {
        t.valid = false;
        return false;
    }
    // (Drawn loose already when the complete items made it so.)
    const bool loose = t.loose || !last.tight;
    if (!t.valid || loose != t.drawn_loose) {
        out.resize(at);
        t.valid = true;
        t.drawn_loose = loose;
        t.drawn = 0;
        t.drawn_end = 0;
        ++t.layouts;
    }
    out.resize(at + t.drawn_end);
    for (; t.drawn < k; ++t.drawn) {
        auto lines = t.item_lines(t.drawn, loose);
        if (!lines) {
            t.valid = false;
            return false;
        }
        for (auto& l : *lines) out.push_back(std::move(l));
    }
    t.drawn_end = out.size() - at;
    for (auto& l : last.lines) out.push_back(std::move(l));
    if (!after.empty()) {
        out.push_back(t.frame.blank());
        for (auto& l : after) out.push_back(std::move(l));
    }
    return true;
}

size_t ListStream::layouts() const { return impl_->layouts; }

namespace {

// What a piece of a paragraph parses to: its lines split at hard breaks, not
// wrapped. `mid_line`: the piece follows a space inside the paragraph, so it
// is parsed after a stand-in word and a space (as it stands there, not at the
// start of a block), and the stand-in is taken off again.
struct ParagraphPart {
    bool ok = false;
    bool open_marks = false;
    size_t first_open = std::string::npos;  // where in `text` the first mark left open stands
    Lines lines;
};

ParagraphPart parse_paragraph_part(std::string_view text, bool mid_line, const MarkdownTheme& theme, int quotes) {
    MdRenderer r(1, theme, quotes);
    const Style base = r.current();
    r.capture_paras = true;
    std::string src = mid_line ? "x " : "";
    src.append(text);
    parse(src, r);
    ParagraphPart out;
    if (r.top_blocks.size() != 1 || r.top_blocks[0] != MD_BLOCK_P || r.captured_paras.size() != 1 ||
        r.captured_paras[0].empty())
        return out;
    out.lines = std::move(r.captured_paras[0]);
    if (mid_line) {
        auto& spans = out.lines[0].spans;
        if (spans.empty() || !(spans[0].style == base) || spans[0].text.compare(0, 2, "x ") != 0) return out;
        spans[0].text.erase(0, 2);
        if (spans[0].text.empty()) spans.erase(spans.begin());
    }
    out.ok = true;
    out.open_marks = r.open_marks;
    const size_t stand_in = mid_line ? 2 : 0;
    out.first_open =
        r.first_open == std::string::npos ? r.first_open : (r.first_open < stand_in ? 0 : r.first_open - stand_in);
    return out;
}

bool ends_in_space(const Line& l) {
    for (auto it = l.spans.rbegin(); it != l.spans.rend(); ++it)
        if (!it->text.empty()) return it->text.back() == ' ';
    return false;
}

void drop_trailing_spaces(Line& l) {
    while (!l.spans.empty()) {
        auto& t = l.spans.back().text;
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (!t.empty()) break;
        l.spans.pop_back();
    }
}

// The ideograph (CJK Unified Ideographs and extension A) whose UTF-8
// sequence starts at `i`, or 0.
char32_t ideograph_at(std::string_view text, size_t i) {
    if (i + 3 > text.size()) return 0;
    const auto b0 = static_cast<unsigned char>(text[i]);
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    if ((b0 & 0xF0) != 0xE0 || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return 0;
    const char32_t cp =
        (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ? cp : 0;
}

// Where the segments of a paragraph's text may end, found by one pass over
// the text not taken yet, which knows this much of the line it is in.
struct LineScan {
    char lead = 0;                  // the line's first visible byte, 0 while it has none
    int words = 0;                  // its words followed by a blank (counted up to 2)
    bool ideograph_before = false;  // the scan stands right after an ideograph
    bool link = false;              // the word going on may be an autolink ("www.", "://" or "@" in it)
};

// A segment may end
// - before a space that follows a visible character and is followed by a
//   letter, a digit or a CJK ideograph, which reach back over the space for
//   nothing;
// - between two CJK ideographs, where nothing of Markdown reaches over (no
//   delimiter or entity takes them in, and a mark left open keeps the
//   segment from being taken at all), except in a word that may be an
//   autolink: one takes in ideographs up to the next blank;
// not inside a line's first word when the line starts with a character that
// may start a block once more text follows ("1." starts a list only once an
// item's text follows, "1. n" ends a paragraph): a letter or a character
// beyond ASCII starts none.
enum class Cut { None, Space, Ideographs };

bool safe_lead(char c) { return static_cast<unsigned char>(c) >= 0x80 || std::isalpha(static_cast<unsigned char>(c)); }

Cut cut_at(std::string_view text, size_t i, const LineScan& s) {
    if (i < 2 || i >= text.size()) return Cut::None;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    if (text[i - 1] == ' ') {
        if (blank(text[i - 2])) return Cut::None;
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) == 0 && ideograph_at(text, i) == 0) return Cut::None;
        return s.words >= 2 || safe_lead(s.lead) ? Cut::Space : Cut::None;
    }
    if (s.ideograph_before && !s.link && safe_lead(s.lead) && ideograph_at(text, i) != 0) return Cut::Ideographs;
    return Cut::None;
}

// The scan moved over the byte at `i`.
void scan_byte(std::string_view text, size_t i, LineScan& s) {
    const char c = text[i];
    if (c == '\n') {
        s = LineScan{};
        return;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
        if (s.lead != 0 && i > 0 && text[i - 1] != ' ' && text[i - 1] != '\t' && text[i - 1] != '\r')
            s.words = std::min(2, s.words + 1);
        s.ideograph_before = false;
        s.link = false;
        return;
    }
    if (s.lead == 0) s.lead = c;
    const auto lower = [&](size_t k) { return static_cast<char>(std::tolower(static_cast<unsigned char>(text[k]))); };
    if (c == '@' || (c == '/' && i >= 2 && text[i - 1] == '/' && text[i - 2] == ':') ||
        (c == '.' && i >= 3 && lower(i - 1) == 'w' && lower(i - 2) == 'w' && lower(i - 3) == 'w'))
        s.link = true;
    // (The last byte of an ideograph's three.)
    s.ideograph_before = i >= 2 && ideograph_at(text, i - 2) != 0;
}

}  // namespace

struct ParagraphStream::Impl {
    Impl(int w, const MarkdownTheme& t, int q)
        : frame(q, t),
          outer_width(w),
          width(frame.inside(w)),
          theme(t),
          quotes(q),
          base(MdRenderer(1, t, q).current()) {}

    // The rows of the paragraph's line `l`; `after_rows`: `l` starts a row inside
    // the line, after rows already drawn.
    Lines wrap(const Line& l, bool after_rows, std::vector<bool>* soft_starts = nullptr) const {
        Lines rows = wrap_line(l, width, soft_starts);
        // The last row of a line that is wrapped has no trailing blanks.
        if (after_rows && rows.size() == 1) drop_trailing_spaces(rows[0]);
        return rows;
    }

    // Rows of `cur` that no later text can change go to `out`: all but the
    // last, when the last starts at a line-break opportunity (the rows after
    // it are then wrapped from there as the whole line's are).
    void settle(Lines& out, size_t at) {
        if (ends_in_space(cur)) return;
        std::vector<bool> soft;
        Lines rows = wrap(cur, mid, &soft);
        if (rows.size() < 2 || !soft.back()) return;
        out.resize(at + frozen);
        for (size_t i = 0; i + 1 < rows.size(); ++i) out.push_back(frame.framed(rows[i]));
        frozen += rows.size() - 1;
        cur = std::move(rows.back());
        mid = true;
    }

    // Takes text[tail, end) (less the space before `end` for a cut at a
    // space) as a segment when nothing in it is left open. When something
    // is, `open_at` tells where the first mark left open stands in the text
    // (or `tail` when that is not known).
    bool commit(Lines& out, size_t at, std::string_view text, size_t end, Cut cut, const LineScan& scan,
                size_t& open_at) {
        const size_t len = end - tail - (cut == Cut::Space ? 1 : 0);
        ParagraphPart part = parse_paragraph_part(text.substr(tail, len), tail > 0, theme, quotes);
        parsed += len;
        open_at = tail;
        if (part.ok && part.open_marks && part.first_open != std::string::npos) open_at = tail + part.first_open;
        if (!part.ok || part.open_marks) return false;
        if (space_before_tail) cur.append(" ", base);
        cur.append(part.lines[0]);
        for (size_t k = 1; k < part.lines.size(); ++k) {
            // A hard break: the line before it is complete.
            Lines rows = wrap(cur, mid);
            out.resize(at + frozen);
            for (auto& r : rows) out.push_back(frame.framed(r));
            frozen += rows.size();
            cur = std::move(part.lines[k]);
            mid = false;
        }
        tail = end;
        space_before_tail = cut == Cut::Space;
        tail_scan = scan;
        settle(out, at);
        return true;
    }

    QuoteFrame frame;
    int outer_width;  // the block's, with the quotes' bars
    int width;        // inside them
    MarkdownTheme theme;
    int quotes;
    Style base;                      // of the text outside any span
    size_t tail = 0;                 // where the text not taken as a segment begins
    bool space_before_tail = false;  // a space between the segments and that text
    LineScan tail_scan;              // the scan of its line up to `tail`
    Line cur;                        // the segments' text of the last line, from its first row not settled
    bool mid = false;                // rows of that line are settled already
    size_t frozen = 0;               // rows settled, in `out` from `at`
    size_t next_try = 0;             // no segment is tried that ends before this
    size_t searched = 0;             // the text has no line feed from `complete` to here
    size_t complete = 0;             // after the last line feed
    size_t parsed = 0;
};

ParagraphStream::ParagraphStream(int width, const MarkdownTheme& theme, int quotes)
    : impl_(std::make_unique<Impl>(width, theme, quotes)) {}
ParagraphStream::~ParagraphStream() = default;

bool ParagraphStream::show(Lines& out, size_t at, std::string_view text) {
    Impl& p = *impl_;
    // After a blank line, an incomplete line is a block of its own (it
    // starts the next piece once it is complete); a link reference
    // definition would reach back into the paragraph, and an indented line
    // may continue this block.
    Lines after;
    // (Only the text not searched before is searched for a line feed.)
    const size_t nl = text.find('\n', p.searched);
    if (nl != std::string_view::npos) p.complete = text.rfind('\n') + 1;
    p.searched = text.size();
    const size_t complete = p.complete;
    if (complete > 0 && complete < text.size() && text[complete] != ' ' && text[complete] != '\t') {
        size_t b = complete - 1;
        while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t' || text[b - 1] == '\r')) --b;
        if (b == 0 || text[b - 1] == '\n') {
            // A link reference definition there would reach back, and as it
            // makes no block of its own, a segment reaching over the blank
            // line would look like text of this paragraph: the whole render.
            if (text[complete] == '[') return false;
            after = render_markdown_piece(text.substr(complete), p.outer_width, p.theme, p.quotes);
            p.parsed += text.size() - complete;
            text = text.substr(0, complete);
        }
    }
    if (p.tail == 0) {
        // A link reference definition at the start would reach any later
        // segment.
        const size_t first = text.find_first_not_of(' ');
        if (first == std::string_view::npos || text[first] == '[') return false;
    }
    // The places where a segment may end, from `lowest` on: the last of
    // them, or else the last before the first mark left open there (`limit`:
    // its end at most there, past `above`). Only the one found is kept, so
    // that a text of megabytes (a place after every ideograph) costs no
    // more than its rows.
    const size_t lowest = std::max(p.tail + 1, p.next_try);
    struct Place {
        size_t end;
        Cut cut;
        LineScan scan;
    };
    const auto last_place = [&](size_t limit, size_t above) -> std::optional<Place> {
        std::optional<Place> found;
        LineScan scan = p.tail_scan;
        for (size_t i = p.tail; i < text.size(); ++i) {
            if (i >= lowest) {
                const Cut c = cut_at(text, i, scan);
                if (c != Cut::None && (c == Cut::Ideographs || i > p.tail + 1) &&
                    i - (c == Cut::Space ? 1 : 0) <= limit && i > above)
                    found = Place{i, c, scan};
            }
            scan_byte(text, i, scan);
        }
        return found;
    };
    // When neither can be taken, none is tried again until the text has
    // grown by half of what it is from the segments taken.
    if (const std::optional<Place> last = last_place(std::string_view::npos, 0)) {
        size_t open_at = 0;
        if (!p.commit(out, at, text, last->end, last->cut, last->scan, open_at)) {
            const size_t end = last->end;
            const size_t from = p.tail;
            const std::optional<Place> before = last_place(open_at, from);
            size_t ignored = 0;
            if (!before || !p.commit(out, at, text, before->end, before->cut, before->scan, ignored))
                p.next_try = end + (end - from) / 2;
        }
    }
    ParagraphPart part = parse_paragraph_part(text.substr(p.tail), p.tail > 0, p.theme, p.quotes);
    p.parsed += text.size() - p.tail;
    if (!part.ok) return false;
    out.resize(at + p.frozen);
    Line last;
    if (p.cur.spans.empty() && !p.space_before_tail) {
        last = std::move(part.lines[0]);  // (a text of megabytes is not copied)
    } else {
        last = p.cur;
        if (p.space_before_tail) last.append(" ", p.base);
        last.append(part.lines[0]);
    }
    for (auto& r : p.wrap(last, p.mid)) out.push_back(p.frame.framed(std::move(r)));
    for (size_t k = 1; k < part.lines.size(); ++k)
        for (auto& r : wrap_line(part.lines[k], p.width)) out.push_back(p.frame.framed(std::move(r)));
    if (!after.empty()) {
        out.push_back(p.frame.blank());
        for (auto& l : after) out.push_back(std::move(l));
    }
    return true;
}

size_t ParagraphStream::parsed_bytes() const { return impl_->parsed; }

Lines render_markdown(std::string_view text, int width, const MarkdownTheme& theme) {
    std::string unified;
    if (text.find('\r') != std::string_view::npos) {
        unified = with_lf_line_ends(text);
        text = unified;
    }
    return render_pieces(text, width, theme, 0);
}

}  // namespace mrn::tui
