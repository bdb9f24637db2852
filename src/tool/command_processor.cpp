#include "tool/command_processor.h"

#include "backend/base.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "log/manager.h"
#include "tool/interactive.h"


namespace mrn::tool {

namespace {

using namespace std::chrono_literals;

log::Logger& logger() { return log::get_logger("tool.command_processor"); }

// How much of a failed command's standard error goes to the model.
constexpr size_t kMaxStderrForAdvice = 8192;

// CR LF becomes LF, then any CR left becomes LF.
std::string normalise_line_ends(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                continue;
            }
            out += '\n';
        } else {
            out += text[i];
        }
    }
    return out;
}

// Passes the LLM's answer on as the client marked it.
asio::awaitable<void> forward_llm(backend::LLMClientBase& client, std::string prompt, const ChunkSink& sink) {
    co_await client.get_llm_response(std::move(prompt), sink);
}

// Waits until nothing of the child's process group runs any more.
asio::awaitable<bool> wait_until_stopped(core::ChildProcess& child, std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child.running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return false;
        }
        // The shell's own exit wakes us at once; the rest of its group is
        // looked at every 50 ms. Once the shell is gone, waiting for its exit
        // returns at once, so the loop sleeps instead (else it would hold the
        // event loop, and the window, until the deadline).
        const std::chrono::steady_clock::duration left = deadline - std::chrono::steady_clock::now();
        const auto step = std::min<std::chrono::steady_clock::duration>(left, 50ms);
        if (child.exited()) {
            co_await core::sleep_for(step);
        } else {
            const auto exited = co_await child.wait_for(step);
            (void)exited;
        }
    }
    co_return true;
}

// Stops a child after an interrupt: SIGTERM to its group, SIGKILL after 5 s.
// The whole group counts, so that nothing the line started keeps running.
asio::awaitable<void> stop_child(core::ChildProcess& child) {
    if (!child.running()) {
        co_return;
    }
    child.terminate();
    // Results go to named locals: g++ 12 miscompiles co_await inside an if
    // condition.
    const bool terminated = co_await wait_until_stopped(child, 5s);
    if (terminated) {
        logger().info("子进程已正常终止");
        co_return;
    }
    logger().warning("子进程未在5秒内终止，强制杀死");
    child.kill();
    const bool killed = co_await wait_until_stopped(child, 2s);
    if (!killed) {
        logger().error("无法强制终止子进程: 进程组 %d 在 SIGKILL 后 2 秒内仍未结束", static_cast<int>(child.pid()));
    }
}

bool cancelled(const std::exception_ptr& e) { return core::is_cancellation(e); }

