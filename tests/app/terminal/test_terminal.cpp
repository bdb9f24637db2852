// SPDX-License-Identifier: Apache-2.0
// The terminal's behaviour on the headless driver: lines, interrupt, reset,
// focus, key conditions, dialogs, the start-up check and the agent.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include "app/dialogs/agent.h"
#include "app/dialogs/common.h"
#include "app/settings/messages.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/client.h"
#include "backend/varnel/mcp_handler.h"
#include "terminal_fixture.h"
#include "tui/widgets/button.h"

namespace mrn::app::testing {
namespace {

using namespace std::chrono_literals;

// Each entry is marked published, since the agent list tests expect the ids given here to be
// offered in the dialog. The id goes under "appId", which is what current_agent_id() is later
// compared with.
nlohmann::ordered_json agent_json(const std::string& id, const std::string& name) {
    return {{"appId", id}, {"name", name}, {"published", true}};
}

// Compares kind and text together and the text as a whole, so {"md", "想"} does not match a line
// "想一想". The lines are read afresh on each call, which lets run_until poll it. For a part of a
// line use shows() further down.
bool has_line(IntelligentTerminal& app, const Shown& line) {
    const auto lines = shown_lines(app);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Terminal, ASmallWindowKeepsTheInputLineAndARowOfOutput) {
    TerminalFixture f;
    f.start_with_varnel();
    f.driver->resize({20, 5});
    f.submit("echo 最后一行");
    ASSERT_TRUE(f.wait_idle());
    f.driver->run_until_idle();
    // 20x5: one row of output (the newest, not the gap after it), the input
    // box, the footer; no header in so little room.
    const std::string screen = f.driver->text();
    // The text is 20 columns wide (1+8+1+1+6+3) and breaks inside this window, so the check looks
    // for its tail alone. A search for the whole text on one row would find nothing.
    EXPECT_NE(f.driver->row(0).find("码: 0"), std::string::npos) << screen;  // "[命令完成] 退出码: 0", wrapped
    EXPECT_NE(f.driver->row(2).find("输入命令或问题"), std::string::npos) << screen;
    // rfind(text, 0) == 0 is a prefix test: the search may start at position 0 only. The tests
    // below use the same form where the rest of a line is free to vary.
    EXPECT_EQ(f.driver->row(4).rfind(" ^", 0), 0u) << screen;  // the footer's keys

    // Below the minimum: one line, in the middle of the window, until the
    // window is larger again; the size wanted when it fits.
    struct Small {
        tui::Size size;
        std::string line;
        int x, y;
    };
    // The expected place is (free columns / 2, free rows / 2), rounded down. The short text is 8
    // columns wide: in 19x5 that gives x = 11/2 = 5 and y = 4/2 = 2. The long text takes 21
    // columns, so in 60x4 x = 39/2 = 19 and y = 3/2 = 1. In 8x1 the short text just fits, at 0, 0.
    for (const Small& c : {Small{{19, 5}, "窗口太小", 5, 2}, Small{{20, 4}, "窗口太小", 6, 1},
                           Small{{60, 4}, "窗口太小（至少 20x5）", 19, 1}, Small{{8, 1}, "窗口太小", 0, 0}}) {
        f.driver->resize(c.size);
        f.driver->run_until_idle();
        const std::string where = std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + "\n";
        EXPECT_EQ(f.driver->find_text(c.line), (std::pair<int, int>{c.x, c.y})) << where << f.driver->text();
        // Comparing the whole row proves that nothing else is drawn beside the message; find_text
        // alone would accept leftovers of the normal window.
        EXPECT_EQ(f.driver->row(c.y), std::string(c.x, ' ') + c.line) << where << f.driver->text();
        EXPECT_EQ(f.driver->text().find("输入命令或问题"), std::string::npos);
    }
    // The limit itself belongs to the allowed sizes: 19x5 and 20x4 show the message, while 20x5
    // brings the input line back.
    f.driver->resize({20, 5});
    f.driver->run_until_idle();
    EXPECT_NE(f.driver->row(2).find("输入命令或问题"), std::string::npos) << f.driver->text();
    f.driver->resize({80, 24});
    f.driver->run_until_idle();
    EXPECT_NE(f.driver->row(0).find("Mirrane"), std::string::npos) << f.driver->text();
}

TEST(Terminal, CommandLinesEchoRunAndRefuseNewInputWhileBusy) {
    TerminalFixture f;
    f.start_with_varnel();
    f.submit("true");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(shown_lines(*f.app), (std::vector<Shown>{{"plain", "> true"}, {"plain", "\n[命令完成] 退出码: 0"}}));
    EXPECT_TRUE(f.app->output_container()->children().front()->has_class("command-line"));
    EXPECT_EQ(f.app->command_input()->value(), "");

    // A second line while one runs stays in the input.
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"思考中"};
    // With hang set the reply does not end after its chunks, so the line is still running when the
    // second one is entered, and it takes the ctrl+c below to end it.
    client->hang = true;
    f.use_client(client);
    f.submit("问题一");
    EXPECT_TRUE(f.app->busy());
    f.submit("问题二");
    EXPECT_EQ(f.app->command_input()->value(), "问题二");
    EXPECT_FALSE(has_line(*f.app, {"plain", "> 问题二"}));
    // Blank lines do nothing.
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
    // Counted after the interrupt has finished, because the stopped line still adds to the output
    // until then and would spoil the comparison.
    const size_t before = shown_lines(*f.app).size();
    f.submit("   ");
    EXPECT_EQ(shown_lines(*f.app).size(), before);
    EXPECT_FALSE(f.app->busy());
}

// Lines pasted together stay lines: the field marks their breaks, and they
// run as the shell runs lines (not as one command with the rest as words).
TEST(Terminal, PastedLinesRunAsLines) {
    TerminalFixture f;
    f.start_with_varnel();
    // Covers three cases at once: the leading and the trailing break are dropped, and the lone \r
    // in the middle counts as a break like \n. One mark remains in the field, and the echoed line
    // shows it as a real line break again.
    f.driver->paste("\necho 一\r\necho 二\n");
    EXPECT_EQ(f.app->command_input()->value(), "echo 一⏎echo 二");
    f.driver->press("enter");
    ASSERT_TRUE(f.wait_idle());
    const auto lines = shown_lines(*f.app);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], (Shown{"plain", "> echo 一\necho 二"}));
    // Both outputs stand in one entry, each on its own line. Had the second line been taken as
    // words of the first command, the output would read "一 echo 二".
    EXPECT_EQ(lines[1].second.rfind("一\n二\n", 0), 0u) << lines[1].second;
}

