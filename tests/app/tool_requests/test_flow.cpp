// The terminal's side of a tool request, through a small application that
// implements McpHost, against the fake framework server.
#include "app/tool_requests/flow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/tool_requests/event_handler.h"
#include "app/tool_requests/parameter_widget.h"
#include "core/task_set.h"
#include "backend/varnel/client.h"
#include "core/async.h"
#include "fakes/varnel_fake.h"
#include "support/temp_home.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/testing/headless.h"
#include "tui/widgets/input.h"

namespace mrn::app {
namespace {

using Json = nlohmann::ordered_json;
using fakes::FakeResponse;
using fakes::FakeVarnelServer;
using fakes::VarnelSse;
using namespace std::chrono_literals;

// One thing the flow showed: "plain" output lines, reply texts as "md" or
// "tagged" (by the Markdown flag), and "question" for the question stream.
using Shown = std::pair<std::string, std::string>;

// This client answers every call with nothing. It derives straight from LLMClientBase and not from
// VarnelChatClient, which is what the "not the framework client" case needs.
class NoMcpClient : public backend::LLMClientBase {
public:
    asio::awaitable<void> get_llm_response(std::string, backend::TextSink) override { co_return; }
    asio::awaitable<void> interrupt() override { co_return; }
    asio::awaitable<std::vector<std::string>> get_available_models() override { co_return std::vector<std::string>{}; }
    void reset_conversation() override {}
    asio::awaitable<void> close() override { co_return; }
};

// The app is its own McpHost: the flow reads and sets mode, task_id and processing through the
// overrides, and whatever it would show lands in shown, in order. The tests then compare that
// record with what reached the fake server.
class FlowApp : public tui::App, public McpHost {
public:
    // The tasks run on the app's own io_context. The App base is constructed before the members,
    // so io_context() can already be used here.
    FlowApp() : tasks(io_context().get_executor()) {}
    // The tasks and their completion callback hold this, so they are cancelled while the members
    // they touch still exist.
    ~FlowApp() override { tasks.cancel_all(); }

    void compose() override {
        auto& s = default_screen();
        s.mount(tui::with(std::make_shared<tui::VerticalScroll>(), "output-container"));
        // The container starts with the class "normal-mode" and the command input as its one
        // child. The flow swaps both when a tool request opens and again when it is answered.
        auto input_container = s.mount(tui::with(std::make_shared<tui::Vertical>(), "input-container", {"normal-mode"}));
        input_container->mount_widget(make_command_input());
        mcp_flow::install_handlers(*this);
    }

