/*
 * Builds a tabbed form for an LLM and an embedding model and checks each of the two sections
 * through functions supplied by the host. An edit sets the section's status, drops its waiting
 * timer and running task, and starts a new debounce timer. When that fires, a coroutine copies the
 * inputs into the host's records, awaits the check and shows the verdict. The generation counter
 * in each Section ties a verdict to the edit it belongs to. Status changes are followed by a
 * recount of whether the host's action button may be used. Checks need the task set that
 * on_mount() makes.
 */
#include "app/model_form/model_form.h"

#include "core/async.h"
#include "core/failure.h"
#include "core/json_text.h"
#include "core/text.h"
#include "deploy/resources.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"
#include "tui/widgets/tabs.h"

namespace mrn::app {

namespace {

log::Logger& logger() { return log::get_logger("app.model_form"); }

constexpr std::string_view EXAMPLE_URL = "http://localhost:11434/v1";
constexpr std::string_view OPTIONAL_KEY = "API 访问密钥，可选，请根据模型提供商指引填写";
constexpr std::string_view OPTIONAL_MODEL = "模型名称，可选，请根据模型提供商指引填写";
// set_status_line() removes all of these before it adds one. A style used there but not listed
// here would stay on the line beside the next one.
constexpr std::string_view STATUS_CLASSES[] = {"-dim", "-validating", "-valid", "-invalid"};

// The id goes to the Input and not to the row, because text_of() and the change handler both look
// for the input itself.
std::shared_ptr<tui::Widget> input_row(const std::string& label, const std::string& id, std::string value,
                                       std::string_view placeholder, bool password = false) {
    return form_row(label,
                    tui::with(std::make_shared<tui::Input>(std::move(value), std::string(placeholder), password), id));
}

// The id belongs to the text inside the row, where set_status_line() looks for it. It starts
// without a status class, so it has no style until the first verdict.
std::shared_ptr<tui::Widget> status_row(const std::string& id) {
    return form_row("验证状态:", tui::with(std::make_shared<tui::Static>("未验证"), id, {"validation-status"}));
}

std::string number_text(double value) { return deploy::format_real(value); }

}  // namespace

std::shared_ptr<tui::Widget> form_row(const std::string& label, std::shared_ptr<tui::Widget> element) {
    auto row = tui::with(std::make_shared<tui::Horizontal>(), "", {"form-row"});
    row->mount(tui::with(std::make_shared<tui::Label>(label), "", {"form-label"}));
    // The class has to be added before the move in the next step; after that `element` can no
    // longer be relied on.
    element->add_class("form-input");
    row->mount(std::move(element));
    return row;
}

std::string_view to_string(ValidationStatus status) {
    switch (status) {
        case ValidationStatus::PENDING:
            return "pending";
        case ValidationStatus::VALIDATING:
            return "validating";
        case ValidationStatus::VALID:
            return "valid";
        case ValidationStatus::INVALID:
            return "invalid";
        // Leaves the switch for the shared return, which also covers a value outside the enum.
        // With no default label, a compiler can warn when a new enumerator has no case.
        case ValidationStatus::NOT_REQUIRED:
            break;
    }
    return "not_required";
}

// One section's pending debounce and running check. A check applies its
// verdict only while its generation is the section's current one.
struct ModelSettingsForm::Section {
    // Set only while the debounce is waiting: the callback clears it as it fires, and schedule()
    // and on_unmount() clear it when they cancel.
    std::optional<tui::TimerId> timer;
    // The last check started. It stays set after that check has ended, so it does not tell whether
    // one is running.
    std::optional<core::TaskId> task;
    // Raised by each edit and by unmounting. start_check() hands the current value to the check,
    // and run_check() compares the two after its wait.
    int generation = 0;
};

ModelSettingsForm::ModelSettingsForm(ModelFormHost host)
    : host_(std::move(host)),
      llm_section_(std::make_unique<Section>()),
      embedding_section_(std::make_unique<Section>()) {
    add_type("ModelSettingsForm");
    on<tui::Input::Changed>([this](tui::Input::Changed& m) {
        if (!m.input) {
            return;
        }
        const std::string& id = m.input->id();
        // Token limit and temperature count as LLM edits only on the settings screen. In
        // deployment mode an edit of "llm_max_tokens" matches neither branch: no check starts and
        // the message is not stopped, so it travels on.
        const bool llm = id == "llm_endpoint" || id == "llm_api_key" || id == "llm_model" ||
                         (!host_.deployment && (id == "llm_max_tokens" || id == "llm_temperature"));
        if (llm) {
            m.stop();
            on_llm_field_changed();
        } else if (id == "embedding_endpoint" || id == "embedding_api_key" || id == "embedding_model") {
            m.stop();
            on_embedding_field_changed();
        }
    });
}

// Defined here because the unique_ptr members need the complete Section type to delete it, and the
// header only declares it.
ModelSettingsForm::~ModelSettingsForm() = default;

// Both record pointers of the host are dereferenced here, so they must be set before the form is
// composed. Later the inputs are found by the ids given here, which makes those ids part of the
// contract with the collecting methods.
void ModelSettingsForm::compose() {
    const bool deployment = host_.deployment;
    const deploy::LLMConfig& llm = *host_.llm;
    const deploy::EmbeddingConfig& embedding = *host_.embedding;
    // The deployment screen starts with empty address, key and model, even if the record holds
    // some. The numbers below skip this helper and come from the record in both modes.
    auto loaded = [deployment](const std::string& value) { return deployment ? std::string() : value; };

    auto tabs = mount(tui::with(std::make_shared<tui::TabbedContent>(), "config-tabs"));
    for (auto& page : host_.leading_pages) {
        tabs->add_pane(page.id, page.title, std::move(page.content));
    }
    // The contents were moved into the tabs, so only empty shells are left in the list.
    host_.leading_pages.clear();

    auto llm_box = tui::with(std::make_shared<tui::VerticalScroll>(), "", {"llm-config-container"});
    llm_box->mount(tui::with(std::make_shared<tui::Label>("大语言模型配置"), "", {"form-label"}));
    const std::string endpoint_hint =
        deployment ? "例如：" + std::string(EXAMPLE_URL) : "模型 API 访问地址，如 ollama: " + std::string(EXAMPLE_URL);
    llm_box->mount(input_row("API 端点:", "llm_endpoint", loaded(llm.endpoint), endpoint_hint));
    llm_box->mount(
        input_row("API 密钥:", "llm_api_key", loaded(llm.api_key), deployment ? "sk-123456" : OPTIONAL_KEY, true));
    llm_box->mount(input_row("模型名称:", "llm_model", loaded(llm.model),
                             deployment ? "例如：deepseek-llm-7b-chat" : OPTIONAL_MODEL));
    if (deployment) {
        llm_box->mount(status_row("llm_validation_status"));
    }
    llm_box->mount(
        input_row("最大输出令牌数:", "llm_max_tokens", std::to_string(llm.max_tokens), deployment ? "" : "8192"));
    llm_box->mount(input_row(deployment ? "Temperature:" : "温度参数:", "llm_temperature", number_text(llm.temperature),
                             deployment ? "" : "0.7"));
    // Only the deployment screen has a time-out input, which is why only rule A in
    // _collect_llm_config() reads "llm_timeout".
    if (deployment) {
        llm_box->mount(input_row("请求超时 (秒):", "llm_timeout", std::to_string(llm.request_timeout), ""));
    } else {
        llm_box->mount(status_row("llm_validation_status"));
    }

    tabs->add_pane(host_.llm_page_id, "LLM 配置", llm_box);

    auto embedding_box = tui::with(std::make_shared<tui::VerticalScroll>(), "", {"embedding-config-container"});
    embedding_box->mount(tui::with(std::make_shared<tui::Label>("嵌入模型配置"), "", {"form-label"}));
    if (deployment) {
        embedding_box->mount(
            tui::with(std::make_shared<tui::Static>(""), "embedding_mode_hint", {"form-input", "-dim"}));
    }
    embedding_box->mount(input_row("API 端点:", "embedding_endpoint", loaded(embedding.endpoint), endpoint_hint));
    embedding_box->mount(input_row("API 密钥:", "embedding_api_key", loaded(embedding.api_key),
                                   deployment ? "sk-123456" : OPTIONAL_KEY, true));
    embedding_box->mount(input_row("模型名称:", "embedding_model", loaded(embedding.model),
                                   deployment ? "例如：bge-m3" : OPTIONAL_MODEL));
    embedding_box->mount(status_row("embedding_validation_status"));
    tabs->add_pane(host_.embedding_page_id, "Embedding 配置", embedding_box);
}

void ModelSettingsForm::on_mount() {
    // The set runs on the application's executor. Without an application it stays null and
    // start_check() returns at once; a second mount keeps the existing set.
    if (!tasks_ && app()) {
        tasks_ = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    }
    _initialize_validation_status();
}

// Stops both sections. The generation is raised as well as the tasks cancelled, so a check that
// still gets its answer finds itself outdated and shows nothing.
void ModelSettingsForm::on_unmount() {
    for (Section* s : {llm_section_.get(), embedding_section_.get()}) {
        if (s->timer) {
            cancel_timer(*s->timer);
            s->timer.reset();
        }
        ++s->generation;
    }
    if (tasks_) {
        tasks_->cancel_all();
    }
}

// Gives the text without surrounding blanks, so " m1 " reads as "m1". A missing input and a blank
// one both give an empty string, and callers cannot tell them apart. The cast is needed for
// query_one; the widget is only read.
std::string ModelSettingsForm::text_of(std::string_view id) const {
    const auto* in = const_cast<ModelSettingsForm*>(this)->query_one<tui::Input>(std::string(id));
    return in ? std::string(core::strip(in->value())) : std::string();
}

// Takes off every status class first, so the line carries at most one. An empty `style` leaves it
// with none, and a line that is not mounted is passed over.
void ModelSettingsForm::set_status_line(std::string_view id, const std::string& text, std::string_view style) {
    auto* line = query_one<tui::Static>(std::string(id));
    if (!line) {
        return;
    }
    line->update(text);
    for (auto c : STATUS_CLASSES) {
        line->remove_class(std::string(c));
    }
    if (!style.empty()) {
        line->add_class(std::string(style));
    }
}

// The address alone decides, as key and model are optional. With a model typed but no address, no
// check starts, the status stays PENDING and the button stays disabled.
bool ModelSettingsForm::_should_validate_llm() const { return !text_of("llm_endpoint").empty(); }

bool ModelSettingsForm::_should_validate_embedding() const { return !text_of("embedding_endpoint").empty(); }

// The host's reason is asked first; failing that, text in one of the three fields is enough. A key
// without an address thus makes the section required although _should_validate_embedding() is
// false, and the button stays blocked until the address is added or the key removed.
bool ModelSettingsForm::_is_embedding_required() const {
    if (host_.embedding_required && host_.embedding_required()) {
        return true;
    }
    return !text_of("embedding_endpoint").empty() || !text_of("embedding_api_key").empty() ||
           !text_of("embedding_model").empty();
}

// Touches only the embedding status; the LLM status stays as it was. It starts no check of its
// own.
void ModelSettingsForm::_initialize_validation_status() {
    if (_is_embedding_required()) {
        embedding_validation_status = ValidationStatus::PENDING;
    } else {
        embedding_validation_status = ValidationStatus::NOT_REQUIRED;
        set_status_line("embedding_validation_status", "不需要验证", "-dim");
    }
    _update_action_button_state();
}

void ModelSettingsForm::_update_action_button_state() {
    auto blocking = [](ValidationStatus s) {
        return s == ValidationStatus::PENDING || s == ValidationStatus::VALIDATING || s == ValidationStatus::INVALID;
    };
    // The embedding status counts only while that section is required, and this is asked anew here
    // because the host's answer can change without an edit. LLM VALID with embedding PENDING
    // enables the button if the section is not required and disables it if it is.
    const bool enabled =
        !blocking(llm_validation_status) && !(_is_embedding_required() && blocking(embedding_validation_status));
    if (host_.set_action_enabled) {
        host_.set_action_enabled(enabled);
    }
}

void ModelSettingsForm::on_llm_field_changed() {
    // Set before schedule(), which recomputes the button from this status.
    llm_validation_status = ValidationStatus::PENDING;
    schedule(*llm_section_, true);
}

void ModelSettingsForm::on_embedding_field_changed() {
    // Clearing the last of the three fields makes the section optional again, unless the host
    // requires it. schedule() still runs then, to drop the timer and check of the old text.
    embedding_validation_status = _is_embedding_required() ? ValidationStatus::PENDING : ValidationStatus::NOT_REQUIRED;
    schedule(*embedding_section_, false);
}

// Restarts the section's debounce. Cancelling comes before the early return, so an edit that
// empties the address also ends the check of the old one.
void ModelSettingsForm::schedule(Section& section, bool llm) {
    if (section.timer) {
        cancel_timer(*section.timer);
        section.timer.reset();
    }
    ++section.generation;  // a running check's verdict no longer counts
    if (section.task && tasks_) {
        tasks_->cancel(*section.task);
        section.task.reset();
    }
    _update_action_button_state();
    const bool wanted = llm ? _should_validate_llm() : _should_validate_embedding();
    if (!wanted || !is_mounted()) {
        return;
    }
    // Edits at 0, 400 and 900 ms lead to one check at 1900 ms. The captured reference stays valid
    // because the Section belongs to the form, and on_unmount() cancels a timer still waiting.
    section.timer = set_timer(DEBOUNCE_DELAY, [this, &section, llm] {
        section.timer.reset();
        start_check(llm);
    });
}

void ModelSettingsForm::start_check(bool llm) {
    if (!tasks_ || !is_mounted()) {
        return;
    }
    Section& section = llm ? *llm_section_ : *embedding_section_;
    // The coroutine gets shared ownership, so the form outlives the wait for the server even if it
    // is taken off the screen. This requires the form itself to be held by a shared_ptr.
    auto self = std::static_pointer_cast<ModelSettingsForm>(shared_from_this());
    auto check = llm ? _validate_llm_config(std::move(self), section.generation)
                     : _validate_embedding_config(std::move(self), section.generation);
    // Only a failed task is logged; a cancelled one is the normal result of a new edit. The
    // callback captures nothing, so it does not depend on the form.
    section.task =
        tasks_->spawn(std::move(check), [](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
            if (outcome == core::TaskOutcome::failed && error) {
                log::log_exception(logger(), "模型配置验证任务失败", error);
            }
        });
}

void ModelSettingsForm::notify(const std::string& message, bool error) {
    if (app()) {
        app()->notify(message, "", error ? tui::Severity::Error : tui::Severity::Information);
    }
}

void ModelSettingsForm::_collect_llm_config() {
    deploy::LLMConfig& llm = *host_.llm;
    // The three texts are stored before the numbers are parsed, so they reach the record even when
    // rule A stops early.
    llm.endpoint = text_of("llm_endpoint");
    llm.api_key = text_of("llm_api_key");
    llm.model = text_of("llm_model");
    const std::string tokens = text_of("llm_max_tokens");
    const std::string temperature = text_of("llm_temperature");
    // Under rule B each number stands alone: tokens "abc" give 8192 while a temperature of "0.2"
    // is still taken.
    if (!host_.deployment) {
        // Rule B: what does not parse is the default.
        llm.max_tokens = core::parse_int(tokens).value_or(8192);
        llm.temperature = core::parse_real(temperature).value_or(0.7);
        return;
    }
    // Rule A: the first text that does not parse ends the collection; it and
    // the fields after it keep their values.
    const auto max_tokens = tokens.empty() ? std::optional<int>(8192) : core::parse_int(tokens);
    // An empty text means the default and does not end the collection. With tokens "4096",
    // temperature "hot" and time-out "60", only the 4096 is stored; the record keeps its old
    // temperature and time-out.
    if (!max_tokens) {
        return;
    }
    llm.max_tokens = *max_tokens;
    const auto temp = temperature.empty() ? std::optional<double>(0.7) : core::parse_real(temperature);
    if (!temp) {
        return;
    }
    llm.temperature = *temp;
    const std::string timeout = text_of("llm_timeout");
    const auto request_timeout = timeout.empty() ? std::optional<int>(300) : core::parse_int(timeout);
    if (request_timeout) {
        llm.request_timeout = *request_timeout;
    }
}

// The record takes over what is typed before the check has judged it, empty texts included, since
// the host's check works on the record.
void ModelSettingsForm::_collect_embedding_config() {
    deploy::EmbeddingConfig& embedding = *host_.embedding;
    embedding.endpoint = text_of("embedding_endpoint");
    embedding.api_key = text_of("embedding_api_key");
    embedding.model = text_of("embedding_model");
    // The detected type comes with the next successful check.
    embedding.type = "openai";
}

void ModelSettingsForm::show_verdict(bool llm, ValidationStatus status, const std::string& line) {
    (llm ? llm_validation_status : embedding_validation_status) = status;
    // A status other than VALIDATING or VALID gets the invalid style, so PENDING and NOT_REQUIRED
    // do not belong here.
    const std::string_view style = status == ValidationStatus::VALIDATING ? "-validating"
                                   : status == ValidationStatus::VALID    ? "-valid"
                                                                          : "-invalid";
    set_status_line(llm ? "llm_validation_status" : "embedding_validation_status", line, style);
    _update_action_button_state();
}

asio::awaitable<std::optional<core::Outcome<deploy::ProbeVerdict>>> ModelSettingsForm::run_check(
    std::shared_ptr<ModelSettingsForm> self, bool llm, int generation) {
    ModelSettingsForm& form = *self;
    // The status goes to VALIDATING before the first wait, so the button is blocked for as long as
    // the check runs.
    form.show_verdict(llm, ValidationStatus::VALIDATING, "验证中...");
    if (llm) {
        form._collect_llm_config();
    } else {
        form._collect_embedding_config();
    }
    // Named: g++ 12 mishandles a conditional temporary inside co_await.
    asio::awaitable<deploy::ProbeVerdict> check = llm ? form.host_.validate_llm() : form.host_.validate_embedding();
    auto checked = co_await core::capture(std::move(check));
    // Cancellation is passed on so that the task ends as cancelled; otherwise the callers would
    // show it as a failed check.
    checked.rethrow_if_cancelled();
    // Read after the wait, since an edit may have raised the generation in the meantime. A check
    // started as 4 is dropped if the section now stands at 5.
    const Section& section = llm ? *form.llm_section_ : *form.embedding_section_;
    if (generation != section.generation || !form.is_mounted()) {
        co_return std::nullopt;  // an edit came meanwhile
    }
    // Callers have three cases to handle: nothing at all, an outcome holding an error, and an
    // outcome holding a verdict.
    co_return checked;
}

asio::awaitable<void> ModelSettingsForm::_validate_llm_config(std::shared_ptr<ModelSettingsForm> self, int generation) {
    const auto checked = co_await run_check(self, true, generation);
    if (!checked) {
        co_return;
    }
    ModelSettingsForm& form = *self;
    // The check itself broke down, as opposed to having run and said no; the value may only be
    // read past this point.
    if (!checked->ok()) {
        const std::string e = core::describe(checked->error);
        form.show_verdict(true, ValidationStatus::INVALID, "✗ 验证异常: " + e);
        form.notify("LLM 验证过程中出现异常: " + e, true);
        co_return;
    }
    const auto& [ok, message, details] = *checked->value;
    // A missing entry, or one that is not a boolean, counts as no tool support.
    const auto supports = details.find("supports_function_call");
    const bool tools = supports != details.end() && supports->is_boolean() && supports->get<bool>();
    // The settings screen takes the verdict as it is. A reply of ok without tool support is VALID
    // here but INVALID in the deployment branches below, where it also blocks the button.
    if (!form.host_.deployment) {
        form.show_verdict(true, ok ? ValidationStatus::VALID : ValidationStatus::INVALID, (ok ? "✓ " : "✗ ") + message);
    } else if (ok && tools) {
        form.show_verdict(true, ValidationStatus::VALID, "✓ " + message);
        form.notify("LLM 验证成功，支持工具调用功能", false);
    } else if (ok) {
        form.show_verdict(true, ValidationStatus::INVALID, "✗ 不支持工具调用");
        form.notify("LLM 验证失败：模型不支持工具调用功能，无法用于部署。请选择支持工具调用的模型。", true);
    } else {
        form.show_verdict(true, ValidationStatus::INVALID, "✗ " + message);
        form.notify("LLM 验证失败: " + message, true);
    }
}

asio::awaitable<void> ModelSettingsForm::_validate_embedding_config(std::shared_ptr<ModelSettingsForm> self,
                                                                    int generation) {
    const auto checked = co_await run_check(self, false, generation);
    if (!checked) {
        co_return;
    }
    ModelSettingsForm& form = *self;
    if (!checked->ok()) {
        const std::string e = core::describe(checked->error);
        form.show_verdict(false, ValidationStatus::INVALID, "✗ 验证异常: " + e);
        form.notify("Embedding 验证过程中出现异常: " + e, true);
        co_return;
    }
    const auto& [ok, message, details] = *checked->value;
    form.show_verdict(false, ok ? ValidationStatus::VALID : ValidationStatus::INVALID, (ok ? "✓ " : "✗ ") + message);
    // Both hosts get the status line, only the deployment screen a notification. A dimension
    // missing from the details is shown as unknown and does not turn a good verdict into a
    // failure.
    if (form.host_.deployment) {
        const auto dimension = details.find("dimension");
        form.notify(ok ? "Embedding 验证成功，向量维度: " +
                             (dimension != details.end() ? core::json_text(*dimension) : std::string("未知"))
                       : "Embedding 验证失败: " + message,
                    !ok);
    }
}

}  // namespace mrn::app
