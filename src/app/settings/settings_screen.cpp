/*
 * Runs the settings dialog: it builds rows from the backend descriptor in shown_, checks what is
 * typed against the server and saves it. An edit replaces the working client and restarts a
 * debounce timer, which then starts the model list, the connection check and, if due, the MCP
 * status as background tasks. The check sets is_validated_, which together with saving_ decides
 * whether the save button works. Saving first cancels those tasks, sends a changed MCP mode to the
 * server, then writes the configuration and closes. Coroutines share ownership of the screen and
 * look at is_mounted() after waiting.
 */
#include "app/settings/settings_screen.h"

#include <exception>
#include <optional>
#include <utility>

#include "app/settings/endpoint_checks.h"
#include "app/settings/messages.h"
#include "backend/base.h"
#include "backend/varnel/agent_framework.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/failure_cause.h"
#include "core/known_secrets.h"
#include "core/text.h"
#include "log/audit.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app {

namespace {

std::shared_ptr<tui::Horizontal> option_row(const std::string& id = {}) {
    return tui::with(std::make_shared<tui::Horizontal>(), id, {"settings-option"});
}

std::shared_ptr<tui::Label> option_label(const std::string& text) {
    return tui::with(std::make_shared<tui::Label>(text), "", {"settings-label"});
}

// The right side of a row: its input or button with the line of its check
// result below.
std::shared_ptr<tui::Vertical> field_column() {
    auto column = tui::with(std::make_shared<tui::Vertical>(), "", {"settings-field"});
    // As high as what it holds, also without the application's stylesheet.
    column->set_style("height", "auto");
    column->set_style("width", "1fr");
    return column;
}

// Field "base-url" has its line under "base-url-result". Creating and finding the line both go
// through here.
std::string result_id(std::string_view field_id) { return std::string(field_id) + "-result"; }

std::shared_ptr<tui::Static> result_line(std::string_view field_id) {
    auto line = tui::with(std::make_shared<tui::Static>(""), result_id(field_id), {"settings-result"});
    // Hidden until _show_result() has a text for it.
    line->set_display(false);
    return line;
}

// Not a descriptor's field: it only gives the MCP row a result line, "mcp-result", that
// _show_result() can address like the others.
constexpr std::string_view MCP_FIELD = "mcp";

std::shared_ptr<tui::Input> option_input(const std::string& id, std::string value, std::string placeholder,
                                         bool password = false) {
    return tui::with(std::make_shared<tui::Input>(std::move(value), std::move(placeholder), password), id,
                     {"settings-input"});
}

// The descriptor of `backend`; the first one for a value without any.
const backend::BackendDescriptor& descriptor_of(config::Backend backend) {
    const backend::BackendDescriptor* found = backend::find_descriptor(backend);
    // The fallback needs at least one registered descriptor.
    return found ? *found : backend::backend_descriptors().front();
}

// The rows of the optional fleet section (@PATTERN LINE through Ansible):
// field id, label, placeholder.
struct FleetRow {
    const char* id;
    const char* label;
    const char* placeholder;
};
// The ids must begin with "fleet-", because toggle_fleet_section() tells these rows from the
// backend's by that prefix. _replace_rows() uses the row of the first entry as the lower edge of
// the backend rows.
constexpr FleetRow FLEET_ROWS[] = {
    {"fleet-inventory", "批量清单:", "Ansible 清单路径，留空则用 Ansible 自己的"},
    {"fleet-forks", "批量并发:", "同时运行的主机数，默认 10"},
    {"fleet-connect-timeout", "连接超时:", "秒，默认 10"},
    {"fleet-host-timeout", "单机时限:", "秒，默认 300"},
};

// Without a stored section the inputs start empty, and leaving them empty keeps the section
// absent. An id that matches none of the tests falls through to the host time-out.
std::string fleet_value(const config::ConfigModel& settings, std::string_view id) {
    if (!settings.fleet) {
        return "";
    }
    const config::FleetConfig& f = *settings.fleet;
    if (id == "fleet-inventory") return f.inventory;
    if (id == "fleet-forks") return std::to_string(f.forks);
    if (id == "fleet-connect-timeout") return std::to_string(f.connect_timeout);
    return std::to_string(f.host_timeout);
}

// The section as typed: a number that is no number, or out of range, keeps
// what was stored (or the default); all empty leaves the section out.
std::optional<config::FleetConfig> fleet_from(const std::optional<config::FleetConfig>& before,
                                              const std::map<std::string, std::string>& typed) {
    bool any = false;
    for (const auto& [id, text] : typed) {
        // Blanks alone count as empty.
        any = any || !core::strip(text).empty();
    }
    if (!any) {
        return std::nullopt;
    }
    // Starting from the stored section is what keeps a bad number from doing harm to the old one.
    // With 20 forks stored, "50" gives 50, while "abc" and "900" leave 20. Clearing only this
    // field leaves 20 as well, as long as another field has text.
    config::FleetConfig f = before.value_or(config::FleetConfig{});
    auto number = [&](const char* id, int& into, int low, int high) {
        const auto it = typed.find(id);
        const auto n = it == typed.end() ? std::nullopt : core::parse_int(core::strip(it->second));
        if (n && *n >= low && *n <= high) {
            into = *n;
        }
    };
    // Unlike the numbers, the inventory is taken even when empty, so it can be cleared while the
    // rest of the section stays.
    if (const auto it = typed.find("fleet-inventory"); it != typed.end()) {
        f.inventory = std::string(core::strip(it->second));
    }
    // Both limits are included.
    number("fleet-forks", f.forks, 1, 500);
    number("fleet-connect-timeout", f.connect_timeout, 1, 600);
    number("fleet-host-timeout", f.host_timeout, 1, 86400);
    return f;
}

// Whether `id` is a field of some backend.
bool is_field_id(std::string_view id) {
    // Goes through all backends and not just the shown one, so the answer does not change when the
    // backend is switched.
    for (const auto& d : backend::backend_descriptors()) {
        if (d.field(id)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// shown_ points at a descriptor in the backend list, so comparing pointers is enough to see a
// switch, as load_models() does. The client handed in may be of another kind than the shown
// backend; on_mount() settles that.
SettingsScreen::SettingsScreen(config::ConfigManager& manager, std::shared_ptr<backend::LLMClientBase> client)
    : config_manager_(manager),
      llm_client_(std::move(client)),
      shown_(&descriptor_of(manager.get_backend())),
      checks_(std::make_unique<ToolEndpointChecks>(VALIDATION_TIMEOUT)),
      logger_(log::get_logger("app.settings")) {
    add_type("SettingsScreen");
}

SettingsScreen::~SettingsScreen() = default;

size_t SettingsScreen::background_task_count() const { return background_tasks_ ? background_tasks_->size() : 0; }

tui::Input* SettingsScreen::input(std::string_view id) { return query_one<tui::Input>(id); }

// Reads the inputs of the shown backend. With `strip_all` each value loses its surrounding blanks,
// as the checks want it; without, only fields marked as trimmed do, which is the form used for the
// working client and for saving.
backend::FieldValues SettingsScreen::field_values(bool strip_all) {
    backend::FieldValues values;
    for (const auto& field : shown_->fields) {
        auto* in = input(field.id);
        // A password in an address is shown as "***": it stands for the
        // stored one.
        const std::string value =
            core::unmask_url_password(in ? in->value() : std::string(), field.load(config_manager_.data));
        values.emplace(std::string(field.id), strip_all || field.trimmed ? std::string(core::strip(value)) : value);
    }
    return values;
}

std::string SettingsScreen::initial_value(const backend::SettingField& field) const {
    // Text typed on this screen wins over the stored value and is kept per backend. Switching away
    // and back therefore brings it back.
    if (const auto typed = typed_.find(shown_->value); typed != typed_.end()) {
        if (const auto it = typed->second.find(field.id); it != typed->second.end()) {
            return it->second;
        }
    }
    // The password is masked here, and field_values() puts the stored one back for the mask.
    return core::mask_url_credentials(field.load(config_manager_.data));
}

void SettingsScreen::compose() {
    auto outer = mount(tui::with(std::make_shared<tui::Container>(), "settings-screen"));
    auto inner = outer->mount(tui::with(std::make_shared<tui::VerticalScroll>(), "settings-container"));
    inner->mount(tui::with(std::make_shared<tui::Label>("设置"), "settings-title"));

    auto backend_row = inner->mount(option_row());
    backend_row->mount(option_label("后端:"));
    backend_row->mount(
        tui::with(std::make_shared<tui::Button>(std::string(shown_->label)), "backend-btn", {"settings-button"}));

    for (const auto& field : shown_->fields) {
        inner->mount_widget(make_field_row(field));
    }
    if (shown_->agent_framework) {
        inner->mount_widget(make_mcp_row());
    }
    // Shown in place of the backend's rows by the "批量执行" button, so that
    // the screen keeps its height.
    for (const FleetRow& f : FLEET_ROWS) {
        auto row = inner->mount(option_row(std::string(f.id) + "-row"));
        // These inputs are mounted from the start, hidden or not, so _store_and_close() can read
        // them whichever section is on view.
        row->mount(option_label(f.label));
        row->mount(option_input(f.id, fleet_value(config_manager_.data, f.id), f.placeholder));
        row->set_display(false);
    }
    inner->mount(tui::with(std::make_shared<tui::Static>(""), "spacer"));

    auto actions = inner->mount(option_row("action-buttons"));
    auto save =
        actions->mount(tui::with(std::make_shared<tui::Button>("保存", tui::ButtonVariant::Primary), "save-btn"));
    // Disabled until a check has passed; _update_save_button() enables it.
    save->set_disabled(true);
    actions->mount(tui::with(std::make_shared<tui::Button>("取消", tui::ButtonVariant::Default), "cancel-btn"));
    actions->mount(
        tui::with(std::make_shared<tui::Button>(std::string(FLEET_LABEL), tui::ButtonVariant::Default), "fleet-btn"));
    inner->mount(tui::with(std::make_shared<tui::Static>("等待连接检查…"), "save-hint"));

    // Handled presses are stopped here, and a button with another id is left to travel on.
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        const std::string& id = m.button->id();
        if (id == "backend-btn") {
            m.stop();
            toggle_backend();
        } else if (id == "mcp-btn") {
            m.stop();
            toggle_mcp_authorization();
        } else if (id == "save-btn") {
            m.stop();
            save_settings();
        } else if (id == "cancel-btn") {
            m.stop();
            cancel_settings();
        } else if (id == "fleet-btn") {
            m.stop();
            toggle_fleet_section();
        }
    });
    on<tui::Input::Changed>([this](tui::Input::Changed& m) {
        if (!m.input) {
            return;
        }
        const std::string& id = m.input->id();
        // An edit of an input that is no backend field, such as one of the host's own, passes by
        // without starting a check.
        if (is_field_id(id)) {
            m.stop();
            on_config_changed(id);
        }
    });
}

// The input sits in a column inside the row, with its result line below. row_of() climbs exactly
// these two levels to find the row, so a change of the nesting has to be made there too.
std::shared_ptr<tui::Widget> SettingsScreen::make_field_row(const backend::SettingField& field) {
    auto row = option_row(std::string(field.row_id));
    row->mount(option_label(std::string(field.label)));
    auto column = row->mount(field_column());
    auto in = column->mount(
        option_input(std::string(field.id), initial_value(field), std::string(field.placeholder), field.secret));
    // Only the model field gets the arrow keys, which step through the names that load_models()
    // has fetched.
    if (field.id == shown_->model_field) {
        // (The input leaves ↑ and ↓ alone; the scrolling container would
        // take them.)
        in->bind(
            "up", "上一个模型", [this] { _choose_model(-1); }, false);
        in->bind(
            "down", "下一个模型", [this] { _choose_model(1); }, false);
    }
    column->mount(result_line(field.id));
    return row;
}

std::shared_ptr<tui::Widget> SettingsScreen::make_mcp_row() {
    auto row = option_row("mcp-section");
    row->mount(option_label("MCP 工具授权:"));
    auto column = row->mount(field_column());
    auto button = column->mount(tui::with(
        std::make_shared<tui::Button>(std::string(wanted_auto_execute() ? AUTO_EXECUTE_LABEL : MANUAL_CONFIRM_LABEL)),
        "mcp-btn", {"settings-button"}));
    // Without the server's present mode there is nothing to compare a choice with, so the button
    // waits for the status load.
    button->set_disabled(!mcp_status_loaded_);
    column->mount(result_line(MCP_FIELD));
    return row;
}

void SettingsScreen::_show_result(std::string_view field_id, const std::string& text, std::optional<bool> ok) {
    auto* line = query_one<tui::Static>(result_id(field_id));
    if (!line) {
        return;
    }
    // An optional without a value equals neither true nor false, so a neutral text loses both
    // classes and below gets no mark in front.
    line->set_class("-valid", ok == true);
    line->set_class("-invalid", ok == false);
    // An empty text is the way to clear a line; it also gives up its place on the screen.
    if (text.empty()) {
        line->update("");
        line->set_display(false);
        return;
    }
    std::string shown = ok ? std::string(*ok ? "✓ " : "✗ ") + text : text;
    line->update(std::move(shown));
    line->set_display(true);
}

void SettingsScreen::_show_check_result(bool ok, const std::string& message, const std::string& cause) {
    // A refused key is the key's fault; everything else the address's (the
    // causes of core/failure_cause.h name the status first).
    const bool key_refused = cause.starts_with("HTTP 401") || cause.starts_with("HTTP 403");
    // A cause starting with "HTTP 401" goes below the key if the backend has such a field. One
    // starting with "HTTP 500" goes below the address.
    std::string field = key_refused && shown_->field("api-key") ? "api-key" : "base-url";
    // A backend without the chosen field gets the verdict below its first one.
    if (!shown_->field(field) && !shown_->fields.empty()) {
        field = std::string(shown_->fields.front().id);
    }
    // The earlier verdict may stand under another field, so that line is cleared first. Otherwise
    // a refused key and a later success at the address would be shown together.
    if (!result_field_.empty() && result_field_ != field) {
        _show_result(result_field_, "", std::nullopt);
    }
    result_field_ = field;
    std::string text = message;
    if (!cause.empty()) {
        // The two blanks line the cause up with the message, which stands behind a two-column
        // mark.
        text += "\n  " + core::cause_line(cause);
    }
    _show_result(field, text, ok);
}

void SettingsScreen::_update_save_hint() {
    auto* hint = query_one<tui::Static>("save-hint");
    if (!hint) {
        return;
    }
    std::string text;
    // The order matters: a running save hides the other reasons, and a running check comes before
    // the result of the last one. If no case applies the text stays empty and the line is hidden
    // below.
    if (saving_) {
        text = "正在把 MCP 工具授权发送到服务器…";
    } else if (checking() && !is_validated_) {
        text = "正在检查连接，通过后才能保存";
    } else if (checking()) {
        text = "正在检查修改后的设置…";
    } else if (!is_validated_) {
        // Names the field that carries the verdict. Its trailing colon is dropped, so "Base URL:"
        // appears as "Base URL" inside the brackets.
        const backend::SettingField* field = shown_->field(result_field_);
        std::string label = field ? std::string(core::strip(field->label)) : std::string("Base URL:");
        if (!label.empty() && label.back() == ':') {
            label.pop_back();
        }
        // An empty message means that no check has reported yet, which is waiting and not failure.
        text = validation_message_.empty() ? std::string("等待连接检查…") : "连接检查未通过（" + label + "），不能保存";
    }
    hint->update(std::move(text));
    hint->set_display(!hint->text().empty());
}

void SettingsScreen::on_mount() {
    // Must come first, since the loads and the check below do nothing without the task set.
    if (!background_tasks_ && app()) {
        background_tasks_ = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    }
    // The application's client serves as the working client when it is of
    // the kind shown (an agent-framework client or not); otherwise one is
    // made from the fields.
    if (!llm_client_ || (llm_client_->agent_framework() != nullptr) != shown_->agent_framework) {
        _update_llm_client();
    }
    // Comes after the choice of the client, because the load is given llm_client_ as it stands
    // now.
    if (shown_->agent_framework) {
        _start_mcp_status_load();
    }
    // The opened screen is checked without an edit, after the same delay as a changed one.
    _schedule_validation();
    _ensure_buttons_visible();
    if (!focused()) {
        focus_next(1);
    }
}

void SettingsScreen::on_unmount() { _cancel_background_tasks(); }

// Returns true for a key it has used. Escape counts as used even during a save, when
// cancel_settings() does nothing. ctrl+q only posts a message and leaves the screen open.
bool SettingsScreen::on_key(const tui::KeyEvent& k) {
    if (k.key == "escape") {
        cancel_settings();
        return true;
    }
    if (k.key == "ctrl+q") {
        if (app()) {
            app()->post_message(std::make_shared<QuitRequested>());
        }
        return true;
    }
    return false;
}

// --- tasks ------------------------------------------------------------------------

core::TaskId SettingsScreen::spawn(asio::awaitable<void> task) {
    // Callers make sure that background_tasks_ exists. Failures are logged here; a cancelled task
    // ends without a log entry, since cancelling is part of normal use.
    return background_tasks_->spawn(std::move(task),
                                    [this](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
                                        if (outcome == core::TaskOutcome::failed && error) {
                                            log::log_exception(logger_, "设置页面后台任务失败", error);
                                        }
                                    });
}

void SettingsScreen::_cancel_background_tasks() {
    // The timer goes first, as its callback would start new tasks.
    if (_debounce_timer) {
        cancel_timer(*_debounce_timer);
        _debounce_timer.reset();
    }
    // Cleared before the tasks are cancelled, because _on_validation_done() would otherwise answer
    // the end of the cancelled check by starting another.
    start_when_check_ends_ = false;
    if (background_tasks_) {
        background_tasks_->cancel_all();
    }
}

// --- checks -----------------------------------------------------------------------

void SettingsScreen::_schedule_validation() {
    // Before on_mount() has made the task set there is nothing to schedule with.
    if (!app() || !background_tasks_) {
        return;
    }
    if (_debounce_timer) {
        cancel_timer(*_debounce_timer);
        _debounce_timer.reset();
    }
    // The running check is cancelled now and not when the timer fires, as it works on text that is
    // already out of date. Its id is kept, so _start_validation() can see whether it has really
    // ended.
    if (_validation_task) {
        background_tasks_->cancel(*_validation_task);
    }
    // A restart noted for the previous text is no longer needed: the timer set next brings its own
    // check.
    start_when_check_ends_ = false;
    _debounce_timer = set_timer(DEBOUNCE_DELAY, [this] {
        _debounce_timer.reset();
        // Set by edits only, so the first check after opening does not repeat the load that
        // on_mount() has started. The backend may have changed since the edit, hence the second
        // test.
        if (mcp_status_due_) {
            mcp_status_due_ = false;
            if (shown_->agent_framework) {
                _start_mcp_status_load();
            }
        }
        _start_models_load();
        _start_validation();
    });
    _update_save_hint();
}

void SettingsScreen::_start_validation() {
    if (!background_tasks_ || !is_mounted()) {
        return;
    }
    if (_validation_task && background_tasks_->running(*_validation_task)) {
        // A cancelled check has not ended yet: at most one check runs.
        start_when_check_ends_ = true;
        // Nothing is lost by returning: _on_validation_done() sees the flag and starts the check,
        // which then reads the inputs as they are at that time.
        return;
    }
    auto self = std::static_pointer_cast<SettingsScreen>(shared_from_this());
    _validation_task =
        background_tasks_->spawn(_validate_configuration(std::move(self)),
                                 [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
                                     if (outcome == core::TaskOutcome::failed && error) {
                                         log::log_exception(logger_, "配置验证任务失败", error);
                                     }
                                     _on_validation_done(id);
                                 });
}

void SettingsScreen::_on_validation_done(core::TaskId id) {
    // The id is compared so that the end of one task cannot clear the record of another. This must
    // happen before the restart below, which stores a new id.
    if (_validation_task == id) {
        _validation_task.reset();
    }
    if (start_when_check_ends_ && is_mounted()) {
        start_when_check_ends_ = false;
        _start_validation();
    }
    // Refreshed last, so that the hint reflects a check just restarted.
    if (is_mounted()) {
        _update_save_hint();
    }
}

asio::awaitable<void> SettingsScreen::_validate_configuration(std::shared_ptr<SettingsScreen> self) {
    const backend::BackendDescriptor& shown = *self->shown_;
    // All values are stripped, so a blank field counts as empty in the test for required ones
    // below.
    backend::FieldValues values = self->field_values(true);
    // The server may echo the key it is sent.
    for (const auto& field : shown.fields) {
        if (field.secret) {
            // Registered before the request goes out, so that the masking further down can
            // recognise the key in a reply.
            core::remember_secret(values[std::string(field.id)]);
        }
    }
    for (const auto& field : shown.fields) {
        // The first required field found empty ends the check without a request. The message goes
        // under that field only, with no notification.
        if (!field.required_message.empty() && values[std::string(field.id)].empty()) {
            self->is_validated_ = false;
            self->validation_message_ = std::string(field.required_message);
            if (self->result_field_ != field.id) {
                self->_show_result(self->result_field_, "", std::nullopt);
            }
            self->result_field_ = std::string(field.id);
            self->_show_result(field.id, self->validation_message_, false);
            self->_update_save_button();
            co_return;
        }
    }
    auto checked = co_await core::capture(shown.check(*self->checks_, std::move(values), self->logger_));
    // Only real failures go on to the error branch; a cancelled check ends here without a verdict.
    checked.rethrow_if_cancelled();
    bool ok = false;
    std::string message;
    std::string cause;
    if (checked.ok()) {
        ok = checked.value->ok;
        message = checked.value->message;
        cause = checked.value->cause;
    } else {
        log::log_exception(self->logger_, "验证过程中发生错误", checked.error);
        message = "验证过程中发生错误: " + core::describe(checked.error);
        cause = core::cause_of(checked.error);
    }
    // A check abandoned by a newer change leaves no trace.
    co_await core::throw_if_cancelled();
    // The wait may have outlasted the screen or its place in the application.
    if (!self->is_mounted() || !self->app()) {
        co_return;
    }
    self->is_validated_ = ok;
    // A password in the address and a key the server echoes are never
    // shown.
    message = core::mask_known_secrets(message);
    cause = core::mask_known_secrets(cause);
    // Stored after the masking, because the notification and the result line are both built from
    // this text.
    self->validation_message_ = message;
    // The notice may be gone before it is read; the line under the field
    // stays.
    const std::string second = core::cause_line(cause);
    // A newer check's result replaces the older one's rather than stacking
    // over the dialog.
    self->app()->dismiss_notification(self->check_note_);
    // The id is kept so that the next check can dismiss this notice.
    self->check_note_ = self->app()->notify(second.empty() ? message : message + "\n" + second, "",
                                            ok ? tui::Severity::Information : tui::Severity::Error);
    self->_show_check_result(ok, message, cause);
    self->_update_save_button();
    // The result lines may have pushed the action row out of view.
    self->_ensure_buttons_visible();
}

// Saving needs a passed check and no save under way. Code that changes either flag calls this,
// which brings the hint up to date as well.
void SettingsScreen::_update_save_button() {
    if (auto* save = query_one<tui::Button>("save-btn")) {
        save->set_disabled(!is_validated_ || saving_);
    }
    _update_save_hint();
}

// --- changes ----------------------------------------------------------------------

void SettingsScreen::on_config_changed(const std::string& input_id) {
    // Only the id is logged, since the value may be a key.
    logger_.debug("配置项变更: %s", input_id);
    if (auto* changed = input(input_id)) {
        // Filed under the backend and the field, for initial_value() to find after a switch.
        typed_[shown_->value][input_id] = changed->value();
    }
    // Done before the status load is scheduled, so that load will ask the new address with the new
    // key.
    _update_llm_client();
    // Another model leaves server and user the same, so the loaded status and a pending choice
    // stay valid.
    if (shown_->agent_framework && input_id != shown_->model_field) {
        // A choice made for another server or user is not carried over.
        wanted_auto_execute_.reset();
        // The status is read with the key once the typing has paused, as the
        // check is: a read per key would send the key to every address the
        // URL passes through while it is typed.
        mcp_status_due_ = true;
        // The switch waits for the status of the new address too.
        mcp_status_loaded_ = false;
        _update_mcp_button();
    }
    _schedule_validation();
}

void SettingsScreen::_update_llm_client() {
    if (!app()) {
        return;
    }
    // The chosen agent is carried over to the new client, which would otherwise lose it at each
    // edit. That takes an agent framework on both sides.
    std::string agent_id;
    if (auto* previous = llm_client_ ? llm_client_->agent_framework() : nullptr) {
        agent_id = previous->current_agent_id();
    }
    auto executor = app()->io_context().get_executor();
    try {
        // Built from the values as saving would store them, not from the fully stripped ones of
        // the check.
        std::shared_ptr<backend::LLMClientBase> client = shown_->make_client(executor, field_values(false));
        if (auto* framework = client->agent_framework(); framework && !agent_id.empty()) {
            framework->set_current_agent(agent_id);
        }
        llm_client_ = std::move(client);
    } catch (const std::exception& e) {
        log::log_exception(logger_, "创建工作客户端失败", e);
        // With no client for the new fields, the old one is dropped too; kept, it would go on
        // talking to the former server.
        llm_client_.reset();
    }
}

void SettingsScreen::toggle_backend() {
    // A save under way still reads shown_ and its inputs when it stores, so the backend must not
    // change beneath it.
    if (saving_) {
        return;
    }
    const backend::BackendDescriptor& previous = *shown_;
    // These names belong to the previous backend, and the arrow keys must not offer them for the
    // new one.
    model_choices_.clear();
    shown_ = &backend::next_descriptor(previous.value);
    if (auto* button = query_one<tui::Button>("backend-btn")) {
        button->set_label(std::string(shown_->label));
    }
    // The rows are exchanged before the client is made, because making it reads the inputs of the
    // new backend.
    const bool mcp_row_added = _replace_rows(previous);
    _update_llm_client();
    // Only a row just added needs a status; the load asks through the client made above.
    if (mcp_row_added) {
        _start_mcp_status_load();
    }
    _ensure_buttons_visible();
    _schedule_validation();
}

namespace {

// The row that holds the input `in`.
tui::Widget* row_of(tui::Widget* in) { return in && in->parent() ? in->parent()->parent() : nullptr; }

}  // namespace

// Turns the rows of the previous backend into those of shown_ and reports whether it had to add
// the MCP row, whose status then still has to be loaded. Fields both backends have keep their
// widgets.
bool SettingsScreen::_replace_rows(const backend::BackendDescriptor& previous) {
    // The fields both backends have keep their inputs and show what was
    // typed for the new one on this screen, else its stored values.
    for (const auto& field : shown_->fields) {
        if (auto* kept = input(field.id)) {
            kept->set_value(initial_value(field));
        }
        _show_result(field.id, "", std::nullopt);
    }
    // The verdicts were about the previous backend, so no field carries one now.
    result_field_.clear();
    for (const auto& field : previous.fields) {
        if (!shown_->field(field.id)) {
            if (auto* gone = row_of(input(field.id))) {
                gone->remove();
            }
        }
    }
    if (!shown_->agent_framework) {
        // A status load still running finds the row gone and leaves its result unused.
        if (auto* mcp = find("mcp-section")) {
            mcp->remove();
        }
    }
    auto* container = find("settings-container");
    if (!container) {
        return false;
    }
    // The new rows go in from the last up: each above the row that follows
    // it, the last one above the MCP row or the fleet section.
    bool mcp_row_added = false;
    // The lowest boundary: backend rows and the MCP row stand above the fleet rows.
    const tui::Widget* below = find("fleet-inventory-row");
    if (shown_->agent_framework) {
        if (!find("mcp-section")) {
            container->mount_widget(make_mcp_row(), below);
            mcp_row_added = true;
        }
        below = find("mcp-section");
    }
    // Take fields A, B and C with only B kept. C goes above the MCP or fleet row, B's row becomes
    // the new boundary, and A goes above B. Going forwards, the row to insert above might not
    // exist yet.
    for (auto field = shown_->fields.rbegin(); field != shown_->fields.rend(); ++field) {
        if (auto* kept = input(field->id)) {
            below = row_of(kept);
            continue;
        }
        auto row = make_field_row(*field);
        container->mount_widget(row, below);
        below = row.get();
    }
    return mcp_row_added;
}

void SettingsScreen::_ensure_buttons_visible() {
    if (!app()) {
        return;
    }
    // The widgets are looked up when the timer fires and not now, since rows can be replaced
    // during the delay. An input being typed in takes precedence over the hint, and the hint over
    // the buttons.
    set_timer(BUTTONS_VISIBLE_DELAY, [this] {
        auto* container = query_one<tui::ScrollView>("settings-container");
        tui::Widget* buttons = find("action-buttons");
        // The line under the buttons too, when it says why 保存 is disabled.
        if (tui::Widget* hint = find("save-hint"); hint && hint->displayed()) {
            buttons = hint;
        }
        // The field being typed in stays in sight (the buttons come into
        // view when the focus goes to them).
        if (tui::Widget* typing = focused();
            container && typing && dynamic_cast<tui::Input*>(typing) && container->is_ancestor_of(typing)) {
            buttons = typing;
        }
        if (container && buttons) {
            container->scroll_to_widget(buttons);
        }
    });
}

// --- models -------------------------------------------------------------------------

void SettingsScreen::_start_models_load() {
    // Backends without a list function or a model field have nothing to load.
    if (!background_tasks_ || !is_mounted() || !shown_->list_models || shown_->model_field.empty()) {
        return;
    }
    // A list for an older address must not overwrite that of the newer one.
    if (models_task_) {
        background_tasks_->cancel(*models_task_);
    }
    models_task_ = spawn(load_models(std::static_pointer_cast<SettingsScreen>(shared_from_this())));
}

asio::awaitable<void> SettingsScreen::load_models(std::shared_ptr<SettingsScreen> self) {
    const backend::BackendDescriptor& shown = *self->shown_;
    backend::FieldValues values = self->field_values(true);
    // (The address is the first field.)
    if (values[std::string(shown.fields.front().id)].empty()) {
        co_return;  // the check says what is missing
    }
    auto listed = co_await core::capture(shown.list_models(*self->checks_, std::move(values)));
    listed.rethrow_if_cancelled();
    co_await core::throw_if_cancelled();
    // Another descriptor means the backend was switched during the wait, and these names would end
    // up under a field they do not belong to.
    if (!self->is_mounted() || self->shown_ != &shown) {
        co_return;
    }
    backend::ModelList list;
    if (listed.ok()) {
        list = std::move(*listed.value);
    } else {
        list.cause = core::one_line(core::describe(listed.error));
    }
    const std::string field(shown.model_field);
    if (!list.ok) {
        // Names from an earlier load are dropped as well, so the arrow keys do nothing until a
        // list is read again.
        self->model_choices_.clear();
        self->_show_result(field, "无法读取模型列表（GET /models）\n  " + core::cause_line(list.cause), false);
        co_return;
    }
    self->model_choices_ = std::move(list.names);
    // An empty list is an answer and not a failure, so the line gets no mark.
    if (self->model_choices_.empty()) {
        self->_show_result(field, "服务端没有列出模型", std::nullopt);
        co_return;
    }
    // As many names as fit a line or two; ↑/↓ goes through all of them.
    std::string names;
    size_t shown_names = 0;
    for (const auto& name : self->model_choices_) {
        // The limit is tested before a name is added. Two names of 50 characters make 102 with
        // their separator; a third of 30 would give more than 120 and ends the loop.
        if (core::count_chars(names) + core::count_chars(name) > 120) {
            break;
        }
        names += (names.empty() ? "" : ", ") + core::one_line(name, 60);
        ++shown_names;
    }
    if (shown_names < self->model_choices_.size()) {
        names += " …";
    }
    // The count covers the whole list, also the names that did not fit.
    self->_show_result(field, "可选模型 " + std::to_string(self->model_choices_.size()) + " 个（↑/↓ 选择）: " + names,
                       true);
    self->_ensure_buttons_visible();
}

bool SettingsScreen::_choose_model(int step) {
    auto* field = input(shown_->model_field);
    // Returns false when there is nothing to step through, and true once a name has been set.
    if (!field || model_choices_.empty()) {
        return false;
    }
    const std::string current(core::strip(field->value()));
    const auto n = static_cast<long>(model_choices_.size());
    // Stays -1 when the typed text is not among the names.
    long at = -1;
    for (long i = 0; i < n; ++i) {
        if (model_choices_[static_cast<size_t>(i)] == current) {
            at = i;
            break;
        }
    }
    // Adding n keeps the index from going negative, as C++ gives -1 % 3 as -1. With three names,
    // up from 0 gives 2 and down from 2 gives 0. For a text not in the list, down starts at the
    // first name and up at the last.
    const long next = at < 0 ? (step > 0 ? 0 : n - 1) : ((at + step) % n + n) % n;
    field->set_value(model_choices_[static_cast<size_t>(next)]);
    return true;
}

// --- MCP auto-execute ---------------------------------------------------------------

void SettingsScreen::_update_mcp_button() {
    // A save in progress takes the label over; otherwise it shows the wanted mode. The button is
    // locked during the save and as long as the server's mode is unknown.
    if (auto* button = query_one<tui::Button>("mcp-btn")) {
        button->set_label(std::string(saving_                 ? SAVING_LABEL
                                      : wanted_auto_execute() ? AUTO_EXECUTE_LABEL
                                                              : MANUAL_CONFIRM_LABEL));
        button->set_disabled(!mcp_status_loaded_ || saving_);
    }
    // While a choice is pending, the line names the mode the server still has, because the button
    // already shows the new one.
    if (wanted_auto_execute_ && mcp_status_loaded_) {
        _show_result(MCP_FIELD,
                     std::string("保存后生效（服务器上现为「") +
                         std::string(auto_execute_status_ ? AUTO_EXECUTE_LABEL : MANUAL_CONFIRM_LABEL) + "」）",
                     std::nullopt);
    }
}

void SettingsScreen::_start_mcp_status_load() {
    if (!background_tasks_ || !is_mounted()) {
        return;
    }
    // A load for older fields must not set the button after this one.
    if (status_load_task_) {
        background_tasks_->cancel(*status_load_task_);
    }
    // The client is handed over as an argument, so the load stays with it even if an edit replaces
    // llm_client_ in the meantime.
    status_load_task_ =
        spawn(load_mcp_status(std::static_pointer_cast<SettingsScreen>(shared_from_this()), llm_client_));
}

asio::awaitable<void> SettingsScreen::load_mcp_status(std::shared_ptr<SettingsScreen> self,
                                                      std::shared_ptr<backend::LLMClientBase> client) {
    // A client that is no agent framework skips the request and ends without status or message.
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    std::optional<bool> status;
    std::string failure;
    if (framework) {
        auto loaded = co_await core::capture(framework->fetch_auto_execute_status());
        loaded.rethrow_if_cancelled();
        if (!loaded.ok()) {
            log::log_exception(self->logger_, "加载 MCP 工具授权状态失败", loaded.error);
            failure = core::cause_of(loaded.error);
            if (failure.empty()) {
                failure = core::one_line(core::mask_known_secrets(core::describe(loaded.error)));
            }
        } else if (!*loaded.value) {
            // The request worked but brought no status. It is treated like a failure, with a text
            // of its own since there is no exception to describe.
            self->logger_.warning("无法读取用户信息，MCP 工具授权状态未加载");
            failure = "未能从服务器读取用户信息（详见 mrn --logs）";
        } else {
            status = *loaded.value;
        }
    }
    if (!self->is_mounted() || !self->find("mcp-section")) {
        co_return;  // the backend was switched meanwhile
    }
    // An unknown status is stored as false, but mcp_status_loaded_ marks it as not usable, and
    // toggling and saving both test that flag.
    self->auto_execute_status_ = status.value_or(false);
    self->mcp_status_loaded_ = status.has_value();
    // A choice the server already matches is no longer a change. An empty optional does not equal
    // either mode, so nothing happens without a choice.
    if (self->wanted_auto_execute_ == self->auto_execute_status_) {
        self->wanted_auto_execute_.reset();
    }
    if (status) {
        // Cleared before _update_mcp_button(), which writes the note about a pending choice again
        // if there still is one.
        self->_show_result(MCP_FIELD, "", std::nullopt);
    } else if (framework) {
        self->_show_result(MCP_FIELD, "无法读取服务器上的授权模式\n  " + core::cause_line(failure), false);
    }
    self->_update_mcp_button();
}

void SettingsScreen::toggle_mcp_authorization() {
    if (!mcp_status_loaded_ || saving_) {
        return;
    }
    // Only what the button shows changes: 保存 sends it, 取消 forgets it.
    const bool wanted = !wanted_auto_execute();
    // Going back to the server's mode removes the pending choice. With the server on manual, the
    // first press wants automatic and the second leaves nothing to send.
    if (wanted == auto_execute_status_) {
        wanted_auto_execute_.reset();
        _show_result(MCP_FIELD, "", std::nullopt);
    } else {
        wanted_auto_execute_ = wanted;
    }
    _update_mcp_button();
}

// The server is changed first and the file written after it. If the server refuses, the settings
// are not stored; if the file cannot be written, the server is set back to its former mode.
asio::awaitable<void> SettingsScreen::_save_with_auto_execute(std::shared_ptr<SettingsScreen> self,
                                                              std::shared_ptr<backend::LLMClientBase> client,
                                                              bool wanted) {
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    // Everything it needs comes in as parameters, which the coroutine keeps in its own frame;
    // captures would stay behind in the lambda object.
    auto set_to = [](backend::AgentFramework* agents, bool on) -> asio::awaitable<void> {
        if (!agents) {
            throw std::runtime_error("当前客户端不支持 MCP 工具授权");
        }
        if (on) {
            co_await agents->enable_auto_execute();
        } else {
            co_await agents->disable_auto_execute();
        }
        // What the server holds now. The update tells nothing of its own
        // outcome.
        const std::optional<bool> now = co_await agents->fetch_auto_execute_status();
        // No answer counts as a failure too, because the change could not be confirmed.
        if (!now) {
            throw std::runtime_error("无法读取服务器上的授权模式");
        }
        if (*now != on) {
            throw std::runtime_error("服务器未接受更改");
        }
    };
    // Remembered before the change, for the way back if the file cannot be written.
    const bool before = self->auto_execute_status_;
    auto applied = co_await core::capture(set_to(framework, wanted));
    applied.rethrow_if_cancelled();
    if (!applied.ok()) {
        log::log_exception(self->logger_, "切换 MCP 工具授权模式失败", applied.error);
        // Lowered before the refresh below, because both button updates read it.
        self->saving_ = false;
        const std::string text =
            "切换 MCP 工具授权模式失败: " + core::mask_known_secrets(core::describe(applied.error));
        const std::string second = core::cause_line(applied.error);
        if (self->is_mounted()) {
            self->_update_mcp_button();
            self->_update_save_button();
            self->_show_result(MCP_FIELD, second.empty() ? text : text + "\n  " + second, false);
            if (self->app()) {
                // The notification adds that the settings were not stored, which the line under
                // the button leaves out.
                self->app()->notify(second.empty() ? text + "，设置未保存" : text + "，设置未保存\n" + second, "",
                                    tui::Severity::Error);
            }
        }
        co_return;
    }
    // The server has confirmed the mode, so it is recorded before the file is written. If undoing
    // it fails later, this value still matches what was last confirmed.
    self->auto_execute_status_ = wanted;
    self->wanted_auto_execute_.reset();
    log::audit::setting("mirrane.auto-execute");
    // Lowered before the store, so that the buttons work again if the write fails and the screen
    // stays open.
    self->saving_ = false;
    if (!self->_store_and_close()) {
        // The file kept the old settings: so does the server.
        auto restored = co_await core::capture(set_to(framework, before));
        restored.rethrow_if_cancelled();
        if (restored.ok()) {
            // Only a confirmed return changes the record back; a failed one is logged and the
            // screen goes on showing the new mode.
            self->auto_execute_status_ = before;
        } else {
            log::log_exception(self->logger_, "恢复 MCP 工具授权模式失败", restored.error);
        }
        if (self->is_mounted()) {
            self->_update_mcp_button();
            self->_update_save_button();
        }
    }
}

// --- leaving ----------------------------------------------------------------------------

void SettingsScreen::save_settings() {
    if (saving_) {
        return;
    }
    // Ends the waiting timer and the running tasks, so no late result changes the screen during
    // the save.
    _cancel_background_tasks();
    // Tested here as well as through the disabled button, so a call by another path cannot store
    // unchecked settings.
    if (!is_validated_) {
        _update_save_hint();
        return;
    }
    // The server is contacted only if its mode is known and the user chose the other one. In all
    // other cases the settings go straight to the file.
    if (shown_->agent_framework && mcp_status_loaded_ && wanted_auto_execute_ &&
        *wanted_auto_execute_ != auto_execute_status_ && background_tasks_) {
        // Raised before the task starts, so that a second press, a switch of backend or a cancel
        // is turned away from now on.
        saving_ = true;
        _update_mcp_button();
        _update_save_button();
        spawn(_save_with_auto_execute(std::static_pointer_cast<SettingsScreen>(shared_from_this()), llm_client_,
                                      *wanted_auto_execute_));
        return;
    }
    _store_and_close();
}

// Writes the backend's fields and the fleet section, then closes the screen. It returns false if
// the write failed; the screen then stays open with the inputs as they were.
bool SettingsScreen::_store_and_close() {
    const backend::BackendDescriptor& shown = *shown_;
    const backend::FieldValues values = field_values(false);
    std::map<std::string, std::string> fleet_typed;
    for (const FleetRow& f : FLEET_ROWS) {
        if (tui::Input* in = input(f.id)) {
            // Taken as typed; fleet_from() does the trimming and the range tests.
            fleet_typed[f.id] = in->value();
        }
    }
    // What changed, for the audit: the fields' names, never their values.
    std::vector<std::string> changed;
    try {
        // All of it in one write: a failure leaves the file as it was.
        config_manager_.update([&](config::ConfigModel& settings) {
            // The old state has to be read before store() changes it.
            const config::Backend before_backend = settings.backend;
            const backend::FieldValues before = shown.load(settings);
            shown.store(settings, values);
            // Loaded again and not taken from the inputs, so the comparison is between two stored
            // states. Typed text that store() brings into the same form is then not reported as a
            // change.
            const backend::FieldValues after = shown.load(settings);
            if (settings.backend != before_backend) {
                changed.emplace_back("backend");
            }
            // Built from the section inside the update, so the numbers kept for bad input are
            // those of the settings being written.
            const std::optional<config::FleetConfig> fleet = fleet_from(settings.fleet, fleet_typed);
            if (fleet != settings.fleet) {
                settings.fleet = fleet;
                changed.emplace_back("fleet");
            }
            for (const auto& field : shown.fields) {
                const std::string id(field.id);
                const auto was = before.find(id);
                const auto now = after.find(id);
                // A field has changed if only one side has it or if the two values differ. The
                // first test also keeps the value comparison away from an end iterator.
                if ((was == before.end()) != (now == after.end()) ||
                    (was != before.end() && now != after.end() && was->second != now->second)) {
                    changed.push_back(std::string(config::to_string(shown.value)) + "." + id);
                }
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger_, "保存设置失败", e);
        if (app()) {
            app()->notify(std::string("保存设置失败: ") + e.what(), "", tui::Severity::Error);
        }
        return false;
    }
    logger_.info("设置已保存 - 后端: %s", config::to_string(shown.value));
    // Audited only after the write has succeeded, so a failed save leaves no entries from this
    // loop.
    for (const auto& field : changed) {
        log::audit::setting(field);
    }
    // To the application itself: the screen is closed when it arrives.
    if (app()) {
        app()->post_message(std::make_shared<ClientSettingsChanged>());
    }
    dismiss();
    return true;
}

void SettingsScreen::toggle_fleet_section() {
    fleet_shown_ = !fleet_shown_;
    auto* container = find("settings-container");
    if (!container) {
        return;
    }
    // Goes through the direct children only. The title, the spacer, the buttons and the hint
    // belong to both views and keep their own display state.
    for (const auto& row : container->children()) {
        const std::string& id = row->id();
        if (id == "settings-title" || id == "spacer" || id == "action-buttons" || id == "save-hint") {
            continue;
        }
        // With the fleet section on, "fleet-forks-row" matches and is shown, while "mcp-section"
        // does not and is hidden. With it off, both are reversed. The backend button's row has an
        // empty id and so goes with the backend rows.
        row->set_display(id.starts_with("fleet-") == fleet_shown_);
    }
    if (auto* button = query_one<tui::Button>("fleet-btn")) {
        button->set_label(std::string(fleet_shown_ ? FLEET_BACK_LABEL : FLEET_LABEL));
    }
}

void SettingsScreen::cancel_settings() {
    if (saving_) {
        // The server may have the change already: the save ends first.
        return;
    }
    // Nothing is written: typed values and a pending MCP choice exist only in this screen and go
    // with it.
    _cancel_background_tasks();
    dismiss();
}

}  // namespace mrn::app
