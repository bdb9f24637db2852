/*
 * Builds the deployment form, gathers its input into the screen's `config` record and starts the
 * deployment, or lists why the input was refused. The compose step hands the embedded model form
 * pointers into `config` and callbacks to this screen, so live checks and the mode switch work on
 * the same record. The form turns the deploy button on and off through one of those callbacks.
 * Pressing it copies the input fields into `config`, validates the record, and pushes either the
 * error list or the progress screen.
 */
#include "app/init/config_screen.h"

#include <optional>
#include <stdexcept>
#include <type_traits>

#include "app/dialogs/common.h"
#include "app/init/progress_screen.h"
#include "app/model_form/model_form.h"
#include "core/text.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app::init {

namespace {

constexpr std::string_view LIGHT_HINT = "轻量部署模式下，Embedding 配置为可选项。如果不填写，将跳过 RAG 功能。";
constexpr std::string_view FULL_HINT = "全量部署模式下，Embedding 配置为必填项，用于支持 RAG 功能。";

// The number in `text`, or `fallback` when it is empty; throws with the
// reason when it does not parse.
template <class T>
T number_field(const std::string& text, T fallback, const char* name) {
    // An empty field is not an error: with a fallback of 8192, "" gives 8192, while "abc" throws.
    // T is deduced from the fallback, so 8192 selects the integer parser and 0.7 the real one.
    if (text.empty()) {
        return fallback;
    }
    std::optional<T> value;
    // The choice is made at compile time because each parser's result has to fit optional<T>; the
    // branch for the other kind is discarded.
    if constexpr (std::is_integral_v<T>) {
        value = core::parse_int(text);
    } else {
        value = core::parse_real(text);
    }
    if (!value) {
        // The name is joined to the reason without a separator, which is why the caller passes
        // "Temperature " with a trailing space and the Chinese names without one.
        throw std::invalid_argument(std::string(name) + (std::is_integral_v<T> ? "必须是整数: '" : "必须是数字: '") +
                                    text + "'");
    }
    return *value;
}

}  // namespace

// --- the form -----------------------------------------------------------------

DeploymentConfigScreen::DeploymentConfigScreen(InitContextPtr context) : context_(std::move(context)) {
    add_type("DeploymentConfigScreen");
    // Only the three ids below are consumed. A press with another id returns before m.stop() and
    // stays available to other handlers, which matters because the embedded form lives inside this
    // screen.
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        const std::string& id = m.button->id();
        if (id == "deployment_mode_btn") {
            toggle_deployment_mode();
        } else if (id == "deploy") {
            start_deployment();
        } else if (id == "cancel") {
            app()->exit();
        } else {
            return;
        }
        m.stop();
    });
    // Escape closes only this screen and returns to the one beneath it, whereas the cancel button
    // leaves the whole program.
    bind("escape", "返回", [this] { dismiss(); });
}

DeploymentConfigScreen::~DeploymentConfigScreen() = default;

// Returns the page without mounting it; compose() passes it to the form as a leading page. The ids
// given here are the contract with field() and _update_deployment_mode_display(), which find the
// widgets by them later.
std::shared_ptr<tui::Widget> DeploymentConfigScreen::basic_page() {
    auto page = tui::with(std::make_shared<tui::VerticalScroll>(), "", {"basic-config-container"});
    page->mount(tui::with(std::make_shared<tui::Label>("基础配置"), "", {"form-label"}));
    page->mount(form_row("服务器 IP 地址:",
                         tui::with(std::make_shared<tui::Input>("127.0.0.1", "例如：127.0.0.1"), "server_ip")));
    page->mount(form_row("部署模式:", tui::with(std::make_shared<tui::Button>("轻量部署", tui::ButtonVariant::Primary),
                                                "deployment_mode_btn")));
    auto description_row = tui::with(std::make_shared<tui::Horizontal>(), "", {"form-row"});
    description_row->mount(tui::with(std::make_shared<tui::Static>("轻量部署：仅部署框架服务，自动初始化 Agent。"),
                                     "deployment_mode_desc", {"form-input"}));
    page->mount(description_row);
    return page;
}

void DeploymentConfigScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"config-container"}));
    box->mount(std::make_shared<tui::Header>(false));

    // The host holds pointers into `config` and lambdas that capture this screen, so the form must
    // not be used once the screen is gone.
    ModelFormHost host;
    host.deployment = true;
    host.llm = &config.llm;
    host.embedding = &config.embedding;
    host.validate_llm = [this] { return config.validate_llm_connectivity(); };
    host.validate_embedding = [this] { return config.validate_embedding_connectivity(); };
    // Asked anew on each call rather than stored, so a mode switch takes effect without rebuilding
    // the form.
    host.embedding_required = [this] { return config.mode() == deploy::DeploymentMode::full; };
    // The form is mounted before the deploy button is created, so deploy_button_ can still be null
    // when this runs; the call then has no effect.
    host.set_action_enabled = [this](bool enabled) {
        if (deploy_button_) {
            deploy_button_->set_disabled(!enabled);
        }
    };
    // Has to come before the host is moved into the form on the next line.
    host.leading_pages.push_back({"basic", "基础配置", basic_page()});
    form_ = box->mount(std::make_shared<ModelSettingsForm>(std::move(host)));

    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"button-row"}));
    auto deploy =
        buttons->mount(tui::with(std::make_shared<tui::Button>("开始部署", tui::ButtonVariant::Success), "deploy"));
    // Starts disabled; from here on the form decides through set_action_enabled.
    deploy->set_disabled(true);
    // A borrowed pointer: the widget tree keeps the button alive, and this only spares the
    // callback a lookup.
    deploy_button_ = deploy.get();
    buttons->mount(tui::with(std::make_shared<tui::Button>("取消", tui::ButtonVariant::Error), "cancel"));
}

// Runs once the widgets exist, since each step here looks one up or uses form_, which compose()
// sets.
void DeploymentConfigScreen::on_mount() {
    _update_deployment_mode_display();
    if (auto* hint = query_one<tui::Static>("embedding_mode_hint")) {
        hint->update("轻量部署模式下，Embedding 配置为可选项。");
    }
    form_->_initialize_validation_status();
    set_focus(find("server_ip"));
}

// Arrow keys are taken only while a button has the focus, so an input field keeps them for its own
// cursor.
bool DeploymentConfigScreen::on_key(const tui::KeyEvent& k) { return dialogs::move_among_buttons(*this, k.key); }

void DeploymentConfigScreen::_update_deployment_mode_display() {
    const bool full = config.mode() == deploy::DeploymentMode::full;
    if (auto* button = query_one<tui::Button>("deployment_mode_btn")) {
        button->set_label(full ? "全量部署" : "轻量部署");
    }
    if (auto* description = query_one<tui::Static>("deployment_mode_desc")) {
        description->update(full ? "全量部署：部署框架服务 + Web 界面 + RAG 组件，自动初始化 Agent。"
                                 : "轻量部署：仅部署框架服务，自动初始化 Agent。");
    }
}

void DeploymentConfigScreen::toggle_deployment_mode() {
    // Full becomes light and whatever is not full becomes full. The mode is stored as text, and
    // the calls to mode() below already see the new value.
    config.deployment_mode = config.mode() == deploy::DeploymentMode::full ? "light" : "full";
    _update_deployment_mode_display();
    if (auto* hint = query_one<tui::Static>("embedding_mode_hint")) {
        hint->update(std::string(config.mode() == deploy::DeploymentMode::full ? FULL_HINT : LIGHT_HINT));
    }
    // Comes after the switch because embedding_required now answers for the new mode: true after
    // light to full, false after full to light.
    form_->_initialize_validation_status();
}

