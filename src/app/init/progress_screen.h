#pragma once

// Runs one deployment and shows its steps and its log as they come; after
// a failure or a cancellation the user can retry with the same settings or
// go back to the form.

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/init/deployment_app.h"
#include "core/task_set.h"
#include "deploy/models.h"
#include "tui/tree/screen.h"

namespace mrn::tui {
class LogView;
}

namespace mrn::app::init {

class DeploymentProgressScreen : public tui::ModalScreen {
public:
    DeploymentProgressScreen(deploy::DeploymentConfig config, InitContextPtr context);
    ~DeploymentProgressScreen() override;

    void compose() override;
    void on_mount() override;
    void on_unmount() override;
    bool on_key(const tui::KeyEvent& k) override;

    void _start_deployment();
    // Draws the step and every log line added since the last call.
    void _on_progress_update(const deploy::DeploymentState& state);
    void cancel_deployment();
    void retry_deployment();
    // ctrl+c: a running deployment is cancelled as by "取消部署" and the
    // program exits with 130 once its script has been stopped (the stop
    // ladder: SIGTERM to its group, SIGKILL after the grace). False when
    // nothing runs and the program may exit at once.
    bool interrupt();

    [[nodiscard]] bool running() const { return deployment_task.has_value(); }

    deploy::DeploymentConfig config;
    std::unique_ptr<deploy::DeploymentService> service;
    std::optional<core::TaskId> deployment_task;
    bool deployment_cancelled = false;
    std::string latest_log;

private:
    enum class Buttons { Running, Succeeded, Failed };
    void set_buttons(Buttons which);
    void set_step(const std::string& text);
    // A line of the deployment's markup, in `colour` when given; text whose
    // markup does not parse is shown as it stands.
    void write_log(const std::string& line, const char* colour = nullptr, bool bold = false);
    void on_task_done(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error);
    static asio::awaitable<void> _execute_deployment(std::shared_ptr<DeploymentProgressScreen> self);

    InitContextPtr context_;
    // ctrl+c came while the deployment ran: exit when it has stopped.
    bool exit_when_stopped_ = false;
    std::unique_ptr<core::TaskSet> tasks_;
    tui::LogView* log_ = nullptr;
    // How many lines of each state of the running phase (the dependency
    // check, the deployment) are shown. The check's own state comes back
    // after the installer's has reported; a phase's states live as long as
    // the phase, so the record starts anew with each.
    std::map<const deploy::DeploymentState*, size_t> shown_lines_;
};

}  // namespace mrn::app::init
