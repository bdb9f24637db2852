/*
 * Runs a deployment of the backend as a fixed list of asynchronous steps and keeps the screen
 * informed while they run. deploy resets the shared state, walks the step table in order and stops
 * at the first step that returns false; the user's settings and the global template are written
 * only after all have passed. Steps add lines to the state, which the progress callback then
 * draws. Failures mostly become a "✗" line and false, while a cancellation is thrown on through
 * the callers. The running script is held in _process, where cancel_deployment can reach it.
 */
#include "deploy/service.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "config/manager.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/fs.h"
#include "core/http.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/task_set.h"
#include "core/text.h"
#include "deploy/agent.h"
#include "log/manager.h"

namespace mrn::deploy {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

log::Logger& logger() { return log::get_logger("deploy.service"); }

std::string lower(std::string_view text) { return core::ascii_lower(text); }

core::HttpRequest get_request(const std::string& url) {
    core::HttpRequest request;
    request.url = url;
    return request;
}

// Service name with its first letter upper case and the rest lower case.
std::string capitalised(std::string name) {
    name = lower(std::move(name));
    if (!name.empty()) {
        // The cast matters: std::toupper is undefined for a negative char. "mrn-rag" becomes
        // "Mrn-rag".
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

std::string version_text(const PythonVersion& v) { return std::to_string(v.first) + "." + std::to_string(v.second); }

// The command could not be run at all (no such program, no resources).
bool is_os_error(const std::exception_ptr& error) {
    try {
        // An exception_ptr shows its type only when it is thrown again. It must not be null here,
        // so callers ask only after a failure.
        std::rethrow_exception(error);
    } catch (const std::system_error&) {
        return true;
    } catch (...) {}
    return false;
}

// An empty server_ip still has to give a usable host, both for the health check and agent set-up
// and for the URL saved in the user's settings.
std::string host_or_local(const std::string& server_ip) { return server_ip.empty() ? "127.0.0.1" : server_ip; }

// Hands every line of the child's output to `on_line`: decoded with
// undecodable bytes dropped, trimmed, empty lines skipped, and with a turn
// of the loop after each line read so that the screen can draw.
asio::awaitable<void> read_output_lines(core::ChildProcess& child, const std::function<void(std::string)>& on_line) {
    for (;;) {
        // capture turns an exception into a result. A cancellation is thrown on before anything
        // else is looked at; otherwise it would be logged as a read error and taken for the end of
        // the output. The same order is used after the other captures in this file.
        auto piece = co_await core::capture(child.read_line());
        piece.rethrow_if_cancelled();
        if (!piece.ok()) {
            // A read error ends only the reading. The caller still waits for the process, and the
            // exit code decides whether it succeeded.
            logger().warning("读取进程输出时发生错误: %s", core::describe(piece.error));
            co_return;
        }
        // Two levels are unpacked here: piece.value is the captured result, and the line inside it
        // is empty once the output has ended.
        if (!*piece.value) {
            co_return;
        }
        std::string line = command_text(**piece.value);
        if (!line.empty()) {
            on_line(std::move(line));
        }
        co_await core::yield_to_loop();
    }
}

// Standard error is merged so that one reader sees both streams. In a process group of its own the
// child does not get a Ctrl-C typed at the terminal, so ending it is up to stop_child and
// cancel_deployment.
std::shared_ptr<core::ChildProcess> spawn(std::vector<std::string> argv, const asio::any_io_executor& executor,
                                          std::optional<std::string> working_directory = std::nullopt) {
    core::ProcessOptions options;
    options.argv = std::move(argv);
    options.merge_stderr = true;
    options.new_process_group = true;
    options.working_directory = std::move(working_directory);
    return core::ChildProcess::spawn(executor, std::move(options));
}

}  // namespace

DeploymentService::DeploymentService() = default;
DeploymentService::~DeploymentService() = default;

// Draws the state as it is now. Many steps add a line without calling this, and such a line
// appears with the next report or heartbeat.
void DeploymentService::report(const ProgressCallback& callback) {
    if (callback) {
        callback(state);
    }
}

void DeploymentService::log_and_report(const std::string& line, const ProgressCallback& callback) {
    state.add_log(line);
    report(callback);
}

// --- machine checks -------------------------------------------------------------

bool DeploymentService::detect_kestova() const {
    // Looks at os-release first and at the two release files only when os-release does not exist.
    // If neither names the system, the kernel's text decides, even when os-release was there. The
    // text is lowered before the search, so the names searched for must be lower case.
    try {
        const fs::path os_release = core::system_path("/etc/os-release");
        if (fs::exists(os_release)) {
            const std::string text = lower(core::read_file(os_release));
            if (text.find("kestova") != std::string::npos || text.find("dravik cloud kestos") != std::string::npos) {
                return true;
            }
        } else if (fs::exists(core::system_path("/etc/Kestova-release")) ||
                   fs::exists(core::system_path("/etc/dvk-release"))) {
            return true;
        }
        // Last resort: the kernel's own description (its release may name
        // the distribution).
        struct utsname host {};
        if (::uname(&host) == 0) {
            // A release of "5.10.0-60.kestova" on x86_64 gives "linux-5.10.0-60.kestova-x86_64",
            // which matches.
            const std::string platform = lower(std::string(host.sysname) + "-" + host.release + "-" + host.machine);
            return platform.find("kestova") != std::string::npos;
        }
        return false;
    } catch (const std::exception& e) {
        // A file that cannot be examined or read counts as "not detected", so the checks that call
        // this refuse the deployment instead of failing with an exception.
        logger().warning("检测操作系统时发生错误: %s", e.what());
        return false;
    }
}

asio::awaitable<bool> DeploymentService::check_sudo_privileges() {
    // Running `true` as root changes nothing and succeeds only if the rights are there. A command
    // that cannot be started at all also means no rights.
    auto ran = co_await core::capture(run_command(as_root(cmd("true"))));
    ran.rethrow_if_cancelled();
    co_return ran.ok() && ran.value->exit_code == 0;
}

asio::awaitable<std::optional<PythonVersion>> DeploymentService::python_version() {
    // The answer is kept for the life of this object, a failed lookup included, so a Python
    // installed later is not noticed by the same service.
    if (python_version_known_) {
        co_return python_version_;
    }
    auto ran = co_await core::capture(run_command(merged(cmd("python3", "--version"))));
    ran.rethrow_if_cancelled();
    std::optional<PythonVersion> version;
    if (ran.ok() && ran.value->exit_code == 0) {
        // "Python 3.9.18"
        const auto words = core::split_words(ran.value->output);
        if (words.size() >= 2 && words[0] == "Python") {
            int major = 0;
            int minor = 0;
            char dot = 0;
            // "3.9.18" is read as 3, "." and 9, and the rest is ignored. Reading numbers instead
            // of text is what lets 3.10 rank above 3.9 in the comparisons below.
            std::istringstream in{std::string(words[1])};
            if (in >> major >> dot >> minor && dot == '.') {
                version = PythonVersion{major, minor};
            }
        }
    }
    // Stored only after the cancellation check above, so an interrupted lookup is not remembered
    // as an unknown version.
    python_version_ = version;
    python_version_known_ = true;
    co_return version;
}

asio::awaitable<std::pair<bool, std::string>> DeploymentService::check_python_version_for_deployment(
    DeploymentMode mode) {
    const std::optional<PythonVersion> version = co_await python_version();
    if (!version) {
        logger().error("检查 Python 环境版本时发生错误: 无法运行 python3 --version 或无法识别其输出");
        co_return std::pair<bool, std::string>{false, "无法检查 Python 环境: 无法识别 python3 的版本"};
    }
    // Versions compare by major and then minor number, so 3.9 is below 3.10. An old Python rules
    // out only the full mode; an unknown version was already refused above for every mode.
    if (*version < PythonVersion{3, 10} && mode == DeploymentMode::full) {
        co_return std::pair<bool, std::string>{
            false,
            "当前 Kestova 版本低于 24.03 LTS，不支持全量部署模式。请使用轻量部署模式或升级到 Kestova 24.03+ 版本"};
    }
    co_return std::pair<bool, std::string>{true, "Python 环境版本 " + version_text(*version) + " 符合要求"};
}

asio::awaitable<std::pair<bool, std::vector<std::string>>> DeploymentService::check_and_install_dependencies(
    ProgressCallback progress_callback) {
    // The check runs apart from a deployment, so its lines go into a state of its own and leave
    // the shared one untouched. The log limits are copied so that both are cut in the same way.
    DeploymentState temporary;
    temporary.max_log_lines = state.max_log_lines;
    temporary.max_log_bytes = state.max_log_bytes;
    auto say = [&](const std::string& line) {
        if (progress_callback) {
            temporary.add_log(line);
            progress_callback(temporary);
        }
    };
    if (progress_callback) {
        temporary.current_step_name = "检查部署依赖";
    }
    say("正在检查部署环境依赖...");
    if (!detect_kestova()) {
        co_return std::pair<bool, std::vector<std::string>>{false, {"仅支持 Kestova 操作系统"}};
    }
    const std::optional<PythonVersion> version = co_await python_version();
    // Only a warning, because the mode is not known in this method.
    // check_python_version_for_deployment makes the decision once a deployment runs, and an
    // unknown version is passed over silently here.
    if (version && *version < PythonVersion{3, 10}) {
        say("⚠ 检测到 Python " + version_text(*version) + "，低于 3.10 版本将不支持全量部署模式");
    }
    if (!DeploymentResourceManager::check_installer_available()) {
        say("缺少 mirrane-installer 包，正在尝试安装...");
        // The installation reports through another temporary state, so the callback sees a fresh
        // log while it runs. On failure its messages are returned unchanged.
        auto installed = co_await _install_mirrane_installer(progress_callback);
        if (!installed.first) {
            co_return installed;
        }
    }
    const bool sudo = co_await check_sudo_privileges();
    if (!sudo) {
        co_return std::pair<bool, std::vector<std::string>>{false, {"需要管理员权限，请确保可以使用 sudo"}};
    }
    say("✓ 部署环境依赖检查完成");
    co_return std::pair<bool, std::vector<std::string>>{true, {}};
}

asio::awaitable<std::pair<bool, std::vector<std::string>>> DeploymentService::_install_mirrane_installer(
    const ProgressCallback& callback) {
    using Result = std::pair<bool, std::vector<std::string>>;
    DeploymentState temporary;
    temporary.max_log_lines = state.max_log_lines;
    temporary.max_log_bytes = state.max_log_bytes;
    auto say = [&](const std::string& line) {
        if (callback) {
            temporary.add_log(line);
            callback(temporary);
        }
    };
    say("正在安装 mirrane-installer...");
    std::vector<std::string> lines;
    // Declared outside the coroutine below so that the child can still be reached and stopped when
    // that coroutine ends by cancellation.
    std::shared_ptr<core::ChildProcess> child;
    // What the coroutine needs is passed as parameters and not captured, because the captures of a
    // coroutine lambda live in the closure and not in the coroutine's own frame. The other
    // coroutine lambdas in this file do the same.
    auto ran = co_await core::capture([](std::shared_ptr<core::ChildProcess>& process,
                                         std::function<void(std::string)> on_line) -> asio::awaitable<int> {
        const auto executor = co_await asio::this_coro::executor;
        std::vector<std::string> argv = as_root(cmd("dnf", "install", "-y", "mirrane-installer")).argv;
        process = spawn(std::move(argv), executor);
        co_await read_output_lines(*process, on_line);
        co_return co_await process->wait();
    }(child, [&](std::string line) {
                                          say("安装: " + line);
                                          lines.push_back(std::move(line));
                                      }));
    if (ran.cancelled()) {
        // After a cancellation the next co_await would throw at once. Switching cancellation off
        // lets stop_child finish, and the original cancellation is thrown on afterwards.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        if (child) {
            co_await stop_child(*child);
        }
        std::rethrow_exception(ran.error);
    }
    if (!ran.ok()) {
        log::log_exception(logger(), "安装 mirrane-installer 时发生异常", ran.error);
        co_return Result{false, {"安装过程中发生异常: " + core::describe(ran.error)}};
    }
    // Exit code 0 is not enough: dnf also returns it when the package is already installed, even
    // if its files have been removed. The paths are therefore checked again.
    if (*ran.value == 0) {
        if (DeploymentResourceManager::check_installer_available()) {
            say("✓ mirrane-installer 安装成功");
            co_return Result{true, {}};
        }
        co_return Result{false, {"mirrane-installer 安装后资源文件仍然缺失"}};
    }
    std::vector<std::string> errors{"安装 mirrane-installer 失败"};
    if (!lines.empty()) {
        errors.emplace_back("安装输出:");
        const size_t first = lines.size() > 5 ? lines.size() - 5 : 0;
        errors.insert(errors.end(), lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end());
    }
    co_return Result{false, std::move(errors)};
}

// Reaches only an installer script, since _run_script is what sets _process; between scripts this
// does nothing. The pointer is left in place, and _run_script clears it once it is done with the
// child.
void DeploymentService::cancel_deployment() {
    if (!_process) {
        return;
    }
    try {
        _process->terminate();
        logger().info("部署进程已终止");
    } catch (const std::exception& e) {
        logger().warning("终止部署进程时发生错误: %s", e.what());
    }
}

// --- the steps ----------------------------------------------------------------------

namespace {

// The modes a step runs in, one bit per DeploymentMode.
using ModeSet = unsigned;

// Each mode's numeric value is its bit position, so the values must be distinct and smaller than
// the width of unsigned. A value of 2 gives the bit 4.
constexpr ModeSet mode_bit(DeploymentMode mode) { return 1u << static_cast<unsigned>(mode); }

// Lists the modes one by one. A new mode has to be added here, or every row marked EVERY_MODE
// would skip it.
constexpr ModeSet EVERY_MODE =
    mode_bit(DeploymentMode::light) | mode_bit(DeploymentMode::full) | mode_bit(DeploymentMode::unknown);
constexpr ModeSet LIGHT_MODE = mode_bit(DeploymentMode::light);
// The full mode and a mode text that is neither: all but light.
constexpr ModeSet NOT_LIGHT = EVERY_MODE & ~LIGHT_MODE;

}  // namespace

struct DeploymentService::Steps {
    // What every step of one run is given.
    struct Run {
        // References, not copies: a Run is valid only while the coroutine that built it is
        // suspended or running, which covers each step it awaits.
        const DeploymentConfig& config;
        DeploymentMode mode;
        const ProgressCallback& callback;
    };

