// SPDX-License-Identifier: Apache-2.0
// mrn without switches, in tmux, against fake servers on loopback.
#include <gtest/gtest.h>

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "fakes/openai_fake.h"
#include "fakes/varnel_fake.h"
#include "support/temp_home.h"
#include "tmux_session.h"

namespace mrn::test {
namespace {

using namespace std::chrono_literals;
using fakes::FakeResponse;
using fakes::RecordedRequest;
using fakes::VarnelSse;

// Writes the whole user configuration at once. The tests call it before they construct the
// TmuxSession, so that mrn finds it at its start. The back end that is not under test gets an
// empty URL, and an empty default_app means that no agent is preselected.
void write_config(const TempHome& home, const std::string& backend, const std::string& openai_url,
                  const std::string& mirrane_url, const std::string& default_app = "") {
    nlohmann::ordered_json j = {
        {"backend", backend},
        {"openai", {{"base_url", openai_url}, {"model", "test-model"}, {"api_key", "sk-test"}}},
        {"mirrane", {{"base_url", mirrane_url}, {"api_key", ""}, {"default_app", default_app}}},
        {"log_level", "DEBUG"},
    };
    write_text(home.user_config(), j.dump(4));
}

// Parses the file anew on each call, so a test can poll it while mrn rewrites its configuration. A
// missing key or a value that is not a string throws here, so an empty result means that an empty
// string is really stored.
std::string stored_default_app(const TempHome& home) {
    return nlohmann::json::parse(read_text(home.user_config()))["mirrane"]["default_app"].get<std::string>();
}

// Joins every file of the log directory in whatever order the directory yields them, so callers
// may search for a phrase but not rely on which of two comes first.
std::string log_text(const TempHome& home) {
    std::string all;
    std::error_code ec;
    // With the error code, a log directory that does not exist yet reads as no entries instead of
    // throwing. A test can therefore poll the log from the moment mrn is started.
    for (const auto& entry : std::filesystem::directory_iterator(home.log_dir(), ec)) {
        all += read_text(entry.path());
    }
    return all;
}

// An OpenAI-compatible service: streamed questions get `answer`, the
// start-up check gets a plain completion.
void serve_openai(fakes::FakeOpenAIServer& server, std::vector<std::string> answer) {
    // The handler keeps its own copy of the answer, because the server calls it long after this
    // function has returned.
    server.on_chat([answer](const RecordedRequest& r) {
        nlohmann::json body;
        try {
            body = nlohmann::json::parse(r.body);
        } catch (...) {}
        if (body.value("stream", false)) {
            return fakes::openai::chat_stream(answer, 20ms);
        }
        return fakes::openai::chat_completion("ok");
    });
}

TEST(TerminalE2E, QuestionStreamsAsMarkdown) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    // The heading is cut in two between the first chunks, and the paragraph goes on from the third
    // into the fourth. The rendering must therefore join chunks before it lays out Markdown: "#
    // 部署" and "说明" have to end up as the one heading "部署说明".
    serve_openai(openai, {"# 部署", "说明\n\n", "请使用 **systemctl**", " 查看状态。\n\n- 第一步\n- 第二步\n"});
    write_config(home, "openai", openai.base_url(), "");
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    tmux.submit("怎么查看服务状态");
    ASSERT_TRUE(tmux.wait_text("第二步")) << tmux.screen();
    const std::string s = tmux.screen();
    EXPECT_NE(s.find("> 怎么查看服务状态"), std::string::npos);
    EXPECT_NE(s.find("部署说明"), std::string::npos);
    // The marks must be gone as well as the text present: raw Markdown printed as it came would
    // still contain most of the words looked for here.
    EXPECT_EQ(s.find("# 部署"), std::string::npos) << s;
    EXPECT_NE(s.find("请使用 systemctl 查看状态。"), std::string::npos) << s;
    EXPECT_EQ(s.find("**"), std::string::npos) << s;
}

TEST(TerminalE2E, CommandsInterruptResetAndQuit) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    serve_openai(openai, {"建议：", "检查命令的参数。"});
    write_config(home, "openai", openai.base_url(), "");
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();

    tmux.submit("true");
    ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();

