/*
 * Finds text to copy by walking the output area's widgets, and remembers how far back repeated
 * presses have gone. The widget types carry the meaning: Markdown lines are answers, plain lines
 * with the class "command-line" echo what was submitted, and the other plain lines are output.
 * Blocks are collected oldest first, and the picker counts back from the end of that list. It
 * stores only a time, a count and an offset, so the caller passes the blocks again on each press.
 */
#include "app/terminal/copy_picker.h"

#include <algorithm>

#include "app/terminal/output_widgets.h"
#include "app/terminal/reply_stream.h"
#include "core/text.h"
#include "tui/markdown/code_blocks.h"

namespace mrn::app {

namespace {

// Only the start of the stripped text is compared, so a failed launch, matched without an exit
// code, counts as well.
bool is_status_line(std::string_view text) {
    text = core::strip(text);
    for (std::string_view prefix : {"[命令完成] 退出码: ", "[命令失败] 退出码: ", "[命令启动失败]"}) {
        if (text.substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// `text` without a status line at its end.
std::string_view without_status(std::string_view text) {
    std::string_view body = core::rstrip(text);
    // Only the last line is tested: "a\n[命令完成] 退出码: 0" leaves "a\n", and a text that is nothing
    // but a status line leaves an empty view.
    const size_t start = body.rfind('\n') == std::string_view::npos ? 0 : body.rfind('\n') + 1;
    if (is_status_line(body.substr(start))) {
        body = body.substr(0, start);
    }
    return body;
}

}  // namespace

size_t count_lines(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // Both "a\nb" and "a\nb\n" give 2.
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

std::vector<PickedBlock> answer_code_blocks(const std::vector<std::shared_ptr<tui::Widget>>& lines) {
    std::vector<PickedBlock> out;
    const MarkdownOutputLine* newest = nullptr;
    size_t newest_blocks = 0;
    for (const auto& line : lines) {
        const auto* md = dynamic_cast<const MarkdownOutputLine*>(line.get());
        // A progress line can pass the Markdown cast too, so it needs its own test. Skipping blank
        // answers keeps them from becoming the newest one.
        if (!md || dynamic_cast<const ProgressOutputLine*>(md) || core::strip(md->get_content()).empty()) {
            continue;
        }
        newest = md;
        // Starts again with each answer, so after the loop it holds the count for the newest
        // answer alone.
        newest_blocks = 0;
        for (auto& block : tui::code_blocks_with_language(md->get_content())) {
            out.push_back(PickedBlock{std::move(block.text), std::move(block.language), 0, 0, false});
            ++newest_blocks;
        }
    }
    // Taken before the whole answer is appended, which therefore is not numbered: three blocks
    // become 1/3 to 3/3 and the answer after them keeps number 0.
    const size_t blocks = out.size();
    for (size_t i = 0; i < blocks; ++i) {
        out[i].number = i + 1;
        out[i].count = blocks;
    }
    if (newest && newest_blocks == 0) {
        out.push_back(PickedBlock{newest->get_content(), "", 0, blocks, true});
    }
    return out;
}

std::optional<CommandOutput> last_command_output(const std::vector<std::shared_ptr<tui::Widget>>& lines) {
    // `end` is one past the line examined, which makes it the index where the output of that echo
    // begins.
    for (size_t end = lines.size(); end > 0; --end) {
        const auto* echo = dynamic_cast<const OutputLine*>(lines[end - 1].get());
        if (!echo || !echo->has_class("command-line")) {
            continue;
        }
        // The plain lines after this echo up to the next one: its output.
        std::string text;
        bool any = false;
        for (size_t i = end; i < lines.size(); ++i) {
            const auto* out = dynamic_cast<const OutputLine*>(lines[i].get());
            if (dynamic_cast<const MarkdownOutputLine*>(lines[i].get())) {
                break;  // the model's answer (advice) starts
            }
            if (!out) {
                continue;
            }
            if (out->has_class("command-line")) {
                break;
            }
            const std::string_view part = without_status(out->get_content());
            // A lone status line adds no text but still sets `any`, so a command that printed
            // nothing gives an empty output instead of being passed over as a question.
            if (is_status_line(out->get_content())) {
                any = true;
                continue;
            }
            if (!text.empty() && text.back() != '\n') {
                text += '\n';
            }
            text += part;
            any = true;
        }
        if (!any) {
            continue;  // a question: no output of a command
        }
        std::string line = echo->get_content();
        if (line.rfind("> ", 0) == 0) {
            line.erase(0, 2);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return CommandOutput{std::move(line), std::move(text)};
    }
    return std::nullopt;
}

std::string copied_block_text(const PickedBlock& block) {
    if (block.whole_answer) {
        return "已复制最新回答（" + std::to_string(count_lines(block.text)) + " 行）";
    }
    std::string what = std::to_string(count_lines(block.text)) + " 行";
    if (!block.language.empty()) {
        what = core::drop_controls(block.language) + "，" + what;
    }
    return "已复制第 " + std::to_string(block.number) + "/" + std::to_string(block.count) + " 个代码块（" + what + "）";
}

std::optional<PickedBlock> CopyPicker::pick(const std::vector<PickedBlock>& blocks,
                                            std::chrono::steady_clock::time_point now) {
    if (blocks.empty()) {
        // Forgetting the last press makes the next pick start from the newest block.
        last_.reset();
        return std::nullopt;
    }
    // The time runs from the previous press, not the first, so a series can go on as long as each
    // press follows quickly. The list is taken as unchanged when its size is.
    const bool again = last_ && now - *last_ < PICK_AGAIN && count_ == blocks.size();
    // With 3 blocks, quick presses give offsets 0, 1, 2, 0 and so the indexes 2, 1, 0, 2.
    back_ = again ? (back_ + 1) % blocks.size() : 0;
    last_ = now;
    count_ = blocks.size();
    return blocks[blocks.size() - 1 - back_];
}

}  // namespace mrn::app