    tui::App& mcp_app() override { return *this; }
    InputMode input_mode() const override { return mode; }
    const std::string& open_task_id() const override { return task_id; }
    // Mode and task id change in one call, so an open widget and the task it answers for stay
    // paired. At rest they are normal and the empty id.
    void set_input_mode(InputMode m, std::string id) override {
        mode = m;
        task_id = std::move(id);
    }
    bool busy() const override { return processing; }
    void start_reply(asio::awaitable<void> reply) override { start(std::move(reply)); }
    // The flag goes up before the task is spawned, so busy() is true as soon as this returns. The
    // callback lowers it on each outcome, but only a failed one raises failures; a cancelled task
    // is no failure. One flag serves all the tasks, so a test should run one at a time.
    void start(asio::awaitable<void> task) {
        processing = true;
        tasks.spawn(std::move(task), [this](core::TaskId, core::TaskOutcome outcome, std::exception_ptr) {
            if (outcome == core::TaskOutcome::failed) ++failures;
            processing = false;
        });
    }
    void _focus_current_input_widget() override {
        const char* id = mode == InputMode::confirm     ? "mcp-confirm"
                         : mode == InputMode::parameter ? "mcp-parameter"
                                                        : "command-input";
        // If the widget for the mode is not mounted, the focus stays where it is.
        if (auto* w = default_screen().find(id)) set_focus(w);
    }
    std::shared_ptr<backend::LLMClientBase> get_llm_client() override { return client; }
    std::shared_ptr<tui::Widget> make_command_input() override {
        return tui::with(std::make_shared<tui::Input>("", "输入命令或问题..."), "command-input");
    }
    bool add_output_text(std::string text) override {
        shown.emplace_back("plain", std::move(text));
        return true;
    }
    // Each call hands out a new recorder that writes into the app it refers to, so it must not
    // outlive the app. Its check_timeouts never reports a timeout, which leaves the overall limit
    // as the one the tests can hit.
    std::unique_ptr<McpReplyStream> make_reply_stream() override {
        class Recorder : public McpReplyStream {
        public:
            explicit Recorder(FlowApp& a) : app(a) {}
            void note_content() override { ++app.noted; }
            bool check_timeouts() override { return false; }
            // The flag picks the label: text passed with true is stored as "md", with false as
            // "tagged". Chunks are not merged, so tests can check the neighbours of a single one.
            void process_content(std::string_view text, bool is_llm_output) override {
                app.shown.emplace_back(is_llm_output ? "md" : "tagged", std::string(text));
            }
            FlowApp& app;
        };
        return std::make_unique<Recorder>(*this);
    }
    // The exception is rethrown to get at its text: one whose what() is "boom" gives "错误:boom".
    // The server error case relies on this beginning.
    std::string format_error_text(const std::exception_ptr& error) override {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return std::string("错误:") + e.what();
        }
    }
    asio::awaitable<void> _scroll_to_end() override { co_await core::yield_to_loop(); }

    // A question, handled the way the terminal handles a line.
    void ask(std::string question) { start(run_question(std::move(question))); }
    // Chunks of the question's own stream get the label "question", which keeps them apart from
    // the reply texts that come through the recorder. The sink lives in this coroutine's frame
    // until the request is over.
    asio::awaitable<void> run_question(std::string question) {
        backend::TextSink sink = [this](backend::StreamChunk chunk) -> asio::awaitable<void> {
            shown.emplace_back("question", std::move(chunk.content));
            co_return;
        };
        co_await client->get_llm_response(std::move(question), sink);
    }

    std::shared_ptr<backend::varnel::VarnelChatClient> connect(const std::string& url) {
        auto c = std::make_shared<backend::varnel::VarnelChatClient>(io_context().get_executor(), url, "tok");
        // The event handler gets both the app and the client by reference and is handed to the
        // client, so the app has to outlive the client's use of it.
        c->set_mcp_handler(std::make_shared<TUIMCPEventHandler>(*this, static_cast<backend::AgentFramework&>(*c)));
        c->set_stop_timeout_after_cancel(500ms);
        client = c;
        return c;
    }

    tui::Widget* input_container() { return default_screen().find("input-container"); }
    bool has_shown(const std::string& kind, const std::string& text) const {
        return std::find(shown.begin(), shown.end(), Shown{kind, text}) != shown.end();
    }