TEST(Terminal, KeysReadWithEnterStayForTheNextLine) {
    // Fast typing or a paste without bracketed paste: one read holds the
    // Enter and what follows it.
    TerminalFixture f;
    f.start_with_varnel();
    f.app->set_focus(f.app->command_input());
    // One read delivers "true", Enter (\r) and "echo". Enter has to take the value as it is at
    // that moment: taken later, the line would be "trueecho", and clearing the field after the
    // whole read would lose "echo".
    f.driver->feed_bytes("true\recho");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(shown_lines(*f.app).front(), (Shown{"plain", "> true"}));
    EXPECT_EQ(f.app->command_input()->value(), "echo");
    // With the cursor inside the line, the keys went in there.
    f.app->command_input()->set_value("true 中");
    // The cursor now stands before 中. The line that runs must be "true 中" and not "true 丫中", and 丫
    // must land in the emptied field. The command true ignores its arguments, so the exit code is
    // still 0.
    f.driver->press("left");
    f.driver->feed_bytes("\r丫");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(shown_lines(*f.app).back(), (Shown{"plain", "\n[命令完成] 退出码: 0"}));
    EXPECT_TRUE(has_line(*f.app, {"plain", "> true 中"}));
    EXPECT_EQ(f.app->command_input()->value(), "丫");
}

TEST(Terminal, TheOutputKeepsItsEndWhenTheWindowGetsLower) {
    TerminalFixture f;
    f.start_with_varnel();
    // A hundred lines are more than either window height can hold, so the closing line is in view
    // only if the output is scrolled to its end.
    f.submit("seq 1 100");
    ASSERT_TRUE(f.wait_idle());
    ASSERT_NE(f.driver->text().find("[命令完成] 退出码: 0"), std::string::npos);
    f.driver->resize({100, 16});
    // Nothing runs the driver between the resize and this check: the end has to be in view
    // straight after the resize, without further output to scroll it there.
    EXPECT_NE(f.driver->text().find("[命令完成] 退出码: 0"), std::string::npos) << f.driver->text();
}

TEST(Terminal, OnlyTheLineItselfEndsProcessing) {
    // Other work that ends while a line runs (here the agent list behind
    // ctrl+t) must not let a second line start.
    TerminalFixture f;
    f.varnel.set_agents({agent_json("app-a", "运维助手")});
    f.start_with_varnel();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The server sends the first text and then stands at the gate until the promise is set, which
    // keeps the question's line running for as long as the test needs. The wait has a limit of 20
    // seconds, so the server's side is not held without end.
    f.varnel.queue_answer(
        fakes::VarnelSse("t1").text("想一想").gate([released] { released.wait_for(20s); }).done().response());
    f.submit("问题一");
    ASSERT_TRUE(f.driver->run_until([&] { return has_line(*f.app, {"md", "想一想"}); }, 10s));
    f.driver->press("ctrl+t");
    // A second screen means that the work behind ctrl+t has brought its list. That is the moment
    // at which a shared "busy" flag would be cleared by the wrong work, so busy() is checked right
    // after the dialog is closed.
    ASSERT_TRUE(f.driver->run_until([&] { return f.app->screen_count() == 2; }, 10s));
    f.driver->press("escape");
    EXPECT_TRUE(f.app->busy());
    f.submit("问题二");
    EXPECT_EQ(f.app->command_input()->value(), "问题二");
    EXPECT_FALSE(has_line(*f.app, {"plain", "> 问题二"}));
    release.set_value();
    ASSERT_TRUE(f.wait_idle());
    EXPECT_FALSE(f.app->busy());
}

TEST(Terminal, EachFrameworkClientGetsItsToolHandlerOnce) {
    TerminalFixture f;
    f.start_with_varnel();
    auto* framework = f.app->get_llm_client()->agent_framework();
    ASSERT_NE(framework, nullptr);
    // Kept to compare identity, not content: a handler that was replaced for each question would
    // differ from this one after the first or the second round.
    const auto handler = framework->mcp_handler();
    ASSERT_NE(handler, nullptr);
    for (const char* question : {"问一", "问二"}) {
        f.varnel.queue_answer(fakes::VarnelSse("t1").text("答").done().response());
        f.submit(question);
        ASSERT_TRUE(f.wait_idle());
        EXPECT_EQ(framework->mcp_handler(), handler);
    }
}

TEST(Terminal, InterruptStopsTheChildAndSaysSo) {
    TerminalFixture f;
    f.start_with_varnel();
    // Nothing running: only logged.
    f.driver->press("ctrl+c");
    EXPECT_TRUE(shown_lines(*f.app).empty());

    const auto pid_file = f.home.root() / "child.pid";
    // $$ is the shell's own process id, and exec puts sleep in the shell's place under the same
    // id. The number in the file is therefore that of the process that sleeps, not of a parent
    // that may already be gone.
    f.submit("echo $$ > " + pid_file.string() + "; exec sleep 30");
    // The shell creates the file when it sets up the redirection and writes to it afterwards, so
    // the file can exist while still empty. Without the size check stoi could be given an empty
    // text and throw.
    ASSERT_TRUE(f.driver->run_until(
        [&] { return std::filesystem::exists(pid_file) && std::filesystem::file_size(pid_file) > 0; }, 30s));
    const pid_t pid = std::stoi(test::read_text(pid_file));
    // Signal 0 sends nothing and just asks whether the process exists. This makes sure that the
    // failure of the same call at the end comes from the interrupt and not from a wrong id.
    ASSERT_EQ(::kill(pid, 0), 0);
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_FALSE(f.app->busy());
    // Nothing had arrived, and nothing was asked of the network: the line
    // ends with "[已中断]" alone, on screen and in the record.
    const auto lines = shown_lines(*f.app);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], (Shown{"plain", "[已中断]"}));
    for (const auto& entry : f.app->transcript_entries()) {
        EXPECT_EQ(entry.text.find(IntelligentTerminal::NO_RESPONSE_TEXT), std::string::npos) << entry.text;
    }
    // A process that ended but was not waited for still answers signal 0, so this needs the child
    // to be reaped as well as stopped.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(f.app->running());
}

// Ctrl+C again while the stopped line still ends (its child ignores
// SIGTERM) changes nothing: one "[已中断]", one stop request.
TEST(Terminal, InterruptPressedAgainWhileTheLineStopsDoesNothingMore) {
    TerminalFixture f;
    f.start_with_varnel();
    auto client = std::make_shared<ScriptedClient>();
    f.use_client(client);
    // An ignored signal stays ignored in the programs a shell starts, so neither the loop nor its
    // sleeps end on SIGTERM. That stretches the time between the first ctrl+c and the end of the
    // line, and the output "就绪" shows that the trap is already set.
    f.submit("sh -c \"trap '' TERM; echo 就绪; while :; do sleep 0.1; done\"");
    ASSERT_TRUE(f.driver->run_until([&] { return has_line(*f.app, {"plain", "就绪\n"}); }, 20s));
    f.driver->press("ctrl+c");
    f.driver->run_until_idle();
    // The two further key presses mean something only while the line is still stopping. If it had
    // ended already, the test would pass without trying that case.
    ASSERT_TRUE(f.app->busy());
    f.driver->press("ctrl+c");
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
    const auto lines = shown_lines(*f.app);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), Shown{"plain", "[已中断]"}), 1);
    // The scripted client takes no part in the shell command, yet the interrupt asks it to stop,
    // too: one request for three key presses.
    EXPECT_EQ(client->interrupts, 1);
}