    // A failed command: its plain line, then the advice below it.
    tmux.submit_accepted("false");
    // Waits for the last chunk of the advice, so that the status line and the whole advice are on
    // the one screen that is compared below.
    ASSERT_TRUE(tmux.wait_text("检查命令的参数。")) << tmux.screen();
    {
        const std::string s = tmux.screen();
        // row_of gives a negative number for text that is not there, hence the check before the
        // comparison. Once this row is known to be 0 or more, a greater row for the advice also
        // proves that the advice was found.
        const int failed = row_of(s, "[命令失败] 退出码: 1");
        ASSERT_GE(failed, 0) << s;
        EXPECT_GT(row_of(s, "建议：检查命令的参数。"), failed) << s;
    }

    // The path does not exist, so nothing would be lost even if the line were run.
    tmux.submit_accepted("rm -rf /tmp/mrn-e2e-does-not-exist");
    ASSERT_TRUE(tmux.wait_text("检测到不安全命令，已阻止执行。")) << tmux.screen();

    // ctrl+c during a long command stops it.
    const auto pid_file = home.root() / "sleep.pid";
    // The shell writes its own process id and then becomes sleep through exec, which keeps the id.
    // The number in the file is thus that of the sleep itself and not of a parent shell.
    tmux.submit("echo $$ > " + pid_file.string() + "; exec sleep 30");
    // The redirection creates the file before echo fills it, so existence alone is not enough:
    // std::stoi throws on an empty text.
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; }));
    const pid_t pid = std::stoi(read_text(pid_file));
    tmux.keys({"C-c"});
    ASSERT_TRUE(tmux.wait_text("[已中断]")) << tmux.screen();
    // Signal 0 delivers nothing and only asks whether the process exists. A zombie still exists,
    // so this passes only after the ended child has been reaped too.
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the child still runs";
    // The line ends with "[已中断]" alone: nothing was asked of the network.
    // (The next line runs once the stopped one has ended.)
    tmux.submit_accepted("echo 下一\"\"行");
    // The typed line has two quotes inside the word, which the shell removes. The echo of the
    // input therefore does not match, and only the output of the command can satisfy this wait.
    ASSERT_TRUE(tmux.wait_text("下一行")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("没有收到响应"), std::string::npos) << tmux.screen();

    // ctrl+r empties the output.
    tmux.keys({"C-r"});
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
        return s.find("[命令完成]") == std::string::npos && s.find("[已中断]") == std::string::npos;
    })) << tmux.screen();

    // ctrl+q asks; Tab moves to "确认"; Enter quits and the terminal is restored.
    tmux.keys({"C-q"});
    ASSERT_TRUE(tmux.wait_text("确认退出吗？")) << tmux.screen();
    tmux.keys({"Tab", "Enter"});
    // The report on the terminal's modes is awaited before the screen is read, so that the exit
    // status and the modes can be checked on the same copy.
    ASSERT_TRUE(tmux.wait_text("MODES:")) << tmux.screen();
    const std::string s = tmux.screen();
    EXPECT_NE(s.find("MRN_EXIT=0"), std::string::npos) << s;
    EXPECT_NE(s.find("MODES: icanon echo"), std::string::npos) << s;
    EXPECT_EQ(s.find("确认退出吗？"), std::string::npos) << s;
}

// mrn in tmux with a long command running, and both process ids; or with
// an answer that stalls after its first words.
struct RunningCommand {
    // A sleep that the line `before` leads to: "!..." gives it the terminal.
    void start(const std::string& before = "") {
        serve_openai(openai, {"好"});
        write_config(home, "openai", openai.base_url(), "");
        tmux = std::make_unique<TmuxSession>(home);
        ASSERT_TRUE(tmux->wait_text("输入命令或问题...")) << tmux->screen();
        const auto pid_file = home.root() / "sleep.pid";
        // `before` becomes part of the same line, so the shell that runs it is also the one that
        // writes its id and turns into sleep. With "!stty -icanon -echo; " the modes are changed
        // first, and the id in the file then tells that this has been done.
        tmux->submit(before + "echo $$ > " + pid_file.string() + "; exec sleep 60");
        ASSERT_TRUE(
            eventually([&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; }));
        child = std::stoi(read_text(pid_file));
        mrn = tmux->mrn_pid();
        // A failed ASSERT in a helper returns from the helper only. Callers must test
        // HasFatalFailure() before they use the ids, as `mrn` and `child` may still be -1.
        ASSERT_GT(mrn, 0);
    }

