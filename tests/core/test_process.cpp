#include "core/process.h"
#include "core/text.h"
#include "support/async_run.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>

namespace mrn::core {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::vector<std::string> lines;
    std::string stderr_text;
    int code = 0;
};

ProcessOptions options_for(std::vector<std::string> argv, std::optional<std::string> stdin_data = std::nullopt,
                           bool merge_stderr = false) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_data = std::move(stdin_data);
    options.merge_stderr = merge_stderr;
    return options;
}

Outcome run(asio::io_context& io, ProcessOptions options) {
    auto task = [&]() -> asio::awaitable<Outcome> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        Outcome out;
        while (auto line = co_await child->read_line()) {
            out.lines.push_back(*line);
        }
        out.stderr_text = co_await child->read_stderr();
        out.code = co_await child->wait();
        co_return out;
    };
    return test::run_until_done(io, task());
}

TEST(ChildProcessTest, PipesStatusAndStandardInput) {
    asio::io_context io;
    struct Case {
        ProcessOptions options;
        std::vector<std::string> lines;
        std::string stderr_text;
        int code;
    };
    const std::vector<Case> cases = {
        {options_for({"cat"}, "fed\nfrom memory"), {"fed\n", "from memory"}, "", 0},
        {options_for({"sh", "-c", "echo out; echo err >&2; exit 3"}), {"out\n"}, "err\n", 3},
        {options_for({"sh", "-c", "echo out; echo err >&2"}, std::nullopt, true), {"out\n", "err\n"}, "", 0},
        {options_for({"sh", "-c", "kill -9 $$"}), {}, "", -9},
        {options_for({"cat"}), {}, "", 0},  // standard input is /dev/null
        {[] {
             auto o = options_for({"pwd"});
             o.working_directory = "/usr/lib";
             return o;
         }(),
         {"/usr/lib\n"}, "", 0},
    };
    for (const auto& c : cases) {
        const auto out = run(io, c.options);
        EXPECT_EQ(out.lines, c.lines) << c.options.argv.back();
        EXPECT_EQ(out.stderr_text, c.stderr_text) << c.options.argv.back();
        EXPECT_EQ(out.code, c.code) << c.options.argv.back();
    }
}

TEST(ChildProcessTest, ABackgroundJobDoesNotHoldTheOutputOfAnEndedChild) {
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    // The job keeps the pipe open and writes after the shell has ended.
    auto options = options_for({"sh", "-c", "echo first; (sleep 3; echo late; sleep 30) & echo $! > /dev/null; echo last"});
    options.new_process_group = true;
    pid_t group = -1;
    std::vector<std::string> lines;
    test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        group = child->pid();
        while (auto line = co_await child->read_line()) {
            lines.push_back(*line);
        }
        EXPECT_EQ(co_await child->wait(), 0);
    }());
    EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "last\n"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The job was not killed, and its later output (read and dropped, the
    // child's owner long gone) does not kill it either.
    EXPECT_EQ(::kill(-group, 0), 0);
    io.restart();
    io.run_for(3500ms);
    EXPECT_EQ(::kill(-group, 0), 0);
    ::kill(-group, SIGKILL);
    io.run_for(200ms);
}

TEST(ChildProcessTest, StartFailureAndWaitLimit) {
    asio::io_context io;
    EXPECT_THROW(ChildProcess::spawn(io.get_executor(), options_for({"/no/such/program"})), std::system_error);
    std::optional<int> early;
    std::optional<int> late;
    auto task = [&]() -> asio::awaitable<void> {
        auto options = options_for({"sleep", "30"});
        const auto executor = co_await asio::this_coro::executor;
        auto child = ChildProcess::spawn(executor, std::move(options));
        early = co_await child->wait_for(50ms);
        child->kill();
        late = co_await child->wait_for(5s);
    };
    test::run_until_done(io, task());
    EXPECT_FALSE(early);
    EXPECT_EQ(late, -9);
}

TEST(ChildProcessTest, ProgramLookupFollowsPath) {
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("definitely-not-a-program-here"));
    EXPECT_FALSE(find_program("/tmp"));  // a directory is no program
    EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(find_program("sh"));
    ::unsetenv("PATH");
    EXPECT_TRUE(find_program("sh"));  // the system's default search path
    ::setenv("PATH", path.c_str(), 1);
}

TEST(Utf8, LossyDecodingAndCompletePrefix) {
    EXPECT_EQ(decode_utf8_lossy("ok\xff\xfe中"), "ok\xEF\xBF\xBD\xEF\xBF\xBD中");
    const std::string zhong = "中";  // three bytes
    EXPECT_EQ(utf8_complete_prefix("ab" + zhong.substr(0, 2)), 2u);
    EXPECT_EQ(utf8_complete_prefix("ab" + zhong), 5u);
    EXPECT_EQ(utf8_complete_prefix("abc"), 3u);
}

}  // namespace
}  // namespace mrn::core