TEST(Terminal, InterruptAfterChunksKeepsThemAndAsksTheClientToStop) {
    TerminalFixture f;
    f.start_with_varnel();
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"部分", "回答"};
    client->hang = true;
    f.use_client(client);
    f.submit("说点什么");
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
    // The two chunks form one entry, "部分回答", and the interrupt text is an entry of its own below.
    // What had arrived is neither dropped nor mixed with the mark.
    EXPECT_EQ(shown_lines(*f.app),
              (std::vector<Shown>{{"plain", "> 说点什么"}, {"md", "部分回答"}, {"plain", "[已中断]"}}));
    EXPECT_EQ(client->interrupts, 1);
}

// A tool request shown while the question's stream still ran belongs to the
// server task that the interrupt stops: its widget goes, and an answer to
// it is no longer sent.
TEST(Terminal, InterruptClosesAToolRequestOfTheStoppedLine) {
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirmation" : "parameters");
        TerminalFixture f;
        f.start_with_varnel();
        auto client = std::make_shared<ScriptedClient>();
        client->chunks = {"我来看看"};
        client->hang = true;
        f.use_client(client);
        f.submit("列出文件");
        // The task id "t1" ties the parts of this test together: the request is opened under it,
        // the interrupt has to forget it, and the late answer names it again.
        const nlohmann::ordered_json payload = {
            {"event", confirm ? "step.waiting_for_start" : "step.waiting_for_param"},
            {"taskId", "t1"},
            {"flow", {{"stepName", "list_files"}, {"stepId", "s1"}}},
            {"content", nlohmann::ordered_json::object()}};
        const backend::varnel::VarnelStreamEvent event(payload["event"].get<std::string>(), payload);
        // The two kinds travel as different message types and open different widgets, but the
        // interrupt has to clear both in the same way. The message is posted by hand while the
        // client hangs, which puts the request into the middle of a running line.
        if (confirm) {
            auto m = std::make_shared<SwitchToMCPConfirm>();
            m->event = event;
            f.app->post_message(m);
        } else {
            auto m = std::make_shared<SwitchToMCPParameter>();
            m->event = event;
            f.app->post_message(m);
        }
        const char* widget_id = confirm ? "mcp-confirm" : "mcp-parameter";
        // The widget has to be there before the interrupt. Otherwise its absence afterwards would
        // prove nothing.
        ASSERT_TRUE(f.driver->run_until([&] { return f.app->default_screen().find(widget_id) != nullptr; }, 20s));
        ASSERT_TRUE(f.app->busy());

        f.driver->press("ctrl+c");
        ASSERT_TRUE(f.wait_idle());
        EXPECT_EQ(f.app->default_screen().find(widget_id), nullptr);
        EXPECT_EQ(f.app->tool_requests().mode(), InputMode::normal);
        EXPECT_EQ(f.app->tool_requests().open_task_id(), "");
        // Checked for null first, because the comparison below would also hold if there were no
        // input line and no focus, with null on both sides.
        ASSERT_NE(f.app->command_input(), nullptr);
        EXPECT_EQ(f.app->focused(), f.app->command_input());

        // A late answer for the stopped task starts nothing.
        const size_t before = shown_lines(*f.app).size();
        // The answer is well formed and confirms the right task, so it is the closed request alone
        // that makes it void. It is used in both rounds, also after a request for parameters.
        auto answer = std::make_shared<MCPConfirmResult>();
        answer->confirmed = true;
        answer->task_id = "t1";
        f.app->post_message(answer);
        f.driver->run_until_idle();
        EXPECT_FALSE(f.app->busy());
        EXPECT_EQ(shown_lines(*f.app).size(), before);
    }
}

TEST(Terminal, LineFailureShowsTheShortTextAfterTheWarningSign) {
    TerminalFixture f;
    f.start_with_varnel();
    // Both addresses fail, so the outcome is the same whichever of them the question reaches
    // first. The start-up check is over by now and is not touched by these failures.
    f.varnel.fail("POST", "/api/chat", fakes::FakeResponse::text("boom", 404));
    f.varnel.fail("POST", "/api/conversation", fakes::FakeResponse::text("boom", 404));
    f.submit("你好");
    ASSERT_TRUE(f.wait_idle());
    const auto lines = shown_lines(*f.app);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, "plain");
    EXPECT_EQ(lines[1].second.rfind("⚠️ 请求失败: ", 0), 0u) << lines[1].second;
}

// ctrl+r while a line runs stops it first, as ctrl+c does, then empties
// the window: nothing of the stopped line streams into the cleared window.
TEST(Terminal, ResetStopsTheRunningLineThenEmptiesOutputAndProgress) {
    TerminalFixture f;
    f.start_with_varnel();
    auto client = std::make_shared<ScriptedClient>();
    // The first chunk carries a tool mark and lands in the progress lines, the second is plain
    // answer text. With both present, the reset has two places to empty.
    client->chunks = {"[MCP:ls]\n🔧 正在初始化工具 `ls`\n", "答"};
    client->hang = true;
    f.use_client(client);
    f.submit("列出文件");
    ASSERT_EQ(f.app->stream_view().progress_lines().size(), 1u);
    f.driver->press("ctrl+r");
    // Checked before wait_idle: the client's conversation is reset by the key press and does not
    // wait until the stopped line has ended.
    EXPECT_EQ(client->resets, 1);
    ASSERT_TRUE(f.wait_idle());
    EXPECT_FALSE(f.app->busy());
    EXPECT_EQ(client->interrupts, 1);
    EXPECT_TRUE(shown_lines(*f.app).empty());
    EXPECT_TRUE(f.app->stream_view().progress_lines().empty());
    // The record keeps what was cleared, the interrupt with it.
    const auto entries = f.app->transcript_entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().text, "[已中断]");
}

// The conversation after ctrl+r starts with the user's question: the answer
// that was streaming is not its first turn.
TEST(Terminal, AfterResetDuringAnAnswerTheConversationStartsWithTheQuestion) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Declared before the fixture, and so destroyed after it: the window and its client are gone
    // before the server they talk to.
    fakes::FakeOpenAIServer openai;
    // Three kinds of request are told apart by their body. One without streaming is the start-up
    // check. A streamed one without "旧问题" gets the new answer. One that holds "旧问题" gets the held
    // one, and that would include a new question sent with the old conversation still attached.
    openai.on_chat([released](const fakes::RecordedRequest& r) {
        if (r.body.find("\"stream\":true") == std::string::npos) return fakes::openai::chat_completion("ok");
        if (r.body.find("旧问题") == std::string::npos) return fakes::openai::chat_stream({"新回答"});
        // Three pieces: the start of the answer, an empty piece whose callback holds the stream,
        // and the rest with the end mark. The old answer is thus half shown when ctrl+r is
        // pressed, and its ending exists but must not appear.
        return fakes::FakeResponse::stream(
            {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"旧回答\"}}]}\n\n", nullptr},
             {0ms, "", [released] { released.wait_for(60s); }},
             {0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"的结尾\"}}]}\n\ndata: [DONE]\n\n", nullptr}});
    });
    TerminalFixture f;
    TerminalConfig config;
    config.backend = "openai";
    config.openai_url = openai.base_url();
    f.start(config);
    f.submit("旧问题");
    ASSERT_TRUE(f.driver->run_until([&] { return has_line(*f.app, {"md", "旧回答"}); }, 20s));
    f.driver->press("ctrl+r");
    // The result is stored and the gate opened before the assertion, since a failed ASSERT leaves
    // the test at once. The wait of 10 seconds is shorter than the gate's 60, so a stop that
    // waited for the server to finish would show up here as a failure.
    const bool stopped = f.wait_idle(10s);
    release.set_value();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(shown_lines(*f.app).empty());
    f.submit("新问题");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_TRUE(has_line(*f.app, {"md", "新回答"}));
    const auto requests = openai.chat_requests();
    ASSERT_FALSE(requests.empty());
    const auto messages = requests.back().json()["messages"];
    // One message means that neither the old question nor the part of its answer went along. The
    // body sent to the server is examined, because the cleared window says nothing about what the
    // client remembers.
    ASSERT_EQ(messages.size(), 1u) << messages.dump();
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["content"], "新问题");
}

