#include "app/terminal/stream_view.h"

#include "app/terminal/error_text.h"
#include "app/terminal/output_widgets.h"
#include "app/tool_requests/flow.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"

namespace mrn::app {

namespace {

namespace mcp = backend::varnel;

std::shared_ptr<OutputLine> plain_line(std::string text, bool is_stderr) {
    auto line = std::make_shared<OutputLine>(std::move(text));
    if (is_stderr) {
        line->add_class(std::string(STDERR_CLASS));
    }
    return line;
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One reply stream of the tool-request flow rendered into the output area.
class ViewReplyStream final : public McpReplyStream {
public:
    explicit ViewReplyStream(StreamView& view) : view_(view), state_(view._init_stream_state()) {}

    void note_content() override {
        state_.received_any_content = true;
        state_.last_content_time = view_.monotonic_clock();
    }

    bool check_timeouts() override {
        auto* out = view_.output_container();
        return out != nullptr && view_._check_timeouts(view_.monotonic_clock(), state_, *out);
    }

    void process_content(std::string_view text, bool is_llm_output) override {
        if (auto* out = view_.output_container()) {
            // (In a reply, the tagged texts are the tools' status.)
            view_._process_stream_content(text, state_, *out, is_llm_output, false, !is_llm_output);
        }
    }

private:
    StreamView& view_;
    StreamState state_;
};

}  // namespace

StreamView::StreamView(tui::App& app, log::Logger& logger)
    : monotonic_clock(steady_seconds), app_(app), logger_(logger) {}

FocusableContainer* StreamView::output_container() const {
    return app_.default_screen().query_one<FocusableContainer>("output-container");
}

void StreamView::add_output_line(std::shared_ptr<tui::Widget> line) {
    if (auto* out = output_container()) {
        out->mount_widget(std::move(line));
    }
}

void StreamView::clear() {
    if (auto* out = output_container()) {
        out->remove_children();
        out->scroll_home();
    }
    _current_progress_lines.clear();
}

std::unique_ptr<McpReplyStream> StreamView::make_reply_stream() { return std::make_unique<ViewReplyStream>(*this); }

asio::awaitable<void> StreamView::_scroll_to_end() {
    // The view follows new output while it is at its end (as of the last
    // layout, before what came since); scrolled back by the user, it stays
    // where the user reads until the user goes back to the end.
    if (auto* out = output_container(); out && out->at_end()) {
        out->scroll_end();
    }
    // Keys (the interrupt among them) and painting get their turn between
    // chunks; the toolkit paints at most one frame per 16 ms. Giving the
    // loop a turn costs a poll of every descriptor, so a stream that
    // delivers many small chunks at once yields once a millisecond, not
    // once a chunk.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_yield_ >= std::chrono::milliseconds(1)) {
        co_await core::yield_to_loop();
        last_yield_ = std::chrono::steady_clock::now();
    }
}

void StreamView::_display_error_in_ui(const std::exception_ptr& error) {
    if (!app_.running()) {
        return;
    }
    try {
        add_output_line(std::make_shared<OutputLine>("❌ " + format_error_message(error)));
        app_.call_after_refresh([this] {
            if (auto* out = output_container()) {
                out->scroll_end();
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger_, "无法在UI中显示错误信息", e);
    }
}

StreamState StreamView::_init_stream_state() const {
    StreamState state;
    const double now = monotonic_clock();
    state.start_time = now;
    state.last_content_time = now;
    return state;
}

bool StreamView::_check_timeouts(double current_time, StreamState& stream_state,
                                          FocusableContainer& output_container) {
    if (current_time - stream_state.start_time > stream_state.timeout_seconds) {
        output_container.mount(std::make_shared<OutputLine>("请求超时，已停止处理"));
        return true;
    }
    if (stream_state.received_any_content &&
        current_time - stream_state.last_content_time > stream_state.no_content_timeout) {
        output_container.mount(std::make_shared<OutputLine>("长时间无响应，已停止处理"));
        return true;
    }
    return false;
}

void StreamView::_handle_mcp_progress_message(const std::string& content, const std::string& tool_name,
                                                       const std::optional<std::string>& replace_tool_name,
                                                       const std::optional<std::string>& mcp_tool_name,
                                                       FocusableContainer& output_container) {
    const bool final_state = mcp::is_final_mcp_message(content);
    auto it = _current_progress_lines.find(tool_name);
    const bool existing = it != _current_progress_lines.end() && it->second;
    if (existing && (replace_tool_name || mcp_tool_name)) {
        it->second->update_markdown(content);
        if (replace_tool_name) {
            logger_.debug("[TUI] 替换工具 %s 的进度消息: %s", tool_name, core::first_chars(core::strip(content), 50));
        } else {
            logger_.debug("[TUI] 替换已存在的工具 %s 进度消息: %s", tool_name, core::first_chars(core::strip(content), 50));
        }
        if (final_state) {
            _current_progress_lines.erase(it);
            logger_.debug("[TUI] 工具 %s 到达最终状态，清理进度跟踪", tool_name);
        }
        return;
    }
    auto line = std::make_shared<ProgressOutputLine>(content, tool_name);
    if (!final_state) {
        _current_progress_lines[tool_name] = line;
    }
    output_container.mount(line);
    logger_.debug("[TUI] 创建工具 %s 的新进度消息: %s", tool_name, core::first_chars(core::strip(content), 50));
}

std::shared_ptr<tui::Widget> StreamView::_process_content_chunk(const ContentChunkParams& params,
                                                                         const std::shared_ptr<tui::Widget>& current,
                                                                         FocusableContainer& output_container) {
    const std::string_view content = params.content;
    auto [tool_name, stripped] =
        params.tool_status ? mcp::extract_mcp_tag(content) : std::pair<std::optional<std::string>, std::string>{};
    std::optional<std::string> replace_name;
    std::optional<std::string> mcp_name;
    if (tool_name) {
        if (content.find(mcp::MCPTags::REPLACE_PREFIX) != std::string_view::npos) {
            replace_name = tool_name;
        } else if (content.find(mcp::MCPTags::MCP_PREFIX) != std::string_view::npos) {
            mcp_name = tool_name;
        }
    }
    if ((replace_name || mcp_name) && mcp::is_mcp_message(content)) {
        _handle_mcp_progress_message(stripped, *tool_name, replace_name, mcp_name, output_container);
        return nullptr;
    }
    logger_.debug("[TUI] 处理内容: %s", core::first_chars(core::strip(content), 50));

    // A line that left the output (the output was cleared) is not extended.
    std::shared_ptr<tui::Widget> current_line = current && current->parent() ? current : nullptr;
    if (params.is_first_content) {
        std::shared_ptr<tui::Widget> line;
        if (params.is_llm_output) {
            line = std::make_shared<MarkdownOutputLine>(std::string(content));
        } else {
            line = plain_line(std::string(content), params.is_stderr);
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
    } else if (auto plain = std::dynamic_pointer_cast<OutputLine>(current_line);
               plain && plain->has_class(STDERR_CLASS) == params.is_stderr) {
        plain->append(content);
        return plain;
    }
    std::shared_ptr<tui::Widget> line;
    if (params.is_llm_output) {
        line = std::make_shared<MarkdownOutputLine>(std::string(params.current_content) + std::string(content));
    } else {
        line = plain_line(std::string(content), params.is_stderr);
    }
    output_container.mount_widget(line);
    return line;
}

void StreamView::_process_stream_content(std::string_view content, StreamState& stream_state,
                                         FocusableContainer& output_container, bool is_llm_output, bool is_stderr,
                                         bool tool_status) {
    is_stderr = is_stderr && !is_llm_output;
    const ContentChunkParams params{content, is_llm_output, stream_state.current_content,
                                    stream_state.is_first_content, is_stderr, tool_status};
    if (!stream_state.output_parts.empty() && !stream_state.output_parts.back()->parent()) {
        // The output was cleared meanwhile: its parts are gone.
        stream_state.output_parts.clear();
        stream_state.finished_part_lines = stream_state.finished_part_bytes = stream_state.omitted_part_lines = 0;
        stream_state.omitted_note.reset();
    }
    const std::shared_ptr<tui::Widget> previous = stream_state.current_line;
    auto line = _process_content_chunk(params, previous, output_container);
    const bool progress_message = !line && tool_status && mcp::extract_mcp_tag(content).first.has_value();
    if (line && !is_llm_output) {
        auto before = std::dynamic_pointer_cast<OutputLine>(previous);
        auto now = std::dynamic_pointer_cast<OutputLine>(line);
        if (now && before && before != now && before->parent() == &output_container &&
            before->has_class(STDERR_CLASS) != now->has_class(STDERR_CLASS)) {
            _join_output_parts(before, now, stream_state, output_container);
        } else if (now == before && stream_state.output_parts.size() > 1) {
            _limit_output_parts(stream_state, output_container);
        }
    }
    if (line) {
        stream_state.current_line = line;
    }
    if (progress_message) {
        return;
    }
    if (stream_state.is_first_content) {
        stream_state.is_first_content = false;
        stream_state.current_content = is_llm_output ? std::string(content) : std::string();
    } else if (is_llm_output && dynamic_cast<MarkdownOutputLine*>(stream_state.current_line.get())) {
        stream_state.current_content.append(content);
    }
}

void StreamView::_join_output_parts(const std::shared_ptr<OutputLine>& previous, const std::shared_ptr<OutputLine>& next,
                                    StreamState& stream_state, FocusableContainer& output_container) {
    // The next line starts a row of its own: a line feed at the end of this
    // one would leave an empty row between them.
    const std::string& text = previous->get_content();
    if (!text.empty() && text.back() == '\n') {
        previous->update(text.substr(0, text.size() - 1));
    }
    previous->add_class(std::string(CONTINUED_CLASS));
    auto& parts = stream_state.output_parts;
    if (parts.empty() || parts.back() != previous) {
        parts.clear();
        parts.push_back(previous);
        stream_state.finished_part_lines = stream_state.finished_part_bytes = 0;
    }
    stream_state.finished_part_lines += previous->line_count();
    stream_state.finished_part_bytes += previous->get_content().size();
    parts.push_back(next);
    _limit_output_parts(stream_state, output_container);
}

void StreamView::_limit_output_parts(StreamState& stream_state, FocusableContainer& output_container) {
    auto& parts = stream_state.output_parts;
    auto over = [&](size_t lines, size_t bytes, size_t count) {
        const OutputLine& last = *parts.back();
        return parts.size() > count || stream_state.finished_part_lines + last.line_count() > lines ||
               stream_state.finished_part_bytes + last.get_content().size() > bytes;
    };
    if (parts.size() < 2 || !over(MAX_OUTPUT_LINES, MAX_OUTPUT_BYTES, MAX_OUTPUT_PARTS)) {
        return;
    }
    // Down to nine tenths, so that dropping is rare.
    while (parts.size() > 1 && over(MAX_OUTPUT_LINES / 10 * 9, MAX_OUTPUT_BYTES / 10 * 9, MAX_OUTPUT_PARTS / 10 * 9)) {
        const auto oldest = parts.front();
        parts.pop_front();
        stream_state.finished_part_lines -= oldest->line_count();
        stream_state.finished_part_bytes -= oldest->get_content().size();
        stream_state.omitted_part_lines += oldest->line_count();
        oldest->remove();
    }
    std::string note = "… " + std::to_string(stream_state.omitted_part_lines) + " 行已省略";
    if (stream_state.omitted_note && stream_state.omitted_note->parent() == &output_container) {
        stream_state.omitted_note->update(std::move(note));
    } else {
        stream_state.omitted_note = std::make_shared<OutputLine>(std::move(note));
        stream_state.omitted_note->add_class(std::string(CONTINUED_CLASS));
        output_container.mount(stream_state.omitted_note, parts.front().get());
    }
    logger_.debug("[TUI] 命令输出过长，已省略最早的 %d 行", static_cast<int>(stream_state.omitted_part_lines));
}

bool StreamView::_handle_timeout_error(FocusableContainer& output_container,
                                                const StreamState& stream_state) {
    logger_.warning("Command stream timed out");
    if (app_.running()) {
        output_container.mount(std::make_shared<OutputLine>("请求超时，请稍后重试"));
    }
    return stream_state.received_any_content;
}

bool StreamView::_handle_cancelled_error(FocusableContainer&, const StreamState& stream_state) {
    logger_.info("Command stream was cancelled");
    return stream_state.received_any_content;
}

}  // namespace mrn::app