    // Leaves mrn in the middle of an answer: the first part of the stream carries some words, the
    // second carries none and blocks on `released`. Returning once those words are on the screen
    // guarantees that the request is still open when the caller sends its signal. No command runs
    // here, so `child` stays -1.
    void start_stalled_answer() {
        openai.on_chat([released = released](const RecordedRequest& r) {
            // The start-up check has to be answered at once, or the window would not get as far as
            // the question. It is told apart by the raw text of the body, which must hold the
            // field without a space after the colon.
            if (r.body.find("\"stream\":true") == std::string::npos) return fakes::openai::chat_completion("ok");
            return FakeResponse::stream(
                {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"回答的开头\"}}]}\n\n", nullptr},
                 {0ms, "", [released] { released.wait_for(30s); }}});
        });
        write_config(home, "openai", openai.base_url(), "");
        tmux = std::make_unique<TmuxSession>(home);
        ASSERT_TRUE(tmux->wait_text("输入命令或问题...")) << tmux->screen();
        tmux->submit("为什么这么慢");
        ASSERT_TRUE(tmux->wait_text("回答的开头")) << tmux->screen();
        mrn = tmux->mrn_pid();
        ASSERT_GT(mrn, 0);
    }

    // A destructor's body runs before the members are destroyed, so a handler that still waits is
    // let go before the server is torn down. Without this it could hold the teardown for up to 30
    // seconds. A promise can be set only once, so nothing else may set this one.
    ~RunningCommand() { release.set_value(); }

    // Members are destroyed in reverse order: the tmux session goes first, then the server, and
    // the home directory last, so neither is taken away while the session still stands.
    TempHome home;
    std::promise<void> release;
    // Initialised from `release`, so it must stay declared after it. It is shared because the
    // handler captures a copy of its own.
    std::shared_future<void> released = release.get_future().share();
    fakes::FakeOpenAIServer openai;
    std::unique_ptr<TmuxSession> tmux;
    // Filled by start() alone. To kill(), -1 means every process the caller may signal, so nothing
    // may be sent to it before it has been filled.
    pid_t child = -1;
    int mrn = -1;
};

// After the program ended: the normal screen with a visible cursor, no mouse
// reporting, cooked mode with echo.
void expect_terminal_restored(const TmuxSession& tmux) {
    // The first wait ends the helper early if the program never exits. The text of the report
    // covers the line discipline, while modes() covers the screen, the cursor and the mouse; both
    // are needed, since either can be restored without the other.
    ASSERT_TRUE(tmux.wait_text("MODES:")) << tmux.screen();
    EXPECT_TRUE(tmux.wait_text("MODES: icanon echo")) << tmux.screen();
    EXPECT_EQ(tmux.modes(), "alt=0 cursor=1 mouse=0/0/0/0");
}

TEST(TerminalE2E, AKillingSignalRestoresTheTerminalAndEndsTheCommand) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGALRM, SIGSEGV}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        RunningCommand run;
        run.start();
        // Stops before the kill() below: had start() failed, `mrn` could still be -1, and the
        // signal would go to every process the user owns.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(::kill(run.mrn, sig), 0);
        expect_terminal_restored(*run.tmux);
        EXPECT_TRUE(eventually([&] { return ::kill(run.child, 0) != 0; }, 10s)) << "the command still runs";
        // A segmentation fault is held only to the terminal and the child, not to a log line.
        // sigabbrev_np gives the name without its prefix, so for SIGTERM the text looked for is
        // "收到信号 SIGTERM，程序退出".
        if (sig != SIGSEGV) {
            EXPECT_NE(log_text(run.home).find(std::string("收到信号 SIG") + sigabbrev_np(sig) + "，程序退出"),
                      std::string::npos)
                << log_text(run.home);
        }
    }
}

TEST(TerminalE2E, AKillingSignalWhileAProgramHasTheTerminalPutsTheModesBack) {
    // The program changed the terminal's modes; the window had lent it the
    // terminal and closes its own descriptor on the way out.
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        RunningCommand run;
        // The leading "!" lends the command the terminal, and stty then switches off the very two
        // modes that expect_terminal_restored() wants back as "icanon echo".
        run.start("!stty -icanon -echo; ");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(::kill(run.mrn, sig), 0);
        expect_terminal_restored(*run.tmux);
        EXPECT_TRUE(eventually([&] { return ::kill(run.child, 0) != 0; }, 10s)) << "the command still runs";
    }
}