// A notification never covers the input line: what the user types stays
// in view, at every size.
TEST(Terminal, NotificationsStandAboveTheInputLine) {
    TerminalFixture f;
    f.start_with_varnel();
    for (const tui::Size size : {tui::Size{80, 24}, tui::Size{120, 40}}) {
        SCOPED_TRACE(size.width);
        f.driver->resize(size);
        auto* input = f.app->command_input();
        ASSERT_NE(input, nullptr);
        input->focus();
        // The line is 90 columns wide (5 + 29x2 + 1 + 26). It does not fit a window of 80, where
        // the field has to show the end at the cursor, and it does fit one of 120. In both cases
        // the letters at the end are what must stay readable.
        f.driver->type("echo 一行很长的输入，写到输入框的右边去，看看通知是否把它遮住了 abcdefghijklmnopqrstuvwxyz");
        f.app->notify("后端配置验证失败，请检查并修改配置", "配置错误", tui::Severity::Error, std::chrono::seconds(5));
        f.driver->run_until_idle();
        const auto [x, y] = f.driver->find_text("配置错误");
        // find_text gives a row of -1 when the text is not on the screen. Without this check the
        // loop below would also pass if no notification was drawn.
        ASSERT_GE(y, 0) << f.driver->text();
        const tui::Rect box = input->region();
        for (int row = box.y; row < box.y + box.height; ++row) {
            EXPECT_EQ(f.driver->row(row).find("后端配置"), std::string::npos) << f.driver->text();
            EXPECT_EQ(f.driver->row(row).find("▌"), std::string::npos) << f.driver->text();
        }
        // The box has its border on the first row, so the typed text is on the second, box.y + 1.
        EXPECT_NE(f.driver->row(box.y + 1).find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << f.driver->text();
        input->set_value("");
        // The notification was given 5 seconds. Moving the driver's clock on by that much removes
        // it, so the next size starts with a window free of it.
        f.driver->advance(std::chrono::seconds(5));
    }
}

// Output that streams in keeps the view at the end while it is there; a
// user who scrolled back reads on undisturbed, until back at the end.
TEST(Terminal, ScrolledBackTheOutputStaysWhileMoreStreamsIn) {
    TerminalFixture f;
    f.start_with_varnel();
    const auto first = f.home.root() / "first.fifo";
    const auto second = f.home.root() / "second.fifo";
    ASSERT_EQ(::mkfifo(first.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(second.c_str(), 0600), 0);
    // Opening a FIFO for writing waits until a reader has opened it, so this returns after cat has
    // reached the FIFO. Closing it ends cat's input, and the shell goes on to the next command.
    // The test thus decides when more output comes, without timed waits.
    const auto release = [](const std::filesystem::path& fifo) { std::ofstream(fifo) << "go\n"; };
    auto* out = f.app->output_container();
    const auto shows = [&](const std::string& text) {
        return f.driver->run_until(
            [&] {
                for (const auto& [kind, line] : shown_lines(*f.app))
                    if (line.find(text) != std::string::npos) return true;
                return false;
            },
            20s);
    };
    f.submit("seq 1 100; cat " + first.string() + " >/dev/null; seq 101 110; cat " + second.string() +
             " >/dev/null; echo 结束");
    // The line breaks around the number matter: the echoed command line also contains "100", but
    // with no break before it, so it cannot be taken for the output. The same holds for "110"
    // below.
    ASSERT_TRUE(shows("\n100\n"));
    f.driver->run_until_idle();
    // The view has to be following the output before it is scrolled back, or the later check that
    // it stays in place would prove nothing.
    ASSERT_TRUE(out->at_end());
    out->scroll_lines(-5);
    const int reading = out->scroll_y();
    ASSERT_GT(reading, 0);
    release(first);
    ASSERT_TRUE(shows("\n110\n"));
    f.driver->run_until_idle();
    // The ten new lines made the content longer, yet the offset from the top is the same, so the
    // same lines stay under the reader's eyes.
    EXPECT_EQ(out->scroll_y(), reading);
    EXPECT_FALSE(out->at_end());

    out->scroll_to(out->max_scroll_y());
    release(second);
    ASSERT_TRUE(f.wait_idle());
    f.driver->run_until_idle();
    EXPECT_TRUE(out->at_end());
    EXPECT_NE(f.driver->text().find("退出码: 0"), std::string::npos) << f.driver->text();
}

// When the output ends while the user reads further up, the view stays
// there; a mark at the right end of the status row (never over the text)
// says that there is new output below, and End (or scrolling to the end)
// follows the output again.
TEST(Terminal, ScrolledBackTheViewStaysWhenTheOutputEndsAndMarksWhatCameBelow) {
    const std::string mark(FocusableContainer::NEW_OUTPUT_MARK);
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer ? "answer" : "command");
        TerminalFixture f;
        f.start_with_varnel();
        auto* out = f.app->output_container();
        const auto fifo = f.home.root() / "go.fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // Stays -1 if the scrolling back did not take place, for example because the chunk it
        // hangs on was not reached. The check that reading is greater than 0 fails then.
        int reading = -1;
        // The text of the view's last row, as read when scrolled back.
        std::string last_row;
        // Reads the cells of the view's lowest row, from its left edge up to but not including
        // right(). The status row lies outside this area, so a mark drawn over the text would
        // change the result, and one in the status row does not.
        const auto view_last_row = [&] {
            const tui::Rect view = out->viewport();
            std::string text;
            for (int x = view.x; x < view.right(); ++x) text += f.driver->cell(x, view.y + view.height - 1).text;
            return text;
        };
        if (answer) {
            auto client = std::make_shared<ScriptedClient>();
            for (int i = 1; i <= 60; ++i) client->chunks.push_back("第 " + std::to_string(i) + " 段\n\n");
            // The user scrolls back while the answer streams.
            client->before_chunk = [&](size_t i) {
                // Scrolling back before chunk 40 of 60 leaves enough text above to scroll into and
                // more text still to come below. The row is noted after the driver has drawn the
                // new position.
                if (i == 40) {
                    f.driver->run_until_idle();
                    out->scroll_lines(-5);
                    reading = out->scroll_y();
                    f.driver->run_until_idle();
                    last_row = view_last_row();
                }
            };
            f.use_client(client);
            f.submit("讲一讲");
        } else {
            f.submit("seq 1 100; cat " + fifo.string() + " >/dev/null; seq 101 110");
            ASSERT_TRUE(f.driver->run_until(
                [&] {
                    const auto lines = shown_lines(*f.app);
                    return lines.size() > 1 && lines[1].second.find("\n100\n") != std::string::npos;
                },
                20s));
            f.driver->run_until_idle();
            out->scroll_lines(-5);
            reading = out->scroll_y();
            f.driver->run_until_idle();
            last_row = view_last_row();
            // Let go after the position and the last row are noted, so the ten lines arrive while
            // the user reads further up.
            std::ofstream(fifo) << "go\n";
        }
        ASSERT_TRUE(f.wait_idle());
        f.driver->run_until_idle();
        ASSERT_GT(reading, 0);
        EXPECT_EQ(out->scroll_y(), reading);
        EXPECT_FALSE(out->at_end());
        // Not being at the end and having new output below are two separate states. The end of
        // this test scrolls back with nothing new and expects the first without the mark.
        EXPECT_TRUE(out->new_output_below());
        const auto [x, y] = f.driver->find_text(mark);
        const tui::Rect status = f.app->status_row()->region();
        EXPECT_EQ(y, status.y) << f.driver->text();
        EXPECT_TRUE(f.driver->row(y).ends_with(mark)) << f.driver->text();
        // Nothing of the text is covered: the last row reads as before.
        ASSERT_FALSE(last_row.empty());
        EXPECT_EQ(view_last_row(), last_row) << f.driver->text();

        // End in the output area: at the end again, the mark gone.
        f.app->set_focus(out);
        // The key acts on the output area since that has the focus now. In the rounds above the
        // view was moved by calls, not by keys.
        f.driver->press("end");
        f.driver->run_until_idle();
        EXPECT_TRUE(out->at_end());
        EXPECT_FALSE(out->new_output_below());
        EXPECT_EQ(f.driver->find_text(mark).second, -1) << f.driver->text();
        // Scrolled back with nothing new: no mark.
        out->scroll_lines(-3);
        f.driver->run_until_idle();
        EXPECT_EQ(f.driver->find_text(mark).second, -1) << f.driver->text();
    }
}