    core::TaskSet tasks;
    std::shared_ptr<backend::LLMClientBase> client;
    InputMode mode = InputMode::normal;
    std::string task_id;
    bool processing = false;
    int failures = 0;
    int noted = 0;
    std::vector<Shown> shown;
};

// A gate the fake server's stream waits at until the test opens it.
class Gate {
public:
    // The returned function holds a copy of the shared future and not the gate, so it may still be
    // called after the gate is gone. The wait ends after 20 s, so a gate nobody opens cannot block
    // the stream forever.
    std::function<void()> fn() {
        return [f = future_] { f.wait_for(20s); };
    }
    void open() {
        // Setting a promise twice throws, and the destructor opens the gate again after a test
        // already has. The exchange lets only the first call through.
        if (!opened_.exchange(true)) promise_.set_value();
    }
    // A failed ASSERT leaves the test early; this still releases the waiting stream. The tests
    // declare their gates after the fixture, so a gate opens before the server is destroyed.
    ~Gate() { open(); }

private:
    std::promise<void> promise_;
    // This is initialised from promise_, so it must stay declared below it.
    std::shared_future<void> future_ = promise_.get_future().share();
    std::atomic<bool> opened_{false};
};

// The field order matters: the temporary home exists before the server and the app are built, and
// the driver needs a finished app. Destruction runs the other way, so the app goes while its
// server is still there.
struct FlowFixture {
    FlowFixture() : driver(app, {100, 30}) {}
    bool wait(const std::function<bool()>& done) { return driver.run_until(done, 20s); }
    // The completion callback clears the flag, while the set keeps its own size. Waiting for both
    // means that no task is left in the set either.
    bool idle() {
        return wait([this] { return !app.processing && app.tasks.size() == 0; });
    }
    test::TempHome home;
    FakeVarnelServer server;
    FlowApp app;
    tui::HeadlessDriver driver;
};

TEST(MCPFlow, ConfirmationWaitsForTheQuestionStreamThenSendsTheAnswer) {
    FlowFixture f;
    Gate gate;
    // The gate sits between the tool request and the end of the stream, so the confirmation widget
    // shows up while the question is still being processed.
    f.server.queue_answer(VarnelSse("t1")
                              .text("我来看看")
                              .waiting_for_start("list_files", "s1", "high", "查看目录")
                              .gate(gate.fn())
                              .done()
                              .response());
    // The reply waits until the state right after the answer was checked.
    Gate reply_gate;
    f.server.queue_tool_answer(VarnelSse("t1")
                                   .gate(reply_gate.fn())
                                   .step("step.input", "list_files", "s1")
                                   .step("step.output", "list_files", "s1")
                                   .text("结果：")
                                   .text("\n\n")
                                   .text("目录里有三个文件")
                                   .done()
                                   .response());
    f.app.connect(f.server.base_url());
    f.app.ask("列出文件");
    ASSERT_TRUE(f.wait([&] { return f.app.default_screen().find("mcp-confirm") != nullptr; }));
    EXPECT_EQ(f.app.mode, InputMode::confirm);
    EXPECT_EQ(f.app.task_id, "t1");
    auto* container = f.app.input_container();
    EXPECT_TRUE(container->has_class("mcp-mode"));
    EXPECT_FALSE(container->has_class("normal-mode"));
    EXPECT_EQ(f.app.default_screen().find("command-input"), nullptr);
    f.driver.advance(100ms);
    EXPECT_EQ(f.app.focused()->id(), "mcp-confirm");

    // The question's stream still runs: the answer is ignored.
    ASSERT_TRUE(f.app.processing);
    f.driver.press("y");
    EXPECT_NE(f.app.default_screen().find("mcp-confirm"), nullptr);
    gate.open();
    ASSERT_TRUE(f.idle());
    // The early key press was dropped and not saved up: the question has ended, and still nothing
    // was sent.
    EXPECT_TRUE(f.server.tool_answer_requests().empty());

    // An answer for another task changes nothing.
    auto stray = std::make_shared<MCPConfirmResult>();
    stray->confirmed = true;
    // The open request is "t1", so an answer for "t0" does not match and the widget stays.
    stray->task_id = "t0";
    f.app.post_message(stray);
    f.driver.run_until_idle();
    EXPECT_NE(f.app.default_screen().find("mcp-confirm"), nullptr);
    EXPECT_FALSE(f.app.processing);

    f.app.default_screen().find("mcp-confirm")->focus();
    f.driver.press("y");
    // The reply is still held at its gate here, so these checks see the state right after the key:
    // already busy, but mode, task id and command input are back to normal without waiting for the
    // server.
    EXPECT_TRUE(f.app.processing);
    EXPECT_EQ(f.app.mode, InputMode::normal);
    EXPECT_EQ(f.app.task_id, "");
    EXPECT_TRUE(container->has_class("normal-mode"));
    EXPECT_FALSE(container->has_class("mcp-mode"));
    auto* input = f.app.default_screen().query_one<tui::Input>("command-input");
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->value(), "");
    EXPECT_EQ(f.app.focused(), input);
    reply_gate.open();
    ASSERT_TRUE(f.idle());

