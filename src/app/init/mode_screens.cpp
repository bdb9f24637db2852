/*
 * Offers the choice between connecting to a running service and deploying a new one, and handles
 * the connection itself. Each edit of the URL or token withdraws the earlier verdict, cancels any
 * pending or running check and, after a pause in typing, starts a new one. A successful check
 * enables the connect button, and pressing it saves the values and ends the program. The flag
 * `is_validated` links the two halves: it is true only while the fields still hold what was
 * checked.
 */
#include "app/init/mode_screens.h"

#include "app/dialogs/common.h"
#include "app/init/env_check.h"
#include "app/model_form/model_form.h"
#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/known_secrets.h"
#include "core/text.h"
#include "log/manager.h"
#include "tool/validators.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app::init {

namespace {

log::Logger& logger() { return log::get_logger("app.init"); }

// The style classes that exclude one another on the status line. set_status() clears all of them
// before it adds one, so a new style has to be listed here or it would remain after the next
// change.
constexpr std::string_view STATUS_STYLES[] = {"-validating", "-valid", "-invalid"};

}  // namespace

ModeOptionButton::ModeOptionButton(std::string label) : tui::Button(std::move(label)) { add_type("ModeOptionButton"); }

// The option labels hold a heading, a blank line and a description. The text is split at its line
// breaks first and each line is then wrapped to the width, so the blank line survives on narrow
// terminals.
tui::Lines ModeOptionButton::render_lines(int width) { return tui::wrap_lines(tui::plain_lines(label()), width); }

// --- mode choice ------------------------------------------------------------

InitializationModeScreen::InitializationModeScreen(InitContextPtr context) : context_(std::move(context)) {
    add_type("InitializationModeScreen");
    // Both choices are pushed on top of this screen with the shared context, so going back from
    // either returns to the choice.
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        m.stop();
        const std::string& id = m.button->id();
        if (id == "connect_existing") {
            app()->push_screen(std::make_shared<ConnectExistingServiceScreen>(context_));
        } else if (id == "deploy_new") {
            app()->push_screen(std::make_shared<EnvironmentCheckScreen>(context_));
        } else if (id == "exit") {
            app()->exit();
        }
    });
    // This is the assistant's first screen, so Escape leaves the program instead of dismissing it.
    bind("escape", "退出", [this] { app()->exit(); });
}

void InitializationModeScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"mode-container"}));
    box->mount(tui::with(std::make_shared<tui::Static>("Mirrane 初始化"), "", {"mode-title"}));
    box->mount(tui::with(std::make_shared<tui::Static>("请选择您的初始化方式："), "", {"mode-description"}));
    auto options = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"options-row"}));
    options->mount(
        tui::with(std::make_shared<ModeOptionButton>("连接现有服务\n\n输入现有服务的 URL 和 Token 即可连接使用"),
                  "connect_existing", {"mode-option"}));
    options->mount(tui::with(std::make_shared<ModeOptionButton>("部署新服务\n\n在本机部署全新的服务环境和配置"),
                             "deploy_new", {"mode-option"}));
    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"mode-button-row"}));
    buttons->mount(
        tui::with(std::make_shared<tui::Button>("退出", tui::ButtonVariant::Error), "exit", {"exit-button"}));
}

void InitializationModeScreen::on_mount() { set_focus(find("connect_existing")); }

bool InitializationModeScreen::on_key(const tui::KeyEvent& k) { return dialogs::move_among_buttons(*this, k.key); }

// --- connect ------------------------------------------------------------------

ConnectExistingServiceScreen::ConnectExistingServiceScreen(InitContextPtr context) : context_(std::move(context)) {
    add_type("ConnectExistingServiceScreen");
    // Handles both inputs alike: a changed token makes the last check as worthless as a changed
    // URL does.
    on<tui::Input::Changed>([this](tui::Input::Changed& m) {
        m.stop();
        on_input_changed();
    });
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        m.stop();
        const std::string& id = m.button->id();
        if (id == "connect") {
            on_connect_pressed();
        } else if (id == "back") {
            dismiss();
        } else if (id == "exit") {
            app()->exit();
        }
    });
    // Escape goes back to the mode choice, ctrl+q leaves the program.
    bind("escape", "返回", [this] { dismiss(); });
    bind("ctrl+q", "退出", [this] { app()->exit(); });
}

ConnectExistingServiceScreen::~ConnectExistingServiceScreen() = default;

void ConnectExistingServiceScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::VerticalScroll>(), "", {"connect-container"}));
    box->mount(tui::with(std::make_shared<tui::Static>("连接现有 Mirrane 服务"), "", {"connect-title"}));
    box->mount(
        tui::with(std::make_shared<tui::Static>("请输入您的 Mirrane 服务连接信息："), "", {"connect-description"}));
    box->mount(form_row("服务 URL:",
                        tui::with(std::make_shared<tui::Input>("", "例如：http://your-server:8002"), "service_url")));
    box->mount(form_row("Access Token:",
                        tui::with(std::make_shared<tui::Input>("", "可选，您的访问令牌", true), "access_token")));
    box->mount(tui::with(std::make_shared<tui::Static>("未验证"), "validation_status", {"validation-status"}));
    box->mount(tui::with(std::make_shared<tui::Static>("提示：\n"
                                                       "• 服务 URL 通常以 http:// 或 https:// 开头\n"
                                                       "• Access Token 为可选项，如果服务无需认证可留空\n"
                                                       "• 如有 Token，可以从 Mirrane 管理界面获取\n"
                                                       "• 系统会自动验证连接并保存配置"),
                         "", {"help-text"}));
    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"mode-button-row"}));
    auto connect =
        buttons->mount(tui::with(std::make_shared<tui::Button>("连接并保存", tui::ButtonVariant::Success), "connect"));
    // Enabled only by a check that succeeded, and disabled again by the next edit.
    connect->set_disabled(true);
    buttons->mount(tui::with(std::make_shared<tui::Button>("返回", tui::ButtonVariant::Primary), "back"));
    buttons->mount(tui::with(std::make_shared<tui::Button>("退出", tui::ButtonVariant::Error), "exit"));
}

void ConnectExistingServiceScreen::on_mount() {
    // Created here because the executor comes from the app; a later mount reuses the same set.
    if (!tasks_) {
        tasks_ = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    }
    set_focus(find("service_url"));
}

// Stops a waiting timer as well as a running check, so neither goes on working for a closed
// screen.
void ConnectExistingServiceScreen::on_unmount() { cancel_check(); }

bool ConnectExistingServiceScreen::on_key(const tui::KeyEvent& k) { return dialogs::move_among_buttons(*this, k.key); }

std::string ConnectExistingServiceScreen::field(const std::string& id) const {
    // The cast is needed because query_one() is not const; the widget is only read.
    const auto* in = const_cast<ConnectExistingServiceScreen*>(this)->query_one<tui::Input>(id);
    return in ? std::string(core::strip(in->value())) : std::string();
}

// A check is either still waiting for its timer or already running as a task, and both stages have
// to be stopped. Clearing the two ids makes a repeated call harmless.
void ConnectExistingServiceScreen::cancel_check() {
    if (timer_) {
        cancel_timer(*timer_);
        timer_.reset();
    }
    if (task_ && tasks_) {
        tasks_->cancel(*task_);
    }
    task_.reset();
}

// The old check is cancelled before anything else, so that its late result cannot enable the
// button for text that has since changed.
void ConnectExistingServiceScreen::on_input_changed() {
    cancel_check();
    // What was checked is no longer what would be saved.
    is_validated = false;
    if (auto* connect = query_one<tui::Button>("connect")) {
        connect->set_disabled(true);
    }
    // Without a URL there is nothing to check, so a token alone starts no request. The button
    // stays disabled in that case.
    if (field("service_url").empty() || !is_mounted()) {
        return;
    }
    // Each edit cancels the previous timer, so ten quick keystrokes lead to one check,
    // DEBOUNCE_DELAY after the last of them.
    timer_ = set_timer(DEBOUNCE_DELAY, [this] {
        // The timer has fired, so its id is dropped and cancel_check() does not try to cancel it
        // later.
        timer_.reset();
        if (!tasks_) {
            return;
        }
        // Keeps the screen alive for as long as the coroutine runs.
        auto self = std::static_pointer_cast<ConnectExistingServiceScreen>(shared_from_this());
        // The coroutine reports a failed request on the screen itself; this handler logs what
        // still escapes from it. A cancelled check ends silently.
        task_ = tasks_->spawn(_validate_connection(std::move(self)),
                              [](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
                                  if (outcome == core::TaskOutcome::failed && error) {
                                      log::log_exception(logger(), "连接验证任务失败", error);
                                  }
                              });
    });
}

// Shows one line of text with exactly one of the status styles. Masking works only for secrets
// registered beforehand, which _validate_connection() does before its first request.
void ConnectExistingServiceScreen::set_status(const std::string& text, const std::string& style) {
    auto* line = query_one<tui::Static>("validation_status");
    if (!line) {
        return;
    }
    // The server's words may echo the token.
    line->update(core::mask_known_secrets(text));
    for (auto s : STATUS_STYLES) {
        line->remove_class(std::string(s));
    }
    line->add_class(style);
}

