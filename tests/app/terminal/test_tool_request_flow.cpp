// SPDX-License-Identifier: Apache-2.0
// The terminal's side of a tool request, on the terminal itself against the
// fake framework server.
#include "app/terminal/tool_request_flow.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/terminal/line_confirm.h"
#include "app/tool_requests/parameter_widget.h"
#include "log/audit.h"
#include "terminal_fixture.h"

namespace mrn::app::testing {
namespace {

using Json = nlohmann::ordered_json;
using fakes::FakeResponse;
using fakes::VarnelSse;
using namespace std::chrono_literals;

// Finishes each call at once and sends nothing. Installed through use_client, it stands for a
// client that cannot take a tool's answer, so the flow has to end with UNSUPPORTED_TEXT.
class NoMcpClient : public backend::LLMClientBase {
public:
    asio::awaitable<void> get_llm_response(std::string, backend::TextSink) override { co_return; }
    asio::awaitable<void> interrupt() override { co_return; }
    asio::awaitable<std::vector<std::string>> get_available_models() override { co_return std::vector<std::string>{}; }
    void reset_conversation() override {}
    asio::awaitable<void> close() override { co_return; }
};

// A gate the fake server's stream waits at until the test opens it.
class Gate {
public:
    // The returned function holds its own copy of the shared future, so it can still be called
    // after the gate is gone. The wait ends after 20 seconds even if nobody opens the gate, so a
    // stream is not held forever.
    std::function<void()> fn() {
        return [f = future_] { f.wait_for(20s); };
    }
    void open() {
        // A second set_value on the same promise would throw. The exchange lets the first call
        // through only, which matters because the destructor calls open() again after a test has
        // opened the gate itself.
        if (!opened_.exchange(true)) promise_.set_value();
    }
    // A test that leaves early through an ASSERT still releases the stream. The gates are declared
    // after the fixture and so are destroyed before it, while the server is still there.
    ~Gate() { open(); }

private:
    // Must stay declared before future_, whose initializer calls get_future() on it.
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    std::atomic<bool> opened_{false};
};

struct FlowFixture {
    // The body runs after f and the server reference are both set up, so each test begins with a
    // started terminal and can queue its answers straight away.
    FlowFixture() { f.start_with_varnel(); }
    bool wait(const std::function<bool()>& done) { return f.driver->run_until(done, 20s); }
    bool idle() { return f.wait_idle(); }
    ToolRequestFlow& flow() { return f.app->tool_requests(); }
    tui::Widget* find(std::string_view id) { return f.app->default_screen().find(id); }
    tui::Widget* input_container() { return find("input-container"); }
    // Looks for one line with exactly this kind and this text, anywhere in the output. Pieces of a
    // reply that were merged into one line are therefore only found by their joined text.
    bool has_shown(const std::string& kind, const std::string& text) {
        const auto lines = shown_lines(*f.app);
        return std::find(lines.begin(), lines.end(), Shown{kind, text}) != lines.end();
    }
    bool no_error_shown() {
        for (const auto& [kind, text] : shown_lines(*f.app)) {
            // rfind with position 0 can only match at the very start, so this tests a prefix and
            // does not search the whole line.
            if (text.rfind("❌", 0) == 0) return false;
        }
        return true;
    }
    Shown last_line() {
        const auto lines = shown_lines(*f.app);
        // back() on an empty vector is undefined, so an empty output gives an empty Shown, which
        // then fails the comparison in the test.
        return lines.empty() ? Shown{} : lines.back();
    }
    // Puts the request straight into the application's message queue instead of streaming it from
    // the server. No question stream runs afterwards, so an answer can be taken at once. The event
    // names no risk level.
    void post_confirm_request(const std::string& id) {
        auto m = std::make_shared<SwitchToMCPConfirm>();
        m->event = backend::varnel::VarnelStreamEvent(
            "step.waiting_for_start", Json{{"event", "step.waiting_for_start"}, {"taskId", id}, {"content", {}}});
        f.app->post_message(m);
        f.driver->run_until_idle();
    }
    // Posts the message with an answer and its task id. The flow compares that id with the open
    // task's, so a test can also send an answer that belongs to no open request.
    void post_confirm_answer(const std::string& id, bool confirmed) {
        auto answer = std::make_shared<MCPConfirmResult>();
        answer->confirmed = confirmed;
        answer->task_id = id;
        f.app->post_message(answer);
        f.driver->run_until_idle();
    }
    TerminalFixture f;
    // Refers into f, so it has to stay declared after it.
    fakes::FakeVarnelServer& server = f.varnel;
};

// Two gates hold the server at the two moments that matter: the question's stream after the
// request has arrived, and the reply before its first step. Between them the test can look at
// states that would otherwise pass too quickly to be checked.
TEST(MCPFlow, ConfirmationWaitsForTheQuestionStreamThenSendsTheAnswer) {
    FlowFixture f;
    Gate gate;
    f.server.queue_answer(VarnelSse("t1")
                              .text("我来看看")
                              .waiting_for_start("list_files", "s1", "high", "查看目录")
                              .gate(gate.fn())
                              .done()
                              .response());
    // The reply waits until the state right after the answer was checked.
    Gate reply_gate;
    // Queued before anything is submitted, so the reply is ready whenever the answer arrives. Its
    // pieces include a text of line breaks only, which must survive when the pieces are joined.
    f.server.queue_tool_answer(VarnelSse("t1")
                                   .gate(reply_gate.fn())
                                   .step("step.input", "list_files", "s1")
                                   .step("step.output", "list_files", "s1")
                                   .text("结果：")
                                   .text("\n\n")
                                   .text("目录里有三个文件")
                                   .done()
                                   .response());
    f.f.submit("列出文件");
    // The widget shows up while the stream is still held at the gate, so this waits for the widget
    // and not for idle, which could not be reached yet.
    ASSERT_TRUE(f.wait([&] { return f.find("mcp-confirm") != nullptr; }));
    EXPECT_EQ(f.flow().mode(), InputMode::confirm);
    EXPECT_EQ(f.flow().open_task_id(), "t1");
    // The same pointer is used again after the answer: changing the mode swaps the container's
    // classes and its child, while the container itself stays.
    auto* container = f.input_container();
    EXPECT_TRUE(container->has_class("mcp-mode"));
    EXPECT_FALSE(container->has_class("normal-mode"));
    EXPECT_EQ(f.find("command-input"), nullptr);
    // Gives a delayed focus time to arrive, so the check sees where the focus settles and not only
    // where it was first put.
    f.f.driver->advance(100ms);
    EXPECT_EQ(f.f.app->focused()->id(), "mcp-confirm");

    // The question's stream still runs: the answer is ignored.
    ASSERT_TRUE(f.f.app->busy());
    f.f.driver->press("y");
    EXPECT_NE(f.find("mcp-confirm"), nullptr);
    gate.open();
    ASSERT_TRUE(f.idle());
    // The key pressed while the stream ran was dropped and not kept for later: once the stream has
    // ended, still no answer has been sent.
    EXPECT_TRUE(f.server.tool_answer_requests().empty());

    // An answer for another task changes nothing.
    auto stray = std::make_shared<MCPConfirmResult>();
    stray->confirmed = true;
    stray->task_id = "t0";
    f.f.app->post_message(stray);
    f.f.driver->run_until_idle();
    EXPECT_NE(f.find("mcp-confirm"), nullptr);
    EXPECT_FALSE(f.f.app->busy());

    // From here the same key is accepted, since the question's stream has ended and the widget is
    // still open for t1.
    f.find("mcp-confirm")->focus();
    f.f.driver->press("y");
    // The closed reply gate keeps the application busy, so the mode, the cleared task id and the
    // new input line are checked while the reply is still outstanding.
    EXPECT_TRUE(f.f.app->busy());
    EXPECT_EQ(f.flow().mode(), InputMode::normal);
    EXPECT_EQ(f.flow().open_task_id(), "");
    EXPECT_TRUE(container->has_class("normal-mode"));
    EXPECT_FALSE(container->has_class("mcp-mode"));
    auto* input = f.f.app->default_screen().query_one<tui::Input>("command-input");
    ASSERT_NE(input, nullptr);
    // The y that answered the question must not also end up as text in the input line that
    // replaces the widget.
    EXPECT_EQ(input->value(), "");
    EXPECT_EQ(f.f.app->focused(), input);
    reply_gate.open();
    ASSERT_TRUE(f.idle());

    const auto answers = f.server.tool_answer_requests();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json()["taskId"], "t1");
    // A confirmation travels as a bare boolean, while a submitted parameter entry travels as an
    // object.
    EXPECT_EQ(answers[0].json()["params"], true);
    // The tools' status texts went to the tool's progress line, and the blank
    // text between two pieces of the answer into the answer.
    EXPECT_TRUE(f.has_shown("md", "结果：\n\n目录里有三个文件"));
    const auto lines = shown_lines(*f.f.app);
    // The reply carries both a step.input and a step.output for the tool, yet they share a single
    // progress line.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const Shown& l) { return l.first == "progress"; }), 1);
    // This text is for a reply that brought nothing to show, so it must be absent once an answer
    // has been displayed.
    EXPECT_FALSE(f.has_shown("plain", std::string(mcp_flow::RESPONSE_SENT_TEXT)));
    EXPECT_TRUE(f.no_error_shown());
}

// Runs the same request twice, once filled in and once cancelled. The two runs differ in the value
// sent and in the audit record; the reply and the return of the input line are the same.
TEST(MCPFlow, ParameterEntrySendsTheObjectOrFalse) {
    struct Case {
        bool submit;
        Json expected;
    };
    // The parameters whose value was null come back under "content", while "mode", which already
    // had the value "r", is left out. The outer "description" is the user's own remark and is
    // separate from the parameter that happens to have the same name.
    const std::vector<Case> cases = {
        {true, Json::parse(R"({"content": {"path": "/tmp", "description": "p"}, "description": "小心"})")},
        {false, Json(false)},
    };
    for (const auto& c : cases) {
        FlowFixture f;
        std::vector<log::audit::Record> records;
        // The writer is set for the whole process and holds records by reference. The earlier
        // writer is kept so that it can be put back before the records are checked.
        const auto previous = log::audit::set_writer([&](const log::audit::Record& r) { records.push_back(r); });
        f.server.queue_answer(VarnelSse("t5")
                                  .waiting_for_param("read_file", "s2", "请补充路径",
                                                     Json{{"path", nullptr}, {"description", nullptr}, {"mode", "r"}})
                                  .done()
                                  .response());
        f.server.queue_tool_answer(VarnelSse("t5").text("读取完成").done().response());
        f.f.submit("读文件");
        // Both conditions are needed: the widget may appear while the question's stream is still
        // ending, and an answer given then would not be taken.
        ASSERT_TRUE(f.wait([&] { return !f.f.app->busy() && f.find("mcp-parameter"); }));
        EXPECT_EQ(f.flow().mode(), InputMode::parameter);
        auto* widget = f.f.app->default_screen().query_one<MCPParameterWidget>("mcp-parameter");
        ASSERT_NE(widget, nullptr);
        // The widget has the focus as soon as it is in place, and a key
        // that moves it on before the delayed focus keeps it where it went.
        EXPECT_EQ(f.f.app->focused(), widget);
        f.f.driver->press("tab");
        tui::Widget* moved = f.f.app->focused();
        EXPECT_TRUE(widget->is_ancestor_of(moved));
        f.f.driver->advance(mcp_flow::FOCUS_DELAY);
        EXPECT_EQ(f.f.app->focused(), moved);
        if (c.submit) {
            widget->find(widget->field_id("path"))->focus();
            f.f.driver->type("/tmp");
            // field_id keeps the parameter called description apart from the remark field
            // param_description, so each text lands in its own place in the answer.
            widget->find(widget->field_id("description"))->focus();
            f.f.driver->type("p");
            widget->find("param_description")->focus();
            f.f.driver->type("小心");
        }
        // The buttons are used through the keyboard: focus first, then enter. On cancel no field
        // was filled, and the answer is a plain false instead of an object with empty values.
        widget->find(c.submit ? "mcp-param-submit" : "mcp-param-cancel")->focus();
        f.f.driver->press("enter");
        ASSERT_TRUE(f.idle());
        const auto answers = f.server.tool_answer_requests();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].json()["taskId"], "t5");
        EXPECT_EQ(answers[0].json()["params"], c.expected);
        EXPECT_TRUE(f.has_shown("md", "读取完成"));
        // The audit has the tool and the names of the parameters, never
        // their values.
        log::audit::set_writer(previous);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].event, "tool-parameters");
        // The whole vector is compared, so the order of the fields counts too. A cancelled entry
        // is still recorded, with an empty list of names and "0".
        EXPECT_EQ(records[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                         {"MRN_TOOL", "read_file"},
                                         {"MRN_PARAMETERS", c.submit ? "path,description" : ""},
                                         {"MRN_CONFIRMED", c.submit ? "1" : "0"}}));
        EXPECT_NE(f.find("command-input"), nullptr);
    }
}