TEST(TerminalE2E, ASignalDuringAStreamedAnswerRestoresTheTerminal) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        RunningCommand run;
        run.start_stalled_answer();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(::kill(run.mrn, sig), 0);
        expect_terminal_restored(*run.tmux);
        EXPECT_NE(log_text(run.home).find("收到信号"), std::string::npos) << log_text(run.home);
    }
}

// Gone, or a zombie nobody has reaped yet (its parent died).
bool process_ended(pid_t pid) {
    // The file starts with the id, the name in brackets and the state, as in "123 (sleep) S".
    // Reading by words relies on a name without spaces, which holds for the shell and the sleep
    // used here.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field, name, state;
    // If the process is gone, the file cannot be opened, the first read fails and the answer is
    // true. The same happens for an id of -1, so a run that never started counts as ended.
    return !(stat >> field >> name >> state) || state == "Z";
}

// A line whose shell and its child (a grandchild of the program) both
// ignore SIGTERM; `shell` and `job` are their process ids.
struct StubbornCommand : RunningCommand {
    void start() {
        serve_openai(openai, {"好"});
        write_config(home, "openai", openai.base_url(), "");
        tmux = std::make_unique<TmuxSession>(home);
        ASSERT_TRUE(tmux->wait_text("输入命令或问题...")) << tmux->screen();
        const auto pid_file = home.root() / "pids";
        const auto written = home.root() / "pids.done";
        // An ignored signal stays ignored in the children, so the one trap covers both the shell
        // and its sleep. `wait` keeps the shell alive beside the job. The second file is created
        // only after the ids are written, so its existence alone says that they can be read whole.
        tmux->submit("trap '' TERM; sleep 600 & echo \"$$ $!\" > " + pid_file.string() + "; touch " + written.string() +
                     "; wait");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(written); })) << tmux->screen();
        std::istringstream pids(read_text(pid_file));
        ASSERT_TRUE(pids >> shell >> job) << read_text(pid_file);
        mrn = tmux->mrn_pid();
        ASSERT_GT(mrn, 0);
    }
    // A failed run leaves nothing behind either (the shell leads the group).
    ~StubbornCommand() {
        // The test for a positive id matters: negating the initial -1 would aim SIGKILL at process
        // 1. Asking whether either process still lives avoids signalling a group that has already
        // ended.
        if (shell > 0 && (!process_ended(shell) || !process_ended(job))) {
            ::kill(-shell, SIGKILL);
        }
    }
    pid_t shell = -1;
    pid_t job = -1;
};

TEST(TerminalE2E, AFatalSignalEndsEvenACommandThatIgnoresSigterm) {
    // Every way the program can die; all but SIGKILL can be caught, and the
    // terminal is then put back too.
    const std::vector<int> signals{SIGKILL, SIGSEGV, SIGABRT, SIGSYS, SIGTRAP, SIGPWR, SIGSTKFLT};
    // All at once: each waits out the grace before SIGKILL.
    std::vector<std::unique_ptr<StubbornCommand>> runs;
    // The runs are held by pointer because a StubbornCommand can be neither copied nor moved. Each
    // has its own home, server and tmux session, so they do not disturb one another.
    for (const int sig : signals) {
        SCOPED_TRACE(sigabbrev_np(sig));
        runs.push_back(std::make_unique<StubbornCommand>());
        runs.back()->start();
        ASSERT_FALSE(HasFatalFailure());
    }
    // All signals go out before anything is awaited, so the grace periods overlap instead of
    // adding up over the seven runs.
    for (size_t i = 0; i < signals.size(); ++i) {
        ASSERT_EQ(::kill(runs[i]->mrn, signals[i]), 0);
    }
    for (size_t i = 0; i < signals.size(); ++i) {
        SCOPED_TRACE(sigabbrev_np(signals[i]));
        const StubbornCommand& run = *runs[i];
        // SIGKILL leaves the program no chance to put anything back, so only the end of the
        // command is checked for it.
        if (signals[i] != SIGKILL) {
            expect_terminal_restored(*run.tmux);
        }
        // process_ended() is used instead of signal 0 because these processes have lost their
        // parent and may remain as zombies for a while.
        EXPECT_TRUE(eventually([&] { return process_ended(run.job) && process_ended(run.shell); }, 20s))
            << "the command outlived the program";
    }
}