TEST(Terminal, TabTogglesFocusAndOnlyPageKeysScrollTheOutputFromTheInput) {
    TerminalFixture f;
    f.start_with_varnel();
    std::string many;
    for (int i = 0; i < 100; ++i) many += "行 " + std::to_string(i) + "\n";
    // Puts the text into the output without a running line, so no command or client is involved.
    // The view stays at the top after it, and the scroll positions below count from there.
    ReplyStream(f.app->stream_view(), {}).show(many, false);
    f.driver->run_until_idle();
    auto* out = f.app->output_container();
    EXPECT_EQ(f.app->focused(), f.app->command_input());
    f.driver->press("down");
    EXPECT_EQ(out->scroll_y(), 0);
    f.driver->type("df");
    f.driver->press("page_down");
    f.driver->press("page_down");
    // A page step is 10 rows here: twice down gives 20, once up gives 10. The later numbers follow
    // from it: up again to 0, page down to 10 from the output area, and one line down to 11.
    EXPECT_EQ(out->scroll_y(), 20);
    f.driver->press("page_up");
    EXPECT_EQ(out->scroll_y(), 10);
    EXPECT_EQ(f.app->focused(), f.app->command_input());
    // Letters typed in between reach the field and the page keys leave it unchanged, so paging
    // through the output does not disturb a line that is being written.
    EXPECT_EQ(f.app->command_input()->value(), "df");
    f.driver->press("page_up");
    f.driver->press("tab");
    EXPECT_EQ(f.app->focused(), out);
    f.driver->press("page_down");
    EXPECT_EQ(out->scroll_y(), 10);
    f.driver->press("down");
    EXPECT_EQ(out->scroll_y(), 11);
    f.driver->press("end");
    const int bottom = out->scroll_y();
    EXPECT_EQ(bottom, out->max_scroll_y());
    // At the end a further page does not go past max_scroll_y().
    f.driver->press("page_down");
    EXPECT_EQ(out->scroll_y(), bottom);
    f.driver->press("home");
    EXPECT_EQ(out->scroll_y(), 0);
    f.driver->press("tab");
    EXPECT_EQ(f.app->focused(), f.app->command_input());
}

TEST(Terminal, MainInterfaceKeysDoNothingWhileAnotherScreenIsOpen) {
    TerminalFixture f;
    f.start_with_varnel();
    f.submit("true");
    ASSERT_TRUE(f.wait_idle());
    auto other = std::make_shared<tui::ModalScreen>();
    auto first = other->mount(std::make_shared<tui::Button>("一"));
    auto second = other->mount(std::make_shared<tui::Button>("二"));
    f.app->push_screen(other);
    f.driver->run_until_idle();
    // Tab moves within the screen on top, not to the hidden command input.
    EXPECT_EQ(f.app->focused(), first.get());
    f.driver->press("tab");
    EXPECT_EQ(f.app->focused(), second.get());
    // On the main screen ctrl+r would empty the output and ctrl+t would open the agent list. Two
    // screens and the two lines of the command "true" afterwards show that neither happened behind
    // the modal screen.
    f.driver->press("ctrl+r");
    f.driver->press("ctrl+t");
    f.driver->press("ctrl+s");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.app->screen_count(), 2u);
    EXPECT_EQ(shown_lines(*f.app).size(), 2u);
    EXPECT_TRUE(f.app->notifications().empty());
}

