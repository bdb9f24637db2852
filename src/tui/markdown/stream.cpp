#include "tui/markdown/stream.h"

#include <algorithm>

namespace mrn::tui {
namespace {

// The bars of `quotes` block quotes alone: the blank line between two blocks
// inside them.
Line quote_blank(int quotes, const MarkdownTheme& theme) {
    Line l;
    if (quotes <= 0) return l;
    // (Its style is the quotes' own: drawn by the renderer, as the whole
    // render draws it.)
    Lines drawn = render_markdown_piece("a\n\nb", 1, theme, quotes);
    return drawn.size() == 3 ? drawn[1] : l;
}

}  // namespace

MarkdownStream::MarkdownStream(int quotes) : quotes_(std::max(0, quotes)) {}
MarkdownStream::~MarkdownStream() = default;

void MarkdownStream::append(std::string_view text) { text_.append(text); }

void MarkdownStream::draw(Lines& out, size_t at, int width, const MarkdownTheme& theme) {
    if (width != width_ || &out != out_ || at != at_ || theme.dark != theme_.dark ||
        theme.code_theme != theme_.code_theme || theme.link_addresses != theme_.link_addresses) {
        width_ = width;
        out_ = &out;
        at_ = at;
        theme_ = theme;
        splitter_ = BlockSplitter{};
        splitter_.feed(text_);
        code_.reset();
        stream_.reset();
        stream_checked_ = std::string::npos;
        para_.reset();
        para_refused_ = std::string::npos;
        last_piece_line_ = 0;
        blank_ = quote_blank(quotes_, theme_);
        render_from(0);
    } else if (drawn_to_ != text_.size()) {
        const size_t last = splitter_.starts().size() - 1;
        splitter_.feed(text_);
        render_from(last);
    } else {
        // Nothing new: what is left of an ended stream goes at once.
        retired_.reset();
        return;
    }
    drawn_to_ = text_.size();
    drawn_lines_ = size();
    if (retired_ && retired_->shed(kShedRows)) retired_.reset();
}

void MarkdownStream::retire_stream() {
    if (stream_) retired_ = std::move(stream_->stream);  // (one retired before goes at once)
    stream_.reset();
}

void MarkdownStream::separate() { out_->push_back(blank_); }

void MarkdownStream::render_from(size_t first) {
    const auto& starts = splitter_.starts();
    // An open code block is always the last piece; its rows stay.
    if (code_ && code_->start != starts[first]) code_.reset();
    // So is an open table, list or quote, as long as it lasts.
    if (stream_ && stream_->start != starts[first]) retire_stream();
    // And an open paragraph.
    if (para_ && para_->start != starts[first]) para_.reset();
    if (!code_ && !stream_ && !para_) resize(first == 0 ? 0 : last_piece_line_);
    for (size_t i = first; i < starts.size(); ++i) {
        const bool last = i + 1 == starts.size();
        if (last && splitter_.in_open_code_block()) {
            render_open_code(starts[i]);
            continue;
        }
        if (code_ && code_->start == starts[i]) {
            // Closed now (a block starts after its closing line): its rows
            // stand, only its last lines are missing.
            finish_code(starts[i + 1]);
            continue;
        }
        const size_t end = last ? text_.size() : starts[i + 1];
        if (stream_ && stream_->start == starts[i]) {
            if (grow_stream(end, last)) continue;
        } else if (last && open_stream(starts[i]) && grow_stream(end, last)) {
            continue;
        }
        if (!stream_ && grow_paragraph(starts[i], end, last)) continue;
        if (last) last_piece_line_ = size();
        work_.whole_bytes += end - starts[i];
        Lines piece =
            render_markdown_piece(std::string_view(text_).substr(starts[i], end - starts[i]), width_, theme_, quotes_);
        if (piece.empty()) continue;
        if (size() > 0) separate();
        for (auto& l : piece) out_->push_back(std::move(l));
    }
}

void MarkdownStream::render_open_code(size_t start) {
    if (!code_ || code_->start != start) {
        if (para_) {
            // Its opening line was drawn as a paragraph while it came.
            resize(last_piece_line_);
            para_.reset();
        }
        last_piece_line_ = size();
        if (size() > 0) separate();
        const size_t body = text_.find('\n', start) + 1;
        code_.emplace(OpenCode{});  // (clang 14 finds no default constructor for the nested type)
        code_->start = start;
        code_->stream = std::make_unique<CodeBlockStream>(text_.substr(start, body - start), width_, theme_, quotes_);
        code_->drawn_to = body;
        code_->rows_end = size();
    }
    OpenCode& c = *code_;
    resize(c.rows_end);
    const size_t complete = text_.rfind('\n') + 1;
    if (complete > c.drawn_to) {
        for (auto& row : c.stream->feed(std::string_view(text_).substr(c.drawn_to, complete - c.drawn_to)))
            out_->push_back(std::move(row));
        c.drawn_to = complete;
        c.rows_end = size();
    }
    for (auto& row : c.stream->peek(std::string_view(text_).substr(c.drawn_to))) out_->push_back(std::move(row));
}

void MarkdownStream::finish_code(size_t end) {
    OpenCode& c = *code_;
    resize(c.rows_end);
    // `end` follows the closing line; the line before it ends the code.
    const size_t closing = text_.rfind('\n', end - 2) + 1;
    if (closing > c.drawn_to) {
        for (auto& row : c.stream->feed(std::string_view(text_).substr(c.drawn_to, closing - c.drawn_to)))
            out_->push_back(std::move(row));
    }
    // A block without lines still shows one row.
    for (auto& row : c.stream->peek({})) out_->push_back(std::move(row));
    code_.reset();
}

size_t MarkdownStream::find_line_end(size_t from) {
    // (The text only grows at its end: what was searched holds no LF.)
    const size_t searched = from == lf_search_.from ? std::max(from, lf_search_.to) : from;
    const size_t end = text_.find('\n', searched);
    work_.line_search_bytes += (end == std::string::npos ? text_.size() : end) - std::min(searched, text_.size());
    if (end == std::string::npos) lf_search_ = {from, text_.size()};
    return end;
}

bool MarkdownStream::open_stream(size_t start) {
    if (start == stream_checked_) return false;
    const size_t first_end = find_line_end(start);
    if (first_end == std::string::npos) return false;
    std::unique_ptr<PieceStream> stream;
    size_t fed_to = first_end + 1;
    // (A list's first marker and a quote's may be indented by up to three
    // blanks.)
    size_t lead = start;
    while (lead < first_end && lead < start + 3 && text_[lead] == ' ') ++lead;
    const char c = text_[lead];
    const std::string_view first_line = std::string_view(text_).substr(start, fed_to - start);
    if (c == '-' || c == '*' || c == '+' || (c >= '0' && c <= '9')) {
        stream_checked_ = start;
        stream = ListStream::open(first_line, width_, theme_, quotes_);
    } else if (c == '>') {
        stream_checked_ = start;
        stream = QuoteStream::open(first_line, width_, theme_, quotes_);
    } else {
        const size_t rule_end = find_line_end(first_end + 1);
        if (rule_end == std::string::npos) return false;
        stream_checked_ = start;
        // A delimiter row has pipes and dashes, maybe colons, and nothing else.
        const std::string_view rule = std::string_view(text_).substr(first_end + 1, rule_end - first_end - 1);
        if (rule.find('|') == std::string_view::npos || rule.find('-') == std::string_view::npos ||
            rule.find_first_not_of(" \t\r|:-") != std::string_view::npos)
            return false;
        fed_to = rule_end + 1;
        stream = TableStream::open(std::string_view(text_).substr(start, fed_to - start), width_, theme_, quotes_);
    }
    if (!stream) return false;
    if (para_) {
        // It was drawn as a paragraph while its first lines came.
        resize(last_piece_line_);
        para_.reset();
    }
    last_piece_line_ = size();
    if (size() > 0) separate();
    stream_.emplace(OpenStream{});  // (clang 14 finds no default constructor for the nested type)
    stream_->start = start;
    stream_->stream = std::move(stream);
    stream_->fed_to = fed_to;
    stream_->rows_begin = size();
    return true;
}

bool MarkdownStream::grow_stream(size_t end, bool last) {
    OpenStream& t = *stream_;
    const size_t complete = last ? text_.rfind('\n') + 1 : end;
    while (t.fed_to < complete) {
        const size_t e = text_.find('\n', t.fed_to) + 1;
        if (!t.stream->add_line(std::string_view(text_).substr(t.fed_to, e - t.fed_to))) {
            retire_stream();
            resize(last_piece_line_);
            return false;
        }
        t.fed_to = e;
    }
    const std::string_view partial = std::string_view(text_).substr(complete, end - complete);
    const size_t layouts = t.stream->layouts();
    const size_t whole = t.stream->whole_bytes();
    const bool shown = t.stream->show(*out_, at_ + t.rows_begin, partial);
    work_.layouts += t.stream->layouts() - layouts;
    work_.whole_bytes += t.stream->whole_bytes() - whole;
    if (!shown) {
        resize(last_piece_line_);
        return false;
    }
    if (!last) retire_stream();
    return true;
}

bool MarkdownStream::grow_paragraph(size_t start, size_t end, bool last) {
    if (!para_ || para_->start != start) {
        // Only the last piece starts to be drawn this way.
        if (!last || start == para_refused_) return false;
        last_piece_line_ = size();
        if (size() > 0) separate();
        para_.emplace(OpenParagraph{});  // (clang 14 finds no default constructor for the nested type)
        para_->start = start;
        para_->stream = std::make_unique<ParagraphStream>(width_, theme_, quotes_);
        para_->rows_begin = size();
    }
    OpenParagraph& p = *para_;
    const size_t parsed = p.stream->parsed_bytes();
    const bool shown = p.stream->show(*out_, at_ + p.rows_begin, std::string_view(text_).substr(start, end - start));
    work_.paragraph_bytes += p.stream->parsed_bytes() - parsed;
    if (!shown || !last) para_.reset();
    if (!shown) {
        para_refused_ = start;
        resize(last_piece_line_);
    }
    return shown;
}

struct QuoteStream::Impl {
    Impl(int w, const MarkdownTheme& t, int q)
        : width(w), theme(t), quotes(q), separator(quote_blank(q, t)), inner(q + 1) {}