    const auto answers = f.server.tool_answer_requests();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json()["taskId"], "t1");
    EXPECT_EQ(answers[0].json()["params"], true);
    EXPECT_TRUE(f.app.has_shown("md", "目录里有三个文件"));
    const auto tagged = std::count_if(f.app.shown.begin(), f.app.shown.end(),
                                      [](const Shown& s) { return s.first == "tagged"; });
    // The reply has two step events, input and output, and each must leave at least one tagged
    // text.
    EXPECT_GE(tagged, 2);
    // The blank text is no content, but it goes into the answer.
    EXPECT_EQ(f.app.noted, tagged + 2);
    const auto blank = std::find(f.app.shown.begin(), f.app.shown.end(), Shown{"md", "\n\n"});
    ASSERT_NE(blank, f.app.shown.end());
    EXPECT_EQ(*(blank - 1), (Shown{"md", "结果："}));
    EXPECT_EQ(*(blank + 1), (Shown{"md", "目录里有三个文件"}));
    // The plain "sent" line is for a reply without content, and this one had some.
    EXPECT_FALSE(f.app.has_shown("plain", std::string(mcp_flow::RESPONSE_SENT_TEXT)));
    EXPECT_EQ(f.app.failures, 0);
}

// Both ways out of the parameter widget run against the same request, each with a fresh fixture:
// submitting sends an object, cancelling sends a bare false.
TEST(MCPFlow, ParameterEntrySendsTheObjectOrFalse) {
    struct Case {
        bool submit;
        Json expected;
    };
    // The request below leaves path and description null and gives mode the value "r"; the
    // expected content holds just the two that were null. The inner description is the parameter
    // of that name, the outer one comes from the widget's own param_description field.
    const std::vector<Case> cases = {
        {true, Json::parse(R"({"content": {"path": "/tmp", "description": "p"}, "description": "小心"})")},
        {false, Json(false)},
    };
    for (const auto& c : cases) {
        FlowFixture f;
        f.server.queue_answer(VarnelSse("t5")
                                  .waiting_for_param("read_file", "s2", "请补充路径",
                                                     Json{{"path", nullptr}, {"description", nullptr}, {"mode", "r"}})
                                  .done()
                                  .response());
        f.server.queue_tool_answer(VarnelSse("t5").text("读取完成").done().response());
        f.app.connect(f.server.base_url());
        f.app.ask("读文件");
        // Waiting for the widget alone is not enough, because an answer given while the question
        // still runs is ignored.
        ASSERT_TRUE(f.wait([&] { return !f.app.processing && f.app.default_screen().find("mcp-parameter"); }));
        EXPECT_EQ(f.app.mode, InputMode::parameter);
        auto* widget = f.app.default_screen().query_one<MCPParameterWidget>("mcp-parameter");
        ASSERT_NE(widget, nullptr);
        // The widget has the focus as soon as it is in place, and a key
        // that moves it on before the delayed focus keeps it where it went.
        EXPECT_EQ(f.app.focused(), widget);
        f.driver.press("tab");
        tui::Widget* moved = f.app.focused();
        EXPECT_TRUE(widget->is_ancestor_of(moved));
        // This moves time on by the full delay, so the delayed focus has had its turn and must not
        // have pulled the focus back.
        f.driver.advance(mcp_flow::FOCUS_DELAY);
        EXPECT_EQ(f.app.focused(), moved);
        if (c.submit) {
            // Parameter fields are looked up through field_id, while the widget's own field has a
            // fixed id. That tells the two descriptions apart.
            widget->find(widget->field_id("path"))->focus();
            f.driver.type("/tmp");
            widget->find(widget->field_id("description"))->focus();
            f.driver.type("p");
            widget->find("param_description")->focus();
            f.driver.type("小心");
        }
        widget->find(c.submit ? "mcp-param-submit" : "mcp-param-cancel")->focus();
        f.driver.press("enter");
        ASSERT_TRUE(f.idle());
        const auto answers = f.server.tool_answer_requests();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].json()["taskId"], "t5");
        EXPECT_EQ(answers[0].json()["params"], c.expected);
        EXPECT_TRUE(f.app.has_shown("md", "读取完成"));
        EXPECT_NE(f.app.default_screen().find("command-input"), nullptr);
    }
}