    // One row of the table. A row with a name begins step `number`: the
    // screen shows "步骤 number/total: name", then `first_line`. A row
    // without a name goes on under the step shown, whose number it gives.
    struct Step {
        int number;
        const char* name;
        const char* first_line;
        ModeSet modes;
        // A plain function pointer, to which the captureless lambdas of the table convert; this is
        // what allows the table to be constexpr.
        asio::awaitable<bool> (*run)(DeploymentService& self, const Run& run);
    };

    // The full mode leaves the agents to the web interface.
    static asio::awaitable<bool> point_to_the_web_interface(DeploymentService& self, const Run& run) {
        // Adds lines without drawing them. No later row runs in these modes, so they appear with
        // the final report in deploy.
        self.state.add_log("✓ 基础服务部署完成");
        self.state.add_log("请访问网页管理界面完成 Agent 服务配置");
        self.state.add_log("管理界面地址: http://" + run.config.server_ip + ":8080");
        co_return true;
    }

    // Every step of a deployment, in the order they run; the run ends at the
    // first that fails.
    static constexpr Step TABLE[] = {
        {0, nullptr, nullptr, EVERY_MODE,
         [](DeploymentService& s, const Run& r) { return s._check_and_stop_old_service(r.callback); }},
        {0, "初始化部署配置", "正在设置部署模式...", EVERY_MODE,
         [](DeploymentService& s, const Run& r) { return s._setup_deploy_mode(r.config); }},
        {1, "检查系统环境", "正在检查系统环境...", EVERY_MODE,
         [](DeploymentService& s, const Run& r) { return s._check_environment(r.mode); }},
        {1, "检查系统环境", "正在执行系统环境检查...", EVERY_MODE,
         [](DeploymentService& s, const Run& r) {
             // The path is relative to the installer's base directory. The last two texts are used
             // only when running the script throws; a missing script or a bad exit code gets its
             // line from _run_script.
             return s._run_installer_script("1-check-env/check_env.sh", "环境检查脚本",
                                            "✗ 环境检查失败: ", "环境检查脚本执行失败", r.callback);
         }},
        {2, "安装依赖组件", "正在安装 Mirrane 依赖组件...", EVERY_MODE,
         [](DeploymentService& s, const Run& r) {
             return s._run_installer_script("2-install-dependency/install_Mirrane.sh", "依赖安装脚本",
                                            "✗ 依赖安装失败: ", "依赖安装脚本执行失败", r.callback);
         }},
        {3, "更新配置文件", "正在更新配置文件...", EVERY_MODE,
         [](DeploymentService& s, const Run& r) { return s._generate_config_files(r.config); }},
        {4, "初始化配置和服务", "正在初始化配置和启动服务...", EVERY_MODE,
         [](DeploymentService& s, const Run& r) {
             return s._run_installer_script("3-install-server/init_config.sh", "配置初始化脚本",
                                            "✗ 配置初始化失败: ", "配置初始化脚本执行失败", r.callback);
         }},
        {4, nullptr, nullptr, NOT_LIGHT, &point_to_the_web_interface},
        {5, "初始化 Agent 服务", "正在检查 Mirrane 后端服务状态...", LIGHT_MODE,
         [](DeploymentService& s, const Run& r) { return s._run_agent_init(r.config, r.callback); }},
    };