    // Takes the bytes of the line being read from `line_read` on: the
    // quote's marker (up to three blanks, '>' and one blank after it) off,
    // what stands after it into the inner text. False when the line is no
    // line of this quote (or a tab makes its columns a matter for the
    // parser).
    bool read(std::string_view line) {
        for (; line_read < line.size(); ++line_read) {
            const char c = line[line_read];
            switch (phase) {
                case Phase::Indent:
                    if (c == '>') {
                        phase = Phase::Marker;
                    } else if (c != ' ' || ++indent > 3) {
                        return false;
                    }
                    break;
                case Phase::Marker:
                    phase = Phase::Text;
                    if (c == ' ') break;
                    [[fallthrough]];
                case Phase::Text: {
                    // The rest of what has come of the line at once; a tab
                    // in the blanks before its text would count its columns
                    // from the line's start (as quote_inside() tells).
                    const std::string_view rest = line.substr(line_read);
                    if (!lead_seen) {
                        const size_t lead = rest.find_first_not_of(' ');
                        if (lead != std::string_view::npos) {
                            if (rest[lead] == '\t') return false;
                            lead_seen = true;
                        }
                    }
                    inner.append(rest);
                    line_read = line.size();
                    return true;
                }
            }
        }
        return true;
    }

    void next_line() {
        phase = Phase::Indent;
        indent = 0;
        line_read = 0;
        lead_seen = false;
    }

