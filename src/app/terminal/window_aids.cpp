// SPDX-License-Identifier: Apache-2.0
// The terminal's aids for daily use: the status row's facts, the window
// title and the notifications when work ends or waits, ctrl+x ctrl+e (the
// input line in the user's editor), alt+y (the last command's output to
// the clipboard), and keys typed while the output area has the focus.

#include <unistd.h>

#include "app/terminal/terminal.h"
#include "app/tool_requests/focus.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/paths.h"
#include "log/manager.h"
#include "tui/tree/terminal_handoff.h"

namespace mrn::app {

namespace {

// Keys that edit or send a line: typed while the output area has the focus
// they are meant for the input line. The output's own keys (up, down, page
// keys, home, end) and the bindings (ctrl+…, alt+…, tab) are not.
bool types_into_input(const tui::KeyEvent& k) {
    if (k.key == "backspace" || k.key == "delete" || k.key == "enter" || k.key == "left" || k.key == "right") {
        return true;
    }
    return !k.text.empty() && k.key.rfind("ctrl+", 0) != 0 && k.key.rfind("alt+", 0) != 0;
}

}  // namespace

std::string IntelligentTerminal::state_text() const {
    switch (tool_requests_.mode()) {
        case InputMode::confirm:
            return "等待确认";
        case InputMode::parameter:
            return "等待输入参数";
        case InputMode::normal:
            break;
    }
    const auto& activity = runner_.activity();
    if (!runner_.processing() || !activity) {
        return {};
    }
    if (activity->kind == LineActivity::Kind::command) {
        return "运行中 " + one_row(activity->line, 24);
    }
    return "回答中";
}

StatusFacts IntelligentTerminal::_status_facts() const {
    StatusFacts facts;
    const bool openai = config_manager_.get_backend() == config::Backend::OPENAI;
    facts.backend = openai ? "OpenAI" : "Mirrane";
    if (openai) {
        facts.model = one_row(config_manager_.get_model(), 32);
    }
    const auto& agent = session_.current_agent();
    facts.agent = agent.second.empty() ? std::string(DEFAULT_AGENT_NAME) : one_row(agent.second, 24);
    facts.directory = shorten_home(runner_.shell().directory(), core::home_dir().string());
    facts.activity = state_text();
    if (runner_.processing() && runner_.activity() && tool_requests_.mode() == InputMode::normal) {
        facts.since = runner_.activity()->started;
    }
    const FocusableContainer* out = output_container();
    facts.new_output = out && out->new_output_below();
    return facts;
}

void IntelligentTerminal::_on_activity(const LineActivity& activity, bool ended) {
    if (status_row_) {
        status_row_->work_changed(!ended);
    }
    if (ended) {
        notifier_.work_ended(activity, now());
    }
    notifier_.show_state(state_text());
}

void IntelligentTerminal::_on_tool_waits(const std::string& tool, bool parameters) {
    notifier_.tool_waits(tool, parameters);
    notifier_.show_state(state_text());
    if (status_row_) {
        status_row_->refresh();
    }
}

bool IntelligentTerminal::before_key(const tui::KeyEvent& k) {
    if (chord_pending_) {
        chord_pending_ = false;
        if (k.key == "ctrl+e") {
            action_edit_in_editor();
            return true;
        }
    }
    if (!_is_in_main_interface()) {
        return false;
    }
    tui::Widget* f = focused();
    if (k.key == "ctrl+x" && f && f == command_input()) {
        chord_pending_ = true;
        return true;
    }
    // Typing while the output has the focus: the key goes to the input line,
    // and the focus with it.
    if (f && f == output_container() && tool_requests_.mode() == InputMode::normal && types_into_input(k)) {
        tool_requests_.focus_input();
    }
    return false;
}

// --- alt+y ---------------------------------------------------------------------

void IntelligentTerminal::action_copy_command_output() {
    std::optional<CommandOutput> got;
    if (auto* out = output_container()) {
        got = last_command_output(out->children());
    }
    if (!got) {
        notify("还没有可以复制的命令输出", "复制", tui::Severity::Warning, std::chrono::seconds(3));
        return;
    }
    const std::string line = one_row(got->line, 30);
    if (got->text.empty()) {
        notify("命令 " + line + " 没有输出，未复制", "复制", tui::Severity::Warning, std::chrono::seconds(3));
        return;
    }
    if (!copy_to_clipboard(got->text)) {
        notify("内容超过 1 MiB，终端无法接收，未复制", "复制", tui::Severity::Warning, std::chrono::seconds(5));
        return;
    }
    logger_.info("已通过 OSC 52 复制命令输出（%s 字节）", std::to_string(got->text.size()));
    notify("已复制命令 " + line + " 的输出（" + std::to_string(count_lines(got->text)) + " 行）", "复制",
           tui::Severity::Information, std::chrono::seconds(3));
}

// --- ctrl+x ctrl+e -------------------------------------------------------------

void IntelligentTerminal::action_edit_in_editor() {
    if (!_is_in_main_interface() || tool_requests_.mode() != InputMode::normal || editing_) {
        return;
    }
    auto* input = command_input();
    if (!input) {
        return;
    }
    if (runner_.processing()) {
        if (status_row_) {
            status_row_->show_hint(std::string(BUSY_HINT), std::chrono::seconds(3));
        }
        return;
    }
    editing_ = true;
    _start_background_task(_edit_in_editor(input->value()));
}

asio::awaitable<void> IntelligentTerminal::_edit_in_editor(std::string text) {
    struct Done {
        bool& editing;
        ~Done() { editing = false; }
    } done{editing_};
    EditorRunner run = editor_runner_;
    if (!run) {
        run = [this](std::string script, core::ShellContext context) {
            return _run_editor_on_terminal(std::move(script), std::move(context));
        };
    }
    auto result = co_await edit_in_editor(std::move(text), runner_.shell(), std::move(run));
    if (!result.text) {
        logger_.info("编辑器未带回输入: %s", result.problem);
        notify(result.problem, "编辑器", tui::Severity::Warning, std::chrono::seconds(5));
        co_return;
    }
    auto* input = command_input();
    if (!input || tool_requests_.mode() != InputMode::normal) {
        co_return;
    }
    // As a paste: the lines stay lines.
    input->set_value("");
    input->on_paste(tui::PasteEvent{*result.text});
    tool_requests_.focus_input();
}

asio::awaitable<int> IntelligentTerminal::_run_editor_on_terminal(std::string script, core::ShellContext context) {
    const std::optional<int> terminal = tui::step_aside(*this);
    if (!terminal) {
        throw std::runtime_error("没有可用的终端，无法打开编辑器");
    }
    logger_.info("窗口让出终端给编辑器");
    auto ran = co_await core::capture(core::run_in_foreground(std::move(script), *terminal, {}, std::move(context)));
    ::close(*terminal);
    tui::come_back(*this);
    notifier_.show_state_again(state_text());
    if (!ran.ok()) {
        std::rethrow_exception(ran.error);
    }
    co_return *ran.value;
}

}  // namespace mrn::app