asio::awaitable<void> run_command(const std::string& command, backend::LLMClientBase& llm_client,
                                  const ChunkSink& sink) {
    logger().info("(流式) 执行系统命令: %s", command);
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = core::ChildProcess::spawn_shell(co_await asio::this_coro::executor, command, true);
    } catch (const std::system_error& e) {
        log::log_exception(logger(), "创建子进程失败", e);
    }
    if (!child) {
        std::exception_ptr failure;
        try {
            StreamChunk notice{"[命令启动失败] 无法创建子进程", false};
            co_await sink(std::move(notice));
            co_await forward_llm(llm_client, "无法启动命令 '" + command + "'，请分析可能原因并给出解决建议。", sink);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && cancelled(failure)) {
            logger().info("命令执行被用户中断");
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }

    std::exception_ptr failure;
    try {
        while (auto piece = co_await child->read_piece()) {
            // (Colours and cursor moves of a program that writes them to a
            // pipe all the same would show as text.)
            StreamChunk out{normalise_line_ends(core::strip_terminal_sequences(core::decode_utf8_lossy(piece->text))),
                            false, piece->is_stderr};
            co_await sink(std::move(out));
        }
        const int code = co_await child->wait();
        if (code == 0) {
            StreamChunk done{"\n[命令完成] 退出码: " + std::to_string(code), false};
            co_await sink(std::move(done));
        } else {
            // The end of a long standard error (where the error usually is)
            // goes to the model: the question stays in the conversation and
            // goes out again with every later one.
            const std::string stderr_text = core::clip_text_tail(
                core::strip_terminal_sequences(core::decode_utf8_lossy(co_await child->read_stderr())),
                kMaxStderrForAdvice);
            StreamChunk failed{"[命令失败] 退出码: " + std::to_string(code), false};
            co_await sink(std::move(failed));
            logger().info("命令执行失败(returncode=%s)，向 LLM 请求建议", std::to_string(code));
            co_await forward_llm(llm_client,
                                 "命令 '" + command + "' 以非零状态 " + std::to_string(code) + " 退出。\n标准错误输出如下：\n" +
                                     stderr_text + "\n请分析原因并提供解决建议。",
                                 sink);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && cancelled(failure)) {
        logger().info("命令执行被中断，正在终止子进程");
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await stop_child(*child);
        logger().info("命令执行被用户中断");
    } else if (failure) {
        // Any other failure (an LLM error after the output, say): leave
        // nothing of the command behind.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await stop_child(*child);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// A program that needs the terminal: its output went to the terminal, so a
// failure gets its status line and no advice.
asio::awaitable<void> run_on_terminal(const std::string& command, const TerminalRunner& on_terminal,
                                      const ChunkSink& sink) {
    logger().info("(终端) 执行交互式命令: %s", command);
    if (!on_terminal) {
        logger().warning("没有可用的终端，未执行交互式命令: %s", command);
        StreamChunk notice{"[命令启动失败] 没有可用的终端，无法运行交互式程序", false};
        co_await sink(std::move(notice));
        co_return;
    }
    auto ran = co_await core::capture(on_terminal(command));
    if (!ran.ok()) {
        if (cancelled(ran.error)) {
            logger().info("交互式命令被中断");
            std::rethrow_exception(ran.error);
        }
        const std::string why = core::describe(ran.error);
        logger().warning("无法在终端上运行命令 %s: %s", command, why);
        StreamChunk notice{"[命令启动失败] " + why, false};
        co_await sink(std::move(notice));
        co_return;
    }
    const int code = *ran.value;
    if (code == 0) {
        StreamChunk done{"\n[命令完成] 退出码: 0", false};
        co_await sink(std::move(done));
        co_return;
    }
    logger().info("交互式命令失败(returncode=%s)，输出已在终端上，不请求建议", std::to_string(code));
    StreamChunk failed{"[命令失败] 退出码: " + std::to_string(code), false};
    co_await sink(std::move(failed));
}

// The word that names the program a line runs, as the shell reads it
// (program_words()), with "~/" at its start read as the home directory.
// Empty for a line of assignments only.
std::string program_word(std::string_view command) {
    const auto words = program_words(command);
    if (words.empty()) return {};
    if (words.front().starts_with("~/")) return core::home_dir().string() + std::string(words.front().substr(1));
    return std::string(words.front());
}

}  // namespace

bool is_command_safe(std::string_view command) {
    for (auto word : BLACKLIST) {
        if (command.find(word) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal) {
    logger().debug("开始处理命令: %s", command);
    if (const auto forced = forced_terminal_command(command)) {
        // "!": whatever follows runs on the terminal, checked like any command.
        const std::string line(*forced);
        if (line.empty()) {
            StreamChunk notice{"请输入有效命令或问题。", true};
            co_await sink(std::move(notice));
            co_return;
        }
        if (!is_command_safe(line)) {
            logger().warning("命令被安全检查阻止: %s", line);
            StreamChunk refused{"检测到不安全命令，已阻止执行。", true};
            co_await sink(std::move(refused));
            co_return;
        }
        co_await run_on_terminal(line, on_terminal, sink);
        co_return;
    }
    const auto words = core::split_words(command);
    if (words.empty()) {
        StreamChunk notice{"请输入有效命令或问题。", true};
        co_await sink(std::move(notice));
        co_return;
    }
    const std::string program = program_word(command);
    if (program.empty() || !core::find_program(program)) {
        logger().debug("向 LLM 发送问题: %s", command);
        std::exception_ptr failure;
        try {
            co_await forward_llm(llm_client, command, sink);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && cancelled(failure)) {
            logger().info("LLM 响应被用户中断");
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return;
    }
    logger().info("检测到系统命令: %s", program);
    if (!is_command_safe(command)) {
        logger().warning("命令被安全检查阻止: %s", command);
        StreamChunk refused{"检测到不安全命令，已阻止执行。", true};
        co_await sink(std::move(refused));
        co_return;
    }
    if (needs_terminal(command)) {
        co_await run_on_terminal(command, on_terminal, sink);
        co_return;
    }
    co_await run_command(command, llm_client, sink);
}

}  // namespace mrn::tool
