#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tui/markdown/blocks.h"
#include "tui/markdown/renderer.h"
#include "tui/markdown/stream.h"
#include "tui/tree/widget.h"

namespace mrn::tui {

// Rendered Markdown. update() replaces the text; append() adds to it and
// renders again only the last top-level block (and any new ones), so that a
// streamed answer costs about the same per chunk however long it has grown
// (see MarkdownStream for how each kind of block grows).
// What it shows is always render_markdown() of the whole text. Code blocks
// follow the application's theme ("material" dark, "xcode" light).
class MarkdownView : public Widget {
public:
    explicit MarkdownView(std::string markdown = {});

    void update(std::string markdown);
    void append(std::string_view chunk);
    [[nodiscard]] const std::string& markdown() const { return stream_->text(); }
    // The lines for `width` (rendering what is missing).
    const Lines& lines(int width);
    [[nodiscard]] bool dark() const;
    // What rendering has cost so far (see MarkdownStream::Work).
    using Work = MarkdownStream::Work;
    [[nodiscard]] const Work& work() const { return stream_->work(); }

    void on_theme_changed() override;
    void on_mount() override;
    int content_height(int width) override;
    int content_width() override;
    void paint_content(CellBuffer& buf, const Rect& clip) override;

private:
    // Takes `text` into the stream, its line ends as LF; false when that
    // adds nothing.
    bool take(std::string_view text);
    // The room the chunk keeps for the next one.
    static constexpr size_t kKeptChunkRoom = 64 * 1024;

    LineEnds line_ends_;
    std::unique_ptr<MarkdownStream> stream_;
    std::string chunk_;  // a chunk with its line ends as LF
    Lines lines_;
    bool dark_ = true;
};

}  // namespace mrn::tui
