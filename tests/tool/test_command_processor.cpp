#include "tool/command_processor.h"

#include "backend/openai/client.h"
#include "backend/varnel/client.h"
#include "core/async.h"
#include "core/process.h"
#include "core/task_set.h"
#include "fakes/openai_fake.h"
#include "fakes/varnel_fake.h"
#include "log/audit.h"
#include "log/manager.h"
#include "support/async_run.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <asio/detached.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace mrn::tool {

void PrintTo(const StreamChunk& chunk, std::ostream* os) {
    *os << "{\"" << chunk.content << "\", " << (chunk.is_llm_output ? "md" : "plain")
        << (chunk.is_stderr ? ", stderr" : "") << "}";
}

namespace {

using fakes::FakeOpenAIServer;
namespace openai = fakes::openai;
using namespace std::chrono_literals;

class CommandProcessorTest : public ::testing::Test {
protected:
    CommandProcessorTest() {
        server.on_chat([](const auto&) { return openai::chat_stream({"建议", "：检查路径"}); });
    }

    // The chunks of `line` run in `shell`.
    std::vector<StreamChunk> process_in(ShellSession& shell, const std::string& line) {
        return process(line, {}, {}, &shell);
    }
    // The chunks of `line`; `after_chunk(n)` runs when the n-th has come.
    // (In a session of its own unless `shell` is given.)
    std::vector<StreamChunk> process(const std::string& line, TerminalRunner on_terminal = {},
                                     const std::function<void(size_t)>& after_chunk = {},
                                     ShellSession* shell = nullptr) {
        std::vector<StreamChunk> chunks;
        ShellSession own;
        auto task = [&]() -> asio::awaitable<void> {
            co_await process_command(
                line, llm,
                [&](StreamChunk c) -> asio::awaitable<void> {
                    chunks.push_back(std::move(c));
                    if (after_chunk) {
                        after_chunk(chunks.size());
                    }
                    co_return;
                },
                std::move(on_terminal), shell ? *shell : own);
        };
        test::run_until_done(io, task());
        return chunks;
    }
    // The prompt of the n-th question the LLM got.
    std::string prompt(size_t n) { return server.chat_requests().at(n).json()["messages"].back()["content"]; }
    std::string log_text() { return test::read_text(*log::log_manager().current_log_file()); }

    test::TempHome home;
    asio::io_context io;
    FakeOpenAIServer server;
    backend::openai::OpenAIClient llm{io.get_executor(), server.base_url(), "m", "k", false};
};

const std::vector<StreamChunk> kAdvice = {{"建议", true}, {"：检查路径", true}};

TEST_F(CommandProcessorTest, SuccessfulCommandYieldsOnlyTheSuccessLine) {
    EXPECT_EQ(process("true"), (std::vector<StreamChunk>{{"\n[命令完成] 退出码: 0", false}}));
    EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(CommandProcessorTest, FailingCommandsAskTheLLMWithTheirStandardError) {
    auto chunks = process("false");
    std::vector<StreamChunk> expected = {{"[命令失败] 退出码: 1", false}};
    expected.insert(expected.end(), kAdvice.begin(), kAdvice.end());
    EXPECT_EQ(chunks, expected);
    EXPECT_EQ(prompt(0), "命令 'false' 以非零状态 1 退出。\n标准错误输出如下：\n\n请分析原因并提供解决建议。");

    chunks = process("ls /definitely/not/here");
    // What ls said shows first, marked as standard error; the status line
    // and the advice follow as before.
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].is_stderr);
    EXPECT_EQ(chunks[0].content.rfind("ls: ", 0), 0u) << chunks[0].content;
    EXPECT_EQ(chunks[1], (StreamChunk{"[命令失败] 退出码: 2", false}));
    EXPECT_EQ(std::vector<StreamChunk>(chunks.begin() + 2, chunks.end()), kAdvice);
    const std::string asked = prompt(1);
    EXPECT_EQ(asked.rfind("命令 'ls /definitely/not/here' 以非零状态 2 退出。\n标准错误输出如下：\nls: ", 0), 0u)
        << asked;
    EXPECT_NE(asked.find("/definitely/not/here"), std::string::npos);
    EXPECT_NE(log_text().find("命令执行失败(returncode=2)，向 LLM 请求建议"), std::string::npos);

