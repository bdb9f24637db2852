#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tui/markdown/blocks.h"
#include "tui/text/styled_text.h"

namespace mrn::tui {

// Colours of rendered Markdown; `code_theme` names the code colours
// ("material" or "xcode").
struct MarkdownTheme {
    bool dark = true;
    std::string code_theme = "material";
    // For a terminal that does not show OSC 8 hyperlinks: a link's address
    // follows its text, dim, in brackets ("常见问题 (https://…)"), unless the
    // text is the address.
    bool link_addresses = false;
    static MarkdownTheme for_dark(bool dark) { return {dark, dark ? "material" : "xcode"}; }
};

// Renders one piece of Markdown (md4c, CommonMark with GitHub tables,
// strikethrough, task lists and autolinks) into lines of at most `width`
// cells. Incomplete input renders as it stands. `quotes`: the text is what
// stands inside that many block quotes, drawn with their bars and style as
// the whole quote is (its lines, less the quote markers). A piece that is a
// block quote alone (quote_inside()) shows its inside as render_markdown()
// shows a text: piece by piece, inside one more quote.
Lines render_markdown_piece(std::string_view text, int width, const MarkdownTheme& theme, int quotes = 0);

// What stands inside a piece that is a block quote alone: each line with its
// marker (up to three blanks, '>' and one blank) taken off, blank lines
// after it dropped. Nothing when a line has no marker (a line that
// continues a paragraph lazily), text follows a blank line, a tab indents
// what follows a marker, or a link reference definition may stand in it;
// but with `after`, an incomplete last line after the blank line, not
// indented, goes there (it is a block of its own once it is complete).
std::optional<std::string> quote_inside(std::string_view text, std::string_view* after = nullptr);

// The rows of a fenced code block that grows while it streams, block by
// block of complete lines: each line is parsed, coloured and cut into rows
// once, in the state the lines before it left the highlighter in. The rows
// fed plus those of peek() are exactly render_markdown_piece() of the
// opening line and the same text, for a top-level block at `width` (inside
// `quotes` block quotes, as render_markdown_piece() takes them).
class CodeBlockStream {
public:
    // `opening_line`: the fence line with its line feed.
    CodeBlockStream(std::string opening_line, int width, const MarkdownTheme& theme, int quotes = 0);
    ~CodeBlockStream();
    CodeBlockStream(const CodeBlockStream&) = delete;
    CodeBlockStream& operator=(const CodeBlockStream&) = delete;

    // Rows of the next complete lines (each ending in a line feed, none
    // closing the block).
    Lines feed(std::string_view lines);
    // Rows of an incomplete last line (maybe empty), as they would show if
    // the text ended there; nothing is kept.
    Lines peek(std::string_view partial);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A top-level block that grows while it streams, drawn line by line: the
// lines of its text come one by one (add_line), and show() writes what the
// text with an incomplete last line renders to.
class PieceStream {
public:
    virtual ~PieceStream();
    // Takes the next complete line (with its line feed). False when the
    // text is no longer the kind of block the stream draws; the stream is
    // then no use.
    virtual bool add_line(std::string_view line) = 0;
    // Writes the lines of the block and `partial` (an incomplete last line)
    // into `out` from `at`, keeping what it wrote there before where that
    // is still right. False when `partial` cannot be drawn that way (the
    // caller then draws the text whole); the next show() writes everything
    // again.
    virtual bool show(Lines& out, size_t at, std::string_view partial) = 0;
    // How often the whole block was laid out again since it was opened.
    [[nodiscard]] virtual size_t layouts() const = 0;
    // The bytes of the blocks inside it rendered whole since it was opened.
    [[nodiscard]] virtual size_t whole_bytes() const { return 0; }
    // For a stream that is done with: frees up to `rows` rows of what it
    // keeps to draw its block again, and tells whether nothing is left, so
    // that a large block's memory can go a little per piece of text instead
    // of all at once when the block ends.
    virtual bool shed(size_t /*rows*/) { return true; }
};

// The lines of a table that grows while it streams, row by row: each line
// is parsed once, in the context of the table's header and delimiter row,
// and the rows are laid out again only when the column widths change (they
// depend on every row). What show() writes is exactly render_markdown_piece()
// of the table's text, for a top-level block at `width` (inside `quotes`
// block quotes).
class TableStream : public PieceStream {
public:
    // `head`: the header and delimiter lines, each with its line feed. Null
    // when they do not make a table at the top level.
    static std::unique_ptr<TableStream> open(std::string_view head, int width, const MarkdownTheme& theme,
                                             int quotes = 0);
    ~TableStream() override;
    TableStream(const TableStream&) = delete;
    TableStream& operator=(const TableStream&) = delete;

