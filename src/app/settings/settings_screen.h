#pragma once

// The settings screen: backend kind, address, key and model (or the
// framework's automatic tool execution), each change checked against the
// live endpoint one second after the last edit; only a configuration whose
// last check passed can be saved. Each check leaves its result (✓ / ✗ and
// why) under its field, a disabled 保存 says which check has not passed,
// and the model field offers the names the endpoint lists (↑/↓). The
// framework's tool authorisation is sent to the server only by 保存.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/factory/descriptors.h"
#include "config/enums.h"
#include "core/task_set.h"
#include "tui/tree/notifications.h"
#include "tui/tree/screen.h"

namespace mrn::config {
class ConfigManager;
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

// The screen shows the backends of backend/factory/descriptors.h and knows
// none by name. It tells the application what it needs through the messages
// of app/settings/messages.h.
class SettingsScreen : public tui::ModalScreen {
public:
    static constexpr std::chrono::milliseconds DEBOUNCE_DELAY{1000};
    static constexpr std::chrono::milliseconds BUTTONS_VISIBLE_DELAY{100};
    static constexpr std::chrono::seconds VALIDATION_TIMEOUT{10};
    static constexpr std::string_view AUTO_EXECUTE_LABEL = "自动执行";
    static constexpr std::string_view MANUAL_CONFIRM_LABEL = "手动确认";
    static constexpr std::string_view SWITCHING_LABEL = "切换中...";
    static constexpr std::string_view SAVING_LABEL = "保存中...";
    static constexpr std::string_view FLEET_LABEL = "批量执行";
    static constexpr std::string_view FLEET_BACK_LABEL = "返回";

    SettingsScreen(config::ConfigManager& config_manager, std::shared_ptr<backend::LLMClientBase> llm_client);
    ~SettingsScreen() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // --- what the events do --------------------------------------------------
    // A text change in a field of a backend.
    void on_config_changed(const std::string& input_id);
    // The backend button: the next backend of the table.
    void toggle_backend();
    void toggle_mcp_authorization();
    // The "批量执行" button: the fleet section's rows (inventory, forks,
    // time-outs) in place of the backend's, or back.
    void toggle_fleet_section();
    void save_settings();
    // "取消" and escape: close without storing anything.
    void cancel_settings();

    // --- state ---------------------------------------------------------------
    // A check is scheduled or running; Save waits for its verdict.
    [[nodiscard]] bool checking() const { return _validation_task.has_value() || _debounce_timer.has_value(); }
    // The backend shown.
    [[nodiscard]] config::Backend backend() const { return shown_->value; }
    // The verdict of the last completed check, which Save follows.
    [[nodiscard]] bool is_validated() const { return is_validated_; }
    [[nodiscard]] const std::string& validation_message() const { return validation_message_; }
    // The framework's automatic tool execution as last known, and whether it
    // was read for the fields shown.
    [[nodiscard]] bool auto_execute_status() const { return auto_execute_status_; }
    [[nodiscard]] bool mcp_status_loaded() const { return mcp_status_loaded_; }
    // The authorisation 保存 will set: what the user chose with the button,
    // else what the server holds.
    [[nodiscard]] bool wanted_auto_execute() const { return wanted_auto_execute_.value_or(auto_execute_status_); }
    // A save is sending the authorisation to the server.
    [[nodiscard]] bool saving() const { return saving_; }
    // The model names the endpoint listed for the fields shown.
    [[nodiscard]] const std::vector<std::string>& model_choices() const { return model_choices_; }
    // The background tasks not yet ended (checks, status reads, saves).
    [[nodiscard]] size_t background_task_count() const;

private:
    void _schedule_validation();
    void _update_llm_client();
    void _update_save_button();
    void _update_mcp_button();
    void _ensure_buttons_visible();
    void _start_mcp_status_load();
    void _start_models_load();
    void _cancel_background_tasks();
    // The text under the action row: why 保存 is disabled, or that a check
    // runs.
    void _update_save_hint();
    // Shows `text` under the row of `field_id` (nothing when empty): a check
    // result when `ok` is set, with ✓ or ✗.
    void _show_result(std::string_view field_id, const std::string& text, std::optional<bool> ok);
    // The endpoint check's verdict under the field it points at.
    void _show_check_result(bool ok, const std::string& message, const std::string& cause);
    // Stores the fields and closes; false (the screen stays) when the file
    // could not be written.
    bool _store_and_close();
    // ↑/↓ in the model field: the previous or next listed model.
    bool _choose_model(int step);

    // The values of the shown backend's fields: as typed, or stripped where
    // the field says so (or everywhere, with `strip_all`).
    [[nodiscard]] backend::FieldValues field_values(bool strip_all);
    // The value a new row of `field` starts with: what was typed into it
    // earlier on this screen, or else the stored one.
    [[nodiscard]] std::string initial_value(const backend::SettingField& field) const;
    // After a switch of the backend: refills the fields the previous
    // backend had too from the store, replaces its other rows with those of
    // the shown one, in its order; true when the MCP row was added.
    bool _replace_rows(const backend::BackendDescriptor& previous);

    std::optional<core::TaskId> _validation_task;
    // The pending delayed start of a check (a toolkit timer).
    std::optional<tui::TimerId> _debounce_timer;
    [[nodiscard]] tui::Input* input(std::string_view id);
    [[nodiscard]] std::shared_ptr<tui::Widget> make_field_row(const backend::SettingField& field);
    [[nodiscard]] std::shared_ptr<tui::Widget> make_mcp_row();
    void _start_validation();
    core::TaskId spawn(asio::awaitable<void> task);
    void _on_validation_done(core::TaskId id);

    // Coroutines hold the screen alive until they end.
    static asio::awaitable<void> _validate_configuration(std::shared_ptr<SettingsScreen> self);
    static asio::awaitable<void> load_mcp_status(std::shared_ptr<SettingsScreen> self,
                                                 std::shared_ptr<backend::LLMClientBase> client);
    static asio::awaitable<void> load_models(std::shared_ptr<SettingsScreen> self);
    // 保存 with a changed authorisation: sets it on the server, then stores
    // the fields; a refusal keeps the screen open and says so.
    static asio::awaitable<void> _save_with_auto_execute(std::shared_ptr<SettingsScreen> self,
                                                         std::shared_ptr<backend::LLMClientBase> client, bool wanted);

    config::ConfigManager& config_manager_;
    // The working client, rebuilt from the fields on every change; used only
    // for the MCP auto-execute operations.
    std::shared_ptr<backend::LLMClientBase> llm_client_;
    const backend::BackendDescriptor* shown_;
    // The last text of each field of each backend, by field id: a backend
    // switched back to shows what was typed for it.
    std::map<config::Backend, std::map<std::string, std::string, std::less<>>> typed_;
    // The user's choice of the authorisation, when it differs from the
    // server's; sent by 保存.
    std::optional<bool> wanted_auto_execute_;
    bool saving_ = false;
    // Where the endpoint check's result is shown.
    std::string result_field_;
    std::vector<std::string> model_choices_;
    std::optional<core::TaskId> models_task_;
    // Made on mount, on the application's loop.
    std::unique_ptr<core::TaskSet> background_tasks_;
    std::unique_ptr<backend::EndpointChecks> checks_;
    bool auto_execute_status_ = false;
    bool mcp_status_loaded_ = false;
    bool is_validated_ = false;
    bool fleet_shown_ = false;
    std::string validation_message_;
    // The last check's notification: the next check's replaces it.
    tui::NotificationId check_note_ = 0;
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
