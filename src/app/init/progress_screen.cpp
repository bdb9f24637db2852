/*
 * Runs one deployment as a background task and mirrors it into a step label, a log and four
 * buttons. Mounting starts the task: _execute_deployment checks the dependencies, then deploys,
 * and both phases report through _on_progress_update. deployment_task is set for as long as the
 * task lives and decides what cancelling, retrying and ctrl+c do. A cancellation only asks the
 * task to stop; on_task_done completes it.
 */
#include "app/init/progress_screen.h"

#include <algorithm>

#include "app/dialogs/common.h"
#include "app/init/deployment_app.h"
#include "core/async.h"
#include "core/failure.h"
#include "deploy/service.h"
#include "log/manager.h"
#include "tui/text/markup.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/header.h"
#include "tui/widgets/log_view.h"
#include "tui/widgets/static.h"

namespace mrn::app::init {

namespace {

log::Logger& logger() { return log::get_logger("app.init"); }

constexpr const char* BUTTON_IDS[] = {"finish", "retry", "reconfigure", "cancel"};

}  // namespace

// service is declared before context_ and so initialised first, while context still holds its
// pointer; with the two swapped, new_service() would be called on a moved-from one.
DeploymentProgressScreen::DeploymentProgressScreen(deploy::DeploymentConfig record, InitContextPtr context)
    : config(std::move(record)), service(context->new_service()), context_(std::move(context)) {
    add_type("DeploymentProgressScreen");
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        m.stop();
        const std::string& id = m.button->id();
        if (id == "cancel") {
            cancel_deployment();
        } else if (id == "retry") {
            retry_deployment();
        } else if (id == "reconfigure") {
            dismiss();
        } else if (id == "finish") {
            app()->exit();
        }
    });
}

DeploymentProgressScreen::~DeploymentProgressScreen() = default;

void DeploymentProgressScreen::compose() {
    auto box = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"progress-container"}));
    box->mount(std::make_shared<tui::Header>(false));
    auto progress = box->mount(tui::with(std::make_shared<tui::Vertical>(), "", {"progress-section"}));
    progress->mount(tui::with(std::make_shared<tui::Static>("部署进度:"), "progress_label"));
    progress->mount(tui::with(std::make_shared<tui::Static>("准备开始部署..."), "step_label"));
    auto log_box = box->mount(tui::with(std::make_shared<tui::Container>(), "", {"log-section"}));
    auto log = log_box->mount(tui::with(std::make_shared<tui::LogView>(true, true), "deployment_log"));
    // As long as a chatty installer runs: the newest lines, as the state
    // keeps them.
    log->set_cap(service->state.max_log_lines, service->state.max_log_bytes, [](size_t dropped) {
        tui::Line note;
        note.append("… " + std::to_string(dropped) + " 行已省略");
        return note;
    });
    log_ = log.get();
    auto buttons = box->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"button-section"}));
    buttons->mount(tui::with(std::make_shared<tui::Button>("完成", tui::ButtonVariant::Success), "finish"));
    buttons->mount(tui::with(std::make_shared<tui::Button>("重试", tui::ButtonVariant::Warning), "retry"));
    buttons->mount(tui::with(std::make_shared<tui::Button>("重新配置", tui::ButtonVariant::Primary), "reconfigure"));
    buttons->mount(tui::with(std::make_shared<tui::Button>("取消部署", tui::ButtonVariant::Error), "cancel"));
}

void DeploymentProgressScreen::on_mount() {
    if (!tasks_) {
        tasks_ = std::make_unique<core::TaskSet>(app()->io_context().get_executor());
    }
    // Set before the start, because a start that throws switches to the failed buttons itself and
    // must have the last word.
    set_buttons(Buttons::Running);
    _start_deployment();
}

void DeploymentProgressScreen::on_unmount() {
    // Leaving the program (or this screen) while a script runs must not
    // leave the script running.
    if (deployment_task) {
        service->cancel_deployment();
    }
    if (tasks_) {
        tasks_->cancel_all();
    }
}

bool DeploymentProgressScreen::on_key(const tui::KeyEvent& k) {
    if (k.key == "escape" && !running()) {
        dismiss();  // back to the form, as "重新配置"
        return true;
    }
    return dialogs::move_among_buttons(*this, k.key);
}

