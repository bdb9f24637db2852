#include "app/settings/settings_screen.h"

#include <exception>
#include <optional>
#include <tuple>
#include <utility>

#include "backend/base.h"
#include "backend/openai/client.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/client.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/static.h"
#include "tui/widgets/label.h"

namespace mrn::app {

namespace {

using config::Backend;

std::shared_ptr<tui::Horizontal> option_row(const std::string& id = {}) {
    return tui::with(std::make_shared<tui::Horizontal>(), id, {"settings-option"});
}

std::shared_ptr<tui::Label> option_label(const std::string& text) {
    return tui::with(std::make_shared<tui::Label>(text), "", {"settings-label"});
}

std::shared_ptr<tui::Input> option_input(const std::string& id, std::string value, std::string placeholder,
                                         bool password = false) {
    return tui::with(std::make_shared<tui::Input>(std::move(value), std::move(placeholder), password), id,
                     {"settings-input"});
}

}  // namespace

SettingsScreen::SettingsScreen(config::ConfigManager& manager, std::shared_ptr<backend::LLMClientBase> client,
                               SettingsHost* host)
    : config_manager(manager),
      llm_client(std::move(client)),
      backend(manager.get_backend()),
      selected_model(manager.get_model()),
      host_(host),
      logger_(log::get_logger("app.settings")) {
    add_type("SettingsScreen");
}

SettingsScreen::~SettingsScreen() = default;

SettingsHost* SettingsScreen::host() { return host_ ? host_ : dynamic_cast<SettingsHost*>(app()); }

tui::Input* SettingsScreen::input(std::string_view id) { return query_one<tui::Input>(id); }

void SettingsScreen::compose() {
    const bool openai = backend == Backend::OPENAI;
    auto outer = mount(tui::with(std::make_shared<tui::Container>(), "settings-screen"));
    auto inner = outer->mount(tui::with(std::make_shared<tui::VerticalScroll>(), "settings-container"));
    inner->mount(tui::with(std::make_shared<tui::Label>("设置"), "settings-title"));

    auto backend_row = inner->mount(option_row());
    backend_row->mount(option_label("后端:"));
    backend_row->mount(tui::with(std::make_shared<tui::Button>(std::string(config::get_display_name(backend))),
                                 "backend-btn", {"settings-button"}));

    auto url_row = inner->mount(option_row());
    url_row->mount(option_label("Base URL:"));
    url_row->mount(option_input("base-url", openai ? config_manager.get_base_url() : config_manager.get_mirrane_url(),
                                ""));

    auto key_row = inner->mount(option_row());
    key_row->mount(option_label("API Key:"));
    key_row->mount(option_input("api-key", openai ? config_manager.get_api_key() : config_manager.get_mirrane_key(),
                                "API 访问密钥，可选", true));

    inner->mount_widget(openai ? make_model_row() : make_mcp_row());
    inner->mount(tui::with(std::make_shared<tui::Static>(""), "spacer"));

    auto actions = inner->mount(option_row("action-buttons"));
    auto save = actions->mount(
        tui::with(std::make_shared<tui::Button>("保存", tui::ButtonVariant::Primary), "save-btn"));
    save->set_disabled(true);
    actions->mount(tui::with(std::make_shared<tui::Button>("取消", tui::ButtonVariant::Default), "cancel-btn"));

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
        }
    });
    on<tui::Input::Changed>([this](tui::Input::Changed& m) {
        if (!m.input) {
            return;
        }
        const std::string& id = m.input->id();
        if (id == "base-url" || id == "api-key" || id == "model-input") {
            m.stop();
            on_config_changed(id);
        }
    });
}

std::shared_ptr<tui::Widget> SettingsScreen::make_model_row() {
    auto row = option_row("model-section");
    row->mount(option_label("模型:"));
    row->mount(option_input("model-input", selected_model, "模型名称，可选"));
    return row;
}

std::shared_ptr<tui::Widget> SettingsScreen::make_mcp_row() {
    auto row = option_row("mcp-section");
    row->mount(option_label("MCP 工具授权:"));
    auto button = row->mount(tui::with(
        std::make_shared<tui::Button>(std::string(auto_execute_status ? AUTO_EXECUTE_LABEL : MANUAL_CONFIRM_LABEL)),
        "mcp-btn", {"settings-button"}));
    button->set_disabled(!mcp_status_loaded);
    return row;
}

void SettingsScreen::on_mount() {
    if (!background_tasks && app()) {
        background_tasks = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    }
    // The application's client serves as the working client when it is of
    // the kind shown; otherwise one is made from the fields.
    const bool is_varnel = llm_client && llm_client->agent_framework() != nullptr;
    if (!llm_client || is_varnel != (backend == Backend::MIRRANE)) {
        _update_llm_client();
    }
    if (backend == Backend::MIRRANE) {
        _start_mcp_status_load();
    }
    _schedule_validation();
    _ensure_buttons_visible();
    if (!focused()) {
        focus_next(1);
    }
}

