#pragma once

// What ctrl+y and alt+y copy: ctrl+y the last code block of the answers in
// the window, and, pressed again within PICK_AGAIN, the one before it, on
// through the earlier answers (then from the newest again); alt+y the
// output of the last command without its status line.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::tui {
class Widget;
}

namespace mrn::app {

// One code block of the answers, numbered over all of them (1 the oldest).
struct PickedBlock {
    std::string text;
    std::string language;
    size_t number = 0;
    size_t count = 0;
    // Not a block: the whole newest answer (which has none).
    bool whole_answer = false;
};

// Every code block of the answers among `lines` (the output area's
// widgets), oldest first; when the newest answer has none, the whole of it
// comes last.
std::vector<PickedBlock> answer_code_blocks(const std::vector<std::shared_ptr<tui::Widget>>& lines);

// The output of the last command among `lines`: the text of its output
// lines (standard error among them) without the status line, and the line
// that ran; none when no command has shown output.
struct CommandOutput {
    std::string line;
    std::string text;
};
std::optional<CommandOutput> last_command_output(const std::vector<std::shared_ptr<tui::Widget>>& lines);

// Lines of `text` (a last line without its line feed counts).
size_t count_lines(std::string_view text);

// The notification for a copied block: "已复制第 2/5 个代码块（python，12 行）"
// ("已复制最新回答（3 行）" for the whole answer).
std::string copied_block_text(const PickedBlock& block);

class CopyPicker {
public:
    static constexpr auto PICK_AGAIN = std::chrono::seconds(2);

    // The block a press at `now` copies, of `blocks` (none when empty): the
    // newest, or the one before the last pick when the last press was less
    // than PICK_AGAIN ago and the blocks are the same ones.
    std::optional<PickedBlock> pick(const std::vector<PickedBlock>& blocks, std::chrono::steady_clock::time_point now);

private:
    std::optional<std::chrono::steady_clock::time_point> last_;
    size_t count_ = 0;
    // How many blocks back from the newest the last pick was.
    size_t back_ = 0;
};

}  // namespace mrn::app
