#pragma once

// The deployment assistant behind `mrn --init`: a full-screen program of its
// own that either connects the terminal to a running framework service or
// deploys a new one on this machine.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "tui/tree/app.h"

namespace mrn::deploy {
class DeploymentService;
}

namespace mrn::app::init {

// What the assistant's screens share: where each engine comes from and
// whether this run has administrator rights.
struct InitContext {
    // A new engine; empty for the real one (tests give theirs instant waits).
    std::function<std::unique_ptr<deploy::DeploymentService>()> make_service;
    // Empty: the effective user id is 0.
    std::function<bool()> is_root;

    [[nodiscard]] std::unique_ptr<deploy::DeploymentService> new_service() const;
    [[nodiscard]] bool root() const;
};

using InitContextPtr = std::shared_ptr<const InitContext>;

class DeploymentApp : public tui::App {
public:
    static constexpr std::string_view TITLE = "Mirrane 部署助手";

    explicit DeploymentApp(InitContextPtr context = nullptr, asio::io_context* io = nullptr);
    ~DeploymentApp() override;

    // Opens the mode choice.
    void on_mount() override;

    [[nodiscard]] const InitContextPtr& context() const { return context_; }

    // How the last deployment of this run ended: the exit status of
    // `mrn --init` is 1 when it failed and the user then left.
    void note_deployment(bool finished, bool succeeded) { deployment_failed_ = finished && !succeeded; }
    [[nodiscard]] bool deployment_failed() const { return deployment_failed_; }

private:
    InitContextPtr context_;
    bool deployment_failed_ = false;
};

// The entry of `mrn --init`: checks the user's configuration file, then runs
// the assistant until it quits. Returns the exit status: 0, or 1 after a
// failed deployment or a run-time error (logged and reported on standard
// error, e.g. without a terminal), or the window's own (130 after ctrl+c).
// Other errors are logged and passed on.
int backend_init(const std::filesystem::path& stylesheet);

}  // namespace mrn::app::init