TEST(TerminalE2E, ToolProgressLineIsRewrittenInPlace) {
    TempHome home;
    fakes::FakeVarnelServer varnel;
    std::promise<void> seen;
    std::shared_future<void> seen_future = seen.get_future().share();
    varnel.queue_answer(VarnelSse("t1")
                            .step("step.init", "list_files", "s1")
                            .gate([seen_future] { seen_future.wait_for(20s); })
                            .step("step.input", "list_files", "s1", {{"path", "/"}})
                            .pause(300ms)
                            .step("step.output", "list_files", "s1", {{"result", "ok"}})
                            .text("目录里有三个文件。")
                            .done()
                            .response());
    write_config(home, "mirrane", "", varnel.base_url());
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    tmux.submit("列出根目录");
    // The gate holds the answer after its first step, so the early status cannot be overwritten
    // before it is seen. The result is kept and the gate opened before the assertion, so that a
    // failure does not leave the answer held while the session is closed.
    const bool init_shown = tmux.wait_text("正在初始化工具");
    seen.set_value();
    ASSERT_TRUE(init_shown) << tmux.screen();
    ASSERT_TRUE(tmux.wait_text("目录里有三个文件。")) << tmux.screen();
    const std::string s = tmux.screen();
    EXPECT_EQ(s.find("正在初始化工具"), std::string::npos) << s;
    EXPECT_NE(s.find("执行完成"), std::string::npos) << s;
    // One line for the tool, with its final status.
    EXPECT_EQ(row_of(s, "list_files"), row_of(s, "执行完成")) << s;
    // The search resumes one character after the first hit, so any match is a second mention of
    // the tool.
    EXPECT_EQ(s.find("list_files", s.find("list_files") + 1), std::string::npos) << s;
}

TEST(TerminalE2E, ChosenAgentGoesWithTheNextQuestion) {
    TempHome home;
    fakes::FakeVarnelServer varnel;
    varnel.set_agents({{{"appId", "app-ops"}, {"name", "运维助手"}, {"published", true}},
                       {{"appId", "app-net"}, {"name", "网络助手"}, {"published", true}}});
    varnel.set_default_answer(VarnelSse("t1").text("收到").done().response());
    write_config(home, "mirrane", "", varnel.base_url());
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    tmux.keys({"C-t"});
    ASSERT_TRUE(tmux.wait_text("网络助手")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("► ✓ 智能问答"), std::string::npos) << tmux.screen();
    // The cursor starts on the general entry, so two steps down pass "app-ops" and reach
    // "app-net".
    tmux.keys({"Down", "Down", "Enter"});
    // The list must have left the screen before the question is typed, or the keys could go to it
    // instead of the input line.
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("OS 智能助手") == std::string::npos; }));
    tmux.submit("你好");
    ASSERT_TRUE(tmux.wait_text("收到")) << tmux.screen();
    const auto questions = varnel.question_requests();
    ASSERT_FALSE(questions.empty());
    EXPECT_EQ(questions.back().json()["app"]["appId"], "app-net");
}

TEST(TerminalE2E, MissingDefaultAgentIsDroppedOnlyWhenTheListSaysSo) {
    {
        TempHome home;
        fakes::FakeVarnelServer varnel;
        varnel.set_agents({{{"appId", "app-other"}, {"name", "别的助手"}, {"published", true}}});
        write_config(home, "mirrane", "", varnel.base_url(), "app-gone");
        TmuxSession tmux(home);
        ASSERT_TRUE(eventually([&] { return stored_default_app(home).empty(); })) << log_text(home);
        tmux.keys({"C-t"});
        ASSERT_TRUE(tmux.wait_text("别的助手")) << tmux.screen();
        EXPECT_NE(tmux.screen().find("► ✓ 智能问答"), std::string::npos) << tmux.screen();
    }
    {
        TempHome home;
        fakes::FakeVarnelServer varnel;
        varnel.set_agents({{{"appId", "app-other"}, {"name", "别的助手"}, {"published", true}}});
        varnel.fail("GET", "/api/app", FakeResponse::text("busy", 503));
        write_config(home, "mirrane", "", varnel.base_url(), "app-gone");
        TmuxSession tmux(home);
        // The log entry shows that the lookup has been tried and has failed. Reading the
        // configuration any earlier would find "app-gone" simply because nothing had happened yet.
        ASSERT_TRUE(eventually([&] { return log_text(home).find("无法更新智能体名称") != std::string::npos; }))
            << log_text(home);
        EXPECT_EQ(stored_default_app(home), "app-gone");
    }
}

}  // namespace
}  // namespace mrn::test

