/*
 * Renders the chunks of one stream as widgets of the output area and ends the stream once a time
 * limit has passed. The sink calls arrived() first, which may mount a limit message and make the
 * sink throw StopStream; only otherwise does show_row() or show() run. show() has place_chunk()
 * extend the current line or mount a new one, then updates the current line, the answer text and
 * the parts of an output whose two streams alternate. The watchdog only sets flags; a later chunk
 * acts on them, so arrived() has to come before rendering.
 */
#include "app/terminal/reply_stream.h"

#include "app/terminal/output_widgets.h"
#include "app/terminal/stream_view.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"

namespace mrn::app {

namespace {

namespace mcp = backend::varnel;
using Clock = std::chrono::steady_clock;

// A line of a command's output: it is played as a terminal shows it.
std::shared_ptr<OutputLine> plain_line(std::string_view text, bool is_stderr) {
    auto line = std::make_shared<OutputLine>();
    line->append(text);
    if (is_stderr) {
        line->add_class(std::string(STDERR_CLASS));
    }
    return line;
}

}  // namespace

ReplyStream::ReplyStream(StreamView& view, StreamLimits limits) : view_(view), limits_(limits) { restart_limits(); }

ReplyStream::~ReplyStream() {
    // The timer's callback holds `this`, so a pending timer must not outlive the stream. A timer
    // that has fired has already cleared `watchdog_`.
    if (watchdog_) {
        view_.app().cancel_timer(*watchdog_);
    }
}

// The sink captures `this`, so the stream must outlive it and every call still running. The chunk
// is taken by value and stays valid across the suspension.
backend::TextSink ReplyStream::line_sink() {
    return [this](backend::StreamChunk chunk) -> asio::awaitable<void> {
        if (arrived(core::strip(chunk.content).empty())) {
            throw backend::StopStream{};
        }
        if (!chunk.row.empty()) {
            show_row(chunk.row, chunk.content, chunk.row_class);
        } else {
            show(chunk.content, chunk.is_llm_output, chunk.is_stderr, chunk.tool_status);
        }
        co_await view_.scroll_to_end();
    };
}

// --- limits ---------------------------------------------------------------------

void ReplyStream::restart_limits() {
    started_ = last_content_ = view_.app().now();
    // The flags are cleared before arming, because arm_watchdog() sets no timer while
    // `whole_passed_` is true.
    whole_passed_ = quiet_passed_ = false;
    arm_watchdog();
}

void ReplyStream::arm_watchdog() {
    auto& app = view_.app();
    if (watchdog_) {
        app.cancel_timer(*watchdog_);
        watchdog_.reset();
    }
    // From here on the next chunk ends the stream whatever the quiet limit says, so there is
    // nothing left to wake for.
    if (whole_passed_) {
        return;
    }
    // A limit passes once the time exceeds it, one tick after it is reached.
    auto next = started_ + limits_.whole + Clock::duration(1);
    // With the default limits and the last text at 100 s, the wake-up is due just after 400 s, not
    // 1800 s. Once the quiet limit has passed its deadline lies in the past; counting it again
    // would give a zero delay on every re-arm.
    if (!quiet_passed_) {
        next = std::min(next, last_content_ + limits_.quiet + Clock::duration(1));
    }
    // A deadline already past gives zero, not a negative delay. Rounding up to milliseconds keeps
    // the timer from firing before the limit is exceeded.
    const auto delay = std::max(Clock::duration::zero(), next - app.now());
    watchdog_ = app.set_timer(std::chrono::ceil<std::chrono::milliseconds>(delay), [this] {
        // Cleared first, since on_watchdog() arms again and would otherwise cancel a timer that
        // has already fired.
        watchdog_.reset();
        on_watchdog();
    });
}

void ReplyStream::on_watchdog() {
    const auto now = view_.app().now();
    whole_passed_ = whole_passed_ || now - started_ > limits_.whole;
    // Text may have come since the timer was set. Armed at 0 s for 300 s, with text at 200 s, the
    // wake-up finds only 100 s of quiet and arms again for 500 s.
    quiet_passed_ = quiet_passed_ || now - last_content_ > limits_.quiet;
    arm_watchdog();
}

bool ReplyStream::arrived(bool blank) {
    received_any_ = true;
    if (!blank) {
        // Only noted here: the watchdog looks at it when it wakes.
        last_content_ = view_.app().now();
        // Text ends the silence, so the chunk is shown and only a blank one can bring the quiet
        // message. Re-arming is needed because the running timer was set without a quiet deadline.
        if (quiet_passed_) {
            quiet_passed_ = false;
            arm_watchdog();
        }
    }
    auto* output = view_.output_container();
    // Tested before the quiet limit, so its message wins when both have passed. Without an output
    // container the stream still ends, just without a message.
    if (whole_passed_) {
        if (output) output->mount(std::make_shared<OutputLine>(std::string(WHOLE_LIMIT_TEXT)));
        return true;
    }
    if (quiet_passed_) {
        if (output) output->mount(std::make_shared<OutputLine>(std::string(QUIET_LIMIT_TEXT)));
        return true;
    }
    return false;
}

// --- rendering ------------------------------------------------------------------

std::shared_ptr<tui::Widget> ReplyStream::place_chunk(std::string_view content, bool is_llm_output, bool is_stderr,
                                                      bool tool_status, FocusableContainer& output) {
    // The tag is looked for only in tool status chunks; ordinary output that happens to contain
    // such a tag stays text.
    auto [tool_name, stripped] =
        tool_status ? mcp::extract_mcp_tag(content) : std::pair<std::optional<std::string>, std::string>{};
    std::optional<std::string> replace_name;
    std::optional<std::string> mcp_name;
    if (tool_name) {
        if (content.find(mcp::MCPTags::REPLACE_PREFIX) != std::string_view::npos) {
            replace_name = tool_name;
        } else if (content.find(mcp::MCPTags::MCP_PREFIX) != std::string_view::npos) {
            mcp_name = tool_name;
        }
    }
    // A chunk that fails this test goes on as ordinary text, with its tag still in `content`.
    if ((replace_name || mcp_name) && mcp::is_mcp_message(content)) {
        view_.show_progress(stripped, *tool_name, replace_name.has_value(), output);
        return nullptr;
    }
    view_.logger().debug("[TUI] 处理内容: %s", core::first_chars(core::strip(content), 50));

    // A line that left the output (the output was cleared) is not extended.
    std::shared_ptr<tui::Widget> current_line = current_line_ && current_line_->parent() ? current_line_ : nullptr;
    if (is_first_content_) {
        std::shared_ptr<tui::Widget> line;
        if (is_llm_output) {
            line = std::make_shared<MarkdownOutputLine>(std::string(content));
        } else {
            line = plain_line(content, is_stderr);
        }
        output.mount_widget(line);
        return line;
    }
    if (is_llm_output) {
        if (auto md = std::dynamic_pointer_cast<MarkdownOutputLine>(current_line)) {
            // The line holds this stream's answer text so far; growing it
            // renders only its last block again.
            if (md->get_content().size() == current_content_.size()) {
                md->append_markdown(content);
            } else {
                // The line does not hold what this stream recorded, so its whole text is set anew.
                // `current_content_` does not include this chunk yet: show() appends it after this
                // method returns.
                md->update_markdown(current_content_ + std::string(content));
            }
            return md;
        }
    } else if (auto plain = std::dynamic_pointer_cast<OutputLine>(current_line);
               plain && plain->has_class(STDERR_CLASS) == is_stderr) {
        plain->append(content);
        return plain;
    }
    std::shared_ptr<tui::Widget> line;
    if (is_llm_output) {
        // Starting with the recorded answer keeps the line as long as `current_content_` will be
        // once show() has added the chunk, which the size test above relies on.
        line = std::make_shared<MarkdownOutputLine>(current_content_ + std::string(content));
    } else {
        line = plain_line(content, is_stderr);
    }
    output.mount_widget(line);
    return line;
}

void ReplyStream::show(std::string_view content, bool is_llm_output, bool is_stderr, bool tool_status) {
    auto* output_ptr = view_.output_container();
    if (!output_ptr) {
        return;
    }
    FocusableContainer& output = *output_ptr;
    is_stderr = is_stderr && !is_llm_output;
    // limit_output_parts() never removes the last part, so if that one has no parent, the counts
    // no longer describe what is on the screen.
    if (!output_parts_.empty() && !output_parts_.back()->parent()) {
        // The output was cleared meanwhile: its parts are gone.
        output_parts_.clear();
        finished_part_lines_ = finished_part_bytes_ = omitted_part_lines_ = 0;
        omitted_note_.reset();
    }
    const std::shared_ptr<tui::Widget> previous = current_line_;
    auto line = place_chunk(content, is_llm_output, is_stderr, tool_status, output);
    const bool progress_message = !line && tool_status && mcp::extract_mcp_tag(content).first.has_value();
    if (line && !is_llm_output) {
        auto before = std::dynamic_pointer_cast<OutputLine>(previous);
        auto now = std::dynamic_pointer_cast<OutputLine>(line);
        // Only two different plain lines, both still in this output and of different streams, are
        // joined. A Markdown line between them makes `before` null and so breaks the chain.
        if (now && before && before != now && before->parent() == &output &&
            before->has_class(STDERR_CLASS) != now->has_class(STDERR_CLASS)) {
            join_output_parts(before, now, output);
        } else if (now == before && output_parts_.size() > 1) {
            // The chunk may have made the last part longer without opening a new one, so the
            // limits are checked here too.
            limit_output_parts(output);
        }
    }
    if (line) {
        current_line_ = line;
    }
    // Leaves `is_first_content_` and the answer text alone: text after a progress message still
    // counts as the first.
    if (progress_message) {
        return;
    }
    if (is_first_content_) {
        is_first_content_ = false;
        current_content_ = is_llm_output ? std::string(content) : std::string();
    } else if (is_llm_output && dynamic_cast<MarkdownOutputLine*>(current_line_.get())) {
        current_content_.append(content);
    }
}

void ReplyStream::show_row(const std::string& key, std::string_view content, std::string_view style) {
    auto* output = view_.output_container();
    if (!output) {
        return;
    }
    auto& [line, shown_class] = rows_[key];
    // The entry is empty for a new key, and its line has no parent after the output was cleared;
    // both cases mount a new line under the same key.
    if (line && line->parent() == output) {
        if (line->get_content() != content) {
            line->update(std::string(content));
        }
    } else {
        line = std::make_shared<OutputLine>(std::string(content));
        line->add_class("table-row");
        output->mount_widget(line);
        // The new widget has no style class yet. With the old name kept, an unchanged `style`
        // would look already applied and never be added.
        shown_class.clear();
    }
    // A row of one line (a host's) is cut at the width; more lines wrap.
    line->set_wrap(content.find('\n') != std::string_view::npos);
    if (shown_class != style) {
        if (!shown_class.empty()) {
            line->remove_class(shown_class);
        }
        if (!style.empty()) {
            line->add_class(std::string(style));
        }
        shown_class = std::string(style);
    }
    // What follows the table starts a line of its own.
    current_line_.reset();
    is_first_content_ = false;
    current_content_.clear();
}

void ReplyStream::join_output_parts(const std::shared_ptr<OutputLine>& previous,
                                    const std::shared_ptr<OutputLine>& next, FocusableContainer& output) {
    // The next line starts a row of its own: a line feed at the end of this
    // one would leave an empty row between them.
    previous->drop_final_line_feed();
    previous->add_class(std::string(CONTINUED_CLASS));
    auto& parts = output_parts_;
    // The chain goes on only if `previous` is its last part; otherwise a new one starts with
    // `previous` and the sums start at zero.
    if (parts.empty() || parts.back() != previous) {
        parts.clear();
        parts.push_back(previous);
        finished_part_lines_ = finished_part_bytes_ = 0;
    }
    // Counted after the line feed was dropped, so the sums match what the part holds. `next` stays
    // out of them because it can still grow; limit_output_parts() adds its current size.
    finished_part_lines_ += previous->output_lines();
    finished_part_bytes_ += previous->get_content().size();
    parts.push_back(next);
    limit_output_parts(output);
}

void ReplyStream::limit_output_parts(FocusableContainer& output) {
    auto& parts = output_parts_;
    const auto lines = [&] { return finished_part_lines_ + parts.back()->output_lines(); };
    const auto bytes = [&] { return finished_part_bytes_ + parts.back()->get_content().size(); };
    // Cutting starts only past the cut points, but then goes down to the limits themselves.
    if (parts.size() < 2 ||
        (parts.size() <= output_cut_point(MAX_OUTPUT_PARTS) && lines() <= output_cut_point(MAX_OUTPUT_LINES) &&
         bytes() <= output_cut_point(MAX_OUTPUT_BYTES))) {
        return;
    }
    // Down to the limits: whole parts while what stays still reaches them,
    // then the oldest lines of the oldest part, so that the newest
    // MAX_OUTPUT_LINES lines stay.
    while (parts.size() > 1) {
        const auto oldest = parts.front();
        const size_t n = oldest->output_lines();
        const size_t size = oldest->get_content().size();
        // If the line limit were 100 and the parts held 30, 80 and 40 lines, the first would go
        // whole, as 120 lines remain. The second would stay, as only 40 would remain without it,
        // and lose its first 20 lines below.
        if (parts.size() <= MAX_OUTPUT_PARTS &&
            ((lines() <= MAX_OUTPUT_LINES && bytes() <= MAX_OUTPUT_BYTES) ||
             (lines() - n < MAX_OUTPUT_LINES && bytes() - size < MAX_OUTPUT_BYTES))) {
            break;  // within the limits, or the part is needed in part
        }
        parts.pop_front();
        // The loop needs two parts, so the oldest is never the last one and its size is in these
        // sums; the unsigned subtraction cannot wrap.
        finished_part_lines_ -= n;
        finished_part_bytes_ -= size;
        omitted_part_lines_ += n;
        oldest->remove();
    }
    if (parts.size() > 1 && (lines() > MAX_OUTPUT_LINES || bytes() > MAX_OUTPUT_BYTES)) {
        auto& oldest = *parts.front();
        const size_t n_before = oldest.output_lines();
        const size_t size_before = oldest.get_content().size();
        size_t drop = lines() > MAX_OUTPUT_LINES ? lines() - MAX_OUTPUT_LINES : 0;
        if (bytes() > MAX_OUTPUT_BYTES) {
            // Enough lines to get below the byte limit as well.
            const std::string& text = oldest.get_content();
            size_t over = bytes() - MAX_OUTPUT_BYTES;
            size_t k = 0;
            // Counts whole lines, line feed included, until the excess is covered: 10 bytes over
            // with lines of 6 bytes gives `k` = 2. The min() keeps `over` from wrapping below
            // zero.
            for (size_t at = 0; at < text.size() && over > 0; ++k) {
                const size_t end = text.find('\n', at);
                const size_t len = (end == std::string::npos ? text.size() : end + 1) - at;
                over -= std::min(over, len);
                at += len;
            }
            drop = std::max(drop, k);
        }
        oldest.drop_front_lines(drop);
        // Measured on the part instead of taken from `drop`, so the sums stay equal to what it
        // really holds.
        const size_t gone = n_before - oldest.output_lines();
        finished_part_lines_ -= gone;
        finished_part_bytes_ -= size_before - oldest.get_content().size();
        omitted_part_lines_ += gone;
    }
    if (omitted_part_lines_ == 0) {
        return;
    }
    std::string note = "… " + std::to_string(omitted_part_lines_) + " 行已省略";
    // The number is a running total: 50 lines dropped now and 20 later show as 70 in the same
    // note.
    if (omitted_note_ && omitted_note_->parent() == &output) {
        omitted_note_->update(std::move(note));
    } else {
        omitted_note_ = std::make_shared<OutputLine>(std::move(note));
        omitted_note_->add_class(std::string(CONTINUED_CLASS));
        output.mount(omitted_note_, parts.front().get());
    }
    view_.logger().debug("[TUI] 命令输出过长，已省略最早的 %d 行", static_cast<int>(omitted_part_lines_));
}

}  // namespace mrn::app