// ctrl+c while a request waits for the user (nothing running) answers it as
// refused (a parameter entry as cancelled), closes it and brings the input
// line back.
TEST(MCPFlow, CtrlCRefusesTheOpenRequest) {
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirmation" : "parameters");
        FlowFixture f;
        VarnelSse question("t7");
        if (confirm) {
            question.waiting_for_start("delete_logs", "s1", "high", "清理日志");
        } else {
            question.waiting_for_param("read_file", "s2", "请补充路径", Json{{"path", nullptr}});
        }
        f.server.queue_answer(question.done().response());
        f.server.queue_tool_answer(VarnelSse("t7").text("已按拒绝处理").done().response());
        f.f.submit("处理一下");
        const char* widget_id = confirm ? "mcp-confirm" : "mcp-parameter";
        // The application has to be idle here, because ctrl+c during a running stream would
        // interrupt that stream instead of refusing the request.
        ASSERT_TRUE(f.wait([&] { return !f.f.app->busy() && f.find(widget_id); }));

        f.f.driver->press("ctrl+c");
        EXPECT_EQ(f.find(widget_id), nullptr);
        EXPECT_EQ(f.flow().mode(), InputMode::normal);
        ASSERT_NE(f.f.app->command_input(), nullptr);
        EXPECT_EQ(f.f.app->focused(), f.f.app->command_input());
        ASSERT_TRUE(f.idle());
        const auto answers = f.server.tool_answer_requests();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].json()["taskId"], "t7");
        // Both kinds of request are refused with the same bare false; only the note in the record
        // tells a refusal from a cancelled entry.
        EXPECT_EQ(answers[0].json()["params"], false);
        EXPECT_TRUE(f.has_shown("md", "已按拒绝处理"));
        const auto entries = f.f.app->transcript_entries();
        const std::string noted = confirm ? "用户已拒绝执行" : "用户已取消参数输入";
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.text == noted; }));
    }
}