    static bool blank(std::string_view l) {
        return std::all_of(l.begin(), l.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
    }

    int width;
    MarkdownTheme theme;
    int quotes;
    Line separator;  // between the quote and a block after it
    MarkdownStream inner;
    enum class Phase { Indent, Marker, Text };
    Phase phase = Phase::Indent;
    int indent = 0;
    size_t line_read = 0;    // of the line being read
    bool lead_seen = false;  // what follows its marker has shown something besides blanks
    bool ended = false;      // a blank line came
    bool valid = false;      // what `out` holds from `at` was written by the last show()
};

QuoteStream::QuoteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuoteStream::~QuoteStream() = default;

std::unique_ptr<QuoteStream> QuoteStream::open(std::string_view first_line, int width, const MarkdownTheme& theme,
                                               int quotes) {
    auto impl = std::make_unique<Impl>(width, theme, quotes);
    auto stream = std::unique_ptr<QuoteStream>(new QuoteStream(std::move(impl)));
    if (!stream->add_line(first_line)) return nullptr;
    return stream;
}

bool QuoteStream::add_line(std::string_view line) {
    Impl& q = *impl_;
    // A link reference definition would reach the blocks before it.
    if (line.find("]:") != std::string_view::npos) return false;
    if (Impl::blank(line)) {
        // (Once the line is known to be blank: a line of blanks may still
        // turn out to be a quote's indented marker while it comes.)
        q.ended = true;
        q.next_line();
        return true;
    }
    if (q.ended || !q.read(line) || q.phase != Impl::Phase::Text) return false;
    q.next_line();
    return true;
}

bool QuoteStream::show(Lines& out, size_t at, std::string_view partial) {
    Impl& q = *impl_;
    if (!q.valid) q.inner.redraw();
    // After the blank line that ends the quote, an incomplete line is a
    // block of its own (it starts a piece of its own once it is complete),
    // as quote_inside() takes it: not one that is indented (it continues
    // the piece) or that may define a link reference.
    Lines after;
    const bool more = q.ended && !Impl::blank(partial);
    if (partial.find("]:") != std::string_view::npos ||
        (more && (partial.front() == ' ' || partial.front() == '\t' || partial.front() == '[')) ||
        (!q.ended && !q.read(partial))) {
        q.valid = false;
        return false;
    }
    if (more) after = render_markdown_piece(partial, q.width, q.theme, q.quotes);
    q.inner.draw(out, at, q.width, q.theme);
    out.resize(at + q.inner.drawn_lines());
    // A quote that shows nothing has no blank line before it either.
    q.valid = q.inner.drawn_lines() > 0;
    if (q.valid && !after.empty()) {
        out.push_back(q.separator);
        for (auto& l : after) out.push_back(std::move(l));
    }
    return q.valid;
}

size_t QuoteStream::layouts() const { return impl_->inner.work().layouts; }

size_t QuoteStream::whole_bytes() const { return impl_->inner.work().whole_bytes; }

}  // namespace mrn::tui
