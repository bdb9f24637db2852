// SPDX-License-Identifier: Apache-2.0
// The terminal's start-up check (the configured backend is tried, and the
// settings screen opens again and again until it answers) and the agent
// list behind ctrl+t.

#include "app/dialogs/agent.h"
#include "app/terminal/terminal.h"
#include "config/manager.h"
#include "core/async.h"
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
    notify("后端配置验证失败，请检查并修改配置", "配置错误", tui::Severity::Error, std::chrono::seconds(1));
}

asio::awaitable<bool> IntelligentTerminal::_validate_backend_configuration(config::Backend backend) {
    auto checked =
        co_await core::capture([](config::ConfigManager& config, config::Backend kind) -> asio::awaitable<bool> {
            if (kind == config::Backend::OPENAI) {
                const tool::APIValidator validator;
                const auto result = co_await validator.validate_llm_config(
                    config.get_base_url(), config.get_api_key(), config.get_model(), std::chrono::seconds(10));
                co_return result.success;
            }
            const auto result =
                co_await tool::validate_mrn_connection(config.get_mirrane_url(), config.get_mirrane_key());
            co_return result.success;
        }(config_manager_, backend));
    checked.rethrow_if_cancelled();
    if (!checked.ok()) {
        log::log_exception(logger_, "验证后端配置时发生错误", checked.error);
        co_return false;
    }
    co_return *checked.value;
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
        for (;;) {
            if (self.screen_count() == 1) {
                auto settings = self._create_settings_screen();
                if (!settings) {
                    // No settings screen in this program: the window stays
                    // usable and the notification has told the user.
                    self.logger_.info("设置页面不可用，跳过配置修复");
                    co_return;
                }
                self.push_screen(std::move(settings));
            }
            const bool closed = co_await self._wait_for_settings_screen_exit();
            (void)closed;  // after the limit the configuration is looked at anyway
            const bool valid = co_await self._validate_backend_configuration(self.config_manager_.get_backend());
            if (valid) {
                co_await self._setup_agent_after_validation();
                co_return;
            }
            self._show_config_validation_notification();
        }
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