    // Takes the next complete line (with its line feed): a row, or a blank
    // line that ends the table. False when the text is more than this table
    // (a line after it, or one that is no row); the stream is then no use.
    bool add_line(std::string_view line) override;
    // After the blank line that ends the table, `partial` is drawn as a
    // block of its own.
    bool show(Lines& out, size_t at, std::string_view partial) override;
    [[nodiscard]] size_t layouts() const override;
    bool shed(size_t rows) override;

private:
    struct Impl;
    explicit TableStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The lines of a list that grows while it streams, item by item: each
// top-level item is parsed and drawn once it is complete (after a stand-in
// first item of the same kind, so that it is numbered and nested as in the
// whole list), and only the open last item is drawn again per line. The
// items are drawn again only when the list turns loose. Its items may stand
// at any indent that makes them items of the list, and their nested lists
// at any indent inside them. What show() writes is exactly
// render_markdown_piece() of the list's text, for a top-level block at
// `width` (inside `quotes` block quotes).
class ListStream : public PieceStream {
public:
    // `first_line`: the list's first line, with its line feed, indented by
    // three blanks at most. Null when it does not start a list.
    static std::unique_ptr<ListStream> open(std::string_view first_line, int width, const MarkdownTheme& theme,
                                            int quotes = 0);
    ~ListStream() override;
    ListStream(const ListStream&) = delete;
    ListStream& operator=(const ListStream&) = delete;

    // Blank lines and lines indented as far as the open item's text belong
    // to it; a line that starts an item of the same list closes it, one that
    // continues the open item's paragraph joins it (both as the parser reads
    // the open item and the line); anything else is more than a list.
    bool add_line(std::string_view line) override;
    bool show(Lines& out, size_t at, std::string_view partial) override;
    [[nodiscard]] size_t layouts() const override;

private:
    struct Impl;
    explicit ListStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The lines of a paragraph that grows while it streams, drawn from the last
// rows that can still change: the text is taken in segments that end before
// a space or between two CJK ideographs, each parsed once when nothing in it
// is left open (no lone `*`, `_`, `~`, backtick, bracket or `<` that a later
// closer could pair with; else the segment up to the first of them is
// tried), and the rows of the paragraph before the last one of those
// segments are not wrapped again (rows break at line-break opportunities,
// see wrap_line()). Until such a segment comes (a lone asterisk early on),
// everything after the last one is parsed again per call. What show()
// writes is exactly render_markdown_piece() of the text, for a top-level
// block at `width` (inside `quotes` block quotes).
class ParagraphStream {
public:
    ParagraphStream(int width, const MarkdownTheme& theme, int quotes = 0);
    ~ParagraphStream();
    ParagraphStream(const ParagraphStream&) = delete;
    ParagraphStream& operator=(const ParagraphStream&) = delete;

    // `text`: the block's text so far, extending the text given before.
    // Writes its lines into `out` from `at`, keeping the rows written there
    // before that stand. False when the text is not one paragraph (it never
    // was, or turned into a heading, a table or more than one block); the
    // stream is then no use and `out` from `at` is undefined.
    bool show(Lines& out, size_t at, std::string_view text);
    // The bytes of Markdown parsed so far.
    [[nodiscard]] size_t parsed_bytes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The whole text: its pieces rendered one by one, a blank line between
// them. This is what a view shows.
Lines render_markdown(std::string_view text, int width, const MarkdownTheme& theme);

}  // namespace mrn::tui
