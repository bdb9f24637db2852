#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tui/markdown/blocks.h"
#include "tui/markdown/renderer.h"
#include "tui/tree/widget.h"

namespace mrn::tui {

// Rendered Markdown. update() replaces the text; append() adds to it and
// renders again only the last top-level block (and any new ones), so that a
// streamed answer costs about the same per chunk however long it has grown.
// A code block still open at the end grows by the rows of its new lines
// only; a table still open at the end grows by its new rows, and is laid out
// again only when a column's width changes; a list by its new items, drawn
// again only when it turns loose; a paragraph is wrapped again from its
// last rows that can still change.
// What it shows is always render_markdown() of the whole text. Code blocks
// follow the application's theme ("material" dark, "xcode" light).
class MarkdownView : public Widget {
public:
    explicit MarkdownView(std::string markdown = {});

    void update(std::string markdown);
    void append(std::string_view chunk);
    [[nodiscard]] const std::string& markdown() const { return text_; }
    // The lines for `width` (rendering what is missing).
    const Lines& lines(int width);
    [[nodiscard]] bool dark() const;
    // What rendering has cost so far: the bytes of the pieces rendered
    // whole, and how often an open table or list was laid out whole.
    struct Work {
        size_t whole_bytes = 0;
        size_t layouts = 0;
        // The bytes an open paragraph parsed, drawn from its last rows that
        // can still change.
        size_t paragraph_bytes = 0;
    };
    [[nodiscard]] const Work& work() const { return work_; }

    void on_theme_changed() override;
    void on_mount() override;
    int content_height(int width) override;
    int content_width() override;
    void paint_content(CellBuffer& buf, const Rect& clip) override;

private:
    void render_from(size_t first_piece);
    // The last piece, an open code block starting at `start`: its rows from
    // the lines not drawn yet, and those of its incomplete last line.
    void render_open_code(size_t start, const MarkdownTheme& theme);
    // The open code block closed by the line before `end`: its last rows.
    void finish_code(size_t end);
    // The last piece, when it starts with a table (its first two lines
    // complete) or a list (its first line complete): starts drawing it line
    // by line.
    bool open_stream(size_t start);
    // The piece being drawn line by line, now ending at `end` (`last`: it
    // is the last piece): its new lines. False when its text turned out to
    // be more than its first block, or its incomplete last line cannot be
    // drawn on its own; the piece must then be rendered whole.
    bool grow_stream(size_t end, bool last);
    // The piece from `start` to `end` drawn as a growing paragraph (`last`:
    // it is the last piece). False when it is no paragraph; it must then be
    // rendered whole, and it is not tried again.
    bool grow_paragraph(size_t start, size_t end, bool last);
    std::string text_;  // every line end as LF
    LineEnds line_ends_;
    BlockSplitter splitter_;
    Lines lines_;
    // The open code block being drawn: where it starts, its stream, how much
    // of it is drawn, and where its drawn rows end in lines_.
    struct OpenCode {
        size_t start = 0;
        std::unique_ptr<CodeBlockStream> stream;
        size_t drawn_to = 0;
        size_t rows_end = 0;
    };
    std::optional<OpenCode> code_;
    // The table or list being drawn: where its piece starts, its stream,
    // the end of its lines fed, and where its lines begin in lines_.
    struct OpenStream {
        size_t start = 0;
        std::unique_ptr<PieceStream> stream;
        size_t fed_to = 0;
        size_t rows_begin = 0;
    };
    std::optional<OpenStream> stream_;
    // The paragraph being drawn: where its piece starts, its stream, and
    // where its lines begin in lines_.
    struct OpenParagraph {
        size_t start = 0;
        std::unique_ptr<ParagraphStream> stream;
        size_t rows_begin = 0;
    };
    std::optional<OpenParagraph> para_;
    // The start of the last piece found to be no paragraph.
    size_t para_refused_ = std::string::npos;
    // The start of the last piece whose first lines were looked at for a
    // table or a list (once a piece).
    size_t stream_checked_ = std::string::npos;
    size_t last_piece_line_ = 0;  // where the last piece's lines (and separator) begin
    int width_ = -1;
    bool dark_ = true;
    Work work_;
};

}  // namespace mrn::tui
