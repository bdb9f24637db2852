/*
 * Runs the main screen of the terminal and ties user actions to coroutines on one asio loop. A
 * submitted line sets the processing flag and becomes a task in background_tasks, whose done
 * callback clears the flag again. Closing a client goes into the separate cleanup_tasks_, so
 * cancelling the line tasks does not stop it. The client is made on demand and receives the chosen
 * agent and a tool-request handler. _mcp_mode decides which widget counts as the current input. At
 * the end, exit() has to come before wait_for_cleanup(), which drives the loop until both task
 * sets are empty or time runs out.
 */
#include "app/tui.h"

#include <asio/io_context.hpp>

#include <any>

#include "app/dialogs/common.h"
#include "backend/base.h"
#include "backend/factory.h"
#include "backend/mcp_handler.h"
#include "backend/varnel/client.h"
#include "core/paths.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/containers.h"
#include "tui/header.h"

namespace mrn::app {

namespace {

// Default source for monotonic_clock. The steady clock does not jump when the system time is
// changed, so just differences between two readings mean something.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

IntelligentTerminal::IntelligentTerminal(asio::io_context* io)
    : tui::App(io),
      background_tasks(io_context().get_executor()),
      logger(log::get_logger("app.tui")),
      monotonic_clock(steady_seconds),
      cleanup_tasks_(io_context().get_executor()) {
    // Assigned in the body because it reads config_manager, which must already be constructed.
    current_agent = _get_initial_agent();
    set_title("Mirrane");
    const auto css = core::data_dir() / "css" / "styles.tcss";
    // A missing or broken stylesheet is logged and the terminal starts without it.
    try {
        load_stylesheet(css);
    } catch (const std::exception& e) {
        logger.warning("加载样式表失败 %s: %s", css.string(), e.what());
    }
}

IntelligentTerminal::~IntelligentTerminal() {
    // Let cancelled tasks unwind while the terminal they use still exists.
    background_tasks.cancel_all();
    cleanup_tasks_.cancel_all();
    auto& io = io_context();
    // poll() runs what is ready without waiting, so the destructor cannot block on slow I/O. The
    // loop ends when both sets are empty, when a round finds nothing ready, or after 100 rounds.
    for (int round = 0; round < 100 && (background_tasks.size() > 0 || cleanup_tasks_.size() > 0); ++round) {
        // A stopped io_context runs no handlers until it is restarted, and poll() itself stops it
        // when it runs out of work.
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
    auto input_container = tui::with(std::make_shared<tui::Vertical>(), "input-container", {"normal-mode"});
    s.mount(input_container);
    input_container->mount(std::make_shared<CommandInput>());
    s.mount(std::make_shared<tui::Footer>());

    // Shared by the settings, reset and agent bindings, which act on the main screen; quit,
    // interrupt and tab carry no such condition.
    auto main_only = [this] { return _is_in_main_interface(); };
    bind(tui::Binding{"ctrl+q", "退出", [this] { action_request_quit(); }, true, false, {}, {}});
    bind(tui::Binding{"ctrl+s", "设置", [this] { action_settings(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+r", "重置对话", [this] { action_reset_conversation(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+t", "选择智能体", [this] { action_choose_agent(); }, true, false, main_only, {}});
    bind(tui::Binding{"ctrl+c", "中断", [this] { action_interrupt(); }, true, true, {}, {}});
    bind(tui::Binding{"tab", "切换焦点", [this] { action_toggle_focus(); }, true, false, {}, {}});
    on<tui::Input::Submitted>([this](tui::Input::Submitted& m) {
        // Submissions of other input fields arrive here too, so the id is checked before a command
        // is started.
        if (m.input && m.input->id() == CommandInput::ID) {
            handle_input();
        }
    });
    mcp_flow::install_handlers(*this);
}

void IntelligentTerminal::on_mount() {
    // The mode is reset before focus is set below, since _focus_current_input_widget() picks its
    // target from it.
    _mcp_mode = "normal";
    _current_mcp_task_id.clear();
    try {
        auto inputs = default_screen().query("#command-input");
        // Starts at 1 to keep the first match: of three widgets with this id, the ones at 1 and 2
        // are removed.
        for (size_t i = 1; i < inputs.size(); ++i) {
            inputs[i]->remove();
        }
    } catch (const std::exception& e) {
        log::log_exception(logger, "清理重复组件失败", e);
    }
    _focus_current_input_widget();
    _initialize_default_agent();
}

// Null when the screen has no such widget, so callers test the result before using it.
FocusableContainer* IntelligentTerminal::output_container() {
    return default_screen().query_one<FocusableContainer>("output-container");
}

CommandInput* IntelligentTerminal::command_input() {
    return default_screen().query_one<CommandInput>(CommandInput::ID);
}

void IntelligentTerminal::add_output_line(std::shared_ptr<tui::Widget> line) {
    if (auto* out = output_container()) {
        out->mount_widget(line);
    }
}

// The callback captures this, which is why the destructor cancels the tasks and lets them unwind
// first. The returned id lets a caller ask later whether the task still runs.
core::TaskId IntelligentTerminal::_start_background_task(asio::awaitable<void> task) {
    return background_tasks.spawn(std::move(task),
                                  [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
                                      _task_done_callback(id, outcome, std::move(error));
                                  });
}

void IntelligentTerminal::_task_done_callback(core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
    // A cancelled task is not reported as an error; just a failure that carries an exception is
    // logged and shown.
    if (outcome == core::TaskOutcome::failed && error) {
        log::log_exception(logger, "Task execution error occurred", error);
        _display_error_in_ui(error);
    }
    // Cleared whatever the outcome, otherwise a failed or interrupted command would block
    // handle_input() for good.
    processing = false;
}

// Unlike _task_done_callback, this leaves processing alone and shows nothing on screen, because
// closing an old client is unrelated to the line being handled.
void IntelligentTerminal::_cleanup_task_done_callback(core::TaskId, core::TaskOutcome outcome,
                                                      std::exception_ptr error) {
    if (outcome == core::TaskOutcome::failed && error) {
        log::log_exception(logger, "LLM client cleanup error", error);
    }
}

// --- focus -----------------------------------------------------------------

void IntelligentTerminal::_focus_current_input_widget() {
    try {
        auto focus_command_input = [this] {
            if (auto* in = command_input()) {
                set_focus(in);
            }
        };
        if (_mcp_mode == "normal") {
            focus_command_input();
            return;
        }
        if (_mcp_mode == "confirm" || _mcp_mode == "parameter") {
            const char* id = _mcp_mode == "confirm" ? "mcp-confirm" : "mcp-parameter";
            // The mode can outlast its widget. When the lookup finds nothing, the mode falls back
            // to "normal" and the command input gets the focus.
            if (auto* w = default_screen().find(id)) {
                set_focus(w);
                return;
            }
            _mcp_mode = "normal";
            focus_command_input();
            return;
        }
        logger.warning("未知的 MCP 模式: %s，重置为正常模式", _mcp_mode);
        _mcp_mode = "normal";
        focus_command_input();
    } catch (const std::exception& e) {
        logger.debug("[TUI] Failed to focus input widget: %s", e.what());
    }
}

void IntelligentTerminal::action_toggle_focus() {
    if (!_is_in_main_interface()) {
        // Another screen is on top: tab moves through its own widgets.
        screen().focus_next(1);
        return;
    }
    tui::Widget* f = focused();
    // f is null when nothing has the focus; that counts as not being on an input, so tab then
    // leads to the current input widget.
    const bool on_input =
        f && (f == command_input() || f->id() == "mcp-confirm" || f->id() == "mcp-parameter");
    if (on_input) {
        if (auto* out = output_container()) {
            set_focus(out);
        }
    } else {
        _focus_current_input_widget();
    }
}

bool IntelligentTerminal::_is_in_main_interface() const { return screen_count() == 1; }

bool IntelligentTerminal::_is_exit_dialog_open() const {
    const auto& stack = screen_stack();
    // Looks at the top screen alone; an exit dialog further down the stack would not count.
    return !stack.empty() && dynamic_cast<const dialogs::ExitDialog*>(stack.back().get()) != nullptr;
}

// --- backend client ----------------------------------------------------------

void IntelligentTerminal::_attach_to_varnel_client(backend::varnel::VarnelChatClient& client) {
    if (auto handler = _create_mcp_handler(client)) {
        client.set_mcp_handler(std::move(handler));
    }
    // An empty id leaves the client's own choice in place, and an id it already has is not set
    // again.
    if (!current_agent.first.empty() && current_agent.first != client.current_agent_id()) {
        client.set_current_agent(current_agent.first);
    }
}

std::shared_ptr<backend::LLMClientBase> IntelligentTerminal::get_llm_client() {
    if (!_llm_client) {
        _llm_client = backend::BackendFactory::create_client(io_context().get_executor(), config_manager);
        auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(_llm_client.get());
        if (varnel && !current_agent.first.empty()) {
            varnel->set_current_agent(current_agent.first);
        }
    }
    // Done on each call and not just after creation, so a client made earlier also picks up the
    // present current_agent.
    if (auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(_llm_client.get())) {
        _attach_to_varnel_client(*varnel);
    }
    return _llm_client;
}

void IntelligentTerminal::refresh_llm_client() {
    const std::string agent_id = current_agent.first;
    // Moving leaves _llm_client null. If create_client throws, it stays null and the next
    // get_llm_client() tries again.
    auto old = std::move(_llm_client);
    _llm_client = backend::BackendFactory::create_client(io_context().get_executor(), config_manager);
    if (auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(_llm_client.get())) {
        if (!agent_id.empty()) {
            varnel->set_current_agent(agent_id);
        }
        if (auto handler = _create_mcp_handler(*varnel)) {
            varnel->set_mcp_handler(std::move(handler));
        }
    }
    // A running line keeps the old client alive until it ends; an idle one is
    // closed now.
    if (old && !processing) {
        // Spawned into cleanup_tasks_ because action_interrupt() cancels everything in
        // background_tasks and would cut the close short.
        cleanup_tasks_.spawn(_cleanup_llm_client(std::move(old)),
                             [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
                                 _cleanup_task_done_callback(id, outcome, std::move(error));
                             });
    }
    // The new client may rest on changed settings, so the start-up validation runs again.
    _reinitialize_agent_state();
}

std::shared_ptr<tui::Screen> IntelligentTerminal::_create_settings_screen() {
    return std::make_shared<SettingsScreen>(config_manager, get_llm_client(), this);
}

std::shared_ptr<backend::MCPEventHandler> IntelligentTerminal::_create_mcp_handler(
    backend::varnel::VarnelChatClient& client) {
    return std::make_shared<TUIMCPEventHandler>(*this, client);
}

// --- start-up check ----------------------------------------------------------

AgentEntry IntelligentTerminal::_get_initial_agent() const {
    const std::string& id = config_manager.get_default_app();
    if (!id.empty()) {
        // The configuration yields just an id, so the same string fills both halves of the entry.
        return {id, id};
    }
    return dialogs::default_agent_entry();
}

void IntelligentTerminal::_initialize_default_agent() { _start_background_task(_validate_and_setup_configuration()); }

void IntelligentTerminal::_reinitialize_agent_state() { _initialize_default_agent(); }

void IntelligentTerminal::_show_config_validation_notification() {
    notify("后端配置验证失败，请检查并修改配置", "配置错误", tui::Severity::Error, std::chrono::seconds(1));
}

// --- input and actions -------------------------------------------------------

void IntelligentTerminal::handle_input() {
    auto* input = command_input();
    if (!input) {
        return;
    }
    // Copied into a string of its own, since the field it comes from is cleared below.
    const std::string line(core::strip(input->value()));
    // While a command runs, Enter leaves the typed text in the field, so it can be submitted
    // afterwards.
    if (line.empty() || processing) {
        return;
    }
    input->set_value("");
    add_output_line(std::make_shared<OutputLine>("> " + line, true));
    if (auto* out = output_container()) {
        out->scroll_end();
    }
    // Set before the task is spawned, so that a second Enter is refused from here on and the done
    // callback has the last word on the flag.
    processing = true;
    _start_background_task(_process_command(line));
}

void IntelligentTerminal::action_interrupt() {
    if (!processing) {
        logger.debug("当前没有正在进行的操作可以中断");
        return;
    }
    logger.info("用户请求中断当前操作");
    // Counted before cancelling, because the set shrinks as its tasks end.
    const size_t cancelled = background_tasks.size();
    background_tasks.cancel_all();
    for (size_t i = 0; i < cancelled; ++i) {
        logger.debug("已取消后台任务");
    }
    if (_llm_client) {
        // Spawned after cancel_all(), or the interrupt request would be cancelled along with the
        // rest.
        _start_background_task(_interrupt_llm_client(_llm_client));
    }
    if (cancelled > 0) {
        add_output_line(std::make_shared<OutputLine>(std::string(INTERRUPTED_TEXT)));
        _start_background_task(_scroll_to_end());
    }
}

void IntelligentTerminal::action_reset_conversation() {
    if (_llm_client) {
        _llm_client->reset_conversation();
    }
    if (auto* out = output_container()) {
        out->remove_children();
        out->scroll_home();
    }
    // The progress lines were children of the output area just emptied; keeping them here would
    // send later updates to widgets no longer shown.
    _current_progress_lines.clear();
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
    // Pressing ctrl+q again does not stack a second dialog.
    if (_is_exit_dialog_open()) {
        return;
    }
    push_screen(std::make_shared<dialogs::ExitDialog>(), [this](std::any result) {
        // The pointer form of any_cast gives null instead of throwing when the result holds no
        // bool, so anything but an explicit true keeps the program running.
        const bool* confirmed = std::any_cast<bool>(&result);
        if (confirmed && *confirmed) {
            exit();
        }
    });
}

void IntelligentTerminal::exit() {
    background_tasks.cancel_all();
    if (_llm_client) {
        // Passes a copy of the pointer, so the member stays valid for code that still runs. The
        // close itself finishes in wait_for_cleanup().
        cleanup_tasks_.spawn(_cleanup_llm_client(_llm_client),
                             [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
                                 _cleanup_task_done_callback(id, outcome, std::move(error));
                             });
    }
    tui::App::exit(0);
}

void IntelligentTerminal::wait_for_cleanup(std::chrono::milliseconds limit) {
    // The toolkit also ends on signals (SIGTERM, SIGHUP) without exit():
    // whatever still runs is cancelled here.
    background_tasks.cancel_all();
    auto& io = io_context();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while ((background_tasks.size() > 0 || cleanup_tasks_.size() > 0) && std::chrono::steady_clock::now() < deadline) {
        if (io.stopped()) {
            io.restart();
        }
        // Waits in slices of at most 50 ms so the deadline is checked regularly. With a limit of
        // 120 ms and no events, slices start at 0, 50 and 100 ms and the wait ends near 150 ms.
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
        log::log_exception(logger, "创建 LLM 客户端失败", e);
        // Has to be called inside the catch block, as current_exception() is null outside of it.
        _display_error_in_ui(std::current_exception());
        return;
    }
    // Agents exist just for this client type; with another backend a dialog says so and no list is
    // fetched.
    if (!dynamic_cast<backend::varnel::VarnelChatClient*>(client.get())) {
        push_screen(std::make_shared<dialogs::BackendRequiredDialog>());
        return;
    }
    // A second press while the list is still being fetched opens no second
    // dialog.
    if (agent_selection_task_ && background_tasks.running(*agent_selection_task_)) {
        return;
    }
    agent_selection_task_ = _start_background_task(_show_agent_selection());
}

void IntelligentTerminal::_display_agent_dialog(std::vector<AgentEntry> agents) {
    push_screen(std::make_shared<dialogs::AgentSelectionDialog>(
        std::move(agents), [this](const AgentEntry& entry) { on_agent_selected(entry); }, current_agent));
}

void IntelligentTerminal::on_agent_selected(const AgentEntry& entry) {
    current_agent = entry;
    // The cast gives null when there is no client yet or it is of another type. The choice is
    // still kept in current_agent, and get_llm_client() hands it over later.
    if (auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(_llm_client.get())) {
        varnel->set_current_agent(entry.first);
    }
}

}  // namespace mrn::app
