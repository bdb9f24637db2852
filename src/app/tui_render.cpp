// Where each chunk of a stream goes: the plain line, the Markdown line, or a
// tool's progress line rewritten in place.
#include "app/tui.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/text.h"
#include "log/manager.h"

namespace mrn::app {

namespace {

namespace mcp = backend::varnel;

// The first `n` code points of `text`.
std::string first_chars(std::string_view text, size_t n) {
    // Counts a lead byte plus its continuation bytes (10xxxxxx) as one character, so a UTF-8
    // sequence is never cut. For "a中b" and n = 2, i goes to 1, then to 4, and the first four bytes
    // are returned.
    size_t i = 0;
    size_t count = 0;
    while (i < text.size() && count < n) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
            ++i;
        }
        ++count;
    }
    return std::string(text.substr(0, i));
}

}  // namespace

StreamState IntelligentTerminal::_init_stream_state() const {
    StreamState state;
    const double now = monotonic_clock();
    state.start_time = now;
    state.last_content_time = now;
    return state;
}

// Returns true after mounting the notice, and the caller must then end the stream, since another
// call would mount the notice again. Both comparisons are strict, so a stream exactly at its limit
// goes on.
bool IntelligentTerminal::_check_timeouts(double current_time, StreamState& stream_state,
                                          FocusableContainer& output_container) {
    if (current_time - stream_state.start_time > stream_state.timeout_seconds) {
        output_container.mount(std::make_shared<OutputLine>("请求超时，已停止处理"));
        return true;
    }
    // The silence limit applies only once something has arrived; until then just the total limit
    // above counts, which leaves a slow first answer more room.
    if (stream_state.received_any_content &&
        current_time - stream_state.last_content_time > stream_state.no_content_timeout) {
        output_container.mount(std::make_shared<OutputLine>("长时间无响应，已停止处理"));
        return true;
    }
    return false;
}

void IntelligentTerminal::_handle_mcp_progress_message(const std::string& content, const std::string& tool_name,
                                                       const std::optional<std::string>& replace_tool_name,
                                                       const std::optional<std::string>& mcp_tool_name,
                                                       FocusableContainer& output_container) {
    // A tool's line stays in _current_progress_lines from its first non-final message to its final
    // one, and messages in between rewrite it. The map is keyed by tool name, so one line is
    // tracked per tool at a time.
    const bool final_state = mcp::is_final_mcp_message(content);
    auto it = _current_progress_lines.find(tool_name);
    const bool existing = it != _current_progress_lines.end() && it->second;
    if (existing && (replace_tool_name || mcp_tool_name)) {
        it->second->update_markdown(content);
        if (replace_tool_name) {
            logger.debug("[TUI] 替换工具 %s 的进度消息: %s", tool_name, first_chars(core::strip(content), 50));
        } else {
            logger.debug("[TUI] 替换已存在的工具 %s 进度消息: %s", tool_name, first_chars(core::strip(content), 50));
        }
        // After a final message the tool is forgotten, so its next call opens a new line instead
        // of overwriting this result.
        if (final_state) {
            _current_progress_lines.erase(it);
            logger.debug("[TUI] 工具 %s 到达最终状态，清理进度跟踪", tool_name);
        }
        return;
    }
    auto line = std::make_shared<ProgressOutputLine>(content, tool_name);
    // A message that is already final is shown but not tracked, as nothing more is expected to
    // rewrite it.
    if (!final_state) {
        _current_progress_lines[tool_name] = line;
    }
    output_container.mount(line);
    logger.debug("[TUI] 创建工具 %s 的新进度消息: %s", tool_name, first_chars(core::strip(content), 50));
}