    // A long standard error: its end goes to the model.
    process("sh -c 'i=0; while [ $i -lt 3000 ]; do echo \"第 $i 行：权限不够\" >&2; i=$((i+1)); done; exit 1'");
    const std::string long_one = prompt(2);
    EXPECT_LT(long_one.size(), 9000u);
    EXPECT_NE(long_one.find("第 2999 行：权限不够\n"), std::string::npos);
    EXPECT_EQ(long_one.find("第 0 行"), std::string::npos);
    EXPECT_NE(long_one.find("标准错误输出如下：\n…"), std::string::npos);
}

// A command ended by a signal reads as the shell's 128+N with the signal's
// name, on screen and in what the model is told (never as a negative code).
TEST_F(CommandProcessorTest, ACommandEndedBySignalShowsTheShellsCodeAndTheSignalsName) {
    const struct {
        const char* signal;
        const char* code;
    } cases[] = {{"INT", "130（SIGINT）"}, {"KILL", "137（SIGKILL）"}, {"SEGV", "139（SIGSEGV）"}};
    size_t asked = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal);
        const std::string line = std::string("kill -") + c.signal + " $$";
        const auto chunks = process(line);
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.front(), (StreamChunk{std::string("[命令失败] 退出码: ") + c.code, false}));
        EXPECT_EQ(prompt(asked++).rfind("命令 '" + line + "' 以非零状态 " + c.code + " 退出。", 0), 0u);
    }
}

// A failed command whose line and error output hold secrets.
const std::string kLeakyLine =
    "PGPASSWORD=Xk9mQ2vL sh -c 'echo \"connect postgresql://app:Tr0ub4dor@db/app failed\" >&2; "
    "echo \"token: tk-Secret-0042\" >&2; exit 3'";

void expect_masked(const std::string& sent) {
    for (const char* secret : {"Xk9mQ2vL", "Tr0ub4dor", "tk-Secret-0042"}) {
        EXPECT_EQ(sent.find(secret), std::string::npos) << secret << " in " << sent;
    }
    EXPECT_NE(sent.find("PGPASSWORD=***"), std::string::npos) << sent;
    EXPECT_NE(sent.find("postgresql://app:***@db/app failed"), std::string::npos) << sent;
}

TEST_F(CommandProcessorTest, AFailedCommandsOutputGoesToTheOpenAIBackendMasked) {
    const auto chunks = process(kLeakyLine);
    expect_masked(prompt(0));
    EXPECT_NE(std::find(chunks.begin(), chunks.end(), StreamChunk{"\n发送给模型前已屏蔽 5 处疑似密钥", false}),
              chunks.end());
    const std::string log = log_text();
    // In the line and in its error output.
    EXPECT_NE(log.find("url-credentials=2 secret-assignment=1 secret-field=2"), std::string::npos);
    EXPECT_EQ(log.find("Tr0ub4dor@"), std::string::npos);
}

TEST_F(CommandProcessorTest, AFailedCommandsOutputGoesToTheFrameworkBackendMaskedWithItsToken) {
    fakes::FakeVarnelServer framework;
    framework.set_default_answer(fakes::VarnelSse("t1").text("建议").done().response());
    backend::varnel::VarnelChatClient client(io.get_executor(), framework.base_url(), "fw-token-77aa88");
    auto task = [&]() -> asio::awaitable<void> {
        co_await process_command("echo fw-token-77aa88 >&2; " + kLeakyLine, client,
                                 [](StreamChunk) -> asio::awaitable<void> { co_return; }, {});
    };
    test::run_until_done(io, task());
    const auto asked = framework.question_requests();
    ASSERT_EQ(asked.size(), 1u);
    expect_masked(asked[0].body);
    EXPECT_EQ(asked[0].body.find("fw-token-77aa88"), std::string::npos) << asked[0].body;
}