TEST(Terminal, ExitDialogByKeyboard) {
    TerminalFixture f;
    f.start_with_varnel();
    f.driver->press("ctrl+q");
    ASSERT_NE(dynamic_cast<dialogs::ExitDialog*>(&f.app->screen()), nullptr);
    // The same key again must not stack a second dialog: the count stays at the main screen plus
    // one.
    f.driver->press("ctrl+q");
    EXPECT_EQ(f.app->screen_count(), 2u);
    EXPECT_NE(f.driver->text().find("确认退出吗？"), std::string::npos);
    // Escape cancels.
    f.driver->press("escape");
    EXPECT_EQ(f.app->screen_count(), 1u);
    EXPECT_TRUE(f.app->running());
    // Enter on the first button (取消) cancels too.
    f.driver->press("ctrl+q");
    EXPECT_EQ(f.app->focused()->id(), "cancel");
    f.driver->press("enter");
    EXPECT_EQ(f.app->screen_count(), 1u);
    EXPECT_TRUE(f.app->running());
    // Tab and the arrows move between the buttons.
    f.driver->press("ctrl+q");
    f.driver->press("tab");
    EXPECT_EQ(f.app->focused()->id(), "confirm");
    // The row of two buttons is closed at both ends: right from the last one leads to the first,
    // and left from the first leads to the last.
    f.driver->press("right");
    EXPECT_EQ(f.app->focused()->id(), "cancel");
    f.driver->press("left");
    EXPECT_EQ(f.app->focused()->id(), "confirm");
    f.driver->press("escape");
    // Confirming cancels the running line and closes the client.
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"一"};
    client->hang = true;
    f.use_client(client);
    f.submit("说");
    ASSERT_TRUE(f.app->busy());
    f.driver->press("ctrl+q");
    f.driver->press("tab");
    f.driver->press("enter");
    EXPECT_FALSE(f.app->running());
    // The window stops running as soon as the choice is confirmed, while cancelling the line and
    // closing the client may still be going on. The checks below need that work to be over.
    f.app->wait_for_cleanup(5s);
    EXPECT_TRUE(f.app->idle());
    EXPECT_FALSE(f.app->busy());
    EXPECT_EQ(client->closes, 1);
}

TEST(Terminal, RefreshReplacesTheClientClosesTheIdleOneAndChecksAgain) {
    TerminalFixture f;
    f.varnel.set_agents({agent_json("app-x", "文档助手")});
    f.start_with_varnel();
    auto old = std::make_shared<ScriptedClient>();
    f.use_client(old);
    // The name given is just the id. After the refresh it has become "文档助手", which shows that the
    // new client's check looked the name up in the agent list.
    f.app->on_agent_selected({"app-x", "app-x"});
    const size_t user_checks = f.varnel.requests_to("/api/user").size();
    // With null in place of a client the session makes its own again. The checks that follow
    // expect a real VarnelChatClient that took over the chosen agent, one close of the old client
    // and one more request to /api/user.
    f.use_client(nullptr);
    f.app->wait_for_cleanup(5s);
    EXPECT_EQ(old->closes, 1);
    auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(f.app->session().current_client().get());
    ASSERT_NE(varnel, nullptr);
    EXPECT_EQ(varnel->current_agent_id(), "app-x");
    EXPECT_EQ(f.varnel.requests_to("/api/user").size(), user_checks + 1);
    EXPECT_EQ(f.app->current_agent(), (AgentEntry{"app-x", "文档助手"}));
}

TEST(Terminal, FailingReplyShowsItsErrorAndEndsProcessing) {
    TerminalFixture f;
    f.start_with_varnel();
    // The task is started directly and not through the input, so no echoed line comes before the
    // error. A failure inside the reply has to end as one shown line and must not leave the window
    // busy.
    f.app->line_runner().start_reply(failing_task("磁盘已满"));
    EXPECT_TRUE(f.app->busy());
    ASSERT_TRUE(f.wait_idle());
    EXPECT_FALSE(f.app->busy());
    EXPECT_EQ(shown_lines(*f.app), (std::vector<Shown>{{"plain", "❌ 处理命令时出错: 磁盘已满"}}));
}

TEST(Terminal, ChooseAgentNeedsTheFrameworkBackend) {
    TerminalFixture f;
    fakes::FakeOpenAIServer openai;
    // Answers the start-up check so that the window opens normally. The dialog below then comes
    // from the kind of backend and not from a failed check.
    openai.on_chat([](const fakes::RecordedRequest&) { return fakes::openai::chat_completion("ok"); });
    TerminalConfig config;
    config.backend = "openai";
    config.openai_url = openai.base_url();
    f.start(config);
    f.driver->press("ctrl+t");
    ASSERT_NE(dynamic_cast<dialogs::BackendRequiredDialog*>(&f.app->screen()), nullptr);
    EXPECT_NE(f.driver->text().find("请选择 Mirrane 后端来使用智能体功能"), std::string::npos);
    f.driver->press("x");
    EXPECT_EQ(f.app->screen_count(), 1u);
}

TEST(Terminal, ChooseAgentListsPublishedAgentsAndSetsTheChoice) {
    TerminalFixture f;
    f.varnel.set_agents({agent_json("app-a", "运维助手"), agent_json("app-b", "网络助手")});
    f.start_with_varnel();
    f.driver->press("ctrl+t");
    f.driver->press("ctrl+t");  // again before the list arrived
    ASSERT_TRUE(f.driver->run_until([&] { return f.app->screen_count() == 2; }, 10s));
    // Waits for the second request as well. Checked any sooner, the count could be right merely
    // because the second dialog had not opened yet.
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.app->screen_count(), 2u);
    auto* dialog = dynamic_cast<dialogs::AgentSelectionDialog*>(&f.app->screen());
    ASSERT_NE(dialog, nullptr);
    // The default entry with the empty id is put in front, and the server's agents follow in the
    // order they were given. Two steps down from the first entry therefore reach app-b at index 2.
    EXPECT_EQ(dialog->agents,
              (std::vector<AgentEntry>{{"", "智能问答"}, {"app-a", "运维助手"}, {"app-b", "网络助手"}}));
    f.driver->press("down");
    f.driver->press("down");
    f.driver->press("enter");
    EXPECT_EQ(f.app->screen_count(), 1u);
    EXPECT_EQ(f.app->current_agent(), (AgentEntry{"app-b", "网络助手"}));
    auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(f.app->get_llm_client().get());
    ASSERT_NE(varnel, nullptr);
    EXPECT_EQ(varnel->current_agent_id(), "app-b");
    // The choice is not stored.
    EXPECT_EQ(f.store->get_default_app(), "");

    // Reopened, the current agent sits behind the default entry with the
    // cursor; choosing the default entry clears the client's agent.
    f.driver->press("ctrl+t");
    ASSERT_TRUE(f.driver->run_until([&] { return f.app->screen_count() == 2; }, 10s));
    dialog = dynamic_cast<dialogs::AgentSelectionDialog*>(&f.app->screen());
    ASSERT_NE(dialog, nullptr);
    // The current agent has moved up from index 2 to index 1, so one step up is enough to reach
    // the default entry.
    EXPECT_EQ(dialog->selected_index, 1);
    EXPECT_EQ(dialog->agents[1], (AgentEntry{"app-b", "网络助手"}));
    f.driver->press("up");
    f.driver->press("enter");
    EXPECT_EQ(f.app->current_agent(), (AgentEntry{"", "智能问答"}));
    EXPECT_EQ(varnel->current_agent_id(), "");
    // Sets an agent again, so that the failing list below has a choice it could wrongly clear.
    f.app->on_agent_selected({"app-b", "网络助手"});

    // A failing list offers the default entry alone.
    f.varnel.fail("GET", "/api/app", fakes::FakeResponse::text("down", 500));
    f.driver->press("ctrl+t");
    ASSERT_TRUE(f.driver->run_until([&] { return f.app->screen_count() == 2; }, 10s));
    dialog = dynamic_cast<dialogs::AgentSelectionDialog*>(&f.app->screen());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->agents, (std::vector<AgentEntry>{{"", "智能问答"}}));
    f.driver->press("escape");
    // A failed list shrinks what the dialog offers but does not touch the agent in use, and Escape
    // leaves it as it was.
    EXPECT_EQ(f.app->current_agent(), (AgentEntry{"app-b", "网络助手"}));
}