void DeploymentProgressScreen::set_buttons(Buttons which) {
    if (auto* assistant = dynamic_cast<DeploymentApp*>(app())) {
        assistant->note_deployment(which != Buttons::Running, which == Buttons::Succeeded);
    }
    // Rows follow the Buttons enum, columns BUTTON_IDS. Failed is row 2, {false, true, true,
    // true}: "finish" is disabled, the other three are usable and first_enabled becomes "retry". A
    // cancelled run uses this row too.
    const bool enabled[4][4] = {{false, false, false, true}, {true, false, false, false}, {false, true, true, true}};
    const auto row = static_cast<size_t>(which);
    tui::Widget* first_enabled = nullptr;
    for (size_t i = 0; i < 4; ++i) {
        if (auto* button = query_one<tui::Button>(BUTTON_IDS[i])) {
            button->set_disabled(!enabled[row][i]);
            if (enabled[row][i] && !first_enabled) {
                first_enabled = button;
            }
        }
    }
    // The focus goes to the first usable button unless it is on one already
    // (a disabled button hands it on to whatever comes next).
    auto* current = dynamic_cast<tui::Button*>(focused());
    if (!current || current->disabled()) {
        set_focus(first_enabled);
    }
}

void DeploymentProgressScreen::set_step(const std::string& text) {
    if (auto* step = query_one<tui::Static>("step_label")) {
        step->update(text);
    }
}

// One line of markup may give several display lines. Callers with error or exception text escape
// it first, as its brackets could be read as tags.
void DeploymentProgressScreen::write_log(const std::string& line, const char* colour, bool bold) {
    if (!log_) {
        return;
    }
    tui::Style base;
    if (colour) {
        base.fg = tui::parse_color(colour).value_or(tui::Color::unset());
    }
    if (bold) {
        base.attrs |= tui::kBold;
    }
    tui::Lines lines;
    try {
        lines = tui::parse_markup(line, base);
    } catch (const tui::MarkupError&) {
        lines = tui::plain_lines(line, base);
    }
    for (auto& l : lines) {
        log_->write_line(std::move(l));
    }
}

// Works by counting: shown_lines_ holds how many lines of each state had been reported at the last
// call, and the difference to total_lines() is still to be drawn. Positions in output_log would
// not do, since they shift when old lines are dropped.
void DeploymentProgressScreen::_on_progress_update(const deploy::DeploymentState& state) {
    // What a stopping script still reports never overwrites "部署已取消".
    if (!is_mounted() || deployment_cancelled) {
        return;
    }
    set_step("步骤 " + std::to_string(state.current_step) + "/" + std::to_string(state.total_steps) + ": " +
             state.current_step_name);
    const auto& lines = state.output_log;
    const size_t total = state.total_lines();
    size_t seen = 0;
    // A stored count above the total means the log was cleared, so the count no longer applies.
    if (const auto found = shown_lines_.find(&state); found != shown_lines_.end() && found->second <= total) {
        seen = found->second;
    } else {
        // A new state or a cleared log: its lines are all new, except one
        // that repeats the line shown last.
        seen = !lines.empty() && lines.front() == latest_log ? 1 : 0;
    }
    // The new lines are the last ones (the state keeps only its newest).
    const size_t kept = lines.size() - (state.omitted_lines > 0 ? 1 : 0);
    // With 51 entries, total 120 and seen 117, 3 lines are new and drawing starts at index 48. If
    // 80 were new instead, min() gives kept, which is 50 because one entry is left out once lines
    // have been omitted, and drawing starts at index 1.
    for (size_t i = lines.size() - std::min(total - seen, kept); i < lines.size(); ++i) {
        const std::string& line = lines[i];
        const bool ok = line.starts_with("✓");
        const bool failed = line.starts_with("✗");
        write_log(line, ok ? "green" : failed ? "red" : nullptr);
        latest_log = line;
    }
    shown_lines_[&state] = total;
}

// Needs tasks_ from on_mount and no task running. If the start throws, deployment_task stays
// empty, so retrying from the failed buttons works.
void DeploymentProgressScreen::_start_deployment() {
    try {
        auto self = std::static_pointer_cast<DeploymentProgressScreen>(shared_from_this());
        deployment_task = tasks_->spawn(_execute_deployment(std::move(self)),
                                        [this](core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
                                            on_task_done(id, outcome, std::move(error));
                                        });
    } catch (const std::exception& e) {
        set_step("部署启动失败");
        write_log(tui::escape_markup(std::string("部署启动失败: ") + e.what()));
        set_buttons(Buttons::Failed);
    }
}