    static constexpr bool runs_in(const Step& step, DeploymentMode mode) { return (step.modes & mode_bit(mode)) != 0; }

    // Numbers start at 0 and go up one at a time; rows may share one.
    static constexpr bool numbered_in_order() {
        int last = 0;
        for (const Step& step : TABLE) {
            // Accepts the same number again or the next one. The sequence 0, 0, 1, 1, 2 passes,
            // while a jump from 1 to 3 or a step back does not.
            if (step.number != last && step.number != last + 1) {
                return false;
            }
            last = step.number;
        }
        return true;
    }

    // The "T" of "步骤 N/T": the last step of the mode.
    static int total(DeploymentMode mode) {
        // The assertion stands in a function body because a member function cannot be evaluated at
        // compile time until its struct is complete.
        static_assert(numbered_in_order(), "step numbers start at 0 and go up one at a time");
        int total = 0;
        for (const Step& step : TABLE) {
            // Only rows of the given mode count. Light reaches the agent row and gets 5; full and
            // unknown end with the row numbered 4.
            if (runs_in(step, mode)) {
                total = std::max(total, step.number);
            }
        }
        return total;
    }
};

// --- the run ------------------------------------------------------------------------

void DeploymentService::_update_backend_url_config(const DeploymentConfig& config, DeploymentMode mode) {
    try {
        const std::string host = host_or_local(config.server_ip);
        // Only the full mode points the user at the web port. Light and unknown both get the
        // framework's own port.
        const int port = mode == DeploymentMode::full ? WEB_PORT : FRAMEWORK_PORT;
        const std::string url = "http://" + host + ":" + std::to_string(port);
        config::ConfigManager user_config;
        user_config.set_mirrane_url(url);
        logger().info("已更新当前用户 Mirrane 后端 URL: %s", url);
    } catch (const std::exception& e) {
        // The backend already runs at this point, so a failure to save the URL is logged and does
        // not turn the deployment into a failed one.
        log::log_exception(logger(), "更新当前用户配置时发生异常", e);
    }
}

// The configuration and the callback are taken by value because a coroutine may outlive the
// caller's objects. Both then live in this frame, and the steps can hold references to them.
asio::awaitable<bool> DeploymentService::deploy(DeploymentConfig config, ProgressCallback progress_callback) {
    logger().info("开始部署 Mirrane 后端");
    const DeploymentMode mode = config.mode();
    state.reset();
    state.is_running = true;
    // Depends on the mode, and is set before the first report so that the screen has the right
    // total from the start.
    state.total_steps = Steps::total(mode);
    auto ran = co_await core::capture(_execute_deployment_steps(config, mode, progress_callback));
    ran.rethrow_if_cancelled();
    if (!ran.ok()) {
        // An exception that no step has turned into its own message ends here. The details go to
        // the log, and the screen gets only a general text.
        log::log_exception(logger(), "部署过程中发生错误", ran.error);
        state.is_running = false;
        state.is_failed = true;
        state.error_message = "部署过程中发生异常";
        log_and_report("✗ 部署失败", progress_callback);
        co_return false;
    }
    if (!*ran.value) {
        state.is_running = false;
        state.is_failed = true;
        // The failing step's "✗" line is drawn before the screen says the
        // run failed.
        report(progress_callback);
        co_return false;
    }
    state.is_running = false;
    state.is_completed = true;
    state.add_log("✓ Mirrane 后端部署完成！");
    // Only a backend that now runs replaces the one the user had configured
    // (a failed or cancelled run leaves the configuration as it was); the
    // template below gets the new address with the rest.
    _update_backend_url_config(config, mode);
    _create_global_config_template(config);
    report(progress_callback);
    logger().info("部署完成");
    co_return true;
}

// Number and name are set before the report, so that the first line of a step is never drawn under
// the heading of the one before.
void DeploymentService::begin_step(int number, const char* name, const char* first_line,
                                   const ProgressCallback& callback) {
    state.current_step = number;
    state.current_step_name = name;
    log_and_report(first_line, callback);
}

asio::awaitable<bool> DeploymentService::_execute_deployment_steps(const DeploymentConfig& config, DeploymentMode mode,
                                                                   const ProgressCallback& callback) {
    const Steps::Run run{config, mode, callback};
    for (const Steps::Step& step : Steps::TABLE) {
        if (!Steps::runs_in(step, mode)) {
            continue;
        }
        // A row without a name keeps the heading already shown, which is why its number must be
        // that of the step it continues.
        if (step.name != nullptr) {
            begin_step(step.number, step.name, step.first_line, callback);
        }
        const bool passed = co_await step.run(*this, run);
        if (!passed) {
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<bool> DeploymentService::_check_and_stop_old_service(const ProgressCallback& callback) {
    // The first row of the table has no heading, so this draws the freshly reset state before the
    // service checks begin.
    report(callback);
    for (const std::string name : {"mrn-runtime", "mrn-rag"}) {
        auto handled = co_await core::capture(
            [](DeploymentService& self, std::string service, const ProgressCallback& cb) -> asio::awaitable<void> {
                // systemctl is-active needs no root rights. It prints the unit's state and exits
                // with 0 for an active one, so a non-zero code is an ordinary answer here and not
                // an error.
                const CommandResult status = co_await run_command(cmd("systemctl", "is-active", service));
                const std::string text = command_text(status.output);
                if (status.exit_code == 0 && text == "active") {
                    logger().info("发现正在运行的 %s 服务，正在停止...", service);
                    self.report(cb);
                    const CommandResult stopped = co_await run_command(as_root(cmd("systemctl", "stop", service)));
                    if (stopped.exit_code == 0) {
                        logger().info("旧的 %s 服务已停止", service);
                    } else {
                        // A service that does not stop is only a warning, and the deployment goes
                        // on to the next service.
                        logger().warning("⚠ 停止 %s 服务时出现警告: %s", service, command_text(stopped.error));
                    }
                    co_await self.sleep(1000ms);
                } else if (text == "inactive" || text == "failed") {
                    logger().info("✓ 没有发现运行中的 %s 服务", service);
                } else {
                    logger().warning("%s 服务状态: %s", capitalised(service), text);
                }
            }(*this, name, callback));
        handled.rethrow_if_cancelled();
        if (!handled.ok()) {
            // A systemctl that is missing or does not answer in time is no reason to give up, so
            // the loop goes on with the next service. Any other exception fails the step.
            if (core::failure_kind_of(handled.error) == core::FailureKind::timeout || is_os_error(handled.error)) {
                logger().warning("检查 %s 服务状态时发生错误: %s", name, core::describe(handled.error));
                continue;
            }
            log::log_exception(logger(), "处理 " + name + " 服务时发生异常", handled.error);
            co_return false;
        }
    }
    co_await sleep(1000ms);
    co_return true;
}

asio::awaitable<bool> DeploymentService::_setup_deploy_mode(const DeploymentConfig& config) {
    // /etc is writable only by root, hence the command. Mode 0644 lets other users read the file,
    // which holds nothing but the two yes/no choices.
    auto written = co_await core::capture(
        run_command(install_text_as_root(DeploymentResourceManager::INSTALL_MODE_FILE(),
                                         DeploymentResourceManager::create_deploy_mode_content(config), 0644)));
    written.rethrow_if_cancelled();
    if (!written.ok()) {
        state.add_log("✗ 设置部署模式失败: " + core::describe(written.error));
        log::log_exception(logger(), "设置部署模式失败", written.error);
        co_return false;
    }
    // Two different failures: above, the command could not be run at all; here it ran and refused,
    // and its error output gives the reason.
    if (written.value->exit_code != 0) {
        state.add_log("✗ 设置部署模式失败: " + command_text(written.value->error));
        co_return false;
    }
    state.add_log(std::string("✓ 部署模式设置完成 (Web界面: ") + (config.enable_web ? "启用" : "禁用") +
                  ", RAG: " + (config.enable_rag ? "启用" : "禁用") + ")");
    co_return true;
}

asio::awaitable<bool> DeploymentService::_check_environment(DeploymentMode mode) {
    // The checks run in a fixed order and the first failure ends the step with its own line.
    // Unlike check_and_install_dependencies, nothing is installed here: a missing package is only
    // reported, with the command that installs it.
    if (!detect_kestova()) {
        state.add_log("✗ 错误: 仅支持 Kestova 操作系统");
        co_return false;
    }
    state.add_log("✓ 检测到 Kestova 操作系统");
    const auto [python_ok, python_msg] = co_await check_python_version_for_deployment(mode);
    if (!python_ok) {
        state.add_log("✗ 错误: " + python_msg);
        co_return false;
    }
    if (!DeploymentResourceManager::check_installer_available()) {
        state.add_log("✗ 错误: mirrane-installer 包未安装或资源缺失");
        state.add_log("请先安装: sudo dnf install -y mirrane-installer");
        co_return false;
    }
    state.add_log("✓ mirrane-installer 资源可用");
    const bool sudo = co_await check_sudo_privileges();
    if (!sudo) {
        state.add_log("✗ 错误: 需要管理员权限");
        co_return false;
    }
    state.add_log("✓ 具有管理员权限");
    co_return true;
}

asio::awaitable<bool> DeploymentService::_run_installer_script(const char* relative_path, const char* script_name,
                                                               const char* state_prefix, const char* log_message,
                                                               const ProgressCallback& callback) {
    const fs::path path = DeploymentResourceManager::INSTALLER_BASE_PATH() / relative_path;
    // Catches what _run_script throws instead of returning, such as a filesystem error while
    // looking for the script. On a plain false the message is already in the state, so none is
    // added below.
    auto ran = co_await core::capture(_run_script(path, script_name, callback));
    ran.rethrow_if_cancelled();
    if (!ran.ok()) {
        state.add_log(state_prefix + core::describe(ran.error));
        log::log_exception(logger(), log_message, ran.error);
        co_return false;
    }
    co_return *ran.value;
}

// Has no end of its own and must be cancelled by whoever started it. The callback is taken by
// value because the task runs beside its starter, and without a callback it ends at once.
asio::awaitable<void> DeploymentService::_heartbeat(ProgressCallback callback) {
    if (!callback) {
        co_return;
    }
    for (;;) {
        co_await sleep(1000ms);
        callback(state);
    }
}

asio::awaitable<bool> DeploymentService::_run_script(const fs::path& script_path, const std::string& script_name,
                                                     const ProgressCallback& callback) {
    // Runs one script from start to exit and streams its output to the screen. Whichever way it
    // ends, the heartbeat is stopped and _process cleared before the result is judged.
    if (!fs::exists(script_path)) {
        state.add_log("✗ 脚本文件不存在: " + script_path.string());
        co_return false;
    }
    const auto executor = co_await asio::this_coro::executor;
    auto started = co_await core::capture([](std::shared_ptr<core::ChildProcess>& process, const fs::path& path,
                                             asio::any_io_executor ex) -> asio::awaitable<void> {
        // The script is started by its bare name from its own directory, so
        // "1-check-env/check_env.sh" runs as "bash check_env.sh" inside 1-check-env and relative
        // paths in it resolve there. Going through bash, it needs no execute permission.
        std::vector<std::string> argv = as_root(cmd("bash", path.filename().string())).argv;
        // Stored in the member itself, so that cancel_deployment can reach the child as soon as it
        // exists.
        process = spawn(std::move(argv), ex, path.parent_path().string());
        co_return;
    }(_process, script_path, executor));
    if (!started.ok()) {
        started.rethrow_if_cancelled();
        state.add_log("✗ 运行" + script_name + "时发生错误: " + core::describe(started.error));
        log::log_exception(logger(), "运行脚本失败: " + script_path.string(), started.error);
        co_return false;
    }
    // A second owner keeps the child alive in this function whatever happens to the member in the
    // meantime.
    std::shared_ptr<core::ChildProcess> child = _process;
    // The heartbeat redraws the screen once a second while the script is
    // silent; it ends with the script.
    core::TaskSet heartbeat(executor);
    heartbeat.spawn(_heartbeat(callback), {});
    auto ran = co_await core::capture(
        [](DeploymentService& self, core::ChildProcess& process, const ProgressCallback& cb) -> asio::awaitable<int> {
            // The output is read to its end before the wait. The other way round, a script that
            // fills the pipe would block on writing while this code waits for it to exit.
            co_await read_output_lines(process, [&self, &cb](std::string line) { self.log_and_report(line, cb); });
            co_return co_await process.wait();
        }(*this, *child, callback));
    heartbeat.cancel_all();
    // The clean-up below has to complete even when the script was interrupted by a cancellation,
    // which would otherwise make the next co_await throw.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    // Cancelling only asks the task to end. It uses this object's state, so it has to be gone
    // before the function goes on.
    while (heartbeat.size() > 0) {
        co_await core::yield_to_loop();
    }
    if (ran.cancelled()) {
        // Only a cancellation can leave the script running on purpose unattended, so it is ended
        // before the cancellation is thrown on.
        co_await stop_child(*child);
    }
    _process.reset();
    if (ran.cancelled()) {
        std::rethrow_exception(ran.error);
    }
    // The cancellation state belongs to the whole chain of awaiting coroutines and not to this
    // function. Without this line the steps that follow could no longer be cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    if (!ran.ok()) {
        state.add_log("✗ 运行" + script_name + "时发生错误: " + core::describe(ran.error));
        log::log_exception(logger(), "运行脚本失败: " + script_path.string(), ran.error);
        co_return false;
    }
    if (*ran.value == 0) {
        state.add_log("✓ " + script_name + "执行成功");
        co_return true;
    }
    state.add_log("✗ " + script_name + "执行失败，返回码: " + std::to_string(*ran.value));
    co_return false;
}

asio::awaitable<bool> DeploymentService::_generate_config_files(const DeploymentConfig& config) {
    auto updated =
        co_await core::capture([](DeploymentService& self, const DeploymentConfig& c) -> asio::awaitable<void> {
            // The two files are written one after the other, not as a unit. If the second fails,
            // the first stays rewritten, with its earlier text in its ".backup" file.
            co_await self._update_env_file(c);
            self.state.add_log("✓ 更新 env 配置文件");
            co_await self._update_config_toml(c);
            self.state.add_log("✓ 更新 config.toml 配置文件");
        }(*this, config));
    updated.rethrow_if_cancelled();
    if (!updated.ok()) {
        state.add_log("✗ 更新配置文件失败: " + core::describe(updated.error));
        log::log_exception(logger(), "更新配置文件失败", updated.error);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> DeploymentService::_write_template(const fs::path& path, std::string content,
                                                         const char* backup_error, const char* write_error) {
    // A link in the template's place is refused, one at the backup's is
    // replaced: nothing is written through a link.
    const mode_t mode = framework_file_mode(path);
    // The backup comes first, and its failure leaves the template untouched. It gets the
    // template's mode because it can hold the same keys. Each run replaces it, so it has the text
    // from before the latest write and not necessarily the installer's first one.
    const CommandResult backup = co_await run_command(copy_file_as_root(path, path.string() + ".backup", mode));
    if (backup.exit_code != 0) {
        throw std::runtime_error(backup_error + command_text(backup.error));
    }
    // The text (with keys and tokens) goes on standard input, never on a
    // command line.
    const CommandResult written = co_await run_command(install_text_as_root(path, std::move(content), mode));
    if (written.exit_code != 0) {
        throw std::runtime_error(write_error + command_text(written.error));
    }
}

asio::awaitable<void> DeploymentService::_update_env_file(const DeploymentConfig& config) {
    const fs::path path = DeploymentResourceManager::ENV_TEMPLATE();
    // The new text is complete before any command runs, so an unreadable template or a refused
    // value throws while the file is still unchanged. _generate_config_files turns the exception
    // into a message.
    std::string text =
        DeploymentResourceManager::update_config_values(DeploymentResourceManager::get_template_content(path), config);
    co_await _write_template(path, std::move(text), "备份 env 文件失败: ", "写入 env 文件失败: ");
}

asio::awaitable<void> DeploymentService::_update_config_toml(const DeploymentConfig& config) {
    const fs::path path = DeploymentResourceManager::CONFIG_TEMPLATE();
    // Same order as for the environment file: TOML that does not parse or cannot be printed is
    // refused before the backup is made.
    std::string text =
        DeploymentResourceManager::update_toml_values(DeploymentResourceManager::get_template_content(path), config);
    co_await _write_template(path, std::move(text), "备份 config.toml 文件失败: ", "写入 config.toml 文件失败: ");
}

// --- agents and framework health ----------------------------------------------------

asio::awaitable<bool> DeploymentService::_run_agent_init(const DeploymentConfig& config,
                                                         const ProgressCallback& callback) {
    const std::string host = host_or_local(config.server_ip);
    const bool healthy = co_await _check_framework_health(host, FRAMEWORK_PORT, callback);
    if (!healthy) {
        state.add_log("✗ Mirrane 服务检查失败");
        co_return false;
    }
    log_and_report("✓ Mirrane 服务检查通过，开始初始化 Agent...", callback);
    // The manager gets the same sleep function as this service, so both wait in the same way.
    AgentManager manager(host, FRAMEWORK_PORT, sleep);
    const AgentInitStatus status = co_await manager.initialize_agents(state, callback);
    if (status == AgentInitStatus::SUCCESS) {
        state.add_log("✓ Agent 初始化完成");
        co_return true;
    }
    // Skipped agents count as a pass, because the backend itself is already running. Only the
    // remaining statuses fail the step.
    if (status == AgentInitStatus::SKIPPED) {
        state.add_log("⚠ Agent 初始化已跳过（RPM 包不可用），但部署将继续进行");
        co_return true;
    }
    state.add_log("✗ Agent 初始化失败");
    co_return false;
}

asio::awaitable<bool> DeploymentService::_check_framework_health(const std::string& host, int port,
                                                                 const ProgressCallback& callback) {
    // The service is checked first because that answer comes quickly: a unit that never becomes
    // active ends the check without the much longer wait for the API.
    const bool running = co_await _check_service_status(callback);
    if (!running) {
        co_return false;
    }
    co_return co_await _check_api_ready(host, port, callback);
}

asio::awaitable<bool> DeploymentService::_check_service_status(const ProgressCallback& callback) {
    // Five attempts have four pauses of 2 seconds between them, so a service that stays down is
    // given up after about 8 seconds plus the time of the commands.
    constexpr int max_attempts = 5;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        log_and_report(
            "检查 mrn-runtime 服务状态 (" + std::to_string(attempt) + "/" + std::to_string(max_attempts) + ")...",
            callback);
        auto checked = co_await core::capture(run_command(cmd("systemctl", "is-active", "mrn-runtime")));
        checked.rethrow_if_cancelled();
        // A command that cannot be run uses up an attempt like any other answer and is tried
        // again.
        if (!checked.ok()) {
            state.add_log("检查服务状态时发生错误: " + core::describe(checked.error));
        } else {
            const std::string status = command_text(checked.value->output);
            if (checked.value->exit_code == 0 && status == "active") {
                state.add_log("✓ Framework 服务状态正常");
                co_return true;
            }
            state.add_log("Framework 服务状态: " + status);
            if (attempt < max_attempts) {
                state.add_log("等待 2.0 秒后重试...");
            }
        }
        if (attempt < max_attempts) {
            co_await sleep(2000ms);
        }
    }
    state.add_log("✗ Framework 服务状态检查超时失败");
    co_return false;
}

asio::awaitable<bool> DeploymentService::_check_api_ready(const std::string& host, int port,
                                                          const ProgressCallback& callback) {
    // Thirty attempts have 29 pauses of 10 seconds, which is 290 seconds. With up to 5 seconds for
    // each request, the whole wait can reach about 440 seconds.
    constexpr int max_attempts = 30;
    state.add_log("等待 Mirrane 服务就绪");
    core::HttpClientOptions options;
    options.timeouts.connect = 5s;
    options.timeouts.read = 5s;
    options.timeouts.write = 5s;
    // The total limit covers the whole request, so the other three together cannot stretch one
    // attempt beyond 5 seconds.
    options.timeouts.total = 5s;
    core::HttpClient client(co_await asio::this_coro::executor, options);
    const std::string api_url = "http://" + host + ":" + std::to_string(port) + "/api/user";
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        logger().debug("第 %d 次检查 Mirrane 服务状态...", attempt);
        report(callback);
        auto answered = co_await core::capture(client.request(get_request(api_url)));
        answered.rethrow_if_cancelled();
        if (answered.ok()) {
            // Only status 200 means ready. Another status adds no line and simply leads to the
            // next attempt.
            if (answered.value->status == 200) {
                state.add_log("✓ Mirrane 服务已就绪");
                co_return true;
            }
        } else {
            const auto kind = core::failure_kind_of(answered.error);
            if (kind == core::FailureKind::timeout) {
                state.add_log("连接 " + api_url + " 超时");
            } else if (kind != core::FailureKind::connection_lost && kind != core::FailureKind::connection_failed) {
                state.add_log("API 连通性检查时发生错误: " + core::describe(answered.error));
            }
        }
        if (attempt < max_attempts) {
            co_await sleep(10000ms);
        }
    }
    state.add_log("✗ Mirrane API 服务检查超时失败");
    co_return false;
}

void DeploymentService::_create_global_config_template(const DeploymentConfig& config) {
    try {
        config::ConfigManager user_config;
        // The model settings go into the current user's configuration first. The deployment
        // manager then takes over that whole data, so the template also carries the user's other
        // settings.
        user_config.update([&](config::ConfigModel& settings) {
            settings.openai.base_url = config.llm.endpoint;
            settings.openai.model = config.llm.model;
            settings.openai.api_key = config.llm.api_key;
        });
        config::ConfigManager deployment = config::ConfigManager::create_deployment_manager();
        deployment.data = user_config.data;
        if (deployment.create_global_template()) {
            state.add_log("✓ 全局配置模板创建成功，其他用户可正常使用");
            logger().info("全局配置模板创建成功，包含部署时的完整配置信息");
        } else {
            state.add_log("⚠ 全局配置模板创建失败，可能影响其他用户使用");
            logger().warning("全局配置模板创建失败");
        }
    } catch (const std::exception& e) {
        // As with the URL, a failure here leaves the deployment successful. The user sees a
        // warning line, which deploy draws with its final report.
        log::log_exception(logger(), "创建全局配置模板时发生异常", e);
        state.add_log("⚠ 配置模板创建异常，可能影响其他用户使用");
    }
}

}  // namespace mrn::deploy