// ctrl+r while a request waits for the user (nothing running) answers it as
// refused before emptying the window: the widget goes, the command input
// comes back, the record notes the refusal, and nothing of the old task's
// reply streams into the cleared window.
TEST(MCPFlow, CtrlRRefusesTheOpenRequestBeforeClearing) {
    for (const bool confirm : {true, false}) {
        SCOPED_TRACE(confirm ? "confirmation" : "parameters");
        FlowFixture f;
        VarnelSse question("t8");
        if (confirm) {
            question.waiting_for_start("delete_logs", "s1", "high", "清理日志");
        } else {
            question.waiting_for_param("read_file", "s2", "请补充路径", Json{{"path", nullptr}});
        }
        f.server.queue_answer(question.done().response());
        f.server.queue_tool_answer(VarnelSse("t8").text("旧任务的回答").done().response());
        f.f.submit("处理一下");
        const char* widget_id = confirm ? "mcp-confirm" : "mcp-parameter";
        ASSERT_TRUE(f.wait([&] { return !f.f.app->busy() && f.find(widget_id); }));

        f.f.driver->press("ctrl+r");
        EXPECT_EQ(f.find(widget_id), nullptr);
        EXPECT_EQ(f.flow().mode(), InputMode::normal);
        ASSERT_NE(f.f.app->command_input(), nullptr);
        f.f.driver->advance(100ms);
        EXPECT_EQ(f.f.app->focused(), f.f.app->command_input());
        ASSERT_TRUE(f.idle());
        EXPECT_FALSE(f.f.app->busy());
        // The visible output is empty while the transcript below still has the note: clearing the
        // window does not remove what was recorded.
        EXPECT_TRUE(shown_lines(*f.f.app).empty());
        const auto entries = f.f.app->transcript_entries();
        const std::string noted = confirm ? "用户已拒绝执行" : "用户已取消参数输入";
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return e.text == noted; }));
        // The framework's task does not stay waiting: it heard the refusal
        // or the stop.
        const auto answers = f.server.tool_answer_requests();
        for (const auto& a : answers) EXPECT_EQ(a.json()["params"], false);
        // Either way of ending the task is accepted, a refusal or a stop request, but at least one
        // of them must have reached the server.
        EXPECT_FALSE(answers.empty() && f.server.stop_requests().empty());
    }
}