// capture turns an exception into a value. A cancellation is thrown on, so that the task ends as
// cancelled and on_task_done reports it; another error falls through to the common report at the
// end. A result of false returns earlier with its own message.
asio::awaitable<void> DeploymentProgressScreen::_execute_deployment(std::shared_ptr<DeploymentProgressScreen> self) {
    DeploymentProgressScreen& screen = *self;
    auto progress = [&screen](deploy::DeploymentState& state) { screen._on_progress_update(state); };
    screen.set_step("正在检查部署环境...");
    auto checked = co_await core::capture(screen.service->check_and_install_dependencies(progress));
    checked.rethrow_if_cancelled();
    std::exception_ptr failure = checked.error;
    if (checked.ok()) {
        const auto& [ok, errors] = *checked.value;
        if (!ok) {
            screen.set_step("环境检查失败");
            for (const auto& error : errors) {
                screen.write_log(tui::escape_markup("✗ " + error), "red");
            }
            screen.set_buttons(Buttons::Failed);
            co_return;
        }
        screen.set_step("正在执行部署...");
        // The map is keyed by address: a count left from the check could be taken for that of a
        // deployment state at the same address. latest_log is kept to catch a line repeated across
        // the two phases.
        screen.shown_lines_.clear();
        auto deployed = co_await core::capture(screen.service->deploy(screen.config, progress));
        deployed.rethrow_if_cancelled();
        failure = deployed.error;
        if (deployed.ok()) {
            if (*deployed.value) {
                screen.set_step("部署完成！");
                screen.write_log("部署成功完成！", "green", true);
                screen.set_buttons(Buttons::Succeeded);
                screen.app()->notify("部署成功完成！");
            } else {
                screen.set_step("部署失败");
                screen.write_log("部署失败，请查看上面的错误信息", "red", true);
                screen.set_buttons(Buttons::Failed);
                screen.app()->notify("部署失败，可以重试或重新配置参数", "", tui::Severity::Error);
            }
            co_return;
        }
    }
    log::log_exception(logger(), "部署过程中发生异常", failure);
    screen.set_step("部署异常");
    screen.write_log(tui::escape_markup("部署过程中发生异常: " + core::describe(failure)), "red", true);
    screen.set_buttons(Buttons::Failed);
    screen.app()->notify("部署异常，可以重试或重新配置参数", "", tui::Severity::Error);
}

// An id other than the current one is ignored, so a late report cannot clear the task that
// followed. A normal end needs no text here, as _execute_deployment has shown its result.
void DeploymentProgressScreen::on_task_done(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
    if (deployment_task != id) {
        return;
    }
    deployment_task.reset();
    if (!is_mounted()) {
        return;
    }
    // Tested before the outcome: after ctrl+c the program exits with 130 even if the deployment
    // completed before the cancellation reached it.
    if (exit_when_stopped_) {
        app()->exit(130);
        return;
    }
    if (outcome == core::TaskOutcome::cancelled) {
        if (!deployment_cancelled) {
            deployment_cancelled = true;
            set_step("部署已取消");
            write_log("部署被取消");
        }
        set_buttons(Buttons::Failed);
    } else if (outcome == core::TaskOutcome::failed) {
        log::log_exception(logger(), "部署任务异常", error);
        set_step("部署异常");
        write_log(tui::escape_markup("部署异常: " + core::describe(error)));
        set_buttons(Buttons::Failed);
    }
}

// With no task running, as after a failure, the button leaves the program. Otherwise
// deployment_task stays set until on_task_done, while deployment_cancelled makes later progress
// reports be dropped and keeps on_task_done from writing a second message.
void DeploymentProgressScreen::cancel_deployment() {
    if (!deployment_task) {
        app()->exit();
        return;
    }
    service->cancel_deployment();
    tasks_->cancel(*deployment_task);
    deployment_cancelled = true;
    set_step("部署已取消");
    write_log("部署已被用户取消");
    // The buttons change when the task has ended (on_task_done).
    if (auto* cancel = query_one<tui::Button>("cancel")) {
        cancel->set_disabled(true);
    }
}

// Further calls while the task is ending change nothing and still return true. After a press of
// "cancel" the deployment is not cancelled again, only the exit is added.
bool DeploymentProgressScreen::interrupt() {
    if (!deployment_task) {
        return false;
    }
    if (!exit_when_stopped_) {
        exit_when_stopped_ = true;
        if (!deployment_cancelled) {
            cancel_deployment();
        }
        write_log("正在停止部署脚本，停止后退出...");
    }
    return true;
}

// What the last run left is reset before the start: with deployment_cancelled still true each
// report would be dropped, and an old latest_log could hide an equal first line of the new run.
// config and service are used again.
void DeploymentProgressScreen::retry_deployment() {
    if (deployment_task) {
        return;  // "重试" is offered only when nothing runs
    }
    if (log_) {
        log_->clear();
    }
    deployment_cancelled = false;
    latest_log.clear();
    shown_lines_.clear();
    set_step("");
    set_buttons(Buttons::Running);
    _start_deployment();
}

}  // namespace mrn::app::init
