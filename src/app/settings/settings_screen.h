#pragma once

// The settings screen: backend kind, address, key and model (or the
// framework's automatic tool execution), each change checked against the
// live endpoint one second after the last edit; only a configuration whose
// last check passed can be saved.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/enums.h"
#include "core/task_set.h"
#include "tool/validators.h"
#include "tui/tree/screen.h"

namespace mrn::config {
class ConfigManager;
}

namespace mrn::backend {
class LLMClientBase;
}

namespace mrn::log {
class Logger;
}

namespace mrn::tui {
class Button;
class Input;
class Widget;
}  // namespace mrn::tui

namespace mrn::app {

// What the settings screen asks of the application that opened it. The
// screen finds it as the application itself (cross-cast) unless one is given.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;
    // Makes a new backend client from the stored configuration.
    virtual void refresh_llm_client() = 0;
    // Opens the quit confirmation (ExitDialog) unless it is already open.
    virtual void action_request_quit() = 0;
};

class SettingsScreen : public tui::ModalScreen {
public:
    static constexpr std::chrono::milliseconds DEBOUNCE_DELAY{1000};
    static constexpr std::chrono::milliseconds BUTTONS_VISIBLE_DELAY{100};
    static constexpr int VALIDATION_TIMEOUT_SECONDS = 10;
    static constexpr std::string_view AUTO_EXECUTE_LABEL = "自动执行";
    static constexpr std::string_view MANUAL_CONFIRM_LABEL = "手动确认";
    static constexpr std::string_view SWITCHING_LABEL = "切换中...";
    static constexpr std::string_view EMPTY_URL_MESSAGE = "Base URL 不能为空";

    SettingsScreen(config::ConfigManager& config_manager, std::shared_ptr<backend::LLMClientBase> llm_client,
                   SettingsHost* host = nullptr);
    ~SettingsScreen() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // --- what the events do --------------------------------------------------
    // A text change in "base-url", "api-key" or "model-input".
    void on_config_changed(const std::string& input_id);
    void toggle_backend();
    void toggle_mcp_authorization();
    void save_settings();
    // "取消" and escape: close without storing anything.
    void cancel_settings();

    // A check is scheduled or running; Save waits for its verdict.
    [[nodiscard]] bool checking() const { return _validation_task.has_value() || _debounce_timer.has_value(); }

    // --- state ---------------------------------------------------------------
    config::ConfigManager& config_manager;
    // The working client, rebuilt from the fields on every change; used only
    // for the MCP auto-execute operations.
    std::shared_ptr<backend::LLMClientBase> llm_client;
    config::Backend backend;
    std::string selected_model;
    // Made on mount, on the application's loop.
    std::unique_ptr<core::TaskSet> background_tasks;
    bool auto_execute_status = false;
    bool mcp_status_loaded = false;
    bool is_validated = false;
    std::string validation_message;
    tool::APIValidator validator;

private:
    void _schedule_validation();
    void _update_llm_client();
    void _update_save_button();
    void _update_mcp_button();
    void _ensure_buttons_visible();
    void _start_mcp_status_load();
    void _cancel_background_tasks();

    std::optional<core::TaskId> _validation_task;
    // The pending delayed start of a check (a toolkit timer).
    std::optional<tui::TimerId> _debounce_timer;
    [[nodiscard]] SettingsHost* host();
    [[nodiscard]] tui::Input* input(std::string_view id);
    [[nodiscard]] std::shared_ptr<tui::Widget> make_model_row();
    [[nodiscard]] std::shared_ptr<tui::Widget> make_mcp_row();
    void _start_validation();
    core::TaskId spawn(asio::awaitable<void> task);
    void _on_validation_done(core::TaskId id);
    void _fill_fields_from_store();

    // Coroutines hold the screen alive until they end.
    static asio::awaitable<void> _validate_configuration(std::shared_ptr<SettingsScreen> self);
    static asio::awaitable<void> load_mcp_status(std::shared_ptr<SettingsScreen> self,
                                                 std::shared_ptr<backend::LLMClientBase> client);
    static asio::awaitable<void> _toggle_mcp_authorization_async(std::shared_ptr<SettingsScreen> self,
                                                                 std::shared_ptr<backend::LLMClientBase> client);

    SettingsHost* host_;
    log::Logger& logger_;
    // A change arrived while a cancelled check was still unwinding: start
    // the check when it has ended.
    bool start_when_check_ends_ = false;
    // A change of the framework's URL or key waits for the MCP status read
    // until the delayed check starts.
    bool mcp_status_due_ = false;
    // The latest MCP status load; a newer one (for newer fields) replaces it.
    std::optional<core::TaskId> status_load_task_;
};

}  // namespace mrn::app