// A line's question (a fleet line's) takes two rows in its box, the question
// and the keys: no empty row under them (it has no buttons).
TEST(MCPFlow, ALineQuestionTakesItsTwoRows) {
    FlowFixture f;
    std::optional<bool> answer;
    // The lambda takes the flow and the result as parameters and captures nothing. The closure is
    // a temporary that is gone before the coroutine resumes, whereas parameters live in the
    // coroutine's own frame.
    asio::co_spawn(
        f.f.app->io_context(),
        [](ToolRequestFlow& flow, std::optional<bool>& out) -> asio::awaitable<void> {
            out = co_await flow.confirm_line("在 2 台主机上运行 uptime");
        }(f.flow(), answer),
        asio::detached);
    ASSERT_TRUE(f.wait([&] { return f.find("mcp-confirm") != nullptr; }));
    f.f.driver->run_until_idle();
    const tui::Rect box = f.input_container()->region();
    // Four rows are the two of text, at box.y + 1 and box.y + 2, and one row each above and below
    // them. An empty row under the keys would make it five.
    EXPECT_EQ(box.height, 4) << f.f.driver->text();
    // The text was passed without a question mark, so the one on screen is added by the flow.
    EXPECT_NE(f.f.driver->row(box.y + 1).find("在 2 台主机上运行 uptime？"), std::string::npos) << f.f.driver->text();
    EXPECT_NE(f.f.driver->row(box.y + 2).find(LineConfirmWidget::HINT), std::string::npos) << f.f.driver->text();
    f.f.driver->press("n");
    // The optional tells "not answered yet" from "answered no", which a plain bool could not.
    ASSERT_TRUE(f.wait([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

TEST(MCPFlow, ASecondRequestReplacesTheWidgetAndTheTaskId) {
    FlowFixture f;
    f.server.queue_tool_answer(VarnelSse("t2").text("好").done().response());
    f.post_confirm_request("t1");
    f.post_confirm_request("t2");
    EXPECT_EQ(f.flow().open_task_id(), "t2");
    // One child means the first request's widget was taken out and not just covered by the second.
    EXPECT_EQ(f.input_container()->children().size(), 1u);
    std::vector<log::audit::Record> records;
    const auto previous = log::audit::set_writer([&](const log::audit::Record& r) { records.push_back(r); });
    // t1 was replaced by t2, so this answer is stale: it must neither send anything nor use up the
    // open request. The one for t2 right after it is the one that counts.
    f.post_confirm_answer("t1", false);
    f.post_confirm_answer("t2", false);
    ASSERT_TRUE(f.idle());
    log::audit::set_writer(previous);
    const auto answers = f.server.tool_answer_requests();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json()["taskId"], "t2");
    EXPECT_EQ(answers[0].json()["params"], false);
    // Only the answer that was taken is recorded, declined, with its risk.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event, "tool-confirm");
    const auto& fields = records[0].fields;
    // Searches for single pairs, so further fields or another order do not break this check. The
    // risk is "unknown" because the posted event gave none.
    EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"MRN_CONFIRMED", "0"}),
              fields.end());
    EXPECT_NE(std::find(fields.begin(), fields.end(), std::pair<std::string, std::string>{"MRN_RISK", "unknown"}),
              fields.end());
}

