/*
 * Turns growing Markdown text into styled lines piece by piece, a piece being what lies between
 * two block starts found by the splitter. append() feeds the splitter and renders again from the
 * piece that was last; lines() rebuilds everything when the width or theme no longer matches.
 * render_from() tries, in order, an open code block, a table or list stream, a growing paragraph
 * and at last a whole rendering. State carried between chunks belongs to the last piece, and
 * last_piece_line_ marks where its output can be cut off to draw it again.
 */
#include "tui/widgets/markdown_view.h"

#include "tui/tree/app.h"

namespace mrn::tui {

MarkdownView::MarkdownView(std::string markdown) {
    add_type("MarkdownView");
    line_ends_.append(text_, markdown);
}

bool MarkdownView::dark() const { return app() ? app()->dark() : dark_; }

void MarkdownView::update(std::string markdown) {
    text_.clear();
    // A fresh LineEnds forgets a CR that ended the old text, so an LF that starts the new text is
    // kept.
    line_ends_ = LineEnds();
    line_ends_.append(text_, markdown);
    width_ = -1;
    refresh(true);
}

void MarkdownView::append(std::string_view chunk) {
    const size_t before = text_.size();
    line_ends_.append(text_, chunk);
    if (text_.size() == before) return;  // nothing, or the LF of a CR LF
    if (width_ >= 0 && dark_ == dark()) {
        // Taken before feeding: the new text may close this piece and start others, and they must
        // all be drawn from here.
        const size_t last = splitter_.starts().size() - 1;
        splitter_.feed(text_);
        render_from(last);
    } else {
        width_ = -1;
    }
    refresh(true);
}

void MarkdownView::render_from(size_t first) {
    const auto& starts = splitter_.starts();
    const MarkdownTheme theme = MarkdownTheme::for_dark(dark_);
    // An open code block is always the last piece; its rows stay.
    if (code_ && code_->start != starts[first]) code_.reset();
    // So is an open table or list, as long as it lasts.
    if (stream_ && stream_->start != starts[first]) stream_.reset();
    // And an open paragraph.
    if (para_ && para_->start != starts[first]) para_.reset();
    // Without a surviving stream the last piece's old rows and separator are removed here; a
    // surviving one trims or replaces its own rows.
    if (!code_ && !stream_ && !para_) lines_.resize(first == 0 ? 0 : last_piece_line_);
    for (size_t i = first; i < starts.size(); ++i) {
        const bool last = i + 1 == starts.size();
        if (last && splitter_.in_open_code_block()) {
            render_open_code(starts[i], theme);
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
        // grow_stream() leaves the stream set when only show() failed, so a table or list is not
        // tried as a paragraph; it is rendered whole below, and a later chunk may resume the
        // stream.
        if (!stream_ && grow_paragraph(starts[i], end, last)) continue;
        // Noted before the separator is added, so that cutting here removes both.
        if (last) last_piece_line_ = lines_.size();
        work_.whole_bytes += end - starts[i];
        Lines piece = render_markdown_piece(std::string_view(text_).substr(starts[i], end - starts[i]), width_, theme);
        if (piece.empty()) continue;
        if (!lines_.empty()) lines_.emplace_back();
        for (auto& l : piece) lines_.push_back(std::move(l));
    }
}

// Rows up to rows_end come from complete lines and stay; rows past it come from peek() at the
// unfinished line and are replaced on the next call. With "```py\nab\ncd" the body starts at 6 and
// complete is 9, so "ab" is fed and "cd" only peeked at.
void MarkdownView::render_open_code(size_t start, const MarkdownTheme& theme) {
    if (!code_ || code_->start != start) {
        if (para_) {
            // Its opening line was drawn as a paragraph while it came.
            lines_.resize(last_piece_line_);
            para_.reset();
        }
        last_piece_line_ = lines_.size();
        if (!lines_.empty()) lines_.emplace_back();
        const size_t body = text_.find('\n', start) + 1;
        code_.emplace(OpenCode{});  // (clang 14 finds no default constructor for the nested type)
        code_->start = start;
        code_->stream = std::make_unique<CodeBlockStream>(text_.substr(start, body - start), width_, theme);
        code_->drawn_to = body;
        code_->rows_end = lines_.size();
    }
    OpenCode& c = *code_;
    lines_.resize(c.rows_end);
    const size_t complete = text_.rfind('\n') + 1;
    if (complete > c.drawn_to) {
        for (auto& row : c.stream->feed(std::string_view(text_).substr(c.drawn_to, complete - c.drawn_to)))
            lines_.push_back(std::move(row));
        c.drawn_to = complete;
        c.rows_end = lines_.size();
    }
    for (auto& row : c.stream->peek(std::string_view(text_).substr(c.drawn_to))) lines_.push_back(std::move(row));
}

// The search starts at end - 2 to step over the closing line's own line feed at end - 1. For
// "```\na\n```\n" end is 10, the line feed found is at 5 and closing is 6, so "a" is the last line
// fed.
void MarkdownView::finish_code(size_t end) {
    OpenCode& c = *code_;
    lines_.resize(c.rows_end);
    // `end` follows the closing line; the line before it ends the code.
    const size_t closing = text_.rfind('\n', end - 2) + 1;
    if (closing > c.drawn_to) {
        for (auto& row : c.stream->feed(std::string_view(text_).substr(c.drawn_to, closing - c.drawn_to)))
            lines_.push_back(std::move(row));
    }
    // A block without lines still shows one row.
    for (auto& row : c.stream->peek({})) lines_.push_back(std::move(row));
    code_.reset();
}

bool MarkdownView::open_stream(size_t start) {
    // A piece is marked as checked once enough lines are there to decide, so one that is neither
    // table nor list is not examined on every chunk.
    if (start == stream_checked_) return false;
    const size_t first_end = text_.find('\n', start);
    // Undecided, not refused: the piece is left unmarked and looked at again when the line is
    // complete.
    if (first_end == std::string::npos) return false;
    const MarkdownTheme theme = MarkdownTheme::for_dark(dark_);
    std::unique_ptr<PieceStream> stream;
    size_t fed_to = first_end + 1;
    const char c = text_[start];
    if (c == '-' || c == '*' || c == '+' || (c >= '0' && c <= '9')) {
        stream_checked_ = start;
        stream = ListStream::open(std::string_view(text_).substr(start, fed_to - start), width_, theme);
    } else {
        const size_t rule_end = text_.find('\n', first_end + 1);
        if (rule_end == std::string::npos) return false;
        stream_checked_ = start;
        // A delimiter row has pipes and dashes, maybe colons, and nothing else.
        const std::string_view rule = std::string_view(text_).substr(first_end + 1, rule_end - first_end - 1);
        if (rule.find('|') == std::string_view::npos || rule.find('-') == std::string_view::npos ||
            rule.find_first_not_of(" \t\r|:-") != std::string_view::npos)
            return false;
        fed_to = rule_end + 1;
        stream = TableStream::open(std::string_view(text_).substr(start, fed_to - start), width_, theme);
    }
    if (!stream) return false;
    if (para_) {
        // It was drawn as a paragraph while its first lines came.
        lines_.resize(last_piece_line_);
        para_.reset();
    }
    last_piece_line_ = lines_.size();
    if (!lines_.empty()) lines_.emplace_back();
    stream_.emplace(OpenStream{});  // (clang 14 finds no default constructor for the nested type)
    stream_->start = start;
    stream_->stream = std::move(stream);
    stream_->fed_to = fed_to;
    stream_->rows_begin = lines_.size();
    return true;
}

bool MarkdownView::grow_stream(size_t end, bool last) {
    OpenStream& t = *stream_;
    // The last piece may end in mid-line, so only its complete lines are fed; an earlier piece is
    // complete up to its end.
    const size_t complete = last ? text_.rfind('\n') + 1 : end;
    while (t.fed_to < complete) {
        const size_t e = text_.find('\n', t.fed_to) + 1;
        if (!t.stream->add_line(std::string_view(text_).substr(t.fed_to, e - t.fed_to))) {
            // The text is no longer just one table or list. stream_checked_ still names this
            // piece, so later chunks do not open it again.
            stream_.reset();
            lines_.resize(last_piece_line_);
            return false;
        }
        t.fed_to = e;
    }
    const std::string_view partial = std::string_view(text_).substr(complete, end - complete);
    const size_t layouts = t.stream->layouts();
    const bool shown = t.stream->show(lines_, t.rows_begin, partial);
    work_.layouts += t.stream->layouts() - layouts;
    if (!shown) {
        lines_.resize(last_piece_line_);
        return false;
    }
    if (!last) stream_.reset();
    return true;
}

bool MarkdownView::grow_paragraph(size_t start, size_t end, bool last) {
    if (!para_ || para_->start != start) {
        // Only the last piece starts to be drawn this way.
        if (!last || start == para_refused_) return false;
        last_piece_line_ = lines_.size();
        if (!lines_.empty()) lines_.emplace_back();
        para_.emplace(OpenParagraph{});  // (clang 14 finds no default constructor for the nested type)
        para_->start = start;
        para_->stream = std::make_unique<ParagraphStream>(width_, MarkdownTheme::for_dark(dark_));
        para_->rows_begin = lines_.size();
    }
    OpenParagraph& p = *para_;
    const size_t parsed = p.stream->parsed_bytes();
    const bool shown = p.stream->show(lines_, p.rows_begin, std::string_view(text_).substr(start, end - start));
    work_.paragraph_bytes += p.stream->parsed_bytes() - parsed;
    if (!shown || !last) para_.reset();
    if (!shown) {
        // Later chunks go straight to the whole rendering until lines() starts over.
        para_refused_ = start;
        lines_.resize(last_piece_line_);
    }
    return shown;
}

const Lines& MarkdownView::lines(int width) {
    if (width != width_ || dark_ != dark()) {
        width_ = width;
        // Set before render_from(), whose helpers take the theme from dark_. The streams were
        // built for the old width and theme and must all go, or render_from(0) could keep their
        // rows.
        dark_ = dark();
        splitter_ = BlockSplitter{};
        splitter_.feed(text_);
        code_.reset();
        stream_.reset();
        stream_checked_ = std::string::npos;
        para_.reset();
        para_refused_ = std::string::npos;
        last_piece_line_ = 0;
        render_from(0);
    }
    return lines_;
}

void MarkdownView::on_theme_changed() {
    width_ = -1;
    refresh(true);
}

// Without an app dark() just returns dark_, so lines rendered before mounting may have a theme the
// app does not use.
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