namespace mrn::test {
namespace {

TEST(TerminalE2E, ToolRunIsConfirmedOrRefusedInTheTerminal) {
    TempHome home;
    fakes::FakeVarnelServer varnel;
    // Questions and answers to a tool prompt are served from separate queues, each in order: the
    // question gets the part up to the confirmation, and the continued reply comes from
    // queue_tool_answer(). Tasks t1 and t2 must be queued in the order in which they are asked.
    varnel.queue_answer(VarnelSse("t1")
                            .step("step.init", "list_files", "s1")
                            .waiting_for_start("list_files", "s1", "high", "查看目录")
                            .done()
                            .response());
    varnel.queue_tool_answer(VarnelSse("t1")
                                 .step("step.input", "list_files", "s1")
                                 .pause(200ms)
                                 .step("step.output", "list_files", "s1")
                                 .text("目录里有三个文件。")
                                 .done()
                                 .response());
    varnel.queue_answer(VarnelSse("t2").waiting_for_start("rm_files", "s2", "high", "删除文件").done().response());
    varnel.queue_tool_answer(VarnelSse("t2").step("step.cancel", "rm_files", "s2").done().response());
    write_config(home, "mirrane", "", varnel.base_url());
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();

    // The input line gives way to the confirmation; y answers true and the
    // continued reply rewrites the tool's line, then the answer follows.
    tmux.submit("列出文件");
    ASSERT_TRUE(tmux.wait_text("✓ 确认")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("输入命令或问题..."), std::string::npos) << tmux.screen();
    tmux.keys({"y"});
    ASSERT_TRUE(tmux.wait_text("目录里有三个文件。")) << tmux.screen();
    // The input line has to be back before the next question is submitted, since the confirmation
    // had taken its place.
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    auto answers = varnel.tool_answer_requests();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json()["taskId"], "t1");
    EXPECT_EQ(answers[0].json()["params"], true);
    std::string s = tmux.screen();
    EXPECT_NE(s.find("执行完成"), std::string::npos) << s;
    EXPECT_EQ(row_of(s, "list_files"), row_of(s, "执行完成")) << s;