void SettingsScreen::on_unmount() { _cancel_background_tasks(); }

bool SettingsScreen::on_key(const tui::KeyEvent& k) {
    if (k.key == "escape") {
        cancel_settings();
        return true;
    }
    if (k.key == "ctrl+q") {
        if (auto* h = host()) {
            h->action_request_quit();
        }
        return true;
    }
    return false;
}

// --- tasks ------------------------------------------------------------------------

core::TaskId SettingsScreen::spawn(asio::awaitable<void> task) {
    return background_tasks->spawn(std::move(task),
                                   [this](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
                                       if (outcome == core::TaskOutcome::failed && error) {
                                           log::log_exception(logger_, "设置页面后台任务失败", error);
                                       }
                                   });
}

void SettingsScreen::_cancel_background_tasks() {
    if (_debounce_timer) {
        cancel_timer(*_debounce_timer);
        _debounce_timer.reset();
    }
    start_when_check_ends_ = false;
    if (background_tasks) {
        background_tasks->cancel_all();
    }
}

// --- checks -----------------------------------------------------------------------

void SettingsScreen::_schedule_validation() {
    if (!app() || !background_tasks) {
        return;
    }
    if (_debounce_timer) {
        cancel_timer(*_debounce_timer);
        _debounce_timer.reset();
    }
    if (_validation_task) {
        background_tasks->cancel(*_validation_task);
    }
    start_when_check_ends_ = false;
    _debounce_timer = set_timer(DEBOUNCE_DELAY, [this] {
        _debounce_timer.reset();
        if (mcp_status_due_) {
            mcp_status_due_ = false;
            if (backend == Backend::MIRRANE) {
                _start_mcp_status_load();
            }
        }
        _start_validation();
    });
}

void SettingsScreen::_start_validation() {
    if (!background_tasks || !is_mounted()) {
        return;
    }
    if (_validation_task && background_tasks->running(*_validation_task)) {
        // A cancelled check has not ended yet: at most one check runs.
        start_when_check_ends_ = true;
        return;
    }
    auto self = std::static_pointer_cast<SettingsScreen>(shared_from_this());
    _validation_task = background_tasks->spawn(
        _validate_configuration(std::move(self)),
        [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
            if (outcome == core::TaskOutcome::failed && error) {
                log::log_exception(logger_, "配置验证任务失败", error);
            }
            _on_validation_done(id);
        });
}

void SettingsScreen::_on_validation_done(core::TaskId id) {
    if (_validation_task == id) {
        _validation_task.reset();
    }
    if (start_when_check_ends_ && is_mounted()) {
        start_when_check_ends_ = false;
        _start_validation();
    }
}

asio::awaitable<void> SettingsScreen::_validate_configuration(std::shared_ptr<SettingsScreen> self) {
    auto* url_input = self->input("base-url");
    auto* key_input = self->input("api-key");
    const std::string url(core::strip(url_input ? url_input->value() : std::string()));
    const std::string key(core::strip(key_input ? key_input->value() : std::string()));
    if (url.empty()) {
        self->is_validated = false;
        self->validation_message = std::string(EMPTY_URL_MESSAGE);
        self->_update_save_button();
        co_return;
    }
    using Verdict = std::pair<bool, std::string>;
    auto checked = co_await core::capture([](SettingsScreen& screen, std::string endpoint,
                                             std::string token) -> asio::awaitable<Verdict> {
        if (screen.backend == Backend::OPENAI) {
            auto* model_input = screen.input("model-input");
            const std::string model =
                model_input ? std::string(core::strip(model_input->value())) : screen.selected_model;
            screen.logger_.info("验证 OpenAI 配置 - 端点: %s, 模型: %s", endpoint, model);
            const tool::ValidationResult result = co_await screen.validator.validate_llm_config(
                endpoint, token, model, std::chrono::seconds(VALIDATION_TIMEOUT_SECONDS));
            co_return Verdict{result.success, result.message};
        }
        screen.logger_.info("验证 Mirrane 连接 - 地址: %s", endpoint);
        const tool::ConnectionResult result = co_await tool::validate_mrn_connection(endpoint, token);
        co_return Verdict{result.success, result.message};
    }(*self, url, key));
    checked.rethrow_if_cancelled();
    bool ok = false;
    std::string message;
    if (checked.ok()) {
        std::tie(ok, message) = *checked.value;
    } else {
        log::log_exception(self->logger_, "验证过程中发生错误", checked.error);
        message = "验证过程中发生错误: " + core::describe(checked.error);
    }
    // A check abandoned by a newer change leaves no trace.
    co_await core::throw_if_cancelled();
    if (!self->is_mounted() || !self->app()) {
        co_return;
    }
    self->is_validated = ok;
    // A password in the address is never shown.
    message = core::mask_url_credentials(message);
    self->validation_message = message;
    self->app()->notify(message, "", ok ? tui::Severity::Information : tui::Severity::Error);
    self->_update_save_button();
}

