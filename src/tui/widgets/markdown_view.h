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
// only.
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
    std::string text_;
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
    size_t last_piece_line_ = 0;  // where the last piece's lines (and separator) begin
    int width_ = -1;
    bool dark_ = true;
};

}  // namespace mrn::tui
