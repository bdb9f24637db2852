#pragma once

// The full-screen terminal: the window (output area, input line, header and
// footer), its key bindings and actions, the start-up check and the agent
// choice. What a line does is the line runner's, which client answers is
// the client session's, and where the chunks go is the stream view's.

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs/agent.h"
#include "app/settings/settings_screen.h"
#include "app/terminal/client_session.h"
#include "app/terminal/copy_picker.h"
#include "app/terminal/editor_handoff.h"
#include "app/terminal/line_runner.h"
#include "app/terminal/notifier.h"
#include "app/terminal/output_widgets.h"
#include "app/terminal/status_row.h"
#include "app/terminal/stream_view.h"
#include "app/terminal/tool_request_flow.h"
#include "app/terminal/transcript.h"
#include "core/task_set.h"
#include "tui/tree/app.h"

namespace asio {
class io_context;
}

namespace mrn::config {
class ConfigManager;
}

namespace mrn::log {
class Logger;
}

namespace mrn::app {

// The main window: it owns its parts and handles the messages of its
// widgets and of the screens above it.
class IntelligentTerminal : public tui::App {
public:
    static constexpr std::string_view DEFAULT_AGENT_NAME = "智能问答";
    static constexpr std::string_view NO_RESPONSE_TEXT = LineRunner::NO_RESPONSE_TEXT;
    static constexpr std::string_view INTERRUPTED_TEXT = "[已中断]";
    // After a failed start-up check once the settings screen is left, and
    // under every failed line while no check has passed.
    static constexpr std::string_view BACKEND_NEEDED_TEXT =
        "提问需要可用的后端：当前后端未通过检查，命令照常可用（ctrl+s 打开设置）";
    // Shown for a moment when Enter is pressed while a line runs.
    static constexpr std::string_view BUSY_HINT = "上一行还在运行（ctrl+c 中断）";

    struct Options {
        // The loop to run on (the application's own when null).
        asio::io_context* io = nullptr;
        // The application stylesheet; none when empty.
        std::filesystem::path stylesheet;
        // Makes the backend client (the configured one by default).
        ClientFactory client_factory;
    };

    // `config_manager` is the program's one store; it must outlive the
    // terminal.
    IntelligentTerminal(config::ConfigManager& config_manager, Options options);
    ~IntelligentTerminal() override;

    void compose() override;
    void on_mount() override;

    // --- actions (key bindings) ------------------------------------------
    void action_request_quit();
    void action_settings();
    // ctrl+r: stops a running line (as ctrl+c), then starts a new
    // conversation in an empty window.
    void action_reset_conversation();
    void action_choose_agent();
    // ctrl+c: stops the running line or reply; with nothing running it
    // answers an open tool request as refused, else clears a half-typed
    // line into the history's draft.
    void action_interrupt();
    void action_toggle_focus();
    // ctrl+y: the last code block of the newest answer (or the whole
    // answer) to the clipboard.
    void action_copy_answer();
    // ctrl+o: the session so far as a Markdown file.
    void action_save_transcript();
    // alt+y: the output of the last command to the clipboard.
    void action_copy_command_output();
    // ctrl+x ctrl+e: the input line in the user's editor.
    void action_edit_in_editor();
    // How the editor gets the terminal (the tests run it without one).
    void set_editor_runner(EditorRunner runner) { editor_runner_ = std::move(runner); }
    // ctrl+x ctrl+e, and keys typed while the output area has the focus.
    bool before_key(const tui::KeyEvent& key) override;
    [[nodiscard]] StatusRow* status_row() const { return status_row_.get(); }
    // What the window does, in a few words ("运行中 make", "回答中",
    // "等待确认"); empty when idle.
    [[nodiscard]] std::string state_text() const;
    // Submission of "command-input": `submitted` is its text when Enter
    // was pressed (keys read with Enter may follow it in the field by now).
    void handle_input(const std::string& submitted);
    // Cancels the background tasks, starts closing the client and ends the
    // application.
    void exit();
    // After run(): runs the loop until the tasks cancelled by exit() and the
    // client's close have ended, or `limit` has passed.
    void wait_for_cleanup(std::chrono::milliseconds limit);
    // Nothing runs: no line, no reply, no start-up check, no client close.
    [[nodiscard]] bool idle() const;

