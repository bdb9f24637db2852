/*
 * Checks the operating system and the administrator rights as soon as the screen is mounted, and
 * unlocks the way to the deployment form when both are in order. Mounting starts one coroutine
 * that runs the checks in turn, while the screen stays usable. Each verdict goes through one
 * helper, which records it and updates its row, and the continue button is decided from the
 * recorded verdicts at the end. Unmounting cancels the coroutine.
 */
#include "app/init/env_check.h"

#include "app/dialogs/common.h"
#include "app/init/config_screen.h"
#include "core/async.h"
#include "core/failure.h"
#include "deploy/service.h"
#include "log/manager.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/static.h"

namespace mrn::app::init {

namespace {

log::Logger& logger() { return log::get_logger("app.init"); }

// The ids are built from `which`, so "os" gives "os_status" and "os_desc". show_result() builds
// the same names, and the suffixes have to match in both places.
std::shared_ptr<tui::Widget> check_row(const std::string& which, const std::string& description) {
    auto row = tui::with(std::make_shared<tui::Horizontal>(), "", {"check-item"});
    row->mount(tui::with(std::make_shared<tui::Static>(""), which + "_status", {"check-status"}));
    row->mount(tui::with(std::make_shared<tui::Static>(description), which + "_desc", {"check-description"}));
    return row;
}

}  // namespace

// `service` is declared before context_ in the class and is therefore initialized first. In the
// other order new_service() would be called through a pointer already moved from. The context must
// not be null.
EnvironmentCheckScreen::EnvironmentCheckScreen(InitContextPtr context)
    : service(context->new_service()), context_(std::move(context)) {
    add_type("EnvironmentCheckScreen");
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        m.stop();
        const std::string& id = m.button->id();
        if (id == "continue") {
            app()->push_screen(std::make_shared<DeploymentConfigScreen>(context_));
        } else if (id == "back") {
            dismiss();
        } else if (id == "exit") {
            app()->exit();
        }
    });
    bind("escape", "返回", [this] { dismiss(); });
}

// Defined here, where deploy/service.h is included, because destroying the unique_ptr member needs
// the complete DeploymentService type.
EnvironmentCheckScreen::~EnvironmentCheckScreen() = default;

void EnvironmentCheckScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"check-container"}));
    box->mount(tui::with(std::make_shared<tui::Static>("环境检查"), "", {"check-title"}));
    box->mount(check_row("os", "检查操作系统类型..."));
    box->mount(check_row("sudo", "检查管理员权限..."));
    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"button-row"}));
    auto go_on = buttons->mount(tui::with(std::make_shared<tui::Button>("继续配置", tui::ButtonVariant::Success),
                                          "continue", {"continue-button"}));
    // Stays disabled until run_checks() has both verdicts.
    go_on->set_disabled(true);
    buttons->mount(
        tui::with(std::make_shared<tui::Button>("返回", tui::ButtonVariant::Primary), "back", {"back-button"}));
    buttons->mount(
        tui::with(std::make_shared<tui::Button>("退出", tui::ButtonVariant::Error), "exit", {"exit-button"}));
}

void EnvironmentCheckScreen::on_mount() {
    // The continue button is still disabled, so the focus starts on one that can be pressed while
    // the checks run.
    set_focus(find("back"));
    // The task set doubles as a marker that the checks were started; a second mount does not run
    // them again.
    if (tasks_) {
        return;
    }
    tasks_ = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    // The coroutine gets its own shared pointer, which keeps the screen alive while it is
    // suspended.
    auto self = std::static_pointer_cast<EnvironmentCheckScreen>(shared_from_this());
    tasks_->spawn(run_checks(std::move(self)),
                  [this](core::TaskId, core::TaskOutcome outcome, std::exception_ptr error) {
                      if (outcome != core::TaskOutcome::failed || !error) {
                          return;
                      }
                      log::log_exception(logger(), "环境检查过程中发生异常", error);
                      // The failure is logged in either case, but the notification needs a screen
                      // that is still mounted.
                      if (is_mounted()) {
                          app()->notify("环境检查过程中发生异常: " + core::describe(error), "", tui::Severity::Error);
                      }
                  });
}

void EnvironmentCheckScreen::on_unmount() {
    if (tasks_) {
        tasks_->cancel_all();
    }
}

bool EnvironmentCheckScreen::on_key(const tui::KeyEvent& k) { return dialogs::move_among_buttons(*this, k.key); }

void EnvironmentCheckScreen::show_result(const std::string& which, bool ok, const std::string& description) {
    // The verdict is recorded even if the row's widgets are not found, since the continue button
    // depends on this map and not on the display.
    check_results[which] = ok;
    if (auto* status = query_one<tui::Static>(which + "_status")) {
        status->update(ok ? "✓" : "✗");
        // The opposite class is removed first, so a row whose verdict changes never carries both.
        status->remove_class(ok ? "-failed" : "-passed");
        status->add_class(ok ? "-passed" : "-failed");
    }
    if (auto* desc = query_one<tui::Static>(which + "_desc")) {
        desc->update(description);
    }
}

asio::awaitable<void> EnvironmentCheckScreen::run_checks(std::shared_ptr<EnvironmentCheckScreen> self) {
    EnvironmentCheckScreen& screen = *self;
    // An exception here counts as a failed check and does not end the coroutine, so the user still
    // learns the result of the second one.
    try {
        const bool kestova = screen.service->detect_kestova();
        screen.show_result("os", kestova, kestova ? "操作系统: Kestova (支持)" : "操作系统: 非 Kestova (不支持)");
    } catch (const std::exception& e) {
        screen.show_result("os", false, std::string("操作系统检查失败: ") + e.what());
    }
    // capture() hands back an exception as a value, so a failure can be shown in the row.
    auto sudo = co_await core::capture(screen.service->check_sudo_privileges());
    // A cancellation is passed on instead of being shown as a failed permission check.
    sudo.rethrow_if_cancelled();
    if (!sudo.ok()) {
        screen.show_result("sudo", false, "权限检查失败: " + core::describe(sudo.error));
    } else {
        screen.show_result("sudo", *sudo.value, *sudo.value ? "管理员权限: 可用" : "管理员权限: 不可用 (需要 sudo)");
    }
    screen.checks_done = true;
    // Both keys have been written by now on every path that gets here. With "os" true and "sudo"
    // false, ready is false and the button stays disabled.
    const bool ready = screen.check_results["os"] && screen.check_results["sudo"];
    if (auto* go_on = screen.query_one<tui::Button>("continue")) {
        go_on->set_disabled(!ready);
        if (ready) {
            // Moved only after the button is enabled; when a check failed, the focus stays where
            // the user has it.
            screen.set_focus(go_on);
        }
    }
}

}  // namespace mrn::app::init