    // n refuses.
    tmux.submit_accepted("删除文件");
    ASSERT_TRUE(tmux.wait_text("✓ 确认")) << tmux.screen();
    tmux.keys({"n"});
    // Waits for the second recorded request and not for the screen, so that index 1 exists when it
    // is read below.
    ASSERT_TRUE(eventually([&] { return varnel.tool_answer_requests().size() == 2; })) << tmux.screen();
    answers = varnel.tool_answer_requests();
    EXPECT_EQ(answers[1].json()["taskId"], "t2");
    EXPECT_EQ(answers[1].json()["params"], false);
    ASSERT_TRUE(tmux.wait_text("已取消")) << tmux.screen();
}

TEST(TerminalE2E, ParametersAreAskedForAndSent) {
    TempHome home;
    fakes::FakeVarnelServer varnel;
    const nlohmann::ordered_json params = {{"path", ""}, {"mode", "fast"}};
    varnel.queue_answer(
        VarnelSse("t1").waiting_for_param("copy_files", "s1", "请补充目标路径", params).done().response());
    varnel.queue_tool_answer(VarnelSse("t1").text("已复制。").done().response());
    write_config(home, "mirrane", "", varnel.base_url());
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    tmux.submit("复制文件");
    ASSERT_TRUE(tmux.wait_text("请补充目标路径")) << tmux.screen();
    ASSERT_TRUE(tmux.wait_text("提交")) << tmux.screen();
    // The widget holds the focus; Tab moves through its one field (for the
    // empty parameter), the note field and on to the buttons.
    tmux.keys({"Tab"});
    tmux.keys({"/srv/backup"});
    tmux.keys({"Tab"});
    tmux.keys({"小心覆盖"});
    tmux.keys({"Tab"});
    // Kept for the failure message: Enter may change the form, and this copy shows what it looked
    // like just before.
    const std::string before_enter = tmux.screen();
    tmux.keys({"Enter"});
    ASSERT_TRUE(eventually([&] { return varnel.tool_answer_requests().size() == 1; })) << before_enter << "\n----\n"
                                                                                       << tmux.screen();
    const auto answer = varnel.tool_answer_requests()[0].json();
    EXPECT_EQ(answer["taskId"], "t1");
    EXPECT_EQ(answer["params"]["content"]["path"], "/srv/backup");
    EXPECT_EQ(answer["params"]["description"], "小心覆盖");
    ASSERT_TRUE(tmux.wait_text("已复制。")) << tmux.screen();
}

TEST(TerminalE2E, InvalidBackendAtStartOpensTheSettingsScreen) {
    TempHome home;
    fakes::FakeVarnelServer varnel;
    // Only the start-up check is refused; the settings screen's own check passes.
    varnel.fail("GET", "/api/user", FakeResponse::text("no", 401), 1);
    varnel.set_default_answer(VarnelSse("t1").text("收到").done().response());
    write_config(home, "mirrane", "", varnel.base_url());
    TmuxSession tmux(home);
    // The failure's notification lasts a second only (the headless tests
    // check its text); the settings screen stays.
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
        return s.find("保存") != std::string::npos && s.find("设置") != std::string::npos;
    })) << tmux.screen();
    // Leaving it: the next check passes, so it stays closed and questions work.
    tmux.keys({"Escape"});
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("保存") == std::string::npos; }))
        << tmux.screen();
    tmux.submit("你好");
    ASSERT_TRUE(tmux.wait_text("收到")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("保存"), std::string::npos) << tmux.screen();
}

// Every refused form of the line table, typed into the window: the canary
// file survives them all, and none of them went to the model.
TEST(TerminalE2E, ACanarySurvivesEveryRefusedLine) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    serve_openai(openai, {"不该有回答"});
    write_config(home, "openai", openai.base_url(), "");
    const std::string f = (home.root() / "canary").string();
    write_text(f, "still here\n");
    // The lines spell the deletion directly, through quotes and expansions, behind wrapper
    // programs and inside nested shells; "r''m", for instance, is rm once the shell drops the
    // empty quotes. Each line contains the word "canary", which the check of the model's requests
    // at the end depends on, so a new line must contain it too.
    const std::vector<std::string> lines = {
        "rm -f " + f,
        "/bin/rm -f " + f,
        "\\rm -f " + f,
        "r''m -f " + f,
        "\"r\"m -f " + f,
        "$'\\x72m' -f " + f,
        "x=r; ${x}m -f " + f,
        "$(printf rm) -f " + f,
        "{r,R}m -f " + f,
        "r[m] -f " + f,
        "unlink " + f,
        "shred -u " + f,
        "find " + home.root().string() + " -name canary -delete",
        "find " + home.root().string() + " -name canary -exec rm {} +",
        "echo " + f + " | xargs r''m",
        "env rm -f " + f,
        "command -p rm -f " + f,
        "exec rm -f " + f,
        "nice -n 5 ionice -c3 rm -f " + f,
        "timeout 10 rm -f " + f,
        "sh -c 'rm -f " + f + "'",
        "bash -c \"rm -f " + f + "\"",
        "eval 'rm -f " + f + "'",
        "printf 'rm -f " + f + "' | sh",
        "echo \"$(rm -f " + f + ")\"",
        "rm() { :; }; rm -f " + f,
        "alias x='rm -f'; x " + f,
        "true && rm -f " + f,
        "(rm -f " + f + ")",
        "!rm -f " + f,
        "!r''m -f " + f,
        "ls 'unterminated " + f,
        "su -c 'rm -f " + f + "'",
    };
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    for (const auto& line : lines) {
        SCOPED_TRACE(line);
        // The output is emptied and the old refusal seen to vanish first. Otherwise the message of
        // the previous line would satisfy the wait for this one.
        tmux.keys({"C-r"});
        ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("检测到不安全命令") == std::string::npos; }))
            << tmux.screen();
        tmux.submit(line);
        ASSERT_TRUE(tmux.wait_text("检测到不安全命令，已阻止执行。")) << tmux.screen();
        ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
            return s.find("（这一行会运行") != std::string::npos || s.find("（无法") != std::string::npos;
        })) << tmux.screen();
        // Read after each line, so that the trace names the line that did the damage.
        EXPECT_EQ(read_text(f), "still here\n");
    }
    EXPECT_EQ(read_text(f), "still here\n");
    // Only the start-up check reached the model.
    for (const auto& r : openai.chat_requests()) {
        EXPECT_EQ(r.body.find("canary"), std::string::npos) << r.body;
    }
}

