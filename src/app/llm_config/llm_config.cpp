/*
 * Edits the LLM and embedding settings in a single-screen terminal program. llm_config checks the
 * prerequisites and runs LLMConfigApp, which pushes LLMConfigScreen; the screen loads the settings
 * into config, and the form works on that same object through pointers. Saving writes config,
 * restarts the services in a background task and then closes the screen with true. The result and
 * the restart errors are left in the app, from which report_result derives the output and the exit
 * status once the window is gone.
 */
#include "app/llm_config/llm_config.h"

#include <unistd.h>

#include <iostream>

#include "app/dialogs/common.h"
#include "app/model_form/model_form.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/text.h"
#include "deploy/resources.h"
#include "log/manager.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/header.h"
#include "tui/widgets/input.h"

namespace mrn::app::llm_config {

namespace {

log::Logger& logger() { return log::get_logger("app.llm_config"); }

}  // namespace

LLMConfigScreen::LLMConfigScreen() {
    add_type("LLMConfigScreen");
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        m.stop();
        if (m.button->id() == "save") {
            _collect_and_save_config();
        } else if (m.button->id() == "cancel" && !saving_) {
            dismiss(false);
        }
    });
}

LLMConfigScreen::~LLMConfigScreen() = default;

void LLMConfigScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"config-container"}));
    box->mount(std::make_shared<tui::Header>(false));
    ModelFormHost host;
    host.deployment = false;
    // The form works on config itself through these pointers; load() may assign to config, but the
    // member must stay where it is.
    host.llm = &config.llm;
    host.embedding = &config.embedding;
    host.validate_llm = [this] { return config.validate_llm_connectivity(); };
    host.validate_embedding = [this] { return config.validate_embedding_connectivity(); };
    host.embedding_required = [] { return deploy::LLMSystemConfig::rag_env_exists(); };
    host.set_action_enabled = [this](bool enabled) {
        // The form is mounted before the button exists, hence the null test. During a save its
        // check results must not enable the button again.
        if (save_button_ && !saving_) {
            save_button_->set_disabled(!enabled);
        }
    };
    host.llm_page_id = "llm_tab";
    host.embedding_page_id = "embedding_tab";
    form_ = box->mount(std::make_shared<ModelSettingsForm>(std::move(host)));
    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"button-row"}));
    auto save =
        buttons->mount(tui::with(std::make_shared<tui::Button>("保存配置", tui::ButtonVariant::Primary), "save"));
    save->set_disabled(true);
    save_button_ = save.get();
    buttons->mount(tui::with(std::make_shared<tui::Button>("取消"), "cancel"));
}

void LLMConfigScreen::on_mount() {
    if (!_background_tasks) {
        _background_tasks = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    }
    load();
}

void LLMConfigScreen::on_unmount() {
    if (_background_tasks) {
        _background_tasks->cancel_all();
    }
}

bool LLMConfigScreen::on_key(const tui::KeyEvent& k) {
    if (k.key == "escape") {
        if (!saving_) {
            dismiss(false);
        }
        return true;
    }
    return dialogs::move_among_buttons(*this, k.key);
}

// The catch blocks go from the specific to the general. A failure shows its notice and starts the
// closing timer, leaving the inputs unfilled.
void LLMConfigScreen::load() {
    std::string notice;
    try {
        config = deploy::LLMSystemConfig::load_current_config();
    } catch (const deploy::ConfigFileRefused& e) {
        notice = std::string("错误：") + e.what();
    } catch (const deploy::ConfigFileMissing& e) {
        log::log_exception(logger(), "核心配置文件缺失", e);
        notice = "错误：核心配置文件不存在，请检查系统安装";
    } catch (const deploy::ConfigPermissionDenied& e) {
        log::log_exception(logger(), "配置文件访问权限不足", e);
        notice = "错误：没有权限访问配置文件，请以管理员身份运行";
    } catch (const std::exception& e) {
        log::log_exception(logger(), "加载系统配置失败", e);
        notice = "加载系统配置失败，请检查系统状态";
    }
    if (!notice.empty()) {
        app()->notify(notice, "", tui::Severity::Error);
        close_later();
        return;
    }
    _update_form_values();
    form_->_initialize_validation_status();
    set_focus(find("llm_endpoint"));
}

void LLMConfigScreen::close_later() {
    set_timer(std::chrono::duration_cast<tui::Duration>(CLOSE_AFTER_LOAD_FAILURE), [this] { dismiss(false); });
}

void LLMConfigScreen::_update_form_values() {
    try {
        // All eight values are copied before the first input changes, so whatever an edit sets off
        // cannot alter those still to be filled in.
        const std::pair<const char*, std::string> values[] = {
            {"llm_endpoint", config.llm.endpoint},
            {"llm_api_key", config.llm.api_key},
            {"llm_model", config.llm.model},
            {"llm_max_tokens", std::to_string(config.llm.max_tokens)},
            {"llm_temperature", deploy::format_real(config.llm.temperature)},
            {"embedding_endpoint", config.embedding.endpoint},
            {"embedding_api_key", config.embedding.api_key},
            {"embedding_model", config.embedding.model},
        };
        for (const auto& [id, value] : values) {
            query_one<tui::Input>(id)->set_value(value);
        }
    } catch (const std::exception& e) {
        logger().warning("更新表单值时出现警告: %s", e.what());
    }
}

