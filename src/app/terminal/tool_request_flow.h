#pragma once

// The terminal's side of a tool request: swapping the input line for the
// confirmation or parameter widget and back, and sending the user's answer
// with its reply stream shown in the output area. The widgets and the event
// handler post the messages of tool_requests/messages.h; the terminal hands
// each to the matching handler here.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/tool_requests/messages.h"
#include "core/async.h"

namespace mrn::tui {
class App;
class Widget;
}  // namespace mrn::tui

namespace mrn::app {

class ClientSession;
class LineRunner;
class StreamView;

// What the input area at the bottom shows: the command input, or the
// widget of an open tool request.
enum class InputMode { normal, confirm, parameter };

// "normal", "confirm" or "parameter".
std::string_view to_string(InputMode mode);

namespace mcp_flow {

inline constexpr std::string_view INPUT_CONTAINER_ID = "input-container";
inline constexpr std::string_view CONFIRM_WIDGET_ID = "mcp-confirm";
inline constexpr std::string_view PARAMETER_WIDGET_ID = "mcp-parameter";
inline constexpr std::chrono::milliseconds FOCUS_DELAY{50};

inline constexpr std::string_view RESPONSE_SENT_TEXT = "💡 MCP 响应已发送";
inline constexpr std::string_view UNSUPPORTED_TEXT = "❌ 当前客户端不支持 MCP 响应功能";
inline constexpr std::string_view CANCELLED_TEXT = "🚫 MCP 响应被取消";
inline constexpr std::string_view SEND_FAILED_PREFIX = "❌ 发送 MCP 响应失败: ";

// "⏱️ MCP 响应超时 (1800.0秒)" for a limit.
std::string timeout_text(std::chrono::steady_clock::duration limit);

}  // namespace mcp_flow

class ToolRequestFlow {
public:
    // `make_command_input` makes a new, empty command input.
    ToolRequestFlow(StreamView& view, LineRunner& runner, ClientSession& session,
                    std::function<std::shared_ptr<tui::Widget>()> make_command_input);

    // The input mode and the task whose request is open ("" in normal mode).
    [[nodiscard]] InputMode mode() const { return mode_; }
    [[nodiscard]] const std::string& open_task_id() const { return task_id_; }
    void set_mode(InputMode mode, std::string task_id);
    // Whether an answer for `task_id` is taken: only for the open request,
    // and only while no line or answer is being handled.
    [[nodiscard]] bool answer_expected(const std::string& task_id) const;

    // The message handlers.
    void on_confirm_request(SwitchToMCPConfirm& message);
    void on_parameter_request(SwitchToMCPParameter& message);
    void on_confirm_result(MCPConfirmResult& message);
    void on_parameter_result(MCPParameterResult& message);

    // Focuses the command input, or the open tool request's widget (back to
    // normal mode when that widget is gone).
    void focus_input();
    // The command input again, in normal mode.
    void restore_normal_input();
    // Asks `question` of a line (a fleet line) in place of the input line
    // and gives the answer; the input line is back afterwards, also when
    // the caller is cancelled.
    asio::awaitable<bool> confirm_line(std::string question);
    void on_line_confirm_result(struct LineConfirmResult& message);

    // Sends the answer and shows the reply.
    asio::awaitable<void> send_response(std::string task_id, nlohmann::ordered_json params);
    // Shows the reply stream; true when any non-blank text arrived.
    asio::awaitable<bool> show_response_stream(std::string task_id, nlohmann::ordered_json params);

private:
    [[nodiscard]] tui::App& app() const;
    bool accepts_answer(const std::string& task_id) const;
    void start_sending(std::string task_id, nlohmann::ordered_json params);
    void replace_input_with(const std::shared_ptr<tui::Widget>& widget);

    StreamView& view_;
    LineRunner& runner_;
    ClientSession& session_;
    std::function<std::shared_ptr<tui::Widget>()> make_command_input_;
    InputMode mode_ = InputMode::normal;
    std::string task_id_;
    // The tool and risk of the open request, for the audit.
    std::string tool_;
    std::string risk_;
    // The line question open, if any: its answer and who waits for it.
    std::optional<bool> line_answer_;
    core::Event* line_waiter_ = nullptr;
};

}  // namespace mrn::app