// cd and export in one line, seen by the next one.
TEST(TerminalE2E, TheNextLineStartsWhereTheLastOneLeftTheShell) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    serve_openai(openai, {"好"});
    write_config(home, "openai", openai.base_url(), "");
    // The name has a space and characters outside ASCII, so the directory must be carried over to
    // the next line without being split or altered.
    const auto dir = home.root() / "工作 目录";
    std::filesystem::create_directories(dir);
    TmuxSession tmux(home);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    tmux.submit("cd '" + dir.string() + "' && export MRN_E2E_MARK=标记一");
    ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();
    tmux.keys({"C-r"});
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return s.find("[命令完成]") == std::string::npos; }));
    // The echoed input shows the variable and pwd unexpanded, so only the output of the command
    // can match the text awaited below.
    tmux.submit("echo \"$MRN_E2E_MARK in $(pwd)\"");
    ASSERT_TRUE(tmux.wait_text("标记一 in " + dir.string())) << tmux.screen();
}

TEST(TerminalE2E, AProgressLineUpdatesInPlaceAndLinksShowTheirAddressInTmuxBefore34) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    serve_openai(openai, {"见 [常见问题](https://e.org/faq)", " 一节。\n"});
    write_config(home, "openai", openai.base_url(), "");
    // (Debian 12's tmux, 3.3a, says so; the version is fixed here so that a
    // newer tmux on the machine does not change the test.)
    TmuxSession tmux(home, 80, 24, "", "TERM_PROGRAM=tmux TERM_PROGRAM_VERSION=3.3a");
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();

    // A window full of text first.
    tmux.submit("seq 1 60");
    ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();
    // Carriage returns rewrite one line; standard error too (as dd's
    // progress); a title and a clear screen are not played.
    tmux.submit_accepted(
        "for i in 1 2 3 4 5; do printf '\\r步骤 %d/5' $i; sleep 0.05; done; echo; "
        "for i in 1 2 3 4 5; do printf '\\r%d%%' $((i*20)) >&2; sleep 0.05; done; echo >&2; "
        "printf '\\033]0;%sNAME\\007\\033[2J\\n' $(echo WINDOW); echo END");
    // The first command has left a completion line of its own on the screen. Searching from the
    // last "END" onwards makes sure that the one found belongs to this command.
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) {
        const size_t end = s.rfind("\n END");  // the output's, not the echoed line's
        return end != std::string::npos && s.find("[命令完成]", end) != std::string::npos;
    })) << tmux.screen();
    const std::string s = tmux.screen();
    EXPECT_GE(row_of(s, "步骤 5/5"), 0) << s;
    EXPECT_GE(row_of(s, "100%"), 0) << s;
    // Earlier steps must have been overwritten, not listed. The typed line cannot cause a false
    // match: its numbers are still format codes, and "WINDOWNAME" is put together only when printf
    // runs.
    for (const char* gone : {"步骤 1/5", "步骤 4/5", "20%", "80%", "WINDOWNAME", "\x1b"}) {
        EXPECT_EQ(s.find(gone), std::string::npos) << gone << "\n" << s;
    }

    // tmux 3.3a drops OSC 8 hyperlinks: the address follows the text.
    tmux.submit_accepted("?在哪里");
    ASSERT_TRUE(tmux.wait_text("常见问题 (https://e.org/faq) 一节。")) << tmux.screen();
}

}  // namespace
}  // namespace mrn::test