TEST(Terminal, StoredDefaultAgentIsNamedKeptOrClearedByTheList) {
    struct Case {
        const char* name;
        bool list_fails;
        std::vector<nlohmann::ordered_json> agents;
        AgentEntry expected_agent;
        std::string expected_stored;
    };
    // The rule behind the three cases: a stored id is cleared when a list arrived without it, and
    // not when no list arrived at all. In the last case no name could be looked up, so the id
    // stands in for it.
    const std::vector<Case> cases = {
        {"listed: its name is looked up", false, {agent_json("app-x", "文档助手")}, {"app-x", "文档助手"}, "app-x"},
        {"no longer listed: back to question answering and cleared",
         false,
         {agent_json("app-y", "别的")},
         {"", "智能问答"},
         ""},
        {"the list call fails: kept as it is", true, {agent_json("app-y", "别的")}, {"app-x", "app-x"}, "app-x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFixture f;
        f.varnel.set_agents(c.agents);
        if (c.list_fails) {
            f.varnel.fail("GET", "/api/app", fakes::FakeResponse::text("busy", 503));
        }
        f.start_with_varnel("app-x");
        EXPECT_EQ(f.app->current_agent(), c.expected_agent);
        EXPECT_EQ(f.store->get_default_app(), c.expected_stored);
        // Reads the file itself besides the store, because a change kept in memory alone would be
        // undone at the next start.
        EXPECT_EQ(nlohmann::json::parse(test::read_text(f.home.user_config()))["mirrane"]["default_app"],
                  c.expected_stored);
        auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(f.app->get_llm_client().get());
        ASSERT_NE(varnel, nullptr);
        EXPECT_EQ(varnel->current_agent_id(), c.expected_agent.first);
    }
}

// A terminal whose settings screen is a bare modal screen.
class TerminalWithSettings : public IntelligentTerminal {
public:
    using IntelligentTerminal::IntelligentTerminal;
    // Counts how often the window asks for the settings screen, so a test can tell "opened once"
    // from "opened again and closed".
    int opened = 0;
    std::shared_ptr<tui::Screen> _create_settings_screen() override {
        ++opened;
        return std::make_shared<tui::ModalScreen>();
    }
};

// A terminal on a configuration of its own (no fixture: the fixture waits
// for the start-up check, which here waits for the user).
struct OwnTerminal {
    explicit OwnTerminal(const nlohmann::ordered_json& config_json) {
        test::write_text(home.user_config(), config_json.dump(4));
        config = std::make_unique<config::ConfigManager>();
    }
    // Declared before config, so the directory is there first and goes last. The manager is held
    // by pointer because it is made in the constructor's body, after the file has been written.
    test::TempHome home;
    std::unique_ptr<config::ConfigManager> config;
};

size_t config_errors(IntelligentTerminal& app) {
    size_t n = 0;
    for (const auto& note : app.notifications()) n += note.title == "配置错误";
    return n;
}

bool shows(IntelligentTerminal& app, const std::string& words) {
    for (const auto& [kind, text] : shown_lines(app)) {
        if (text.find(words) != std::string::npos) return true;
    }
    return false;
}

void submit_to(IntelligentTerminal& app, tui::HeadlessDriver& d, const std::string& line) {
    // Sets the value whole instead of typing it, and moves the focus before the key, since Enter
    // acts on the widget that has it.
    app.command_input()->set_value(line);
    app.set_focus(app.command_input());
    d.press("enter");
}

// A failed start-up check notifies (with its cause) and opens the settings
// screen once; leaving it without a save leads to the window, which says
// that questions need a working backend, runs commands, and says so again
// under the next failed question.
TEST(Terminal, LeavingTheSettingsAfterAFailedStartUpCheckLeadsToTheWindow) {
    for (const std::string leave : {"escape", "cancel-btn"}) {
        SCOPED_TRACE(leave);
        // Nobody listens on this port, so the connection is refused at once, with no wait for a
        // timeout and with a cause whose text is known. The address is kept because each of the
        // expected messages names it.
        const std::string where = "127.0.0.1:" + std::to_string(fakes::unused_port());
        OwnTerminal own({{"backend", "mirrane"}, {"mirrane", {{"base_url", "http://" + where}}}});
        IntelligentTerminal app(*own.config, test_options());
        tui::HeadlessDriver d(app, {100, 30});
        ASSERT_TRUE(d.run_until([&] { return app.screen_count() == 2; }, 10s));
        ASSERT_NE(dynamic_cast<SettingsScreen*>(&app.screen()), nullptr);
        ASSERT_FALSE(app.notifications().empty());
        EXPECT_EQ(app.notifications()[0].title, "配置错误");
        EXPECT_EQ(app.notifications()[0].severity, tui::Severity::Error);
        EXPECT_EQ(
            app.notifications()[0].message,
            "后端配置验证失败，请检查并修改配置\n原因: 无法连接到服务，请检查 URL 和网络连接 - 连接被拒绝 " + where);
        if (leave == "escape") {
            d.press("escape");
        } else {
            app.screen().query_one<tui::Button>("cancel-btn")->press();
        }
        ASSERT_TRUE(d.run_until([&] { return app.idle(); }, 20s));
        EXPECT_EQ(app.screen_count(), 1u);
        EXPECT_EQ(config_errors(app), 1u);
        const std::string notice = std::string(IntelligentTerminal::BACKEND_NEEDED_TEXT);
        EXPECT_TRUE(
            shows(app, "⚠️ " + notice +
                           "\n⚠️ 原因: 无法连接到服务，请检查 URL 和网络连接 - 连接被拒绝 " +
                           where));

        submit_to(app, d, "echo 命令照常");
        // The line break after the words tells the command's output from its echo, which holds the
        // same words but ends without one.
        ASSERT_TRUE(d.run_until([&] { return app.idle() && shows(app, "命令照常\n"); }, 20s));
        EXPECT_EQ(app.screen_count(), 1u);

        const size_t before = shown_lines(app).size();
        submit_to(app, d, "这台机器的负载为什么高");
        // The echoed question adds one line at once. Waiting for more than before + 1 makes sure
        // that the last line is the failure and not the echo.
        ASSERT_TRUE(d.run_until([&] { return app.idle() && shown_lines(app).size() > before + 1; }, 20s));
        const std::string failed = shown_lines(app).back().second;
        // The order differs from the notice after leaving the settings: there the need for a
        // backend comes first and the cause second, here the cause of this question comes first
        // and the notice closes the text.
        EXPECT_NE(failed.find("\n⚠️ 原因: 连接被拒绝 " + where + "\n⚠️ " + notice), std::string::npos)
            << failed;
        EXPECT_EQ(app.screen_count(), 1u);
        EXPECT_EQ(config_errors(app), 1u);
    }
}

// Leaving the screen looks once more: a server that came up meanwhile ends
// the start-up check without a notice; a save checks the new client.
TEST(Terminal, LeavingTheSettingsWithTheServerUpOrSavedNeedsNoNotice) {
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(saved ? "saved" : "left");
        fakes::FakeVarnelServer server;
        server.fail("GET", "/api/user", fakes::FakeResponse::text("no", 401));
        OwnTerminal own({{"backend", "mirrane"}, {"mirrane", {{"base_url", server.base_url()}}}});
        TerminalWithSettings app(*own.config, test_options());
        tui::HeadlessDriver d(app, {100, 30});
        ASSERT_TRUE(d.run_until([&] { return app.screen_count() == 2; }, 10s));
        EXPECT_NE(app.notifications()[0].message.find("原因: 访问令牌无效或已过期 - HTTP 401 - no（请检查 API Key）"),
                  std::string::npos)
            << app.notifications()[0].message;
        // Lifted before the screen is left, because leaving it triggers the next look at the
        // server. The window has to find it working at that moment.
        server.clear_failures();
        app.screen().dismiss();
        if (saved) {
            // The bare screen saves nothing, so the message a save leads to is posted by hand. It
            // comes after the dismissal, and the window must then neither open the screen again
            // nor show the notice.
            app.post_message(std::make_shared<ClientSettingsChanged>());
        }
        ASSERT_TRUE(d.run_until([&] { return app.idle(); }, 10s));
        EXPECT_EQ(app.opened, 1);
        EXPECT_EQ(app.screen_count(), 1u);
        // The one error is from the first check. A second would mean that the look after leaving
        // the screen failed, too.
        EXPECT_EQ(config_errors(app), 1u);
        EXPECT_FALSE(shows(app, std::string(IntelligentTerminal::BACKEND_NEEDED_TEXT)));
        EXPECT_TRUE(app.session().backend_notice().empty());
    }
}

