#include "app/terminal/terminal.h"
#include "app/terminal/line_confirm.h"

#include <asio/io_context.hpp>

#include <any>
#include <cstdlib>

#include "app/dialogs/common.h"
#include "app/settings/messages.h"
#include "app/terminal/error_text.h"
#include "app/tool_requests/event_handler.h"
#include "backend/base.h"
#include "backend/varnel/agent_framework.h"
#include "config/manager.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/footer.h"
#include "tui/widgets/header.h"

namespace mrn::app {

IntelligentTerminal::IntelligentTerminal(config::ConfigManager& config_manager, Options options)
    : tui::App(options.io),
      config_manager_(config_manager),
      logger_(log::get_logger("app.tui")),
      view_(*this, logger_),
      session_(io_context().get_executor(), config_manager_,
               options.client_factory ? std::move(options.client_factory) : default_client_factory(), logger_),
      runner_(*this, session_, view_, logger_, [this] { tool_requests_.focus_input(); }),
      background_tasks_(io_context().get_executor()),
      cleanup_tasks_(io_context().get_executor()),
      tool_requests_(view_, runner_, session_, [this] { return std::make_shared<CommandInput>(history_); }),
      notifier_(
          *this, [this] { return config_manager_.get_notifications(); }, std::getenv("TMUX") != nullptr) {
    runner_.on_activity = [this](const LineActivity& activity, bool ended) { _on_activity(activity, ended); };
    // 20x5 still shows the input line and a row of output (without the
    // header, the status row and the gaps below eight rows); smaller, one
    // line says so.
    set_window_limits({20, 5}, 8);
    // One handler per framework client, made with the client.
    session_.set_mcp_handler_factory(
        [this](backend::AgentFramework& framework) { return std::make_shared<TUIMCPEventHandler>(*this, framework); });
    runner_.set_confirmer([this](std::string question) { return tool_requests_.confirm_line(std::move(question)); });
    set_title("Mirrane");
    // While the window is up, a refused or replaced configuration file is
    // a notification, not text written over the screen.
    config_manager_.report = [this](const std::string& message) {
        notify(message, "配置文件", tui::Severity::Warning, std::chrono::seconds(10));
    };
    log::log_manager().report = [this](const std::string& message) {
        notify(message, "日志", tui::Severity::Warning, std::chrono::seconds(10));
    };
    history_->report = [this](const std::string& message) {
        notify(message, "输入历史", tui::Severity::Warning, std::chrono::seconds(10));
    };
    if (!options.stylesheet.empty()) {
        try {
            load_stylesheet(options.stylesheet);
        } catch (const std::exception& e) {
            logger_.warning("加载样式表失败 %s: %s", options.stylesheet.string(), e.what());
        }
    }
}

IntelligentTerminal::~IntelligentTerminal() {
    config_manager_.report = config::ConfigManager::report_to_stderr;
    log::log_manager().report = nullptr;
    // Let cancelled tasks unwind while the terminal they use still exists.
    runner_.cancel_all();
    background_tasks_.cancel_all();
    cleanup_tasks_.cancel_all();
    auto& io = io_context();
    for (int round = 0; round < 100 && !idle(); ++round) {
        if (io.stopped()) {
            io.restart();
        }
        if (io.poll() == 0) {
            break;
        }
    }
}

void IntelligentTerminal::compose() {
    auto& s = default_screen();
    s.mount(std::make_shared<tui::Header>());
    s.mount(tui::with(std::make_shared<FocusableContainer>(), "output-container"));
    status_row_ = s.mount(std::make_shared<StatusRow>([this] { return _status_facts(); }));
    auto input_container = tui::with(std::make_shared<tui::Vertical>(), "input-container", {"normal-mode"});
    s.mount(input_container);
    input_container->mount(std::make_shared<CommandInput>(history_));
    // At 80 columns the keys used most stay; narrower, labels get shorter
    // before keys go, and the way out goes last.
    auto footer = std::make_shared<tui::Footer>();
    footer->set_hints({{"ctrl+q", {"", 0}},
                       {"ctrl+c", {"", 1}},
                       {"ctrl+y", {"", 2}},
                       {"ctrl+o", {"记录", 3}},
                       {"ctrl+s", {"", 5}},
                       {"tab", {"焦点", 6}},
                       {"ctrl+t", {"智能体", 7}},
                       {"ctrl+r", {"重置", 8}},
                       {"alt+y", {"输出", 9}}});
    s.mount(footer);

    auto main_only = [this] { return _is_in_main_interface(); };
    bind(tui::Binding{"ctrl+q", "退出", [this] { action_request_quit(); }, true, false, {}, {}});
    bind(tui::Binding{"ctrl+s", "设置", [this] { action_settings(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+r", "重置对话", [this] { action_reset_conversation(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+t", "选择智能体", [this] { action_choose_agent(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+c", "中断", [this] { action_interrupt(); }, true, true, {}, {}});
    bind(tui::Binding{"tab", "切换焦点", [this] { action_toggle_focus(); }, true, false, {}, {}});
    bind(tui::Binding{"ctrl+y", "复制", [this] { action_copy_answer(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+o", "会话记录", [this] { action_save_transcript(); }, true, false, main_only, {}});
    bind(tui::Binding{"alt+y", "复制输出", [this] { action_copy_command_output(); }, true, false, main_only, {}});
    // Page up/down scroll the output from the input line too (the output
    // area handles them itself when it has the focus).
    for (const int direction : {-1, 1}) {
        bind(tui::Binding{direction < 0 ? "page_up" : "page_down",
                          "",
                          [this, direction] {
                              if (auto* out = output_container()) out->scroll_page_lines(direction);
                          },
                          false,
                          false,
                          main_only,
                          {}});
    }
    // The messages of the widgets and the framework's event handler, each
    // handled here.
    on<tui::Input::Submitted>([this](tui::Input::Submitted& m) {
        if (m.input && m.input->id() == CommandInput::ID) {
            handle_input(m.value);
        }
    });
    on<SwitchToMCPConfirm>([this](SwitchToMCPConfirm& m) {
        _note_tool_request(m);
        tool_requests_.on_confirm_request(m);
        _on_tool_waits(m.event.get_step_name(), false);
    });
    on<SwitchToMCPParameter>([this](SwitchToMCPParameter& m) {
        _note_tool_request(m);
        tool_requests_.on_parameter_request(m);
        _on_tool_waits(m.event.get_step_name(), true);
    });
    on<MCPConfirmResult>([this](MCPConfirmResult& m) {
        _note_tool_answer(m);
        tool_requests_.on_confirm_result(m);
    });
    on<MCPParameterResult>([this](MCPParameterResult& m) {
        _note_tool_answer(m);
        tool_requests_.on_parameter_result(m);
    });
    on<LineConfirmResult>([this](LineConfirmResult& m) { tool_requests_.on_line_confirm_result(m); });
    on<ClientSettingsChanged>([this](ClientSettingsChanged&) { refresh_llm_client(); });
    on<QuitRequested>([this](QuitRequested&) { action_request_quit(); });
    _remember_secrets();
}

void IntelligentTerminal::on_mount() {
    tool_requests_.set_mode(InputMode::normal, "");
    try {
        auto inputs = default_screen().query("#command-input");
        for (size_t i = 1; i < inputs.size(); ++i) {
            inputs[i]->remove();
        }
    } catch (const std::exception& e) {
        log::log_exception(logger_, "清理重复组件失败", e);
    }
    tool_requests_.focus_input();
    notifier_.show_state(state_text());
    _initialize_default_agent();
    // Read here, so that a file that cannot be read is told in the window.
    history_->load();
    // A log that could not be opened at start is told once the window shows.
    if (const auto& logs = log::log_manager(); !logs.problem().empty() && logs.report) {
        logs.report(logs.problem());
    }
}

CommandInput* IntelligentTerminal::command_input() {
    return default_screen().query_one<CommandInput>(CommandInput::ID);
}

bool IntelligentTerminal::idle() const {
    return runner_.running() == 0 && background_tasks_.size() == 0 && cleanup_tasks_.size() == 0;
}

core::TaskId IntelligentTerminal::_start_background_task(asio::awaitable<void> task) {
    return background_tasks_.spawn(std::move(task),
                                   [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
                                       _task_done_callback(id, outcome, std::move(error));
                                   });
}

void IntelligentTerminal::_task_done_callback(core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
    if (outcome == core::TaskOutcome::failed && error) {
        log::log_exception(logger_, "Task execution error occurred", error);
        view_.display_error(error);
    }
}

void IntelligentTerminal::_close_client_later(std::shared_ptr<backend::LLMClientBase> client) {
    cleanup_tasks_.spawn(session_._cleanup_llm_client(std::move(client)),
                         [this](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
                             if (outcome == core::TaskOutcome::failed && error) {
                                 log::log_exception(logger_, "LLM client cleanup error", error);
                             }
                         });
}

std::string IntelligentTerminal::_format_error_message(const std::exception_ptr& error) {
    return format_error_message(error);
}

// --- focus ---------------------------------------------------------------------

void IntelligentTerminal::action_toggle_focus() {
    if (!_is_in_main_interface()) {
        // Another screen is on top: tab moves through its own widgets.
        screen().focus_next(1);
        return;
    }
    tui::Widget* f = focused();
    const bool on_input = f && (f == command_input() || f->id() == mcp_flow::CONFIRM_WIDGET_ID ||
                                f->id() == mcp_flow::PARAMETER_WIDGET_ID);
    if (on_input) {
        if (auto* out = output_container()) {
            set_focus(out);
        }
    } else {
        tool_requests_.focus_input();
    }
}

bool IntelligentTerminal::_is_in_main_interface() const { return screen_count() == 1; }

bool IntelligentTerminal::_is_exit_dialog_open() const {
    const auto& stack = screen_stack();
    return !stack.empty() && dynamic_cast<const dialogs::ExitDialog*>(stack.back().get()) != nullptr;
}

// --- backend client -------------------------------------------------------------

void IntelligentTerminal::refresh_llm_client() {
    _remember_secrets();
    // The session is switched before the check starts, so the check meets the new client, while
    // `old` keeps the previous one alive long enough to be closed.
    auto old = session_.replace_client();
    // A running line keeps the old client alive until it ends; an idle one
    // is closed now.
    if (old && !runner_.processing()) {
        _close_client_later(std::move(old));
    }
    _initialize_default_agent();
}

std::shared_ptr<tui::Screen> IntelligentTerminal::_create_settings_screen() {
    return std::make_shared<SettingsScreen>(config_manager_, get_llm_client());
}

// --- input and actions -------------------------------------------------------

namespace {

// What keys read together with Enter inserted into the submitted line, now
// the field's text: `now` is `submitted` with one piece inserted (at the
// cursor, wherever it was). Empty for any other change.
std::string typed_after(const std::string& submitted, const std::string& now) {
    if (now.size() <= submitted.size()) return {};
    size_t p = 0;
    while (p < submitted.size() && now[p] == submitted[p]) ++p;
    // (Back to the start of a character.)
    p = core::utf8_char_start(now, p);
    const size_t typed = now.size() - submitted.size();
    if (now.compare(p + typed, std::string::npos, submitted, p) != 0) return {};
    return now.substr(p, typed);
}

}  // namespace

void IntelligentTerminal::handle_input(const std::string& submitted) {
    auto* input = command_input();
    if (!input) {
        return;
    }
    const std::string line(core::strip(submitted));
    if (line.empty()) {
        return;
    }
    if (runner_.processing()) {
        // The line stays in the input; it says why it did not run.
        if (status_row_) {
            status_row_->show_hint(std::string(BUSY_HINT), std::chrono::seconds(3));
        }
        return;
    }
    // Only lines of the command input are kept (an answer to a tool request
    // has its own widget), and one typed with a leading blank is not.
    if (tool_requests_.mode() == InputMode::normal && !input->password()) {
        history_->add(core::rstrip(submitted));
    }
    // What was typed after Enter (read with it, before this ran) stays for
    // the next line.
    input->set_value(typed_after(submitted, input->value()));
    // (Lines pasted together run, or are asked, as lines.)
    const std::string lines = CommandInput::with_line_breaks(line);
    view_.add_output_line(std::make_shared<OutputLine>("> " + lines, true));
    if (auto* out = output_container()) {
        out->scroll_end();
    }
    runner_.start_line(lines);
}

void IntelligentTerminal::action_interrupt() {
    if (!runner_.processing()) {
        if (_is_in_main_interface() && tool_requests_.mode() != InputMode::normal) {
            _refuse_open_tool_request();
            return;
        }
        // As in a shell: a half-typed line goes, and Up brings it back.
        auto* input = _is_in_main_interface() ? command_input() : nullptr;
        if (input && !input->value().empty()) {
            if (!input->password()) {
                history_->keep_draft(input->value());
            }
            input->set_value("");
            return;
        }
        logger_.debug("当前没有正在进行的操作可以中断");
        return;
    }
    // Pressed again while the stopped line still ends: the stop request
    // already sent (a background task) must not be cancelled in its turn.
    if (runner_.stopping()) {
        logger_.debug("中断已在进行中");
        return;
    }
    logger_.info("用户请求中断当前操作");
    const size_t cancelled = runner_.cancel_all() + background_tasks_.size();
    background_tasks_.cancel_all();
    // The stop ends the server's task too: a tool request it made can no
    // longer be answered, so the command input comes back.
    if (tool_requests_.mode() != InputMode::normal) {
        logger_.info("中断时关闭待回答的工具请求 (任务 %s)", tool_requests_.open_task_id());
        tool_requests_.restore_normal_input();
    }
    for (size_t i = 0; i < cancelled; ++i) {
        logger_.debug("已取消后台任务");
    }
    if (const auto& client = session_.current_client()) {
        _start_background_task(session_._interrupt_llm_client(client));
    }
    if (cancelled > 0) {
        view_.add_output_line(std::make_shared<OutputLine>(std::string(INTERRUPTED_TEXT)));
        _start_background_task(view_.scroll_to_end());
    }
}

void IntelligentTerminal::_refuse_open_tool_request() {
    // Answered as the widget's own refusal would answer it: the framework
    // hears "no" (or that the entry was cancelled), the record and the audit
    // note it, and the command input comes back.
    const std::string task_id = tool_requests_.open_task_id();
    logger_.info("中断键拒绝待回答的工具请求 (任务 %s)", task_id);
    if (tool_requests_.mode() == InputMode::confirm) {
        MCPConfirmResult refused;
        refused.confirmed = false;
        refused.task_id = task_id;
        _note_tool_answer(refused);
        tool_requests_.on_confirm_result(refused);
    } else {
        MCPParameterResult cancelled;
        cancelled.task_id = task_id;
        _note_tool_answer(cancelled);
        tool_requests_.on_parameter_result(cancelled);
    }
}

void IntelligentTerminal::action_reset_conversation() {
    // A running line is stopped first, as by ctrl+c: an answer that went on
    // streaming would fill the cleared window without its question, and be
    // the first turn of the new conversation.
    if (runner_.processing()) {
        action_interrupt();
    } else if (tool_requests_.mode() != InputMode::normal) {
        // A request waiting for the user is answered as refused, as by
        // ctrl+c (the record and the audit note it, the command input comes
        // back); the reply to that answer is stopped in its turn, so nothing
        // of the old task streams into the cleared window.
        _refuse_open_tool_request();
        if (runner_.processing()) {
            action_interrupt();
        }
    }
    if (const auto& client = session_.current_client()) {
        client->reset_conversation();
    }
    earlier_entries_ = transcript_entries();
    tool_events_.clear();
    view_.clear();
}

void IntelligentTerminal::action_settings() {
    auto screen_ptr = _create_settings_screen();
    if (!screen_ptr) {
        notify("设置页面暂不可用", "设置", tui::Severity::Warning, std::chrono::seconds(2));
        return;
    }
    push_screen(std::move(screen_ptr));
}

void IntelligentTerminal::action_request_quit() {
    if (_is_exit_dialog_open()) {
        return;
    }
    push_screen(std::make_shared<dialogs::ExitDialog>(), [this](std::any result) {
        // The pointer form of any_cast yields null for an empty or differently typed result
        // instead of throwing, so a dialog closed without an answer does not quit.
        const bool* confirmed = std::any_cast<bool>(&result);
        if (confirmed && *confirmed) {
            exit();
        }
    });
}

void IntelligentTerminal::exit() {
    runner_.cancel_all();
    background_tasks_.cancel_all();
    if (const auto& client = session_.current_client()) {
        _close_client_later(client);
    }
    tui::App::exit(0);
}

void IntelligentTerminal::wait_for_cleanup(std::chrono::milliseconds limit) {
    // The toolkit also ends on signals (SIGTERM, SIGHUP) without exit():
    // whatever still runs is cancelled here.
    runner_.cancel_all();
    background_tasks_.cancel_all();
    auto& io = io_context();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!idle() && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) {
            io.restart();
        }
        io.run_one_for(std::chrono::milliseconds(50));
    }
}

// --- agents --------------------------------------------------------------------

void IntelligentTerminal::action_choose_agent() {
    if (!_is_in_main_interface()) {
        return;
    }
    std::shared_ptr<backend::LLMClientBase> client;
    try {
        client = get_llm_client();
    } catch (const std::exception& e) {
        log::log_exception(logger_, "创建 LLM 客户端失败", e);
        view_.display_error(std::current_exception());
        return;
    }
    if (!client->agent_framework()) {
        push_screen(std::make_shared<dialogs::BackendRequiredDialog>());
        return;
    }
    // A second press while the list is still being fetched opens no second
    // dialog.
    if (agent_selection_task_ && background_tasks_.running(*agent_selection_task_)) {
        return;
    }
    agent_selection_task_ = _start_background_task(_show_agent_selection());
}

void IntelligentTerminal::_display_agent_dialog(std::vector<AgentEntry> agents) {
    push_screen(std::make_shared<dialogs::AgentSelectionDialog>(
        std::move(agents), [this](const AgentEntry& entry) { on_agent_selected(entry); }, current_agent()));
}

void IntelligentTerminal::on_agent_selected(const AgentEntry& entry) { session_.on_agent_selected(entry); }

}  // namespace mrn::app