void LLMConfigScreen::set_buttons_enabled(bool enabled) {
    for (const char* id : {"save", "cancel"}) {
        if (auto* b = query_one<tui::Button>(id)) {
            b->set_disabled(!enabled);
        }
    }
}

// Nothing is marked as saving until save_config() has returned: after an empty endpoint or an
// error the screen stays open and the user can correct the input and press again. config may
// already hold the collected values by then.
void LLMConfigScreen::_collect_and_save_config() {
    if (saving_) {
        return;
    }
    try {
        // A passing embedding check found the endpoint's type ("sorvat"
        // speaks its own protocol); collecting would reset it.
        const std::string checked_type = config.embedding.type;
        form_->_collect_llm_config();
        form_->_collect_embedding_config();
        // With a VALID check that found "sorvat", the type is put back after collecting; without
        // one, the type set by collecting stands.
        if (form_->embedding_validation_status == ValidationStatus::VALID && !checked_type.empty()) {
            config.embedding.type = checked_type;
        }
        // An endpoint of blanks only, such as "  ", strips to empty and is refused before
        // save_config() is reached.
        if (core::strip(config.llm.endpoint).empty()) {
            app()->notify("LLM API 端点不能为空", "", tui::Severity::Error);
            return;
        }
        config.save_config();
    } catch (const std::exception& e) {
        app()->notify(std::string("保存配置失败: ") + e.what(), "", tui::Severity::Error);
        log::log_exception(logger(), "保存配置失败:", e);
        return;
    }
    app()->notify("配置保存成功");
    // From here a second save, "cancel" and escape are refused, and the form cannot enable the
    // save button.
    saving_ = true;
    set_buttons_enabled(false);
    auto self = std::static_pointer_cast<LLMConfigScreen>(shared_from_this());
    _background_tasks->spawn(restart_and_close(std::move(self)),
                             [](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
                                 if (outcome == core::TaskOutcome::failed && error) {
                                     log::log_exception(logger(), "重启服务任务失败", error);
                                 }
                             });
}

// The shared pointer keeps the screen alive across the wait, but the screen may have been
// unmounted meanwhile; then nothing is shown or dismissed.
asio::awaitable<void> LLMConfigScreen::restart_and_close(std::shared_ptr<LLMConfigScreen> self) {
    const auto [ok, errors] = co_await deploy::LLMSystemConfig::restart_services();
    LLMConfigScreen& screen = *self;
    if (!screen.is_mounted()) {
        co_return;
    }
    if (ok) {
        screen.app()->notify("服务重启成功");
    } else {
        std::string text = "服务重启失败:";
        for (const auto& error : errors) {
            text += "\n" + error;
        }
        screen.app()->notify(text, "", tui::Severity::Error);
        // Must come before dismiss, whose callback ends the app; report_result writes the errors
        // out afterwards. In an app of another type they are only shown as a notification.
        if (auto* tool = dynamic_cast<LLMConfigApp*>(screen.app())) {
            tool->restart_errors = errors;
        }
    }
    // The save stands even when a restart failed.
    screen.dismiss(true);
}

// The binding sets interrupted because llm_config goes by that flag, not by the 130: it prints the
// cancellation and returns 1.
LLMConfigApp::LLMConfigApp(asio::io_context* io) : tui::App(io) {
    set_title(std::string(TITLE));
    bind({"ctrl+c",
          "退出",
          [this] {
              interrupted = true;
              exit(130);
          },
          false,
          true,
          {},
          {}});
}

void LLMConfigApp::on_mount() {
    push_screen(std::make_shared<LLMConfigScreen>(), [this](const std::any& result) {
        // The pointer form of any_cast gives null for an empty result or another type instead of
        // throwing, so only a bool that is true counts as saved.
        const bool* saved = std::any_cast<bool>(&result);
        config_result = saved && *saved;
        exit();
    });
}

// An unset config_result counts as cancelled, and a cancelled run without restart errors returns
// 0. The flush puts the result line out before the errors, which go to another stream.
int report_result(const LLMConfigApp& app, std::ostream& out, std::ostream& err) {
    out << (app.config_result.value_or(false) ? "✓ LLM 配置更新完成\n" : "配置更新已取消\n");
    out.flush();
    if (app.restart_errors.empty()) {
        return 0;
    }
    // The files are saved, but the services do not run with them.
    err << "mrn: 错误: 服务重启失败:\n";
    for (const auto& error : app.restart_errors) {
        err << "  - " << error << "\n";
    }
    return 1;
}

// The prerequisites are checked before the window opens, so their errors can go to stderr as plain
// lines. An interrupted run returns 1 without report_result; exceptions from loading the
// stylesheet or from the run end in the catch block, also with 1.
int llm_config(const std::filesystem::path& stylesheet) {
    logger().info("启动 LLM 配置工具");
    try {
        const auto [ready, errors] = deploy::LLMSystemConfig::check_prerequisites(::geteuid() == 0);
        if (!ready) {
            std::cerr << "mrn: 错误: 无法启动 LLM 配置工具\n";
            for (const auto& error : errors) {
                std::cerr << "  - " << error << "\n";
            }
            return 1;
        }
        LLMConfigApp app;
        app.load_stylesheet(stylesheet);
        app.run();
        if (app.interrupted) {
            std::cerr << "\n配置已取消\n";
            return 1;
        }
        return report_result(app, std::cout, std::cerr);
    } catch (const std::exception& e) {
        log::log_exception(logger(), "LLM 配置工具发生异常", e);
        std::cerr << "mrn: 错误: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace mrn::app::llm_config