// Opens a confirmation request and confirms it, as the widget does.
void send(FlowFixture& f, const std::string& task_id) {
    f.post_confirm_request(task_id);
    f.post_confirm_answer(task_id, true);
}

TEST(MCPFlow, WhatTheUserSeesWhenTheReplyBringsNothingOrFails) {
    // setup prepares the failure before the request is opened. expected_line is only the beginning
    // of the last line, which leaves room for details after the failure prefix.
    struct Case {
        std::string name;
        std::function<void(FlowFixture&)> setup;
        std::string expected_line;
    };
    // The first reply holds two spaces and nothing else, which counts as no answer, so the user is
    // told that the response was sent.
    const std::vector<Case> cases = {
        {"empty reply",
         [](FlowFixture& f) { f.server.queue_tool_answer(VarnelSse("t1").text("  ").done().response()); },
         std::string(mcp_flow::RESPONSE_SENT_TEXT)},
        {"not the framework client", [](FlowFixture& f) { f.f.use_client(std::make_shared<NoMcpClient>()); },
         std::string(mcp_flow::UNSUPPORTED_TEXT)},
        {"server error", [](FlowFixture& f) { f.server.fail("POST", "/api/chat", FakeResponse::text("boom", 500)); },
         std::string(mcp_flow::SEND_FAILED_PREFIX)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FlowFixture f;
        c.setup(f);
        send(f, "t1");
        ASSERT_TRUE(f.idle());
        const Shown last = f.last_line();
        EXPECT_EQ(last.first, "plain");
        EXPECT_EQ(last.second.rfind(c.expected_line, 0), 0u) << last.second;
        EXPECT_FALSE(f.f.app->busy());
    }
}

TEST(MCPFlow, InterruptingTheReplyShowsItAndClearsProcessing) {
    FlowFixture f;
    Gate gate;
    f.server.queue_tool_answer(VarnelSse("t1").text("开始").gate(gate.fn()).text("不会到达").done().response());
    send(f, "t1");
    // Waits until the first piece is on screen, so that ctrl+c meets a reply that is really under
    // way.
    ASSERT_TRUE(f.wait([&] { return f.has_shown("md", "开始"); }));
    f.f.driver->press("ctrl+c");
    ASSERT_TRUE(f.idle());
    // Opened only after the flow has ended, so that text arriving late is shown to be ignored.
    gate.open();
    EXPECT_TRUE(f.has_shown("plain", std::string(mcp_flow::CANCELLED_TEXT)));
    EXPECT_FALSE(f.has_shown("md", "不会到达"));
    EXPECT_FALSE(f.f.app->busy());
}

TEST(MCPFlow, TheOverallLimitEndsASilentReply) {
    FlowFixture f;
    // Shortens the limit for the whole reply, so the silent stream runs into it long before the
    // gate's own 20 seconds are over.
    f.f.app->stream_view().limits.whole = 2s;
    Gate gate;
    f.server.queue_tool_answer(VarnelSse("t1").text("开始").gate(gate.fn()).text("太晚了").done().response());
    send(f, "t1");
    ASSERT_TRUE(f.wait([&] { return f.has_shown("plain", "⏱️ MCP 响应超时 (2.0秒)"); }));
    gate.open();
    ASSERT_TRUE(f.idle());
    // "开始" came within the limit on any machine but a stalled one; what
    // counts is that the flow tells whether anything came.
    EXPECT_EQ(f.has_shown("md", "开始"), !f.has_shown("plain", std::string(mcp_flow::RESPONSE_SENT_TEXT)));
    // Pieces of one reply are joined into one line, so a late second piece would show up as this
    // combined text.
    EXPECT_FALSE(f.has_shown("md", "开始太晚了"));
    EXPECT_EQ(mcp_flow::timeout_text(std::chrono::seconds(1800)), "⏱️ MCP 响应超时 (1800.0秒)");
}

TEST(MCPFlow, WithoutAnInputContainerTheModeFallsBackToNormal) {
    FlowFixture f;
    // Takes away the place where the widget would go, before the request arrives.
    f.input_container()->remove();
    f.f.driver->run_until_idle();
    auto m = std::make_shared<SwitchToMCPParameter>();
    m->event = backend::varnel::VarnelStreamEvent("step.waiting_for_param",
                                                  Json{{"event", "step.waiting_for_param"}, {"taskId", "t1"}});
    f.f.app->post_message(m);
    f.f.driver->run_until_idle();
    // With nowhere to ask, the flow must not stay in parameter mode or keep t1 open, or it would
    // wait for an answer that cannot be given.
    EXPECT_EQ(f.flow().mode(), InputMode::normal);
    EXPECT_EQ(f.flow().open_task_id(), "");
}

}  // namespace
}  // namespace mrn::app::testing