    // --- the parts ---------------------------------------------------------
    [[nodiscard]] StreamView& stream_view() { return view_; }
    [[nodiscard]] ClientSession& session() { return session_; }
    [[nodiscard]] LineRunner& line_runner() { return runner_; }
    [[nodiscard]] FocusableContainer* output_container() const { return view_.output_container(); }
    [[nodiscard]] CommandInput* command_input();
    // The lines entered in the command input (read when the window mounts).
    [[nodiscard]] History& history() { return *history_; }
    [[nodiscard]] const AgentEntry& current_agent() const { return session_.current_agent(); }
    // The agent dialog's choice.
    void on_agent_selected(const AgentEntry& entry);
    // The session so far, oldest first, secrets not yet removed.
    [[nodiscard]] std::vector<TranscriptEntry> transcript_entries() const;

    // A new client from the stored configuration, checked like at start-up
    // (after the settings screen has saved).
    void refresh_llm_client();

    // True while a line or a tool reply is being handled.
    [[nodiscard]] bool busy() const { return runner_.processing(); }
    // The current client, made on first call.
    std::shared_ptr<backend::LLMClientBase> get_llm_client() { return session_.get_llm_client(); }
    // The open tool request, if any, and the input mode.
    [[nodiscard]] ToolRequestFlow& tool_requests() { return tool_requests_; }

protected:
    // The settings screen for the configuration store and the current
    // client, or null while the program has none.
    virtual std::shared_ptr<tui::Screen> _create_settings_screen();

private:
    static std::string _format_error_message(const std::exception_ptr& error);
    void _task_done_callback(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error);
    // Starts `task` among the background work the interrupt key cancels.
    core::TaskId _start_background_task(asio::awaitable<void> task);
    void _close_client_later(std::shared_ptr<backend::LLMClientBase> client);
    [[nodiscard]] bool _is_in_main_interface() const;
    // ctrl+c with a tool request open and nothing running: the request is
    // answered as refused (a parameter entry as cancelled).
    void _refuse_open_tool_request();
    [[nodiscard]] bool _is_exit_dialog_open() const;

    // --- clipboard and session record (session_record.cpp) -----------------
    // Notes tool requests and the user's answers for the record (before the
    // flow handles them).
    void _note_tool_request(const SwitchToMCPConfirm& m);
    void _note_tool_request(const SwitchToMCPParameter& m);
    void _note_tool_answer(const MCPConfirmResult& m);
    void _note_tool_answer(const MCPParameterResult& m);
    void _note_tool_event(std::string text);
    // Keeps the configured keys, so that the record never shows one, even
    // one replaced during the session.
    void _remember_secrets();

    // --- status row, notifications, editor (window_aids.cpp) ----------------
    [[nodiscard]] StatusFacts _status_facts() const;
    void _on_activity(const LineActivity& activity, bool ended);
    void _on_tool_waits(const std::string& tool, bool parameters);
    asio::awaitable<void> _edit_in_editor(std::string text);
    asio::awaitable<int> _run_editor_on_terminal(std::string script, core::ShellContext context);

    // --- start-up check and agent (startup_check.cpp) ----------------------
    void _initialize_default_agent();
    asio::awaitable<void> _validate_and_setup_configuration();
    asio::awaitable<bool> _validate_backend_configuration(config::Backend backend);
    void _show_config_validation_notification();
    // The backend notice of the client session as a line of the window.
    void _show_backend_notice();
    asio::awaitable<void> _show_settings_for_config_fix();
    // Until the screens above the main one are gone; false after 300 s.
    asio::awaitable<bool> _wait_for_settings_screen_exit();
    asio::awaitable<void> _setup_agent_after_validation();
    asio::awaitable<void> _show_agent_selection();
    void _display_agent_dialog(std::vector<AgentEntry> agents);

    config::ConfigManager& config_manager_;
    log::Logger& logger_;
    StreamView view_;
    ClientSession session_;
    LineRunner runner_;
    // Everything else that runs in the background: the start-up check, the
    // agent list, the client's interrupt.
    core::TaskSet background_tasks_;
    // The closing of replaced or final clients, apart from the rest.
    core::TaskSet cleanup_tasks_;
    std::shared_ptr<History> history_ = std::make_shared<History>(History::default_path());
    ToolRequestFlow tool_requests_;
    std::optional<core::TaskId> agent_selection_task_;
    // What ctrl+r cleared from the window, kept for the record.
    std::vector<TranscriptEntry> earlier_entries_;
    // Tool requests and answers since the last ctrl+r.
    std::vector<TranscriptEntry> tool_events_;
    // Every configured secret seen during the session.
    std::vector<std::string> secrets_;
    std::shared_ptr<StatusRow> status_row_;
    Notifier notifier_;
    CopyPicker copy_picker_;
    EditorRunner editor_runner_;
    // ctrl+x was pressed: a ctrl+e next opens the editor.
    bool chord_pending_ = false;
    bool editing_ = false;
};

}  // namespace mrn::app
