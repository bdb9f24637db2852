#pragma once

// The full-screen terminal: output area, command input, key bindings, the
// per-line tasks and the rendering of their chunk streams.

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/agent.h"
#include "app/mcp_flow.h"
#include "app/output_widgets.h"
#include "app/settings.h"
#include "config/manager.h"
#include "core/task_set.h"
#include "tui/app.h"

namespace asio {
class io_context;
}

namespace mrn::backend {
class LLMClientBase;
class MCPEventHandler;
namespace varnel {
class VarnelChatClient;
}
}  // namespace mrn::backend

namespace mrn::log {
class Logger;
}

namespace mrn::app {

using dialogs::AgentEntry;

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
};

struct ContentChunkParams {
    std::string_view content;
    bool is_llm_output = false;
    std::string_view current_content;
    bool is_first_content = true;
};

// The terminal is the host of the tool-request flow (McpHost) and of the
// settings screen (SettingsHost).
class IntelligentTerminal : public tui::App, public McpHost, public SettingsHost {
public:
    static constexpr std::string_view DEFAULT_AGENT_NAME = "智能问答";
    static constexpr std::string_view NO_RESPONSE_TEXT = "没有收到响应，请检查网络连接或稍后重试";
    static constexpr std::string_view INTERRUPTED_TEXT = "[已中断]";

    // `io`: the loop to run on (the application's own when null).
    explicit IntelligentTerminal(asio::io_context* io = nullptr);
    ~IntelligentTerminal() override;

    void compose() override;
    void on_mount() override;

    // --- actions (key bindings) ------------------------------------------
    void action_request_quit() override;
    void action_settings();
    void action_reset_conversation();
    void action_choose_agent();
    void action_interrupt();
    void action_toggle_focus();
    // Submission of "command-input".
    void handle_input();
    // Cancels the background tasks, starts closing the client and ends the
    // application.
    void exit();
    // After run(): runs the loop until the tasks cancelled by exit() and the
    // client's close have ended, or `limit` has passed.
    void wait_for_cleanup(std::chrono::milliseconds limit);

    // --- backend client ------------------------------------------------------
    // The current client, made on first call.
    std::shared_ptr<backend::LLMClientBase> get_llm_client() override;
    // A new client from the stored configuration, checked like at start-up.
    void refresh_llm_client() override;

    // --- helpers other parts use -------------------------------------------
    void _task_done_callback(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error);
    // Spawns `task` into background_tasks with _task_done_callback.
    core::TaskId _start_background_task(asio::awaitable<void> task) override;
    void _focus_current_input_widget() override;
    [[nodiscard]] bool _is_in_main_interface() const;
    [[nodiscard]] bool _is_exit_dialog_open() const;
    [[nodiscard]] FocusableContainer* output_container();
    [[nodiscard]] CommandInput* command_input();
    // Adds a line at the end of the output area.
    void add_output_line(std::shared_ptr<tui::Widget> line);

    // --- start-up check and agent ------------------------------------------
    [[nodiscard]] AgentEntry _get_initial_agent() const;
    void _initialize_default_agent();
    asio::awaitable<void> _validate_and_setup_configuration();
    asio::awaitable<bool> _validate_backend_configuration(config::Backend backend);
    void _show_config_validation_notification();
    asio::awaitable<void> _show_settings_for_config_fix();
    // True when the settings screen closed in time.
    asio::awaitable<bool> _wait_for_settings_screen_exit();
    asio::awaitable<void> _setup_agent_after_validation();
    asio::awaitable<void> _update_agent_name_from_list();
    void _reinitialize_agent_state();
    asio::awaitable<void> _show_agent_selection();
    void _display_agent_dialog(std::vector<AgentEntry> agents);
    void on_agent_selected(const AgentEntry& entry);

    // --- per-line task -------------------------------------------------------
    asio::awaitable<void> _process_command(std::string line);
    asio::awaitable<void> _interrupt_llm_client(std::shared_ptr<backend::LLMClientBase> client);
    asio::awaitable<void> _cleanup_llm_client(std::shared_ptr<backend::LLMClientBase> client);
    void _cleanup_task_done_callback(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error);

    // --- stream rendering ------------------------------------------------------
    asio::awaitable<bool> _handle_command_stream(std::string user_input, FocusableContainer& output_container);
    asio::awaitable<bool> _process_stream(std::string user_input, FocusableContainer& output_container,
                                          StreamState& stream_state);
    [[nodiscard]] StreamState _init_stream_state() const;
    bool _check_timeouts(double current_time, StreamState& stream_state, FocusableContainer& output_container);
    void _process_stream_content(std::string_view content, StreamState& stream_state,
                                 FocusableContainer& output_container, bool is_llm_output);
    std::shared_ptr<tui::Widget> _process_content_chunk(const ContentChunkParams& params,
                                                        const std::shared_ptr<tui::Widget>& current_line,
                                                        FocusableContainer& output_container);
    void _handle_mcp_progress_message(const std::string& content, const std::string& tool_name,
                                      const std::optional<std::string>& replace_tool_name,
                                      const std::optional<std::string>& mcp_tool_name,
                                      FocusableContainer& output_container);
    bool _handle_timeout_error(FocusableContainer& output_container, const StreamState& stream_state);
    bool _handle_cancelled_error(FocusableContainer& output_container, const StreamState& stream_state);
    static std::string _format_error_message(const std::exception_ptr& error);
    static std::string _format_error_message(const std::exception& error);
    void _display_error_in_ui(const std::exception_ptr& error);
    // Scrolls the output to its end and lets the loop handle keys and paint
    // before the next chunk.
    asio::awaitable<void> _scroll_to_end() override;
    // When a stream last gave the loop a turn.
    std::chrono::steady_clock::time_point last_yield_{};

    // --- hooks for the settings screen and the tool-confirmation flow --------
    // The settings screen for the configuration store and the current client,
    // or null while the program has none.
    virtual std::shared_ptr<tui::Screen> _create_settings_screen();
    // The MCP event handler given to a framework client, or null.
    virtual std::shared_ptr<backend::MCPEventHandler> _create_mcp_handler(backend::varnel::VarnelChatClient& client);

    // --- the tool-request flow's view of the terminal ---------------------------
    tui::App& mcp_app() override { return *this; }
    std::string& mcp_mode_ref() override { return _mcp_mode; }
    std::string& mcp_task_id_ref() override { return _current_mcp_task_id; }
    bool& processing_ref() override { return processing; }
    std::shared_ptr<tui::Widget> make_command_input() override;
    bool add_output_text(std::string text) override;
    std::unique_ptr<McpReplyStream> make_reply_stream() override;
    std::string format_error_text(const std::exception_ptr& error) override { return _format_error_message(error); }

    // --- state -----------------------------------------------------------------
    config::ConfigManager config_manager;
    bool processing = false;
    core::TaskSet background_tasks;
    std::shared_ptr<backend::LLMClientBase> _llm_client;
    AgentEntry current_agent;
    std::string _mcp_mode = "normal";
    std::string _current_mcp_task_id;
    log::Logger& logger;
    std::map<std::string, std::shared_ptr<ProgressOutputLine>> _current_progress_lines;
    // Monotonic clock in seconds for the stream limits; replaceable in tests.
    std::function<double()> monotonic_clock;

private:
    void _attach_to_varnel_client(backend::varnel::VarnelChatClient& client);
    // The closing of replaced or final clients, apart from the line tasks.
    core::TaskSet cleanup_tasks_;
    std::optional<core::TaskId> agent_selection_task_;
};

}  // namespace mrn::app