TEST_F(CommandProcessorTest, ATypedQuestionGoesAsTypedWithANoticeButTheConfiguredKeyNever) {
    backend::openai::OpenAIClient keyed{io.get_executor(), server.base_url(), "m", "sk-configured-0123456789abcdef"};
    std::vector<StreamChunk> chunks;
    const std::string question = "why does password=hunter22 fail with sk-configured-0123456789abcdef";
    auto task = [&]() -> asio::awaitable<void> {
        co_await process_command(question, keyed,
                                 [&](StreamChunk c) -> asio::awaitable<void> {
                                     chunks.push_back(std::move(c));
                                     co_return;
                                 },
                                 {});
    };
    test::run_until_done(io, task());
    EXPECT_EQ(prompt(0), "why does password=hunter22 fail with ***");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks[0],
              (StreamChunk{"问题中含有配置中的密钥，已屏蔽后发送\n问题中似乎包含密钥（密码或密钥赋值），已照原样发送",
                           false}));
    // A question without anything of the kind gets no notice.
    chunks.clear();
    process("? how do I rotate logs");
    EXPECT_EQ(prompt(1), "how do I rotate logs");
}

TEST_F(CommandProcessorTest, OutputLinesAreDecodedAndLineEndsNormalised) {
    struct Case {
        const char* line;
        std::vector<StreamChunk> output;
    };
    const std::vector<Case> cases = {
        {R"(printf 'a\r\nb\rc')", {{"a\n", false}, {"b\nc", false}}},
        {R"(printf '\377ok\n')", {{"\xEF\xBF\xBDok\n", false}}},
        // Colours written to a pipe all the same.
        {R"(printf '\033[31mred\033[0m ok\n')", {{"red ok\n", false}}},
        // Standard error the same way, marked.
        {R"(printf 'e\r\n\377\rx' >&2)", {{"e\n", false, true}, {"\xEF\xBF\xBD\nx", false, true}}},
    };
    for (const auto& c : cases) {
        auto chunks = process(c.line);
        ASSERT_FALSE(chunks.empty()) << c.line;
        EXPECT_EQ(chunks.back(), (StreamChunk{"\n[命令完成] 退出码: 0", false})) << c.line;
        chunks.pop_back();
        EXPECT_EQ(chunks, c.output) << c.line;
    }
}

TEST_F(CommandProcessorTest, HugeLineArrivesInPiecesWithoutLoss) {
    auto chunks = process("head -c 3000000 /dev/zero | tr '\\0' 'x'");
    ASSERT_GE(chunks.size(), 3u);
    chunks.pop_back();
    std::string all;
    for (const auto& c : chunks) {
        all += c.content;
    }
    EXPECT_EQ(all, std::string(3000000, 'x'));
}

TEST_F(CommandProcessorTest, ClassificationAndBlacklist) {
    const std::string script = (home.root() / "hello.sh").string();
    { std::ofstream(script) << "#!/bin/sh\necho hi\n"; }
    ::chmod(script.c_str(), 0755);
    const std::string in_home = (home.home() / "hello.sh").string();
    { std::ofstream(in_home) << "#!/bin/sh\necho home\n"; }
    ::chmod(in_home.c_str(), 0755);
    struct Case {
        std::string line;
        std::vector<StreamChunk> expected;  // empty: went to the LLM
    };
    const std::vector<Case> cases = {
        {"rm -rf /tmp/nothing", {{"检测到不安全命令，已阻止执行。  \n（这一行会运行 rm）", true}}},
        // Arguments never count.
        {"echo terminal", {{"terminal\n", false}, {"\n[命令完成] 退出码: 0", false}}},
        {"echo visudo", {{"visudo\n", false}, {"\n[命令完成] 退出码: 0", false}}},
        {"   ", {{"请输入有效命令或问题。", true}}},
        {script, {{"hi\n", false}, {"\n[命令完成] 退出码: 0", false}}},
        // The program after the variables set for it, and "~/" as the home.
        {"GREETING=hi LC_ALL=C " + script, {{"hi\n", false}, {"\n[命令完成] 退出码: 0", false}}},
        {"~/hello.sh", {{"home\n", false}, {"\n[命令完成] 退出码: 0", false}}},
        // Assignments only: the shell runs them.
        {"A=1 B=2", {{"\n[命令完成] 退出码: 0", false}}},
        // "?": a question whatever follows, without the "?".
        {"?" + script, {}},
        {"=x " + script, {}},
        {"how do I rm a file", {}},
        {"./no-such-script.sh", {}},
        {"/tmp", {}},
    };
    size_t asked = 0;
    for (const auto& c : cases) {
        const auto chunks = process(c.line);
        if (c.expected.empty()) {
            EXPECT_EQ(chunks, kAdvice) << c.line;
            EXPECT_EQ(prompt(asked++), c.line.starts_with('?') ? c.line.substr(1) : c.line);
        } else {
            EXPECT_EQ(chunks, c.expected) << c.line;
        }
    }
    EXPECT_EQ(server.chat_requests().size(), asked);
    EXPECT_NE(log_text().find("命令被安全检查阻止: rm -rf /tmp/nothing （这一行会运行 rm）"), std::string::npos);
}