// The second request arrives before the first is answered. Messages are posted by hand without a
// question stream, so the app is not busy and answers are not ignored for that reason.
TEST(MCPFlow, ASecondRequestReplacesTheWidgetAndTheTaskId) {
    FlowFixture f;
    f.server.queue_tool_answer(VarnelSse("t2").text("好").done().response());
    f.app.connect(f.server.base_url());
    for (const char* id : {"t1", "t2"}) {
        auto m = std::make_shared<SwitchToMCPConfirm>();
        m->event = backend::varnel::VarnelStreamEvent(
            "step.waiting_for_start", Json{{"event", "step.waiting_for_start"}, {"taskId", id}, {"content", {}}});
        f.app.post_message(m);
        f.driver.run_until_idle();
    }
    EXPECT_EQ(f.app.task_id, "t2");
    // One child means that the second widget took the place of the first and was not stacked on
    // it.
    EXPECT_EQ(f.app.input_container()->children().size(), 1u);
    // Both answers are posted, the outdated one first. "t1" no longer matches the open task and is
    // dropped, so the single request that goes out carries "t2".
    for (const char* id : {"t1", "t2"}) {
        auto answer = std::make_shared<MCPConfirmResult>();
        answer->confirmed = false;
        answer->task_id = id;
        f.app.post_message(answer);
        f.driver.run_until_idle();
    }
    ASSERT_TRUE(f.idle());
    const auto answers = f.server.tool_answer_requests();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].json()["taskId"], "t2");
    EXPECT_EQ(answers[0].json()["params"], false);
}

// Sends an answer directly, as the result handlers do.
void send(FlowFixture& f, const std::string& task_id, Json params) {
    // Going through start_reply sets processing as a real answer would, but no widget or mode
    // change is involved.
    f.app.start_reply(mcp_flow::_send_mcp_response(f.app, task_id, std::move(params)));
}

TEST(MCPFlow, WhatTheUserSeesWhenTheReplyBringsNothingOrFails) {
    struct Case {
        std::string name;
        std::function<void(FlowFixture&)> setup;
        std::string expected_line;
    };
    const std::vector<Case> cases = {
        {"empty reply",
         [](FlowFixture& f) {
             // A reply of two spaces is blank and counts as no content, so the user gets the
             // "sent" line in its place.
             f.server.queue_tool_answer(VarnelSse("t1").text("  ").done().response());
             f.app.connect(f.server.base_url());
         },
         std::string(mcp_flow::RESPONSE_SENT_TEXT)},
        {"not the framework client",
         [](FlowFixture& f) { f.app.client = std::make_shared<NoMcpClient>(); },
         std::string(mcp_flow::UNSUPPORTED_TEXT)},
        {"server error",
         [](FlowFixture& f) {
             f.server.fail("POST", "/api/chat", FakeResponse::text("boom", 500));
             f.app.connect(f.server.base_url());
         },
         std::string(mcp_flow::SEND_FAILED_PREFIX) + "错误:"},
    };
    for (const auto& c : cases) {
        FlowFixture f;
        c.setup(f);
        send(f, "t1", Json(true));
        ASSERT_TRUE(f.idle()) << c.name;
        ASSERT_FALSE(f.app.shown.empty()) << c.name;
        EXPECT_EQ(f.app.shown.back().first, "plain") << c.name;
        // Finding the text at position 0 means "starts with". The error case needs this, as the
        // details after the prefix come from the exception.
        EXPECT_EQ(f.app.shown.back().second.rfind(c.expected_line, 0), 0u) << c.name << ": " << f.app.shown.back().second;
        EXPECT_FALSE(f.app.processing) << c.name;
        // The flow turns the error into a line for the user and ends normally; an exception that
        // left the task would be counted here.
        EXPECT_EQ(f.app.failures, 0) << c.name;
    }
}

