#pragma once

// The deployment engine behind `mrn --init`: checks the machine, makes sure
// the installer package is present, runs its scripts with administrator
// rights, rewrites its templates, waits for the framework and, in light
// mode, sets up the MCP services and agents; every piece of progress goes
// into `state` and to the progress callback.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "deploy/commands.h"
#include "deploy/models.h"
#include "deploy/resources.h"

namespace mrn::core {
class ChildProcess;
}

namespace mrn::deploy {

// Called with the state itself (never a copy) after every change worth
// drawing; may be empty.
using ProgressCallback = std::function<void(DeploymentState&)>;

// (major, minor) of the host's Python runtime.
using PythonVersion = std::pair<int, int>;

class DeploymentService {
public:
    static constexpr int FRAMEWORK_PORT = 8002;
    static constexpr int WEB_PORT = 8080;

    DeploymentService();
    ~DeploymentService();
    DeploymentService(const DeploymentService&) = delete;
    DeploymentService& operator=(const DeploymentService&) = delete;

    // Whether the host runs Kestova (or its sibling dravik cloud kestos).
    [[nodiscard]] bool detect_kestova() const;
    // `sudo -n true` succeeds: sudo without a password prompt.
    asio::awaitable<bool> check_sudo_privileges();
    // Full mode needs Python 3.10 or later on the host (Kestova 24.03+).
    asio::awaitable<std::pair<bool, std::string>> check_python_version_for_deployment(DeploymentMode mode);
    // Kestova, the installer (installed with dnf when missing) and sudo,
    // reported on a temporary state of their own.
    asio::awaitable<std::pair<bool, std::vector<std::string>>> check_and_install_dependencies(
        ProgressCallback progress_callback = {});
    // One deployment run; false when it failed (the reason is in the log).
    // Only a cancellation of the caller passes on as an exception.
    asio::awaitable<bool> deploy(DeploymentConfig config, ProgressCallback progress_callback = {});
    // Ends the running installer script (SIGTERM); the caller also cancels
    // the task that runs deploy().
    void cancel_deployment();

    // The host's Python version as `python3 --version` on PATH prints it;
    // nothing when there is no python3 or its answer does not parse.
    asio::awaitable<std::optional<PythonVersion>> python_version();

    // The run's state; the states of the dependency check and of the
    // installer's installation take its log limits.
    DeploymentState state;
    DeploymentResourceManager resource_manager;
    // Every wait of the engine.
    SleepFn sleep = real_sleep();

private:
    // The table of the deployment's steps, what they run and the loop's
    // record of one run (all in service.cpp).
    struct Steps;

    void report(const ProgressCallback& callback);
    void log_and_report(const std::string& line, const ProgressCallback& callback);
    asio::awaitable<std::pair<bool, std::vector<std::string>>> _install_mirrane_installer(
        const ProgressCallback& callback);
    void _update_backend_url_config(const DeploymentConfig& config, DeploymentMode mode);
    asio::awaitable<bool> _execute_deployment_steps(const DeploymentConfig& config, DeploymentMode mode,
                                                    const ProgressCallback& callback);
    asio::awaitable<bool> _check_and_stop_old_service(const ProgressCallback& callback);
    void begin_step(int number, const char* name, const char* first_line, const ProgressCallback& callback);
    asio::awaitable<bool> _setup_deploy_mode(const DeploymentConfig& config);
    asio::awaitable<bool> _check_environment(DeploymentMode mode);
    asio::awaitable<bool> _run_installer_script(const char* relative_path, const char* script_name,
                                                const char* state_prefix, const char* log_message,
                                                const ProgressCallback& callback);
    asio::awaitable<bool> _run_script(const std::filesystem::path& script_path, const std::string& script_name,
                                      const ProgressCallback& callback);
    asio::awaitable<void> _heartbeat(ProgressCallback callback);
    asio::awaitable<bool> _generate_config_files(const DeploymentConfig& config);
    asio::awaitable<void> _update_env_file(const DeploymentConfig& config);
    asio::awaitable<void> _update_config_toml(const DeploymentConfig& config);
    asio::awaitable<void> _write_template(const std::filesystem::path& path, std::string content,
                                          const char* backup_error, const char* write_error);
    asio::awaitable<bool> _run_agent_init(const DeploymentConfig& config, const ProgressCallback& callback);
    asio::awaitable<bool> _check_framework_health(const std::string& host, int port, const ProgressCallback& callback);
    asio::awaitable<bool> _check_service_status(const ProgressCallback& callback);
    asio::awaitable<bool> _check_api_ready(const std::string& host, int port, const ProgressCallback& callback);
    void _create_global_config_template(const DeploymentConfig& config);

    // The installer script that runs now, or null.
    std::shared_ptr<core::ChildProcess> _process;
    std::optional<PythonVersion> python_version_;
    bool python_version_known_ = false;
};

}  // namespace mrn::deploy