// An error status of the OpenAI-compatible service: the window keeps its
// text and adds why on a second line, in the same style.
TEST(Terminal, AFailedQuestionSaysWhyOnASecondLine) {
    struct Case {
        int status;  // 200: the stream starts and then reports the error
        std::string server_says;
        std::string first;
        std::string second;
    };
    // In the last case the HTTP status is 200 and the error, with code 401, comes inside the
    // stream. The second line must therefore name 401, not 200. The hint about the key goes with
    // 401 in both of its forms and is absent with 500.
    const std::vector<Case> cases = {
        {401, "Incorrect API key provided.", "⚠️ 请求失败: 错误码: 401 - ",
         "\n⚠️ 原因: HTTP 401 - Incorrect API key provided.（请检查 API Key）"},
        {500, "upstream exploded", "⚠️ 服务端错误: 错误码: 500 - ",
         "\n⚠️ 原因: HTTP 500 - upstream exploded"},
        {200, "Incorrect API key provided.", "⚠️ 服务端响应异常，请稍后重试",
         "\n⚠️ 原因: 服务端在回答中报告错误: HTTP 401 - Incorrect API key provided.（请检查 API "
         "Key）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // (The server outlives the window, whose client keeps a connection.)
        fakes::FakeOpenAIServer openai;
        TerminalFixture f;
        // The start-up check passes; the streamed question fails.
        openai.on_chat([&c](const fakes::RecordedRequest& r) {
            // A missing "stream" field counts as false. The start-up check is told from the
            // question by this field alone.
            if (!r.json().value("stream", false)) {
                return fakes::openai::chat_completion("ok");
            }
            if (c.status != 200) {
                return fakes::openai::error(c.status, c.server_says);
            }
            const nlohmann::json event = {{"error", {{"message", c.server_says}, {"code", 401}}}};
            return fakes::FakeResponse::stream({{0ms, "data: " + event.dump() + "\n\n", {}}}, "text/event-stream");
        });
        TerminalConfig config;
        config.backend = "openai";
        config.openai_url = openai.base_url();
        f.start(config);
        // The settings screen did not open, so the check passed and the failure seen below belongs
        // to the question.
        ASSERT_EQ(f.app->screen_count(), 1u);
        f.submit("这是一个问题吗");
        ASSERT_TRUE(f.wait_idle());
        const std::string shown = shown_lines(*f.app).back().second;
        // Start and end are checked separately, which leaves the text between them on the first
        // line free.
        EXPECT_EQ(shown.rfind(c.first, 0), 0u) << shown;
        EXPECT_TRUE(shown.ends_with(c.second)) << shown;
        // Nothing about the backend check, which passed.
        EXPECT_EQ(shown.find(IntelligentTerminal::BACKEND_NEEDED_TEXT), std::string::npos) << shown;
    }
}

TEST(Terminal, DuplicateCommandInputsAreRemovedAtMount) {
    struct Doubled : IntelligentTerminal {
        using IntelligentTerminal::IntelligentTerminal;
        void compose() override {
            // The normal window has to be built first, as the container that takes the second
            // input comes from it.
            IntelligentTerminal::compose();
            default_screen().find("input-container")->mount_widget(std::make_shared<CommandInput>());
        }
    };
    test::TempHome home;
    fakes::FakeVarnelServer server;
    nlohmann::ordered_json j = {{"backend", "mirrane"}, {"mirrane", {{"base_url", server.base_url()}}}};
    test::write_text(home.user_config(), j.dump(4));
    config::ConfigManager config;
    Doubled app(config, test_options());
    tui::HeadlessDriver d(app, {100, 30});
    // Checked right after the driver was made, before the start-up check has ended: the surplus
    // input is gone once the window is mounted, and the remaining one is the one with the focus.
    EXPECT_EQ(app.default_screen().query("#command-input").size(), 1u);
    EXPECT_EQ(app.focused(), app.command_input());
    // Lets the start-up check finish while the server is still there. Its result plays no part in
    // this test.
    d.run_until([&] { return app.idle(); }, 10s);
}

TEST(Terminal, FocusFollowsTheMcpModeAndFallsBackToTheCommandInput) {
    TerminalFixture f;
    f.start_with_varnel();
    // No widget of the mode on the screen: back to normal and the command
    // input.
    for (const InputMode mode : {InputMode::confirm, InputMode::parameter}) {
        SCOPED_TRACE(std::string(to_string(mode)));
        // Sets the mode and the task by hand without a request on the screen, a state in which the
        // focus has no widget to go to.
        f.app->tool_requests().set_mode(mode, "t1");
        // Moves the focus away from the command input first, so that finding it there at the end
        // is the work of focus_input().
        f.app->set_focus(f.app->output_container());
        f.app->tool_requests().focus_input();
        // Mode and task id are reset together. A task id left behind in normal mode would still
        // point to a request that cannot be answered on the screen.
        EXPECT_EQ(f.app->tool_requests().mode(), InputMode::normal);
        EXPECT_EQ(f.app->tool_requests().open_task_id(), "");
        EXPECT_EQ(f.app->focused(), f.app->command_input());
    }
}

}  // namespace
}  // namespace mrn::app::testing
