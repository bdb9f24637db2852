#pragma once

// The output area as the streams see it: where each chunk goes (the plain
// line, the Markdown line, or a tool's progress line rewritten in place),
// the limits of one stream, and the user's text for a failure.

#include <asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mrn::tui {
class App;
class Widget;
}  // namespace mrn::tui

namespace mrn::log {
class Logger;
}

namespace mrn::app {

class FocusableContainer;
class McpReplyStream;
class OutputLine;
class ProgressOutputLine;

// A command's standard error is shown in lines of its own with this class.
inline constexpr std::string_view STDERR_CLASS = "stderr-output";
// An output line that the next part of the same output follows without a
// gap (the streams of a command taking turns).
inline constexpr std::string_view CONTINUED_CLASS = "output-continued";
// At most this many parts of one command's output stay; the oldest go, as
// the oldest lines go past the limits of output_widgets.h.
inline constexpr size_t MAX_OUTPUT_PARTS = 2000;

// What one stream has shown so far; made fresh for every stream.
struct StreamState {
    // The line the next chunk may extend (an OutputLine or a
    // MarkdownOutputLine), or null.
    std::shared_ptr<tui::Widget> current_line;
    // The answer text of this stream, as shown in the current Markdown line.
    std::string current_content;
    bool is_first_content = true;
    bool received_any_content = false;
    double start_time = 0;
    double timeout_seconds = 1800.0;
    double last_content_time = 0;
    double no_content_timeout = 300.0;
    // A command output whose standard output and error took turns: one
    // plain line per turn, oldest first, and what the lines before the last
    // hold. Past the limits the oldest go and `omitted_note` says how many
    // lines went.
    std::deque<std::shared_ptr<OutputLine>> output_parts;
    size_t finished_part_lines = 0;
    size_t finished_part_bytes = 0;
    size_t omitted_part_lines = 0;
    std::shared_ptr<OutputLine> omitted_note;
};

struct ContentChunkParams {
    std::string_view content;
    bool is_llm_output = false;
    std::string_view current_content;
    bool is_first_content = true;
    bool is_stderr = false;
    bool tool_status = false;
};

class StreamView {
public:
    StreamView(tui::App& app, log::Logger& logger);

    // The output area of the main screen, or null before it is composed.
    [[nodiscard]] FocusableContainer* output_container() const;
    // Adds a line at the end of the output area.
    void add_output_line(std::shared_ptr<tui::Widget> line);
    // Empties the output area and forgets every tool's progress line.
    void clear();
    // Tool name to the line showing its latest status. It outlives a stream
    // and is emptied only by clear().
    [[nodiscard]] const std::map<std::string, std::shared_ptr<ProgressOutputLine>>& progress_lines() const {
        return _current_progress_lines;
    }

    [[nodiscard]] StreamState _init_stream_state() const;
    // True when the stream must stop; the reason is added as a line.
    bool _check_timeouts(double current_time, StreamState& stream_state, FocusableContainer& output_container);
    // Shows one chunk and updates the state. Standard error (`is_stderr`,
    // plain text only) gets lines of its own, so that each stream's text
    // shows in arrival order, styled apart. Only a framework's tool status
    // (`tool_status`) goes to a tool's progress line by its tag.
    void _process_stream_content(std::string_view content, StreamState& stream_state,
                                 FocusableContainer& output_container, bool is_llm_output, bool is_stderr = false,
                                 bool tool_status = false);
    // The line that now holds the chunk, or null for a progress message.
    std::shared_ptr<tui::Widget> _process_content_chunk(const ContentChunkParams& params,
                                                        const std::shared_ptr<tui::Widget>& current_line,
                                                        FocusableContainer& output_container);
    void _handle_mcp_progress_message(const std::string& content, const std::string& tool_name,
                                      const std::optional<std::string>& replace_tool_name,
                                      const std::optional<std::string>& mcp_tool_name,
                                      FocusableContainer& output_container);
    bool _handle_timeout_error(FocusableContainer& output_container, const StreamState& stream_state);
    bool _handle_cancelled_error(FocusableContainer& output_container, const StreamState& stream_state);
    // Adds "❌ " and the user's text for `error` (nothing once the
    // application has ended).
    void _display_error_in_ui(const std::exception_ptr& error);
    // Scrolls the output to its end and lets the loop handle keys and paint
    // before the next chunk.
    asio::awaitable<void> _scroll_to_end();
    // A reply stream of the tool-request flow, rendered like every stream.
    [[nodiscard]] std::unique_ptr<McpReplyStream> make_reply_stream();

    // Monotonic clock in seconds for the stream limits; the steady clock
    // unless replaced.
    std::function<double()> monotonic_clock;

private:
    // `previous` (a plain line of one stream) ends where `next` (the other
    // stream) begins: without its last line feed and without a gap.
    void _join_output_parts(const std::shared_ptr<OutputLine>& previous, const std::shared_ptr<OutputLine>& next,
                            StreamState& stream_state, FocusableContainer& output_container);
    // Drops the oldest parts past the limits.
    void _limit_output_parts(StreamState& stream_state, FocusableContainer& output_container);

    tui::App& app_;
    log::Logger& logger_;
    std::map<std::string, std::shared_ptr<ProgressOutputLine>> _current_progress_lines;
    // When a stream last gave the loop a turn.
    std::chrono::steady_clock::time_point last_yield_{};
};

}  // namespace mrn::app