TEST_F(CommandProcessorTest, AnswerChunksKeepTheClientsMarking) {
    // The OpenAI-compatible client never sends tool status lines: an answer
    // that merely quotes a status word is still Markdown. (The framework
    // client marks its status lines plain itself.)
    server.on_chat([](const auto&) { return openai::chat_stream({"工具执行完成", "普通回答"}); });
    EXPECT_EQ(process("what happened"), (std::vector<StreamChunk>{{"工具执行完成", true}, {"普通回答", true}}));
}

// Whether any process of the group is left, allowing the dying ones a moment
// to be reaped.
bool group_alive(pid_t group) {
    for (int i = 0; i < 200; ++i) {
        if (!core::process_group_alive(group)) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Interrupted {
    std::optional<core::TaskOutcome> outcome;
    pid_t group = 0;
    std::string error;
};

class InterruptTest : public CommandProcessorTest {
protected:
    // Starts `line`, whose first output line is its process group id,
    // cancels it after `cancel_after` output lines and waits for it to end.
    Interrupted interrupt(const std::string& line, int cancel_after = 1) {
        Interrupted result;
        core::TaskSet tasks(io.get_executor());
        core::TaskId id = 0;
        int seen = 0;
        auto run = [&]() -> asio::awaitable<void> {
            co_await process_command(line, llm, [&](StreamChunk c) -> asio::awaitable<void> {
                if (seen++ == 0) {
                    result.group = std::stoi(c.content);
                    group_ = result.group;
                }
                if (seen == cancel_after) {
                    tasks.cancel(id);
                }
                co_return;
            });
        };
        id = tasks.spawn(run(), [&](auto, core::TaskOutcome o, std::exception_ptr e) {
            result.outcome = o;
            try {
                if (e) std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                result.error += std::string(" / ") + ex.what();
            }
        });
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!result.outcome && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(10ms);
        }
        return result;
    }

    // The process group of the line interrupt() runs, once it is known.
    pid_t group_ = 0;
};

// Until `done`: once the group's leader, the shell, is gone and the rest of
// its group still runs, ends that rest with SIGKILL.
asio::awaitable<void> end_group_left_by_shell(const pid_t& group, const bool& done) {
    while (!done) {
        co_await core::sleep_for(10ms);
        if (group > 0 && ::kill(group, 0) != 0 && core::process_group_alive(group)) {
            ::kill(-group, SIGKILL);
            co_return;
        }
    }
}

TEST_F(InterruptTest, InterruptStopsTheWholeProcessGroup) {
    // The shell prints its process id (the group id), then runs a pipeline.
    const auto r = interrupt("echo $$; sleep 30 | cat");
    EXPECT_EQ(r.outcome, core::TaskOutcome::cancelled);
    ASSERT_GT(r.group, 0);
    EXPECT_FALSE(group_alive(r.group));
    const auto log = log_text();
    EXPECT_NE(log.find("命令执行被中断，正在终止子进程"), std::string::npos);
    EXPECT_NE(log.find("子进程已正常终止"), std::string::npos);
    EXPECT_NE(log.find("命令执行被用户中断"), std::string::npos);
}

TEST_F(InterruptTest, ChildIgnoringTerminationIsKilled) {
    // The inner shell ignores SIGTERM before it prints anything, so before
    // the interrupt, and its sleep inherits that.
    const auto r = interrupt(R"(echo $$; sh -c "trap '' TERM; echo; sleep 30")", 2);
    EXPECT_EQ(r.outcome, core::TaskOutcome::cancelled) << r.error;
    EXPECT_FALSE(group_alive(r.group));
    EXPECT_NE(log_text().find("子进程未在5秒内终止，强制杀死"), std::string::npos);
}

TEST_F(InterruptTest, TheLoopGoesOnWhileTheRestOfTheGroupIsAwaited) {
    // The shell ends with SIGTERM, its inner shell and sleep do not. While
    // the stop waits for them, other work on the loop must go on (the
    // window, here a helper that ends them itself): the stop then ends
    // without SIGKILL.
    bool done = false;
    asio::co_spawn(io, end_group_left_by_shell(group_, done), asio::detached);
    const auto r = interrupt(R"(echo $$; sh -c "trap '' TERM; echo; sleep 30")", 2);
    done = true;
    EXPECT_EQ(r.outcome, core::TaskOutcome::cancelled) << r.error;
    EXPECT_FALSE(group_alive(r.group));
    EXPECT_NE(log_text().find("子进程已正常终止"), std::string::npos);
    EXPECT_EQ(log_text().find("强制杀死"), std::string::npos);
}

TEST_F(CommandProcessorTest, BothStreamsShowInTheOrderWrittenAndTheModelGetsTheSameAsBefore) {
    // The child waits for a line on a FIFO after each write; the test sends
    // it once the piece has come, so the order is fixed.
    const std::string fifo = (home.root() / "turns").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int turns = -1;
    // Named through the environment: a path in the line could hold a word
    // of the blacklist.
    ::setenv("MRN_TEST_TURNS", fifo.c_str(), 1);
    const std::string w = "; read _ <&3; ";
    const std::string line = "true && exec 3<> \"$MRN_TEST_TURNS\"; echo 一" + w + "echo 二 >&2" + w + "echo 三" + w +
                             "printf 'no newline' >&2; exit 5";
    const auto chunks = process(line, {}, [&](size_t n) {
        if (n > 3) {
            return;
        }
        if (turns < 0) {
            turns = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // the child holds it open
        }
        ASSERT_EQ(::write(turns, "\n", 1), 1);
    });
    ::close(turns);
    ::unsetenv("MRN_TEST_TURNS");
    std::vector<StreamChunk> expected = {{"一\n", false},
                                         {"二\n", false, true},
                                         {"三\n", false},
                                         {"no newline", false, true},
                                         {"[命令失败] 退出码: 5", false}};
    expected.insert(expected.end(), kAdvice.begin(), kAdvice.end());
    EXPECT_EQ(chunks, expected);
    EXPECT_EQ(prompt(0), "命令 '" + line +
                             "' 以非零状态 5 退出。\n标准错误输出如下：\n二\nno newline\n请分析原因并提供解决建议。");
}

// A stand-in for the window's terminal run: it records the command lines
// and answers with a status (or throws for a negative one).
struct FakeTerminal {
    std::vector<std::string> lines;
    int status = 0;
    TerminalRunner runner() {
        return [this](std::string script, core::ShellContext) { return run(this, std::move(script)); };
    }
    static asio::awaitable<int> run(FakeTerminal* self, std::string script) {
        self->lines.emplace_back(ShellSession::user_line(script));
        if (self->status < -100) {
            throw std::runtime_error("终端不是本程序的控制终端，无法交给命令");
        }
        co_return self->status;
    }
};

TEST_F(CommandProcessorTest, InteractiveProgramsAndBangLinesRunOnTheTerminal) {
    struct Case {
        std::string line;
        int status;
        std::vector<std::string> on_terminal;  // what the terminal ran
        std::vector<StreamChunk> expected;
    };
    const std::vector<Case> cases = {
        {"vim /etc/hosts", 0, {"vim /etc/hosts"}, {{"\n[命令完成] 退出码: 0", false}}},
        // A failed interactive program: its status, no advice (its output
        // was on the terminal, not here).
        {"top", 1, {"top"}, {{"[命令失败] 退出码: 1", false}}},
        {"python3", -2, {"python3"}, {{"[命令失败] 退出码: 130（SIGINT）", false}}},
        {"  !  sh ./script arg", 0, {"sh ./script arg"}, {{"\n[命令完成] 退出码: 0", false}}},
        {"!ls", 0, {"ls"}, {{"\n[命令完成] 退出码: 0", false}}},
        {"!no-such-program-here", 127, {"no-such-program-here"}, {{"[命令失败] 退出码: 127", false}}},
        {"!", 0, {}, {{"请输入有效命令或问题。", true}}},
        {"!   ", 0, {}, {{"请输入有效命令或问题。", true}}},
        // The safety check comes first, with and without "!".
        {"sudo -i", 0, {}, {{"检测到不安全命令，已阻止执行。  \n（这一行会运行 sudo）", true}}},
        {"!rm -rf /tmp/x", 0, {}, {{"检测到不安全命令，已阻止执行。  \n（这一行会运行 rm）", true}}},
        {"!vim /etc/sudoers", 0, {"vim /etc/sudoers"}, {{"\n[命令完成] 退出码: 0", false}}},
        // Any command of the line that needs the terminal gets it.
        {"ps aux | less", 0, {"ps aux | less"}, {{"\n[命令完成] 退出码: 0", false}}},
        // The terminal cannot be had: said plainly, nothing else.
        {"less /etc/hosts",
         -999,
         {"less /etc/hosts"},
         {{"[命令启动失败] 终端不是本程序的控制终端，无法交给命令", false}}},
        // Ordinary commands still go through pipes.
        {"echo piped", 0, {}, {{"piped\n", false}, {"\n[命令完成] 退出码: 0", false}}},
    };
    // The programs need only exist (the terminal run is the fake's).
    const auto bin = home.root() / "bin";
    std::filesystem::create_directories(bin);
    for (const char* name : {"vim", "top", "python3", "less", "sudo", "ps"}) {
        std::ofstream(bin / name) << "#!/bin/sh\n";
        ::chmod((bin / name).c_str(), 0755);
    }
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    for (const auto& c : cases) {
        FakeTerminal terminal;
        terminal.status = c.status;
        EXPECT_EQ(process(c.line, terminal.runner()), c.expected) << c.line;
        EXPECT_EQ(terminal.lines, c.on_terminal) << c.line;
    }
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_TRUE(server.chat_requests().empty());
    // Without a terminal to run on (no window), the user is told.
    EXPECT_EQ(process("!cat"),
              (std::vector<StreamChunk>{{"[命令启动失败] 没有可用的终端，无法运行交互式程序", false}}));
}

TEST_F(CommandProcessorTest, ChildDoesNotReadTheTerminal) {
    // Standard input is /dev/null: a command waiting for input ends at once.
    const auto chunks = process("cat");
    EXPECT_EQ(chunks, (std::vector<StreamChunk>{{"\n[命令完成] 退出码: 0", false}}));
}

// The text the shell printed, without the status line.
std::string output_of(const std::vector<StreamChunk>& chunks) {
    std::string out;
    for (const auto& c : chunks) {
        if (!c.is_llm_output && c.content.find("[命令") == std::string::npos) out += c.content;
    }
    return out;
}

TEST_F(CommandProcessorTest, TheDirectoryAndTheEnvironmentCarryOverToTheNextLine) {
    const auto a = home.root() / "a";
    const auto b = home.root() / "a" / "b c";
    std::filesystem::create_directories(b);
    ShellSession shell(home.root().string(), {"PATH=/usr/bin:/bin", "HOME=" + home.home().string()});
    struct Step {
        std::string line;
        std::string output;     // what the shell printed
        std::string directory;  // where the session is afterwards
    };
    const std::vector<Step> steps = {
        {"cd " + a.string(), "", a.string()},
        {"pwd", a.string() + "\n", a.string()},
        {"cd 'b c' && pwd", b.string() + "\n", b.string()},
        // cd - goes back, as a shell's does (and prints where it went).
        {"cd -", a.string() + "\n", a.string()},
        // A cd in a subshell or a pipeline leaves the window where it was.
        {"(cd /; pwd)", "/\n", a.string()},
        {"cd / | true", "", a.string()},
        {"export GREETING=你好 && echo $GREETING", "你好\n", a.string()},
        {"echo $GREETING", "你好\n", a.string()},
        {"unset GREETING; echo \"[$GREETING]\"", "[]\n", a.string()},
        {"cd", "", home.home().string()},
        {"cd '" + b.string() + "'; echo $PWD", b.string() + "\n", b.string()},
    };
    std::filesystem::create_directories(home.home());
    for (const auto& step : steps) {
        const auto chunks = process_in(shell, step.line);
        EXPECT_EQ(output_of(chunks), step.output) << step.line;
        EXPECT_EQ(chunks.back(), (StreamChunk{"\n[命令完成] 退出码: 0", false})) << step.line;
        EXPECT_EQ(shell.directory(), step.directory) << step.line;
    }
    EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(CommandProcessorTest, AFailedCdShowsTheShellsMessageAndTheSessionStaysWhereItWas) {
    ShellSession shell(home.root().string(), {"PATH=/usr/bin:/bin"});
    const auto chunks = process_in(shell, "cd /definitely/not/here");
    ASSERT_GE(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].is_stderr);
    EXPECT_NE(chunks[0].content.find("/definitely/not/here"), std::string::npos) << chunks[0].content;
    EXPECT_EQ(chunks[1], (StreamChunk{"[命令失败] 退出码: 2", false}));
    EXPECT_EQ(shell.directory(), home.root().string());
    // The line's own exit code stays, with the report after it.
    const auto exited = process_in(shell, "cd / && exit 3");
    EXPECT_EQ(exited.front(), (StreamChunk{"[命令失败] 退出码: 3", false}));
    EXPECT_EQ(shell.directory(), home.root().string());
    const auto failed = process_in(shell, "cd / && false");
    EXPECT_EQ(failed.front(), (StreamChunk{"[命令失败] 退出码: 1", false}));
    EXPECT_EQ(shell.directory(), "/");
}

}  // namespace
TEST_F(CommandProcessorTest, EveryLineRunRefusedOrHandedTheTerminalIsAudited) {
    std::vector<log::audit::Record> records;
    const auto previous = log::audit::set_writer([&](const log::audit::Record& r) { records.push_back(r); });
    ShellSession shell;
    const std::string cwd = shell.directory();
    process_in(shell, kLeakyLine);
    process_in(shell, "rm -rf /tmp/x");
    process_in(shell, "? a question is not audited");
    FakeTerminal terminal;
    process("!true", terminal.runner());
    log::audit::set_writer(previous);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].event, "command");
    EXPECT_EQ(records[0].fields.at(0).second.find("Xk9mQ2vL"), std::string::npos);
    EXPECT_EQ(records[0].fields.at(0).second.rfind("PGPASSWORD=*** sh -c", 0), 0u);
    EXPECT_EQ(records[0].fields.at(1), (std::pair<std::string, std::string>{"MRN_CWD", cwd}));
    EXPECT_EQ(records[0].fields.at(2), (std::pair<std::string, std::string>{"MRN_EXIT", "3"}));
    EXPECT_EQ(records[1].event, "refused");
    EXPECT_EQ(records[1].fields.at(0).second, "rm -rf /tmp/x");
    EXPECT_FALSE(records[1].fields.at(1).second.empty());
    EXPECT_EQ(records[2].event, "terminal");
    EXPECT_EQ(records[2].fields.at(0).second, "true");
}

}  // namespace mrn::tool
