#pragma once

// The terminal's side of a tool request: swapping the input line for the
// confirmation or parameter widget and back, and sending the user's answer
// with its reply stream shown in the output area. The terminal implements
// McpHost and forwards to these functions.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "app/tool_requests/messages.h"

namespace mrn::tui {
class App;
class Widget;
}  // namespace mrn::tui

namespace mrn::backend {
class LLMClientBase;
}

namespace mrn::app {

// One reply stream's rendering state (the terminal's stream state and output
// area), made fresh for every reply.
class McpReplyStream {
public:
    virtual ~McpReplyStream() = default;
    // Non-blank text arrived now.
    virtual void note_content() = 0;
    // The terminal's time-out check; true when it added its message and the
    // stream must end.
    virtual bool check_timeouts() = 0;
    // The terminal's stream-content handling (progress lines for tagged
    // texts, Markdown or plain lines otherwise).
    virtual void process_content(std::string_view text, bool is_llm_output) = 0;
};

// What the input area at the bottom shows: the command input, or the
// widget of an open tool request.
enum class InputMode { normal, confirm, parameter };

// "normal", "confirm" or "parameter".
std::string_view to_string(InputMode mode);

// What the flow needs of the terminal application.
class McpHost {
public:
    virtual ~McpHost() = default;
    // The application (screens, timers, messages).
    virtual tui::App& mcp_app() = 0;
    // The input mode and the task whose request is open ("" in normal mode).
    [[nodiscard]] virtual InputMode input_mode() const = 0;
    [[nodiscard]] virtual const std::string& open_task_id() const = 0;
    virtual void set_input_mode(InputMode mode, std::string task_id) = 0;
    // True while a line or a tool reply is being handled.
    [[nodiscard]] virtual bool busy() const = 0;
    // Runs `reply` as the work in progress: busy() until it ends, and
    // cancelled by the interrupt key.
    virtual void start_reply(asio::awaitable<void> reply) = 0;
    virtual void _focus_current_input_widget() = 0;
    virtual std::shared_ptr<backend::LLMClientBase> get_llm_client() = 0;
    // A new, empty command input.
    virtual std::shared_ptr<tui::Widget> make_command_input() = 0;
    // Adds a plain output line; false when there is no output area.
    virtual bool add_output_text(std::string text) = 0;
    // A fresh stream state with the terminal's limits.
    virtual std::unique_ptr<McpReplyStream> make_reply_stream() = 0;
    // The terminal's user text for an error.
    virtual std::string format_error_text(const std::exception_ptr& error) = 0;
    // Scrolls the output to its end and lets the loop run.
    virtual asio::awaitable<void> _scroll_to_end() = 0;
};

namespace mcp_flow {

inline constexpr std::string_view INPUT_CONTAINER_ID = "input-container";
inline constexpr std::string_view OUTPUT_CONTAINER_ID = "output-container";
inline constexpr std::string_view CONFIRM_WIDGET_ID = "mcp-confirm";
inline constexpr std::string_view PARAMETER_WIDGET_ID = "mcp-parameter";
inline constexpr std::chrono::milliseconds FOCUS_DELAY{50};
// Overall limit of one reply stream.
inline constexpr double MCP_RESPONSE_TIMEOUT_SECONDS = 1800.0;

inline constexpr std::string_view RESPONSE_SENT_TEXT = "💡 MCP 响应已发送";
inline constexpr std::string_view UNSUPPORTED_TEXT = "❌ 当前客户端不支持 MCP 响应功能";
inline constexpr std::string_view CANCELLED_TEXT = "🚫 MCP 响应被取消";
inline constexpr std::string_view SEND_FAILED_PREFIX = "❌ 发送 MCP 响应失败: ";

// Whether an answer for `task_id` is taken: only for the open request, and
// only while no line or answer is being handled.
[[nodiscard]] bool answer_expected(const McpHost& host, const std::string& task_id);

// Registers the four message handlers on the host's application.
void install_handlers(McpHost& host);

// The message handlers.
void on_switch_to_mcp_confirm(McpHost& host, SwitchToMCPConfirm& message);
void on_switch_to_mcp_parameter(McpHost& host, SwitchToMCPParameter& message);
void on_mcp_confirm_result(McpHost& host, MCPConfirmResult& message);
void on_mcp_parameter_result(McpHost& host, MCPParameterResult& message);

void _replace_input_with_mcp_widget(McpHost& host, const std::shared_ptr<tui::Widget>& widget);
void _restore_normal_input(McpHost& host);

// Sends the answer and shows the reply (run through McpHost::start_reply).
asio::awaitable<void> _send_mcp_response(McpHost& host, std::string task_id, nlohmann::ordered_json params);
// Shows the reply stream; true when any non-blank text arrived. `timeout`
// is the overall limit (MCP_RESPONSE_TIMEOUT_SECONDS in the terminal).
asio::awaitable<bool> _handle_mcp_response_stream(
    McpHost& host, std::string task_id, nlohmann::ordered_json params,
    std::chrono::duration<double> timeout = std::chrono::duration<double>(MCP_RESPONSE_TIMEOUT_SECONDS));

// "⏱️ MCP 响应超时 (1800.0秒)" for a limit in seconds.
std::string timeout_text(double timeout_seconds);

}  // namespace mcp_flow

}  // namespace mrn::app
