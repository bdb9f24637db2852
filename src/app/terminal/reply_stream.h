#pragma once

// One stream of output into the output area: a submitted line's output and
// answer, or the reply to a tool request. It owns what the stream has shown
// (the line the next chunk extends, the answer text so far, the parts of a
// command's output), renders each chunk (plain line, Markdown line, or a
// tool's progress line rewritten in place), and keeps the stream's time
// limits.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base.h"

namespace mrn::tui {
class Widget;
}

namespace mrn::app {

class FocusableContainer;
class OutputLine;
class StreamView;

// The time limits of one stream. A limit is noticed when a chunk arrives:
// the chunk in hand is then not shown and the stream ends with the limit's
// message. A stream that delivers nothing is not cut by them (the backend's
// own time-outs and the interrupt key apply).
struct StreamLimits {
    // From the start of the stream (time on the real terminal not counted).
    std::chrono::steady_clock::duration whole = std::chrono::seconds(1800);
    // Since the last chunk that was not blank.
    std::chrono::steady_clock::duration quiet = std::chrono::seconds(300);
};

// The texts that end a stream at its limits.
inline constexpr std::string_view WHOLE_LIMIT_TEXT = "请求超时，已停止处理";
inline constexpr std::string_view QUIET_LIMIT_TEXT = "长时间无响应，已停止处理";

class ReplyStream {
public:
    ReplyStream(StreamView& view, StreamLimits limits);
    ~ReplyStream();
    ReplyStream(const ReplyStream&) = delete;
    ReplyStream& operator=(const ReplyStream&) = delete;

    // The sink of a submitted line: every chunk counts as content, and a
    // limit that has passed ends the stream (backend::StopStream).
    [[nodiscard]] backend::TextSink line_sink();

    // A chunk arrived (`blank`: nothing but blanks in it). When a limit has
    // passed, adds its message and gives true: the stream must end.
    bool arrived(bool blank);
    // Shows one chunk. Standard error (`is_stderr`, plain text only) gets
    // lines of its own, so that each stream's text shows in arrival order,
    // styled apart. Only a framework's tool status (`tool_status`) goes to a
    // tool's progress line by its tag.
    void show(std::string_view content, bool is_llm_output, bool is_stderr = false, bool tool_status = false);
    // Shows one row of a table (`key`): rewrites the row of this stream with
    // that key, or adds it; `style` is its class (besides "table-row"). A
    // row of one line is cut at the width of the window, longer ones wrap.
    void show_row(const std::string& key, std::string_view content, std::string_view style);
    // The limits count from now again (after the real terminal was handed
    // back).
    void restart_limits();

    // At least one chunk has arrived.
    [[nodiscard]] bool received_any() const { return received_any_; }
    [[nodiscard]] const StreamLimits& limits() const { return limits_; }

private:
    // The line that now holds the chunk, or null for a progress message.
    std::shared_ptr<tui::Widget> place_chunk(std::string_view content, bool is_llm_output, bool is_stderr,
                                             bool tool_status, FocusableContainer& output);
    // `previous` (a plain line of one stream) ends where `next` (the other
    // stream) begins: without its last line feed and without a gap.
    void join_output_parts(const std::shared_ptr<OutputLine>& previous, const std::shared_ptr<OutputLine>& next,
                           FocusableContainer& output);
    // Drops the oldest parts past the limits.
    void limit_output_parts(FocusableContainer& output);
    // The watchdog: wakes at the next moment a limit can pass.
    void arm_watchdog();
    void on_watchdog();

    StreamView& view_;
    StreamLimits limits_;
    // The line the next chunk may extend (an OutputLine or a
    // MarkdownOutputLine), or null.
    std::shared_ptr<tui::Widget> current_line_;
    // The answer text of this stream, as shown in the current Markdown line.
    std::string current_content_;
    bool is_first_content_ = true;
    bool received_any_ = false;
    // A command output whose standard output and error took turns: one
    // plain line per turn, oldest first, and what the lines before the last
    // hold. Past the limits the oldest go and `omitted_note_` says how many
    // lines went.
    std::deque<std::shared_ptr<OutputLine>> output_parts_;
    size_t finished_part_lines_ = 0;
    size_t finished_part_bytes_ = 0;
    size_t omitted_part_lines_ = 0;
    std::shared_ptr<OutputLine> omitted_note_;
    // The limits: when the stream started and when the last chunk that was
    // not blank came, on the application's clock; which limit the watchdog
    // found passed.
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_content_;
    bool whole_passed_ = false;
    bool quiet_passed_ = false;
    std::optional<uint64_t> watchdog_;
    // The rows of this stream's tables by key, and the class each has.
    std::map<std::string, std::pair<std::shared_ptr<OutputLine>, std::string>> rows_;
};

// A command's standard error is shown in lines of its own with this class.
inline constexpr std::string_view STDERR_CLASS = "stderr-output";
// An output line that the next part of the same output follows without a
// gap (the streams of a command taking turns).
inline constexpr std::string_view CONTINUED_CLASS = "output-continued";
// At most this many parts of one command's output stay; the oldest go, as
// the oldest lines go past the limits of output_widgets.h.
inline constexpr size_t MAX_OUTPUT_PARTS = 2000;

}  // namespace mrn::app