TEST(MCPFlow, CancellingTheReplyShowsItAndClearsProcessing) {
    FlowFixture f;
    Gate gate;
    f.server.queue_tool_answer(VarnelSse("t1").text("开始").gate(gate.fn()).text("不会到达").done().response());
    f.app.connect(f.server.base_url());
    send(f, "t1", Json(true));
    // Waiting for the first text makes sure the cancel hits a reply that is already under way and
    // now held at the gate.
    ASSERT_TRUE(f.wait([&] { return f.app.has_shown("md", "开始"); }));
    f.app.tasks.cancel_all();
    ASSERT_TRUE(f.idle());
    // The gate opens only after the task has ended, so the cancel alone must have stopped it, with
    // no help from the server.
    gate.open();
    EXPECT_EQ(f.app.shown.back(), Shown("plain", std::string(mcp_flow::CANCELLED_TEXT)));
    EXPECT_FALSE(f.app.has_shown("md", "不会到达"));
    EXPECT_FALSE(f.app.processing);
}

TEST(MCPFlow, TheOverallLimitEndsASilentReply) {
    FlowFixture f;
    Gate gate;
    f.server.queue_tool_answer(VarnelSse("t1").text("开始").gate(gate.fn()).text("太晚了").done().response());
    f.app.connect(f.server.base_url());
    // The optional tells "has not returned yet" from "returned false", which is a valid result
    // when nothing arrived in time.
    std::optional<bool> received;
    // The coroutine uses the captures stored in this lambda object, so the lambda needs a name
    // that lives on while the task runs; a temporary would be gone at the first suspension.
    auto run = [&]() -> asio::awaitable<void> {
        received = co_await mcp_flow::_handle_mcp_response_stream(f.app, "t1", Json(true),
                                                                  std::chrono::duration<double>(2.0));
    };
    f.app.start(run());
    ASSERT_TRUE(f.wait([&] { return received.has_value(); }));
    gate.open();
    // "开始" came within the limit on any machine but a stalled one; what
    // counts is that the answer says whether anything came.
    EXPECT_EQ(*received, f.app.has_shown("md", "开始"));
    // The seconds are printed with one decimal, also for whole numbers: 2.0 gives "2.0秒" and
    // 1800.0 gives "1800.0秒".
    EXPECT_EQ(f.app.shown.back(), Shown("plain", "⏱️ MCP 响应超时 (2.0秒)"));
    EXPECT_EQ(mcp_flow::timeout_text(1800.0), "⏱️ MCP 响应超时 (1800.0秒)");
    ASSERT_TRUE(f.idle());
}

TEST(MCPFlow, WithoutAnInputContainerTheModeFallsBackToNormal) {
    FlowFixture f;
    f.app.input_container()->remove();
    // The removal is left to finish first, so the request below really finds no container.
    f.driver.run_until_idle();
    auto m = std::make_shared<SwitchToMCPParameter>();
    m->event = backend::varnel::VarnelStreamEvent("step.waiting_for_param",
                                                  Json{{"event", "step.waiting_for_param"}, {"taskId", "t1"}});
    f.app.post_message(m);
    f.driver.run_until_idle();
    // With no place for a widget, nothing could ever answer the request or lead out of parameter
    // mode, so mode and task id must both be back at their resting values.
    EXPECT_EQ(f.app.mode, InputMode::normal);
    EXPECT_EQ(f.app.task_id, "");
}

}  // namespace
}  // namespace mrn::app