// Returns the widget that now holds the chunk, or null when the chunk was a tool's progress
// message. The caller keeps the returned widget as the line to extend next.
std::shared_ptr<tui::Widget> IntelligentTerminal::_process_content_chunk(const ContentChunkParams& params,
                                                                         const std::shared_ptr<tui::Widget>& current,
                                                                         FocusableContainer& output_container) {
    const std::string_view content = params.content;
    auto [tool_name, stripped] = mcp::extract_mcp_tag(content);
    std::optional<std::string> replace_name;
    std::optional<std::string> mcp_name;
    if (tool_name) {
        // The replace tag is tested first, so at most one of the two names is set.
        if (content.find(mcp::MCPTags::REPLACE_PREFIX) != std::string_view::npos) {
            replace_name = tool_name;
        } else if (content.find(mcp::MCPTags::MCP_PREFIX) != std::string_view::npos) {
            mcp_name = tool_name;
        }
    }
    // A tagged chunk that is_mcp_message does not recognise goes on as ordinary text, with its tag
    // still in `content`.
    if ((replace_name || mcp_name) && mcp::is_mcp_message(content)) {
        _handle_mcp_progress_message(stripped, *tool_name, replace_name, mcp_name, output_container);
        return nullptr;
    }
    logger.debug("[TUI] 处理内容: %s", first_chars(core::strip(content), 50));

    // A line that left the output (the output was cleared) is not extended.
    std::shared_ptr<tui::Widget> current_line = current && current->parent() ? current : nullptr;
    if (params.is_first_content) {
        std::shared_ptr<tui::Widget> line;
        if (params.is_llm_output) {
            line = std::make_shared<MarkdownOutputLine>(std::string(content));
        } else {
            line = std::make_shared<OutputLine>(std::string(content));
        }
        output_container.mount_widget(line);
        return line;
    }
    if (params.is_llm_output) {
        if (auto md = std::dynamic_pointer_cast<MarkdownOutputLine>(current_line)) {
            // The line holds this stream's answer text so far; growing it
            // renders only its last block again.
            if (md->get_content().size() == params.current_content.size()) {
                md->append_markdown(content);
            } else {
                md->update_markdown(std::string(params.current_content) + std::string(content));
            }
            return md;
        }
    } else if (auto plain = std::dynamic_pointer_cast<OutputLine>(current_line)) {
        plain->append(content);
        return plain;
    }
    // Reached when the line to extend is gone or is of the other kind. A new Markdown line starts
    // with the whole answer so far, so that its length agrees with current_content for the next
    // append.
    std::shared_ptr<tui::Widget> line;
    if (params.is_llm_output) {
        line = std::make_shared<MarkdownOutputLine>(std::string(params.current_content) + std::string(content));
    } else {
        line = std::make_shared<OutputLine>(std::string(content));
    }
    output_container.mount_widget(line);
    return line;
}

void IntelligentTerminal::_process_stream_content(std::string_view content, StreamState& stream_state,
                                                  FocusableContainer& output_container, bool is_llm_output) {
    // The chunk is processed with the state as it was before it; current_content must grow only
    // afterwards, because the length check above compares it with the line before the append.
    const ContentChunkParams params{content, is_llm_output, stream_state.current_content,
                                    stream_state.is_first_content};
    auto line = _process_content_chunk(params, stream_state.current_line, output_container);
    const bool progress_message = !line && mcp::extract_mcp_tag(content).first.has_value();
    if (line) {
        stream_state.current_line = line;
    }
    // Progress messages leave the stream state alone: is_first_content stays set, so the first
    // ordinary chunk after them still opens its own line.
    if (progress_message) {
        return;
    }
    if (stream_state.is_first_content) {
        stream_state.is_first_content = false;
        // Only answer text is accumulated; a stream that begins with plain output starts with an
        // empty answer.
        stream_state.current_content = is_llm_output ? std::string(content) : std::string();
    } else if (is_llm_output && dynamic_cast<MarkdownOutputLine*>(stream_state.current_line.get())) {
        stream_state.current_content.append(content);
    }
}

bool IntelligentTerminal::_handle_timeout_error(FocusableContainer& output_container,
                                                const StreamState& stream_state) {
    logger.warning("Command stream timed out");
    if (running()) {
        output_container.mount(std::make_shared<OutputLine>("请求超时，请稍后重试"));
    }
    // Tells the caller whether anything had arrived; when nothing had, _process_command adds its
    // no-response line as well.
    return stream_state.received_any_content;
}

bool IntelligentTerminal::_handle_cancelled_error(FocusableContainer&, const StreamState& stream_state) {
    logger.info("Command stream was cancelled");
    // Shows nothing in the output; only the log records the cancellation.
    return stream_state.received_any_content;
}

}  // namespace mrn::app