void SettingsScreen::_update_save_button() {
    if (auto* save = query_one<tui::Button>("save-btn")) {
        save->set_disabled(!is_validated);
    }
}

// --- changes ----------------------------------------------------------------------

void SettingsScreen::on_config_changed(const std::string& input_id) {
    logger_.debug("配置项变更: %s", input_id);
    if (backend == Backend::OPENAI) {
        if (auto* model_input = input("model-input")) {
            selected_model = model_input->value();
        }
        _update_llm_client();
    } else {
        // The status is read with the key once the typing has paused, as the
        // check is: a read per key would send the key to every address the
        // URL passes through while it is typed.
        _update_llm_client();
        mcp_status_due_ = true;
        // The switch waits for the status of the new address too.
        mcp_status_loaded = false;
        _update_mcp_button();
    }
    _schedule_validation();
}

void SettingsScreen::_update_llm_client() {
    if (!app()) {
        return;
    }
    std::string agent_id;
    if (auto* previous = llm_client ? llm_client->agent_framework() : nullptr) {
        agent_id = previous->current_agent_id();
    }
    auto* url_input = input("base-url");
    auto* key_input = input("api-key");
    const std::string url = url_input ? url_input->value() : std::string();
    const std::string key = key_input ? key_input->value() : std::string();
    auto executor = app()->io_context().get_executor();
    try {
        if (backend == Backend::OPENAI) {
            auto* model_input = input("model-input");
            const std::string model(core::strip(model_input ? model_input->value() : selected_model));
            llm_client = std::make_shared<backend::openai::OpenAIClient>(executor, url, model, key);
        } else {
            auto client = std::make_shared<backend::varnel::VarnelChatClient>(executor, url, key);
            if (!agent_id.empty()) {
                client->set_current_agent(agent_id);
            }
            llm_client = std::move(client);
        }
    } catch (const std::exception& e) {
        log::log_exception(logger_, "创建工作客户端失败", e);
        llm_client.reset();
    }
}

void SettingsScreen::_fill_fields_from_store() {
    const bool openai = backend == Backend::OPENAI;
    if (auto* url = input("base-url")) {
        url->set_value(openai ? config_manager.get_base_url() : config_manager.get_mirrane_url());
    }
    if (auto* key = input("api-key")) {
        key->set_value(openai ? config_manager.get_api_key() : config_manager.get_mirrane_key());
    }
}

void SettingsScreen::toggle_backend() {
    backend = backend == Backend::OPENAI ? Backend::MIRRANE : Backend::OPENAI;
    if (auto* button = query_one<tui::Button>("backend-btn")) {
        button->set_label(std::string(config::get_display_name(backend)));
    }
    _fill_fields_from_store();
    _update_llm_client();
    auto* container = find("settings-container");
    tui::Widget* spacer = find("spacer");
    if (backend == Backend::OPENAI) {
        if (auto* mcp = find("mcp-section")) {
            mcp->remove();
        }
        if (container && !find("model-section")) {
            container->mount_widget(make_model_row(), spacer);
        }
    } else {
        if (auto* model = find("model-section")) {
            model->remove();
        }
        if (container && !find("mcp-section")) {
            container->mount_widget(make_mcp_row(), spacer);
            _start_mcp_status_load();
        }
    }
    _ensure_buttons_visible();
    _schedule_validation();
}

void SettingsScreen::_ensure_buttons_visible() {
    if (!app()) {
        return;
    }
    set_timer(BUTTONS_VISIBLE_DELAY, [this] {
        auto* container = query_one<tui::ScrollView>("settings-container");
        tui::Widget* buttons = find("action-buttons");
        if (container && buttons) {
            container->scroll_to_widget(buttons);
        }
    });
}

// --- MCP auto-execute ---------------------------------------------------------------

void SettingsScreen::_update_mcp_button() {
    if (auto* button = query_one<tui::Button>("mcp-btn")) {
        button->set_label(std::string(auto_execute_status ? AUTO_EXECUTE_LABEL : MANUAL_CONFIRM_LABEL));
        button->set_disabled(!mcp_status_loaded);
    }
}

