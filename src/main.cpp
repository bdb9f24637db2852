// SPDX-License-Identifier: Apache-2.0
// Entry point of mrn: parses the switches, runs at most one administration
// function, or starts the full-screen terminal.

#include "app/agent_selector/agent_selector.h"
#include "app/init/deployment_app.h"
#include "app/llm_config/llm_config.h"
#include "app/terminal/terminal.h"
#include "cli.h"
#include "config/manager.h"
#include "core/child_groups.h"
#include "core/known_secrets.h"
#include "core/paths.h"
#include "core/text.h"
#include "log/manager.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace {

using mrn::config::ConfigManager;
using mrn::config::LogLevel;

mrn::cli::Args parse_args(int argc, char** argv) {
    // Parsing has no side effects: help, the version and a usage error are
    // printed before anything (a log file, a directory) is made.
    auto result = mrn::cli::parse_command_line({argv, static_cast<size_t>(argc)});
    if (!result.args) {
        std::fputs(result.out.c_str(), stdout);
        std::fputs(result.err.c_str(), stderr);
        std::fflush(stdout);
        std::exit(result.exit_code);
    }
    return *result.args;
}

// Prints the newest log's lines. Only reads: no log file of its own, no
// configuration file, no directory. A reader that leaves early (`| head`)
// ends the output quietly.
int show_logs() {
    try {
        for (const auto& line : mrn::log::read_latest_logs(mrn::log::default_log_dir(), 1000)) {
            // Files written before control characters were escaped are
            // escaped now: nothing in a log may command the terminal.
            std::string out = mrn::core::escape_controls(mrn::core::rstrip(line));
            out += '\n';
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
                break;
            }
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            if (errno == EPIPE) {
                return 0;
            }
            throw std::runtime_error("无法写入标准输出");
        }
    } catch (const std::exception& e) {
        std::cerr << "mrn: 错误: 获取日志失败: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int set_log_level(ConfigManager& config_manager, const std::string& level) {
    const auto parsed = mrn::config::log_level_from_string(level);
    if (!parsed) {
        std::cerr << "mrn: 错误: 无效的日志级别: " << level << "\n";
        return 1;
    }
    config_manager.set_log_level(*parsed);
    mrn::log::setup_logging(config_manager.get_log_level());
    mrn::log::enable_console_output();
    auto& logger = mrn::log::get_logger("main");
    logger.info("日志级别已设置为: %s", level);
    logger.debug("这是一条 DEBUG 级别的测试消息");
    logger.info("这是一条 INFO 级别的测试消息");
    logger.warning("这是一条 WARNING 级别的测试消息");
    logger.error("这是一条 ERROR 级别的测试消息");
    std::cout << "✓ 日志级别已成功设置为: " << level << "\n";
    std::cout << "✓ 日志系统初始化完成\n";
    return 0;
}

int run(const mrn::cli::Args& args) {
    // Every function below loads a configuration with keys and tokens: from
    // here on no core file or other program of the user may read them.
    if (!mrn::core::forbid_core_dumps()) {
        mrn::log::get_logger("main").warning("%s 已设置或无法关闭核心转储：核心转储中可能含有密钥和令牌",
                                             mrn::core::kCoreDumpsEnvVar);
    }
    // From here on children may run: none outlives the program, even when
    // it is killed (SIGKILL) or crashes.
    if (!mrn::core::start_child_group_reaper()) {
        mrn::log::get_logger("main").warning("无法启动子进程清理进程：本程序被强行结束时，正在运行的命令可能留下");
    }
    const auto stylesheet = mrn::core::data_dir() / "css" / "styles.tcss";
    if (args.init) {
        return mrn::app::init::backend_init(stylesheet);
    }
    if (args.agent) {
        return mrn::app::agent_selector::select_agent(stylesheet);
    }
    if (args.llm_config) {
        return mrn::app::llm_config::llm_config(stylesheet);
    }

    ConfigManager config_manager;
    if (args.log_level) {
        return set_log_level(config_manager, *args.log_level);
    }
    mrn::log::setup_logging(config_manager.get_log_level());
    mrn::log::disable_console_output();
    auto& logger = mrn::log::get_logger("main");
    try {
        mrn::app::IntelligentTerminal::Options options;
        options.stylesheet = stylesheet;
        mrn::app::IntelligentTerminal app(config_manager, std::move(options));
        const int code = app.run();
        if (code > 128) {
            const char* name = sigabbrev_np(code - 128);
            logger.info("收到信号 SIG%s，程序退出", name ? name : std::to_string(code - 128).c_str());
        }
        // The exit cancelled the running work and started closing the
        // client: let both finish before the program ends.
        app.wait_for_cleanup(std::chrono::seconds(8));
        return code;
    } catch (const std::exception& e) {
        mrn::log::log_exception(logger, "Tolvane 应用发生致命错误", e);
        throw;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that went away is an error of the write, not the end of the
    // program (children get the default back when they start).
    std::signal(SIGPIPE, SIG_IGN);
    const auto args = parse_args(argc, argv);
    if (args.logs) {
        // The log functions hold no keys, but its reader should not leave
        // a core file of the process either.
        mrn::core::forbid_core_dumps();
        return show_logs();
    }
    // Registered before the log manager exists, so that every way out
    // removes this run's log file when nothing was logged.
    std::atexit([] { mrn::log::cleanup_empty_logs(); });
    try {
        // The log manager exists before anything else runs, so this run's log
        // file is there even when nothing is logged.
        mrn::log::setup_logging();
    } catch (const std::exception& e) {
        std::cerr << "mrn: 错误: 无法初始化日志系统: " << e.what() << "\n";
        return 1;
    }
    if (const auto& problem = mrn::log::log_manager().problem(); !problem.empty()) {
        std::cerr << "mrn: " << problem << "\n";
    }
    try {
        return run(args);
    } catch (const std::exception& e) {
        std::cerr << "mrn: 错误: " << e.what() << "\n";
        return 1;
    }
}
