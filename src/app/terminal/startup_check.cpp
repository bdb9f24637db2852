// SPDX-License-Identifier: Apache-2.0
// The terminal's start-up check (the configured backend is tried; when it
// fails, the settings screen opens once, and leaving it without a save
// leads to the window with a notice that questions need a working backend)
// and the agent list behind ctrl+t.

#include "app/dialogs/agent.h"
#include "app/terminal/terminal.h"
#include "backend/varnel/mcp_helpers.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/failure_cause.h"
#include "core/known_secrets.h"
#include "log/manager.h"
#include "tool/validators.h"

namespace mrn::app {

namespace {

using namespace std::chrono_literals;

// How long the start-up check waits for the user to leave the settings
// screen before it looks at the configuration again.
constexpr auto SETTINGS_WAIT_LIMIT = 300s;

// The ending of a background step that must not fail its task: a
// cancellation goes on, any other failure is logged with `message`.
void pass_on_cancellation_or_log(log::Logger& logger, const core::Outcome<void>& outcome, const char* message) {
    outcome.rethrow_if_cancelled();
    if (!outcome.ok()) {
        log::log_exception(logger, message, outcome.error);
    }
}

}  // namespace

void IntelligentTerminal::_initialize_default_agent() { _start_background_task(_validate_and_setup_configuration()); }

void IntelligentTerminal::_show_config_validation_notification() {
    // The cause on a second line; the settings screen shows it longer.
    const std::vector<std::string>& why = session_.backend_notice();
    std::string text = "后端配置验证失败，请检查并修改配置";
    if (why.size() > 1) {
        text += "\n" + why[1];
    }
    notify(text, "配置错误", tui::Severity::Error, std::chrono::seconds(1));
}

void IntelligentTerminal::_show_backend_notice() {
    std::string shown;
    for (const auto& line : session_.backend_notice()) {
        shown += (shown.empty() ? "" : "\n") + backend::varnel::format_error_message(line);
    }
    if (!shown.empty()) {
        view_.add_output_line(std::make_shared<OutputLine>(std::move(shown)));
        if (auto* out = view_.output_container()) {
            out->follow_output();
        }
    }
}

asio::awaitable<bool> IntelligentTerminal::_validate_backend_configuration(config::Backend backend) {
    auto checked = co_await core::capture(
        [](config::ConfigManager& config, config::Backend kind) -> asio::awaitable<tool::ConnectionResult> {
            if (kind == config::Backend::OPENAI) {
                const tool::APIValidator validator;
                const auto result = co_await validator.validate_llm_config(
                    config.get_base_url(), config.get_api_key(), config.get_model(), std::chrono::seconds(10));
                co_return tool::ConnectionResult{result.success, result.message, result.cause};
            }
            co_return co_await tool::validate_mrn_connection(config.get_mirrane_url(), config.get_mirrane_key());
        }(config_manager_, backend));
    checked.rethrow_if_cancelled();
    tool::ConnectionResult result;
    if (!checked.ok()) {
        log::log_exception(logger_, "验证后端配置时发生错误", checked.error);
        result.message = core::describe(checked.error);
        result.cause = core::cause_of(checked.error);
    } else {
        result = std::move(*checked.value);
    }
    // What a failed question will say until a check passes.
    std::vector<std::string> notice;
    if (!result.success) {
        notice.emplace_back(BACKEND_NEEDED_TEXT);
        std::string why = core::mask_known_secrets(core::one_line(result.message, 200));
        if (!result.cause.empty()) {
            why += " - " + core::mask_known_secrets(result.cause);
        }
        notice.push_back(core::cause_line(why));
    }
    session_.set_backend_notice(std::move(notice));
    co_return result.success;
}

asio::awaitable<void> IntelligentTerminal::_validate_and_setup_configuration() {
    bool valid = false;
    auto checked = co_await core::capture([](IntelligentTerminal& self, bool& ok) -> asio::awaitable<void> {
        ok = co_await self._validate_backend_configuration(self.config_manager_.get_backend());
        if (ok) {
            co_await self._setup_agent_after_validation();
        }
    }(*this, valid));
    pass_on_cancellation_or_log(logger_, checked, "配置验证过程中发生错误");
    if (!valid || !checked.ok()) {
        _show_config_validation_notification();
        co_await _show_settings_for_config_fix();
    }
}

asio::awaitable<bool> IntelligentTerminal::_wait_for_settings_screen_exit() {
    core::Event changed(io_context().get_executor());
    struct Listening {
        tui::App& app;
        int id;
        ~Listening() { app.remove_screen_listener(id); }
    } listening{*this, add_screen_listener([&changed] { changed.notify(); })};
    const auto deadline = std::chrono::steady_clock::now() + SETTINGS_WAIT_LIMIT;
    while (screen_count() > 1) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            logger_.warning("等待设置页面退出超时");
            co_return false;
        }
        co_await changed.wait_for(left);
    }
    co_return true;
}

asio::awaitable<void> IntelligentTerminal::_show_settings_for_config_fix() {
    auto fixed = co_await core::capture([](IntelligentTerminal& self) -> asio::awaitable<void> {
        const unsigned saves = self.session_.generation();
        if (self.screen_count() == 1) {
            auto settings = self._create_settings_screen();
            if (!settings) {
                // No settings screen in this program: the window stays
                // usable and says why questions fail.
                self.logger_.info("设置页面不可用，跳过配置修复");
                self._show_backend_notice();
                co_return;
            }
            self.push_screen(std::move(settings));
        }
        const bool closed = co_await self._wait_for_settings_screen_exit();
        if (closed && self.session_.generation() != saves) {
            co_return;  // saved: the new client is checked like at start-up
        }
        // Left without a save (or still open after the limit): the window,
        // never the screen again. One more look, for a server that came up
        // meanwhile.
        const bool valid = co_await self._validate_backend_configuration(self.config_manager_.get_backend());
        if (valid) {
            co_await self._setup_agent_after_validation();
            co_return;
        }
        self._show_backend_notice();
    }(*this));
    pass_on_cancellation_or_log(logger_, fixed, "显示设置页面时发生错误");
}

asio::awaitable<void> IntelligentTerminal::_setup_agent_after_validation() {
    auto named = co_await core::capture([](ClientSession& session) -> asio::awaitable<void> {
        const AgentEntry& agent = session.current_agent();
        // A stored agent is known by its id alone until the list names it.
        if (!agent.first.empty() && agent.first == agent.second) {
            co_await session._update_agent_name_from_list();
        }
    }(session_));
    pass_on_cancellation_or_log(logger_, named, "设置智能体时发生错误");
}

asio::awaitable<void> IntelligentTerminal::_show_agent_selection() {
    const std::vector<AgentEntry> list = co_await session_.agent_entries();
    try {
        _display_agent_dialog(list);
    } catch (const std::exception& e) {
        log::log_exception(logger_, "显示智能体选择对话框失败", e);
        try {
            _display_agent_dialog({dialogs::default_agent_entry()});
        } catch (const std::exception& again) {
            log::log_exception(logger_, "无法显示智能体选择对话框", again);
        }
    }
}

}  // namespace mrn::app