// Gives the input's text without surrounding blanks. A missing widget reads the same as a blank
// one, so a number field then takes its fallback.
std::string DeploymentConfigScreen::field(const std::string& id) {
    const auto* in = query_one<tui::Input>(id);
    return in ? std::string(core::strip(in->value())) : std::string();
}

bool DeploymentConfigScreen::_collect_config() {
    try {
        // Both records are built as locals first. If a number fails to parse, the exception leaves
        // `config` as it was, with no half-copied input.
        deploy::LLMConfig llm;
        llm.endpoint = field("llm_endpoint");
        llm.api_key = field("llm_api_key");
        llm.model = field("llm_model");
        llm.max_tokens = number_field(field("llm_max_tokens"), 8192, "最大输出令牌数");
        llm.temperature = number_field(field("llm_temperature"), 0.7, "Temperature ");
        llm.request_timeout = number_field(field("llm_timeout"), 300, "请求超时");
        deploy::EmbeddingConfig embedding;
        embedding.endpoint = field("embedding_endpoint");
        embedding.api_key = field("embedding_api_key");
        embedding.model = field("embedding_model");
        // The type a passing check detected stays ("sorvat" endpoints speak
        // their own protocol); otherwise the common protocol.
        const bool checked = form_->embedding_validation_status == ValidationStatus::VALID &&
                             !config.embedding.type.empty() && config.embedding.endpoint == embedding.endpoint;
        // Decided before config.embedding is replaced below, as the new record starts without the
        // detected type. If the endpoint was edited after the check, the two endpoints differ and
        // the type falls back to "openai".
        embedding.type = checked ? config.embedding.type : "openai";
        config.server_ip = field("server_ip");
        // Assigned in place, so the pointers the form holds to config.llm and config.embedding
        // stay valid.
        config.llm = llm;
        config.embedding = embedding;
    } catch (const std::invalid_argument& e) {
        app()->notify(std::string("配置输入错误: ") + e.what(), "", tui::Severity::Error);
        return false;
    }
    // Settled before mode() is read for the flags below.
    if (config.deployment_mode.empty()) {
        config.deployment_mode = "light";
    }
    // Both flags follow the mode together: full sets web and RAG to true, light sets both to
    // false.
    config.enable_web = config.enable_rag = config.mode() == deploy::DeploymentMode::full;
    return true;
}

void DeploymentConfigScreen::start_deployment() {
    if (!_collect_config()) {
        return;
    }
    // Checks the record as a whole, after _collect_config() has dealt only with numbers that do
    // not parse. The error list is pushed on top, so closing it leads back to this form.
    const auto [valid, errors] = config.validate();
    if (!valid) {
        app()->push_screen(std::make_shared<ErrorMessageScreen>("配置验证失败", errors));
        return;
    }
    app()->push_screen(std::make_shared<DeploymentProgressScreen>(config, context_));
}

// --- the error list -----------------------------------------------------------

ErrorMessageScreen::ErrorMessageScreen(std::string title_text, std::vector<std::string> message_texts)
    : title(std::move(title_text)), messages(std::move(message_texts)) {
    add_type("ErrorMessageScreen");
    // The screen has a single button, so a press closes it without looking at the id.
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        m.stop();
        dismiss();
    });
    bind("escape", "确定", [this] { dismiss(); });
}

void ErrorMessageScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"error-container"}));
    // An empty title is replaced by a general one so that the heading is not blank.
    box->mount(
        tui::with(std::make_shared<tui::Static>(title.empty() ? std::string("错误") : title), "", {"error-title"}));
    auto list = box->mount(tui::with(std::make_shared<tui::VerticalScroll>(), "", {"error-list"}));
    for (const auto& message : messages) {
        list->mount(std::make_shared<tui::Static>("• " + message));
    }
    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"error-buttons"}));
    buttons->mount(tui::with(std::make_shared<tui::Button>("确定", tui::ButtonVariant::Primary), "ok"));
}

// With the focus on the button, Enter closes the list at once.
void ErrorMessageScreen::on_mount() { set_focus(find("ok")); }

}  // namespace mrn::app::init
