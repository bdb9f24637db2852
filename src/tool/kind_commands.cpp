// SPDX-License-Identifier: Apache-2.0
// What the kinds that run a command share: the safety check, the terminal
// hand-off, the streamed run with its advice, and the question to the model.
#include <string.h>

#include "core/async.h"
#include "core/failure.h"
#include "core/process.h"
#include "core/secrets.h"
#include "core/terminal_text.h"
#include "core/text.h"
#include "log/audit.h"
#include "log/manager.h"
#include "tool/line_check.h"
#include "tool/line_kinds.h"
#include "tool/shell_session.h"

namespace mrn::tool::kinds {

namespace {

using namespace std::chrono_literals;

log::Logger& logger() { return log::get_logger("tool.command_processor"); }

// How much of a failed command's standard error goes to the model.
constexpr size_t kMaxStderrForAdvice = 8192;

// Stops a child after an interrupt: SIGTERM to its group, SIGKILL after 5 s.
// The whole group counts, so that nothing the line started keeps running.
asio::awaitable<void> stop_child(core::ChildProcess& child) {
    const core::StopResult result =
        co_await core::stop_process_group(child, 5s, [] { logger().warning("子进程未在5秒内终止，强制杀死"); });
    if (result == core::StopResult::terminated) {
        logger().info("子进程已正常终止");
    } else if (result == core::StopResult::survived) {
        logger().error("无法强制终止子进程: 进程组 %d 在 SIGKILL 后 2 秒内仍未结束", static_cast<int>(child.pid()));
    }
}

// After the shell of `run` has ended: what it left is kept for the next line.
void keep_state(const LineContext& context, const ShellSession::Run& run) {
    if (context.shell.finish(run)) {
        logger().info("工作目录: %s", context.shell.directory());
    }
}

// The output of a child until it ends, then its status line and, for a
// failure, the model's advice.
asio::awaitable<void> stream_child(const LineContext& context, const std::string& command, core::ChildProcess& child,
                                   const ShellSession::Run& run) {
    const std::string cwd = context.shell.directory();
    const auto started = std::chrono::steady_clock::now();
    // Each stream keeps its colours (SGR) and its carriage returns, which
    // the window plays as a terminal does; every other escape sequence and
    // control goes (cursor moves, titles, the clipboard, links).
    core::OutputFilter filters[2];
    while (auto piece = co_await child.read_piece()) {
        std::string text = filters[piece->is_stderr].feed(core::decode_utf8_lossy(piece->text));
        if (text.empty()) {
            continue;
        }
        StreamChunk out{std::move(text), false, piece->is_stderr};
        co_await context.sink(std::move(out));
    }
    const int code = co_await child.wait();
    log::audit::command(
        command, cwd, code,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    keep_state(context, run);
    if (code == 0) {
        co_await context.show("\n[命令完成] 退出码: " + std::to_string(code));
        co_return;
    }
    const std::string code_text = exit_code_text(code);
    // The end of a long standard error (where the error usually is) goes to
    // the model: the question stays in the conversation and goes out again
    // with every later one.
    // As the screen shows it: each line as its last rewrite left it.
    const std::string stderr_text = core::clip_text_tail(
        core::terminal_plain_text(core::decode_utf8_lossy(co_await child.read_stderr())), kMaxStderrForAdvice);
    co_await context.show("[命令失败] 退出码: " + code_text);
    logger().info("命令执行失败(returncode=%s)，向 LLM 请求建议", code_text);
    co_await ask_about_output(context, "命令 '" + command + "' 以非零状态 " + code_text +
                                           " 退出。\n标准错误输出如下：\n" + stderr_text +
                                           "\n请分析原因并提供解决建议。");
}

}  // namespace

std::string exit_code_text(int code) {
    if (code >= 0) {
        return std::to_string(code);
    }
    const int signal = -code;
    const char* name = ::sigabbrev_np(signal);
    return std::to_string(128 + signal) + "（" + (name ? "SIG" + std::string(name) : "信号 " + std::to_string(signal)) +
           "）";
}

asio::awaitable<void> ask_about_output(const LineContext& context, std::string prompt) {
    const core::MaskedText masked = core::mask_secrets(prompt, context.llm.credentials());
    if (masked.total() > 0) {
        // (The log names the rules, never what they masked.)
        logger().info("发送给模型前已屏蔽疑似密钥: %s", masked.summary());
        co_await context.show("\n发送给模型前已屏蔽 " + std::to_string(masked.total()) + " 处疑似密钥");
    }
    co_await context.llm.get_llm_response(masked.text, context.sink);
}

asio::awaitable<void> ask_typed(const LineContext& context, std::string question) {
    const core::MaskedText own = core::mask_literals(question, context.llm.credentials());
    const core::MaskedText found = core::mask_secrets(own.text);
    std::string notice;
    if (own.total() > 0) {
        logger().info("问题中的配置密钥已屏蔽: %s", own.summary());
        notice = "问题中含有配置中的密钥，已屏蔽后发送";
    }
    if (found.total() > 0) {
        logger().info("问题中似乎包含密钥，照原样发送: %s", found.summary());
        notice +=
            (notice.empty() ? "" : "\n") + std::string("问题中似乎包含密钥（") + found.labels() + "），已照原样发送";
    }
    if (!notice.empty()) {
        co_await context.show(notice);
    }
    co_await context.llm.get_llm_response(own.text, context.sink);
}

asio::awaitable<void> ask_question(const LineContext& context, std::string question) {
    logger().debug("向 LLM 发送问题: %s", question);
    auto asked = co_await core::capture(ask_typed(context, std::move(question)));
    if (asked.cancelled()) {
        logger().info("LLM 响应被用户中断");
    }
    asked.rethrow_if_failed();
}

asio::awaitable<bool> refuse_unsafe(const LineContext& context, std::string_view command,
                                    const shell::Analysis& analysis) {
    const std::optional<std::string> why = refusal(analysis, context.shell);
    if (!why) {
        co_return false;
    }
    logger().warning("命令被安全检查阻止: %s %s", command, *why);
    log::audit::refused(command, *why);
    // Two lines: the refusal, then why (a hard line break).
    co_await context.show(std::string(REFUSED_TEXT) + "  \n" + *why, true);
    co_return true;
}

asio::awaitable<void> run_streamed(const LineContext& context, const std::string& command, bool track) {
    logger().info("(流式) 执行系统命令: %s", command);
    std::unique_ptr<core::ChildProcess> child;
    std::optional<ShellSession::Run> run;
    try {
        run.emplace(context.shell.prepare(command, track));
        child =
            core::ChildProcess::spawn_shell(co_await asio::this_coro::executor, run->script(), true, run->context());
    } catch (const std::system_error& e) {
        log::log_exception(logger(), "创建子进程失败", e);
    }
    if (!child) {
        auto told = co_await core::capture([](const LineContext& c, const std::string& line) -> asio::awaitable<void> {
            co_await c.show("[命令启动失败] 无法创建子进程");
            co_await ask_about_output(c, "无法启动命令 '" + line + "'，请分析可能原因并给出解决建议。");
        }(context, command));
        if (told.cancelled()) {
            logger().info("命令执行被用户中断");
        }
        told.rethrow_if_failed();
        co_return;
    }
    auto streamed = co_await core::capture(stream_child(context, command, *child, *run));
    if (!streamed.ok()) {
        // Interrupted, or any other failure (an LLM error after the output,
        // say): leave nothing of the command behind.
        if (streamed.cancelled()) {
            logger().info("命令执行被中断，正在终止子进程");
        }
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await stop_child(*child);
        if (streamed.cancelled()) {
            logger().info("命令执行被用户中断");
        }
    }
    streamed.rethrow_if_failed();
}

asio::awaitable<void> run_on_terminal(const LineContext& context, const std::string& command, bool track) {
    logger().info("(终端) 执行交互式命令: %s", command);
    if (!context.on_terminal) {
        logger().warning("没有可用的终端，未执行交互式命令: %s", command);
        co_await context.show("[命令启动失败] 没有可用的终端，无法运行交互式程序");
        co_return;
    }
    const ShellSession::Run run = context.shell.prepare(command, track);
    const std::string cwd = context.shell.directory();
    const auto started = std::chrono::steady_clock::now();
    auto ran = co_await core::capture(context.on_terminal(run.script(), run.context()));
    log::audit::terminal(
        command, cwd, ran.ok() ? *ran.value : -1,
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    keep_state(context, run);
    if (!ran.ok()) {
        if (ran.cancelled()) {
            logger().info("交互式命令被中断");
            std::rethrow_exception(ran.error);
        }
        const std::string why = core::describe(ran.error);
        logger().warning("无法在终端上运行命令 %s: %s", command, why);
        co_await context.show("[命令启动失败] " + why);
        co_return;
    }
    const int code = *ran.value;
    if (code == 0) {
        co_await context.show("\n[命令完成] 退出码: 0");
        co_return;
    }
    logger().info("交互式命令失败(returncode=%s)，输出已在终端上，不请求建议", exit_code_text(code));
    co_await context.show("[命令失败] 退出码: " + exit_code_text(code));
}

}  // namespace mrn::tool::kinds
