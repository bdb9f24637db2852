#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tui/markdown/blocks.h"
#include "tui/markdown/renderer.h"

namespace mrn::tui {

// The lines of a Markdown text that grows at its end, drawn again only from
// its last top-level block (and any new ones), so that each piece of text
// costs about the same however long the text has grown. A code block still
// open at the end grows by the rows of its new lines only; a table by its
// new rows, laid out again only when a column's width changes; a list by
// its new items, drawn again only when it turns loose; a block quote by the
// blocks inside it, drawn the same way; a paragraph is wrapped again from
// its last rows that can still change. What draw() writes is always
// render_markdown() of the whole text (inside `quotes` block quotes: the
// pieces of render_markdown_piece() with those quotes, a blank line with
// their bars between two of them).
class MarkdownStream {
public:
    explicit MarkdownStream(int quotes = 0);
    ~MarkdownStream();
    MarkdownStream(const MarkdownStream&) = delete;
    MarkdownStream& operator=(const MarkdownStream&) = delete;

    // Adds text whose line ends are all LF.
    void append(std::string_view text);
    [[nodiscard]] const std::string& text() const { return text_; }
    // Writes the lines of the text into `out` from `at`, keeping what the
    // last call wrote there where it still stands, as long as `out`, `at`,
    // the width and the theme are those of the last call and nothing else
    // wrote from `at` since (else after redraw(), everything is written).
    void draw(Lines& out, size_t at, int width, const MarkdownTheme& theme);
    void redraw() { width_ = -1; }
    // How many lines the last draw() wrote from `at`.
    [[nodiscard]] size_t drawn_lines() const { return drawn_lines_; }

    // What rendering has cost so far: the bytes of the pieces rendered
    // whole, and how often an open table or list was laid out whole.
    struct Work {
        size_t whole_bytes = 0;
        size_t layouts = 0;
        // The bytes an open paragraph parsed, drawn from its last rows that
        // can still change.
        size_t paragraph_bytes = 0;
        // The bytes searched for the line feeds that end the last piece's
        // first lines (to tell a table, a list or a quote).
        size_t line_search_bytes = 0;
    };
    [[nodiscard]] const Work& work() const { return work_; }

private:
    void render_from(size_t first_piece);
    // The lines drawn, as counted from `at_`.
    [[nodiscard]] size_t size() const { return out_->size() - at_; }
    void resize(size_t n) { out_->resize(at_ + n); }
    // The blank line between two pieces.
    void separate();
    // The last piece, an open code block starting at `start`: its rows from
    // the lines not drawn yet, and those of its incomplete last line.
    void render_open_code(size_t start);
    // The open code block closed by the line before `end`: its last rows.
    void finish_code(size_t end);
    // The last piece, when it starts with a table (its first two lines
    // complete), a list or a block quote (its first line complete): starts
    // drawing it line by line.
    bool open_stream(size_t start);
    // The line feed that ends the line going on at `from`, or npos while
    // it has none: searched only in the text added since the last search
    // from there, so that a long line still coming is not searched whole
    // per piece.
    size_t find_line_end(size_t from);
    // The piece being drawn line by line, now ending at `end` (`last`: it
    // is the last piece): its new lines. False when its text turned out to
    // be more than its first block, or its incomplete last line cannot be
    // drawn on its own; the piece must then be rendered whole.
    bool grow_stream(size_t end, bool last);
    // The piece from `start` to `end` drawn as a growing paragraph (`last`:
    // it is the last piece). False when it is no paragraph; it must then be
    // rendered whole, and it is not tried again.
    bool grow_paragraph(size_t start, size_t end, bool last);

    int quotes_;
    std::string text_;  // every line end as LF
    BlockSplitter splitter_;
    size_t drawn_to_ = 0;  // the text drawn by the last draw()
    size_t drawn_lines_ = 0;
    Line blank_;  // between two pieces
    Lines* out_ = nullptr;
    size_t at_ = 0;
    MarkdownTheme theme_;
    // The open code block being drawn: where it starts, its stream, how much
    // of it is drawn, and where its drawn rows end.
    struct OpenCode {
        size_t start = 0;
        std::unique_ptr<CodeBlockStream> stream;
        size_t drawn_to = 0;
        size_t rows_end = 0;
    };
    std::optional<OpenCode> code_;
    // The table, list or quote being drawn: where its piece starts, its
    // stream, the end of its lines fed, and where its lines begin.
    struct OpenStream {
        size_t start = 0;
        std::unique_ptr<PieceStream> stream;
        size_t fed_to = 0;
        size_t rows_begin = 0;
    };
    std::optional<OpenStream> stream_;
    // The stream of a table (or other block) that ended, freed a little per
    // draw (a table of thousands of rows took a millisecond to free at once).
    std::unique_ptr<PieceStream> retired_;
    static constexpr size_t kShedRows = 64;
    // Ends the open stream (keeping its stream to be freed by and by).
    void retire_stream();
    // The paragraph being drawn: where its piece starts, its stream, and
    // where its lines begin.
    struct OpenParagraph {
        size_t start = 0;
        std::unique_ptr<ParagraphStream> stream;
        size_t rows_begin = 0;
    };
    std::optional<OpenParagraph> para_;
    // The start of the last piece found to be no paragraph.
    size_t para_refused_ = std::string::npos;
    // The start of the last piece whose first lines were looked at for a
    // table, a list or a quote (once a piece).
    size_t stream_checked_ = std::string::npos;
    // The last search for a line feed that found none: from where, and how
    // far the text was searched.
    struct LfSearch {
        size_t from = std::string::npos;
        size_t to = 0;
    };
    LfSearch lf_search_;
    size_t last_piece_line_ = 0;  // where the last piece's lines (and separator) begin
    int width_ = -1;
    Work work_;
};

// The lines of a block quote that grows while it streams, line by line: the
// quote markers are taken off each line, and what stands inside is drawn as
// a text of its own is (a MarkdownStream inside one more quote, as
// render_markdown_piece() draws a quote), so that only its last block is
// drawn again. What show() writes is exactly
// render_markdown_piece() of the quote's text, for a top-level block at
// `width` (inside `quotes` block quotes).
class QuoteStream : public PieceStream {
public:
    // `first_line`: the quote's first line, with its line feed. Null when it
    // does not start a block quote this stream can draw.
    static std::unique_ptr<QuoteStream> open(std::string_view first_line, int width, const MarkdownTheme& theme,
                                             int quotes = 0);
    ~QuoteStream() override;
    QuoteStream(const QuoteStream&) = delete;
    QuoteStream& operator=(const QuoteStream&) = delete;

    // Lines of the quote (each with its marker), or blank lines that end
    // it. False for a line that quote_inside() does not take: one that
    // continues a paragraph without a marker, one whose text a tab indents,
    // one after the blank line.
    bool add_line(std::string_view line) override;
    // False (the piece is drawn whole) while the quote shows nothing or
    // `partial` is not part of it.
    bool show(Lines& out, size_t at, std::string_view partial) override;
    [[nodiscard]] size_t layouts() const override;
    [[nodiscard]] size_t whole_bytes() const override;

private:
    struct Impl;
    explicit QuoteStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mrn::tui