asio::awaitable<void> ConnectExistingServiceScreen::_validate_connection(
    std::shared_ptr<ConnectExistingServiceScreen> self) {
    // `self` owns the screen for the coroutine's lifetime; the reference is just a shorter way to
    // reach it.
    ConnectExistingServiceScreen& screen = *self;
    auto* connect = screen.query_one<tui::Button>("connect");
    screen.set_status("验证连接中...", "-validating");
    connect->set_disabled(true);
    // Repeated here so that the flag is false for the whole duration of the request, however the
    // coroutine was started.
    screen.is_validated = false;
    // Registered before the request is sent, so an answer that quotes the token is already masked
    // when it reaches the status line.
    core::remember_secret(screen.field("access_token"));
    // The fields are read when the timer fires, not when the edit happened, so the check covers
    // the text as it stands now.
    auto checked = co_await core::capture(
        tool::validate_mrn_connection(screen.field("service_url"), screen.field("access_token")));
    // A newer edit or the closing of the screen cancels the check. Passing that on here keeps an
    // outdated answer from touching the status, the button or the flag.
    checked.rethrow_if_cancelled();
    // Covers a request that finished normally although the screen was closed in the meantime.
    if (!screen.is_mounted()) {
        co_return;
    }
    // Two kinds of failure are told apart: here the check itself threw, while below it completed
    // and reported that the connection does not work. Both leave the button disabled and the flag
    // false.
    if (!checked.ok()) {
        const std::string e = core::describe(checked.error);
        screen.set_status("✗ 验证异常: " + e, "-invalid");
        screen.app()->notify("验证过程中出现异常: " + e, "", tui::Severity::Error);
        co_return;
    }
    const tool::ConnectionResult& result = *checked.value;
    if (result.success) {
        screen.set_status("✓ " + result.message, "-valid");
        // The button and the flag change together, with no suspension between them, so a press
        // cannot find one without the other.
        connect->set_disabled(false);
        screen.is_validated = true;
        screen.app()->notify("连接验证成功");
    } else {
        screen.set_status("✗ " + result.message, "-invalid");
        screen.app()->notify("连接验证失败: " + result.message, "", tui::Severity::Error);
    }
}

void ConnectExistingServiceScreen::on_connect_pressed() {
    // Guards the save independently of the button's state, so values that did not pass a check are
    // not written.
    if (!is_validated) {
        app()->notify("请等待连接验证完成", "", tui::Severity::Warning);
        return;
    }
    try {
        // Reading the fields again is fine because an edit would have cleared is_validated: what
        // is saved is what was checked.
        _save_configuration(field("service_url"), field("access_token"));
    } catch (const std::exception& e) {
        // After a failed save the screen stays open with its input, and the user can press the
        // button again.
        app()->notify(std::string("保存配置时发生错误: ") + e.what(), "", tui::Severity::Error);
        return;
    }
    app()->notify("配置已保存，初始化完成！");
    app()->exit();
}

void ConnectExistingServiceScreen::_save_configuration(const std::string& url, const std::string& token) {
    // One function fills both the global template and the user's configuration, so the two cannot
    // drift apart. It also selects the MIRRANE backend, without which the new URL and token would
    // not be the ones in use.
    auto set_values = [&](config::ConfigModel& data) {
        data.mirrane.base_url = url;
        data.mirrane.api_key = token;
        data.backend = config::Backend::MIRRANE;
    };
    try {
        // The global template is an extra for root and is only attempted. Whether it reports false
        // or throws, `written` stays false, a warning is logged and the user's own configuration
        // is still saved.
        if (context_->root()) {
            logger().info("检测到 root 用户，将同时更新全局模板和当前配置");
            bool written = false;
            try {
                auto deployment_manager = config::ConfigManager::create_deployment_manager();
                set_values(deployment_manager.data);
                written = deployment_manager.create_global_template();
            } catch (const std::exception& e) {
                log::log_exception(logger(), "创建全局配置模板失败", e);
            }
            if (!written) {
                logger().warning("创建全局配置模板失败，但会继续保存用户配置");
            }
        }
        config::ConfigManager user_manager;
        // The same function is passed as the change to apply, and a failure here does count: it
        // leaves through the outer handler.
        user_manager.update(set_values);
        // Only the URL is logged; the token is left out.
        logger().info("配置已保存: URL=%s", url);
    } catch (const std::exception& e) {
        log::log_exception(logger(), "保存配置时发生错误", e);
        // Logged here and passed on, so that on_connect_pressed() can tell the user and does not
        // exit as if the save had worked.
        throw;
    }
}

}  // namespace mrn::app::init