void SettingsScreen::_start_mcp_status_load() {
    if (!background_tasks || !is_mounted()) {
        return;
    }
    // A load for older fields must not set the button after this one.
    if (status_load_task_) {
        background_tasks->cancel(*status_load_task_);
    }
    status_load_task_ =
        spawn(load_mcp_status(std::static_pointer_cast<SettingsScreen>(shared_from_this()), llm_client));
}

asio::awaitable<void> SettingsScreen::load_mcp_status(std::shared_ptr<SettingsScreen> self,
                                                      std::shared_ptr<backend::LLMClientBase> client) {
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    std::optional<bool> status;
    if (framework) {
        auto loaded = co_await core::capture(framework->fetch_auto_execute_status());
        loaded.rethrow_if_cancelled();
        if (!loaded.ok()) {
            log::log_exception(self->logger_, "加载 MCP 工具授权状态失败", loaded.error);
        } else if (!*loaded.value) {
            self->logger_.warning("无法读取用户信息，MCP 工具授权状态未加载");
        } else {
            status = *loaded.value;
        }
    }
    if (!self->is_mounted() || !self->find("mcp-section")) {
        co_return;  // the backend was switched meanwhile
    }
    self->auto_execute_status = status.value_or(false);
    self->mcp_status_loaded = status.has_value();
    self->_update_mcp_button();
}

void SettingsScreen::toggle_mcp_authorization() {
    if (!mcp_status_loaded || !background_tasks) {
        return;
    }
    spawn(_toggle_mcp_authorization_async(std::static_pointer_cast<SettingsScreen>(shared_from_this()), llm_client));
}

asio::awaitable<void> SettingsScreen::_toggle_mcp_authorization_async(std::shared_ptr<SettingsScreen> self,
                                                                      std::shared_ptr<backend::LLMClientBase> client) {
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    if (!framework) {
        co_return;
    }
    if (auto* button = self->query_one<tui::Button>("mcp-btn")) {
        button->set_disabled(true);
        button->set_label(std::string(SWITCHING_LABEL));
    }
    auto toggled = co_await core::capture([](SettingsScreen& screen, backend::AgentFramework& agents) -> asio::awaitable<void> {
        const bool before = screen.auto_execute_status;
        if (before) {
            co_await agents.disable_auto_execute();
        } else {
            co_await agents.enable_auto_execute();
        }
        // What the server holds now. The update tells nothing of its own
        // outcome, and a server that cannot report the user leaves the
        // setting as it was known (not "manual", which it may not be).
        const std::optional<bool> now = co_await agents.fetch_auto_execute_status();
        if (!now) {
            throw std::runtime_error("无法读取服务器上的授权模式");
        }
        screen.auto_execute_status = *now;
        if (*now == before) {
            throw std::runtime_error("服务器未接受更改");
        }
    }(*self, *framework));
    toggled.rethrow_if_cancelled();
    const std::exception_ptr failure = toggled.error;
    if (auto* button = self->query_one<tui::Button>("mcp-btn")) {
        button->set_label(std::string(self->auto_execute_status ? AUTO_EXECUTE_LABEL : MANUAL_CONFIRM_LABEL));
        button->set_disabled(false);
    }
    if (failure) {
        log::log_exception(self->logger_, "切换 MCP 工具授权模式失败", failure);
        if (self->app()) {
            self->app()->notify("切换 MCP 工具授权模式失败: " + core::describe(failure), "", tui::Severity::Error);
        }
    }
}

// --- leaving ----------------------------------------------------------------------------

void SettingsScreen::save_settings() {
    _cancel_background_tasks();
    if (!is_validated) {
        return;
    }
    auto* url_input = input("base-url");
    auto* key_input = input("api-key");
    const std::string url = url_input ? url_input->value() : std::string();
    const std::string key = key_input ? key_input->value() : std::string();
    if (backend == Backend::OPENAI) {
        if (auto* model_input = input("model-input")) {
            selected_model = std::string(core::strip(model_input->value()));
        }
    }
    try {
        // All of it in one write: a failure leaves the file as it was.
        config_manager.update([&](config::ConfigModel& settings) {
            settings.backend = backend;
            if (backend == Backend::OPENAI) {
                settings.openai.base_url = url;
                settings.openai.api_key = key;
                settings.openai.model = selected_model;
            } else {
                settings.mirrane.base_url = url;
                settings.mirrane.api_key = key;
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger_, "保存设置失败", e);
        if (app()) {
            app()->notify(std::string("保存设置失败: ") + e.what(), "", tui::Severity::Error);
        }
        return;
    }
    logger_.info("设置已保存 - 后端: %s", config::to_string(backend));
    if (auto* h = host()) {
        h->refresh_llm_client();
    }
    dismiss();
}

void SettingsScreen::cancel_settings() {
    _cancel_background_tasks();
    dismiss();
}

}  // namespace mrn::app
