#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::tui {

// Where top-level blocks start in a growing text, first 0. Only whole lines
// are looked at, each once: a block starts after a blank line, outside
// fenced code, at a line that is not indented and does not continue a list,
// and right after the closing fence of a code block that began a block.
// Splitting is stable: appending text never moves a boundary found before
// the last one.
class BlockSplitter {
public:
    // Looks at the lines of `text` completed since the last call; `text`
    // must extend the text given before.
    void feed(std::string_view text);
    [[nodiscard]] const std::vector<size_t>& starts() const { return starts_; }
    // Whether the last block is a fenced code block whose opening line is
    // complete and whose closing fence has not come yet.
    [[nodiscard]] bool in_open_code_block() const { return in_fence_ && fence_opens_block_; }

private:
    std::vector<size_t> starts_{0};
    size_t pos_ = 0;           // the first line not looked at
    size_t searched_ = 0;      // that line has no line feed before this
    bool block_first_ = true;  // that line is the first of its block
    bool in_fence_ = false;
    bool fence_opens_block_ = false;
    char fence_char_ = 0;
    size_t fence_len_ = 0;
    bool prev_blank_ = false;
    bool block_is_list_ = false;
    std::string_view html_end_;  // inside an HTML block that ends with this
};

// Markdown ends a line at LF, CR LF or a CR alone. Text goes to the
// splitter and the renderer with each of them as one LF; append() takes the
// text in pieces, a CR LF cut between two pieces included.
class LineEnds {
public:
    void append(std::string& out, std::string_view in);

private:
    bool after_cr_ = false;
};

// `text` with every line end as one LF.
std::string with_lf_line_ends(std::string_view text);

// The block starts of a whole text.
std::vector<size_t> block_starts(std::string_view text);

}  // namespace mrn::tui
