/*
 * Pins down how the chat client turns an event stream into chunks and errors, and how it keeps the
 * task id that its next stop request names. Each question but the first sends a stop before it
 * streams its own answer. An end event, a failed answer or a confirmed stop clears the id, while a
 * stream that just closes or a stop that fails keeps it. Tests queue answers on the fake server,
 * run the client and compare the chunks, the request log and the log file. Later tests add tool
 * confirmations, tool answers and cancellation.
 */
#include "client_fixture.h"

#include "backend/varnel/mcp_handler.h"
#include "backend/varnel/mcp_helpers.h"
#include "backend/varnel/services/http.h"
#include "backend/varnel/stream.h"
#include "core/http.h"
#include "core/task_set.h"

#include <functional>
#include <future>

namespace mrn::backend::varnel::testing {
namespace {

using Strings = std::vector<std::string>;
using T = MCPMessageTemplates;
using namespace std::chrono_literals;

const std::string NO_CONTENT(VarnelStreamProcessor::NO_CONTENT_MESSAGE);
const std::string ERROR_TEXT(VarnelStreamProcessor::ERROR_EVENT_MESSAGE);
const std::string SENSITIVE_TEXT(VarnelStreamProcessor::SENSITIVE_EVENT_MESSAGE);

// ---------------------------------------------------------------- answers

TEST_F(VarnelClientTest, AnswerStreamsBecomeTexts) {
    struct Case {
        const char* name;
        FakeResponse answer;
        Strings chunks;
        std::string task_after;  // current_task_id when the answer has ended
    };
    // Text after an end event is dropped, as 不该出现 and 乙 are. A stream that ends with no chunk at
    // all yields the NO_CONTENT text in its place. The task id survives only when the stream
    // closes without an end event, and then it is the first one seen: t1, although t2 came later.
    // Among the skipped lines, data:[DONE] without the blank is no end event here, so 剩下 still
    // comes through.
    const Case cases[] = {
        {"[DONE] alone", VarnelSse("t1").done().response(), {NO_CONTENT}, ""},
        {"text then [ERROR]", VarnelSse("t1").text("半句").error().response(), {"半句", ERROR_TEXT}, ""},
        {"[SENSITIVE] first", VarnelSse("t1").sensitive().text("不该出现").response(), {SENSITIVE_TEXT}, ""},
        {"texts with pauses, heartbeats and flow events",
         VarnelSse("t1")
             .flow("flow.start")
             .text("你")
             .pause(30ms)
             .heartbeat()
             .text("好")
             .pause(30ms)
             .flow("flow.success")
             .done()
             .response(),
         {"你", "好"},
         ""},
        {"lines that give no event are skipped",
         VarnelSse("t1")
             .line(": comment")
             .line("event: message")
             .line("data:[DONE]")
             .line("data: {bad json")
             .text("")
             .line("   ")
             .text("剩下")
             .done()
             .response(),
         {"剩下"},
         ""},
        {"JSON event named done ends the answer",
         VarnelSse("t1").text("甲").event({{"event", "done"}}).text("乙").response(),
         {"甲"},
         ""},
        {"stream closed without a special event", VarnelSse("t1").text("没完").response(), {"没完"}, "t1"},
        {"empty stream", VarnelSse("t1").response(), {NO_CONTENT}, ""},
        {"first task id wins", VarnelSse("t1").text("a").task("t2").text("b").response(), {"a", "b"}, "t1"},
        {"events without task id", VarnelSse("").text("a").response(), {"a"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answer waits on the server for the next question. A new client per case starts
        // without a task id, and its first question sends no stop.
        server.queue_answer(c.answer);
        auto client = make_client();
        const Answer answer = ask(*client, "问");
        EXPECT_FALSE(answer.error) << answer.error_text();
        EXPECT_EQ(answer.chunks, c.chunks);
        EXPECT_EQ(client->current_task_id(), c.task_after);
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("无法解析 SSE 事件"), std::string::npos);
    EXPECT_NE(log.find("收到后端错误事件: Backend error occurred"), std::string::npos);
    // The count of 1 belongs to the first case: [DONE] counts as an event though it carries no
    // text.
    EXPECT_NE(log.find("流式响应完成但未产生任何文本内容 - 事件总数: 1"), std::string::npos);
}

TEST_F(VarnelClientTest, ChatRequestCarriesAgentConversationAndQuestion) {
    auto client = make_client();
    client->set_current_agent("app-7");
    ask(*client, "第一问");
    client->set_current_agent("");
    ask(*client, "第二问");
    const auto chats = server.question_requests();
    ASSERT_EQ(chats.size(), 2u);
    // Compared as raw text, so an added field or a changed key order fails too. conv-1 is the
    // conversation the fake server gave out.
    EXPECT_EQ(chats[0].body, R"({"app":{"appId":"app-7","auth":{},"flowId":"","params":{}},"conversationId":"conv-1",)"
                             R"("features":{"max_tokens":8192,"context_num":10},"language":"zh","question":"第一问"})");
    // With no agent the field is still sent, as an empty string.
    EXPECT_EQ(chats[1].json()["app"]["appId"], "");
    EXPECT_EQ(chats[1].json()["question"], "第二问");
    EXPECT_NE(log_text().find("设置当前智能体ID: 无智能体"), std::string::npos);
}

// ---------------------------------------------------------------- stop rule

TEST_F(VarnelClientTest, StopPrecedesEveryQuestionButTheFirstAndNamesAnUnfinishedTask) {
    struct Case {
        const char* name;
        FakeResponse first_answer;
        std::string stop;  // the stop request before the second question
    };
    // An end event clears the id, and so does a broken connection, so the stop then goes out
    // without taskId. Only a stream that closed in order without an end event leaves t1 open to be
    // named; with t1 and t2 seen, the first is kept.
    const Case cases[] = {
        {"answer ended with [DONE]", VarnelSse("t1").text("a").done().response(), "POST /api/stop"},
        {"answer ended with [ERROR]", VarnelSse("t1").text("a").error().response(), "POST /api/stop"},
        {"answer closed without a special event", VarnelSse("t1").text("a").response(), "POST /api/stop?taskId=t1"},
        {"two task ids, no end event", VarnelSse("t1").text("a").task("t2").text("b").response(),
         "POST /api/stop?taskId=t1"},
        {"answer broke off", VarnelSse("t1").text("a").cut_off(), "POST /api/stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeVarnelServer fresh;
        fresh.queue_answer(c.first_answer);
        auto client = std::make_unique<VarnelChatClient>(io.get_executor(), fresh.base_url());
        ask(*client, "一");
        EXPECT_TRUE(fresh.stop_requests().empty());
        const size_t before = fresh.request_log().size();
        const Answer second = ask(*client, "二");
        EXPECT_FALSE(second.error) << second.error_text();
        const auto log = fresh.request_log();
        ASSERT_GT(log.size(), before);
        // log[before] is the first request of the second question, so this also checks that the
        // stop comes ahead of the chat request.
        EXPECT_EQ(log[before], c.stop);
        EXPECT_EQ(client->current_task_id(), "");
    }
}

TEST_F(VarnelClientTest, FailedStopFailsTheQuestionBeforeAnythingIsSent) {
    server.queue_answer(VarnelSse("t1").text("a").response());
    auto client = make_client();
    ask(*client, "一");
    server.fail("POST", "/api/stop", FakeResponse::text("stop refused", 409), 1);
    const size_t before = server.request_log().size();
    const Answer refused = ask(*client, "二");
    EXPECT_EQ(refused.api_error(), std::make_pair(409, std::string("stop refused")));
    // The refused stop is the single request: the question was not sent, and t1 stays known
    // because the server did not confirm its end.
    EXPECT_EQ(requests_since(before), (Strings{"POST /api/stop?taskId=t1"}));
    EXPECT_EQ(client->current_task_id(), "t1");
    // The next question tries the same task again.
    const Answer third = ask(*client, "三");
    EXPECT_FALSE(third.error) << third.error_text();
    // before + 1 skips the refused stop. The stop is repeated for t1, and then the question goes
    // out in the conversation already known, without a new lookup.
    EXPECT_EQ(requests_since(before + 1), (Strings{"POST /api/stop?taskId=t1", "POST /api/chat"}));
}

// A stop that the server never answers fails the question after the stop's
// limit, as a refused one does; nothing of the question is sent.
TEST_F(VarnelClientTest, AStopThatIsNeverAnsweredFailsTheQuestionInTime) {
    server.queue_answer(VarnelSse("t1").text("a").response());
    auto client = make_client();
    // The limit set for stops after a cancellation also holds for the stop ahead of a question;
    // 300 ms keeps the test short.
    client->set_stop_timeout_after_cancel(std::chrono::milliseconds(300));
    ask(*client, "一");
    std::promise<void> release;
    // A gate for the server's handler: it holds the answer back until the promise is set, but for
    // 20 s at most, so a failing test still ends.
    std::shared_future<void> released = release.get_future().share();
    server.fail("POST", "/api/stop",
                FakeResponse::stream(
                    {{std::chrono::milliseconds(0), "", [released] { released.wait_for(std::chrono::seconds(20)); }}}),
                1);
    const size_t before = server.request_log().size();
    // (Without the limit the question would wait for the gate, then go out.)
    const Answer stalled = ask(*client, "二");
    // Opened before the first ASSERT, which may leave the test, so the handler is freed whatever
    // the checks say.
    release.set_value();
    ASSERT_TRUE(stalled.error);
    EXPECT_EQ(stalled.api_error(), std::make_pair(0, std::string("停止上一个任务超时")));
    EXPECT_EQ(requests_since(before), (Strings{"POST /api/stop?taskId=t1"}));
}

TEST_F(VarnelClientTest, InterruptStopsTheKnownTask) {
    auto client = make_client();
    run(client->interrupt());  // nothing asked yet: nothing to stop
    EXPECT_TRUE(server.requests().empty());
    server.queue_answer(VarnelSse("t9").text("a").response());
    ask(*client, "一");
    // The answer closed without an end event, so t9 is still known; the interrupt names it and,
    // once the stop is confirmed, forgets it.
    run(client->interrupt());
    EXPECT_EQ(server.request_log().back(), "POST /api/stop?taskId=t9");
    EXPECT_EQ(client->current_task_id(), "");
    EXPECT_NE(log_text().find("中断 Varnel 客户端当前请求"), std::string::npos);
}

// ---------------------------------------------------------------- failures

TEST_F(VarnelClientTest, ChatFailuresBecomeApiErrors) {
    struct Case {
        const char* name;
        FakeResponse answer;
        int status;  // 0: no status, the request or its answer failed
        std::string message_start;
        Strings chunks;
    };
    // Malformed JSON is skipped by the stream reader, but valid JSON of the wrong shape is an
    // error: [1, 2] parses and is no object, so the answer fails there and 后 is not delivered.
    // Chunks handed out before the failure stay handed out. A 400 whose body is not UTF-8 loses
    // its status and is reported as a parsing error with status 0.
    const Case cases[] = {
        {"error status", FakeResponse::text("{\"detail\":\"忙\"}", 503), 503, "{\"detail\":\"忙\"}", {}},
        {"error body not UTF-8", FakeResponse::text("\xff\xfe bad", 400), 0, "Data parsing error: ", {}},
        {"payload is no object",
         VarnelSse("t1").text("前").line("data: [1, 2]").text("后").response(),
         0,
         "Data parsing error: ",
         {"前"}},
        {"content is no object",
         VarnelSse("t1").event({{"event", "text.add"}, {"content", "字"}}).response(),
         0,
         "Data parsing error: ",
         {}},
        {"flow is no object",
         VarnelSse("t1").event({{"event", "step.init"}, {"flow", 3}, {"content", Json::object()}}).response(),
         0,
         "Data parsing error: ",
         {}},
        {"connection dropped mid-answer",
         VarnelSse("t1").text("前").pause(20ms).cut_off(),
         0,
         "Network error: ",
         {"前"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.queue_answer(c.answer);
        auto client = make_client();
        const Answer answer = ask(*client, "问");
        const auto error = answer.api_error();
        ASSERT_TRUE(error.has_value()) << answer.error_text();
        EXPECT_EQ(error->first, c.status);
        // Just the start is compared, because the rest of a parsing or network message depends on
        // the cause.
        EXPECT_EQ(error->second.rfind(c.message_start, 0), 0u) << error->second;
        EXPECT_EQ(answer.chunks, c.chunks);
        // Even where t1 had been seen, a failed answer leaves no task for the next stop to name.
        EXPECT_EQ(client->current_task_id(), "");
    }
    EXPECT_NE(log_text().find("Varnel 流式聊天请求失败"), std::string::npos);
    EXPECT_NE(log_text().find("处理流式响应事件时出错"), std::string::npos);
}

TEST_F(VarnelClientTest, AStreamOfBrokenLinesDoesNotFillTheLog) {
    // Each broken line gave a debug line and a warning: at the default
    // level the 64 MiB of the log were full in about a second, and nothing
    // of the run was logged afterwards.
    VarnelSse sse("t1");
    // The good text comes after the flood, so the reader has to get through all the broken lines
    // to deliver it.
    for (int i = 0; i < 100000; ++i) sse.line("data: {not json");
    server.queue_answer(sse.text("正常").done().response());
    auto client = make_client();
    const Answer answer = ask(*client, "问");
    EXPECT_EQ(answer.chunks, (Strings{"正常"}));
    const std::string log = log_text();
    // 65536 bytes for 100000 broken lines is less than one byte for each, so logging every line
    // would fail here. The event count of 2 below is the text and [DONE]; broken lines are not
    // counted.
    EXPECT_LT(log.size(), size_t{64} << 10);
    // The run goes on being logged.
    EXPECT_NE(log.find("流式响应处理完成 - 事件数量: 2"), std::string::npos) << log.substr(log.size() - 2000);
}

TEST_F(VarnelClientTest, UnreachableServerFailsWithTheCreationError) {
    auto client = make_client("", "http://127.0.0.1:" + std::to_string(fakes::unused_port()));
    const Answer answer = ask(*client, "问");
    const auto error = answer.api_error();
    ASSERT_TRUE(error.has_value()) << answer.error_text();
    // A refused connection has no HTTP status and is told as a lost
    // connection, not as a server error.
    EXPECT_EQ(error->first, 0);
    EXPECT_EQ(core::failure_kind_of(answer.error), core::FailureKind::connection_lost);
    // The failed request for the conversation list shows up in the log, while the caller gets the
    // failure to create a conversation.
    EXPECT_EQ(error->second.rfind("Failed to create conversation: ", 0), 0u) << error->second;
    EXPECT_NE(error->second.find("连接被拒绝"), std::string::npos) << error->second;
    const std::string log = log_text();
    EXPECT_NE(log.find("Varnel 会话列表请求失败"), std::string::npos);
    // Logged as 500 although no response came; the error itself keeps status 0.
    EXPECT_NE(log.find(" - HTTP 500 ("), std::string::npos);
}

TEST_F(VarnelClientTest, SinkFailurePassesUnchanged) {
    auto client = make_client();
    Answer answer;
    TextSink sink = [](StreamChunk) -> asio::awaitable<void> {
        throw std::logic_error("screen gone");
        // Not reached, but without a co_ keyword in its body the lambda would be no coroutine: it
        // would throw when called, not when awaited.
        co_return;
    };
    auto task = [&]() -> asio::awaitable<void> {
        try {
            co_await client->get_llm_response("问", sink);
        } catch (...) {
            answer.error = std::current_exception();
        }
    };
    run(task());
    EXPECT_EQ(answer.error_text(), "screen gone");
    // A failure of the sink is not the server's: it is neither wrapped in VarnelAPIError nor
    // logged as a failed request.
    EXPECT_FALSE(answer.api_error().has_value());
    EXPECT_EQ(log_text().find("Varnel 流式聊天请求失败"), std::string::npos);
}

// ---------------------------------------------------------------- tool runs

// Records the calls it gets into a shared journal.
class JournalHandler : public MCPEventHandler {
public:
    explicit JournalHandler(Strings& journal) : journal_(journal) {}
    asio::awaitable<void> handle_waiting_for_start(const VarnelStreamEvent& event) override {
        journal_.push_back("start:" + event.get_step_name() + ":" + event.get_task_id());
        co_return;
    }
    asio::awaitable<void> handle_waiting_for_param(const VarnelStreamEvent& event) override {
        journal_.push_back("param:" + event.get_step_name() + ":" + event.get_task_id());
        co_return;
    }

private:
    // Not owned: the test has to keep the vector alive longer than the client that holds the
    // handler.
    Strings& journal_;
};

TEST_F(VarnelClientTest, HandlerIsCalledAfterTheStatusTextOfAWaitingEvent) {
    struct Case {
        const char* name;
        bool with_handler;
        FakeResponse answer;
        Strings journal;
    };
    const std::string risk(get_risk_display("high"));
    // The sink and the handler write to one journal, so their order can be compared. The status
    // chunk must stand ahead of the handler's entry; without a handler the chunk alone remains and
    // the answer still ends normally.
    const Case cases[] = {
        {"confirmation",
         true,
         VarnelSse("t1").text("先说").waiting_for_start("ls", "s1", "high", "列目录").done().response(),
         {"chunk:先说", "chunk:[MCP:ls]" + T::waiting_start_message("ls", risk, "列目录"), "start:ls:t1"}},
        {"parameters",
         true,
         VarnelSse("t2").waiting_for_param("cp", "s2", "缺少目标").done().response(),
         {"chunk:[MCP:cp]" + T::waiting_param_message("cp", "缺少目标"), "param:cp:t2"}},
        {"no handler",
         false,
         VarnelSse("t3").waiting_for_start("ls", "s1", "high", "列目录").done().response(),
         {"chunk:[MCP:ls]" + T::waiting_start_message("ls", risk, "列目录")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.queue_answer(c.answer);
        Strings journal;
        auto client = make_client();
        if (c.with_handler) {
            client->set_mcp_handler(std::make_shared<JournalHandler>(journal));
        }
        TextSink sink = [&journal](StreamChunk chunk) -> asio::awaitable<void> {
            journal.push_back("chunk:" + chunk.content);
            co_return;
        };
        auto task = [&]() -> asio::awaitable<void> { co_await client->get_llm_response("问", sink); };
        run(task());
        EXPECT_EQ(journal, c.journal);
    }
}

TEST_F(VarnelClientTest, FullToolRunIsTaggedAcrossTheQuestionAndTheToolAnswer) {
    server.queue_answer(VarnelSse("t1")
                            .step("step.init", "ls", "s1")
                            .waiting_for_start("ls", "s1", "low", "列出文件")
                            .done()
                            .response());
    server.queue_tool_answer(VarnelSse("t1")
                                 .step("step.input", "ls", "s1")
                                 .pause(20ms)
                                 .step("step.output", "ls", "s1")
                                 .text("目录里有三个文件。")
                                 .done()
                                 .response());
    auto client = make_client();
    // The processor remembers across requests which tool already has a status text. The first text
    // for ls is tagged [MCP:ls], each later one [REPLACE:ls], also in the tool answer. Tracking is
    // cleared here so that the run starts with [MCP:ls].
    client->stream_processor().reset_status_tracking();
    const Answer question = ask(*client, "列出文件");
    ASSERT_FALSE(question.error) << question.error_text();
    const std::string low(get_risk_display("low"));
    EXPECT_EQ(question.chunks, (Strings{"[MCP:ls]" + T::init_message("ls"),
                                        "[REPLACE:ls]" + T::waiting_start_message("ls", low, "列出文件")}));

    const size_t before = server.request_log().size();
    // The boolean becomes the JSON value true in params. The task id is passed in, since [DONE]
    // has already cleared the client's own.
    const Answer tool = answer_tool(*client, "t1", true);
    ASSERT_FALSE(tool.error) << tool.error_text();
    EXPECT_EQ(tool.chunks, (Strings{"[REPLACE:ls]" + T::input_message("ls"), "[REPLACE:ls]" + T::output_message("ls"),
                                    "目录里有三个文件。"}));
    // Status texts are plain text, the answer Markdown.
    EXPECT_EQ(question.markdown, (std::vector<bool>{false, false}));
    EXPECT_EQ(tool.markdown, (std::vector<bool>{false, false, true}));
    EXPECT_TRUE(client->stream_processor().current_tool_progress().empty());
    // No stop and no conversation lookup before a tool answer.
    EXPECT_EQ(requests_since(before), (Strings{"POST /api/chat"}));
    const auto answers = server.tool_answer_requests();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, R"({"taskId":"t1","params":true})");
    EXPECT_EQ(answers[0].header("Accept"), "text/event-stream");
}

TEST_F(VarnelClientTest, ToolAnswerSendsParametersAndPassesTransportFailuresAsThey) {
    auto client = make_client();
    // Gives the object {"content":{"path":"/tmp"},"description":"补充"}: nlohmann makes an object of
    // a list whose entries are all pairs that start with a string.
    const Json params = {{"content", {{"path", "/tmp"}}}, {"description", "补充"}};
    server.queue_tool_answer(VarnelSse("t5").text("好的").response());
    const Answer ok = answer_tool(*client, "t5", params);
    EXPECT_FALSE(ok.error) << ok.error_text();
    EXPECT_EQ(ok.chunks, (Strings{"好的"}));
    EXPECT_EQ(server.tool_answer_requests().at(0).json()["params"], params);

    server.queue_tool_answer(FakeResponse::text("任务不存在", 404));
    const Answer missing = answer_tool(*client, "t6", false);
    EXPECT_EQ(missing.api_error(), std::make_pair(404, std::string("任务不存在")));

    // A broken connection ends differently than for a question: get_llm_response turns it into a
    // VarnelAPIError with a network message, send_mcp_response lets the core::HttpError through,
    // so callers must handle both types.
    server.queue_tool_answer(VarnelSse("t7").text("半").pause(20ms).cut_off());
    const Answer broken = answer_tool(*client, "t7", true);
    ASSERT_TRUE(broken.error);
    EXPECT_FALSE(broken.api_error().has_value());
    try {
        std::rethrow_exception(broken.error);
    } catch (const core::HttpError& e) {
        EXPECT_EQ(e.kind(), core::HttpErrorKind::connection_reset);
    } catch (...) {
        ADD_FAILURE() << "expected the transport failure itself: " << broken.error_text();
    }
    EXPECT_NE(log_text().find("MCP 响应请求失败"), std::string::npos);
}

// ---------------------------------------------------------------- cancellation

TEST_F(VarnelClientTest, CancellingAnAnswerDropsTheTransferAndStopsTheTask) {
    struct Case {
        const char* name;
        bool tool_answer;
        bool also_interrupt;  // the terminal's interrupt runs next to the cancellation
    };
    const Case cases[] = {
        {"question", false, false},
        {"tool answer", true, false},
        {"question, interrupted at the same time", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::FakeVarnelServer fresh;
        // The server pauses for 300 ms after the first chunk, so the cancellation arrives while
        // the client waits for 二, which must not reach the sink.
        const FakeResponse answer =
            VarnelSse("t1").text("一").pause(300ms).text("二").pause(300ms).text("三").done().response();
        fresh.queue_answer(answer);
        fresh.queue_tool_answer(answer);
        auto client = std::make_unique<VarnelChatClient>(io.get_executor(), fresh.base_url());
        core::TaskSet tasks(io.get_executor());
        Strings chunks;
        std::optional<core::TaskOutcome> outcome;
        std::optional<core::TaskOutcome> interrupt_outcome;
        core::TaskId id = 0;
        TextSink sink = [&](StreamChunk chunk) -> asio::awaitable<void> {
            chunks.push_back(std::move(chunk.content));
            // Cancel from outside the task, as the interrupt key does.
            asio::post(io, [&] {
                // id is read by reference when this posted handler runs, which is after spawn has
                // returned and set it.
                tasks.cancel(id);
                if (c.also_interrupt) {
                    tasks.spawn(client->interrupt(),
                                [&](core::TaskId, core::TaskOutcome o, std::exception_ptr) { interrupt_outcome = o; });
                }
            });
            co_return;
        };
        const auto record = [&](core::TaskId, core::TaskOutcome o, std::exception_ptr) { outcome = o; };
        id = c.tool_answer ? tasks.spawn(client->send_mcp_response("t1", true, sink), record)
                           : tasks.spawn(client->get_llm_response("问", sink), record);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Three ends are awaited: the task's outcome, the tasks left in the set, such as the
        // interrupt, and the server noticing the dropped connection, which can come later than the
        // outcome. The deadline turns a hang into a failed check.
        while ((!outcome || tasks.size() > 0 || fresh.abandoned_streams() == 0) &&
               std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_for(20ms);
        }
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(*outcome, core::TaskOutcome::cancelled);
        EXPECT_EQ(chunks, (Strings{"一"}));
        EXPECT_EQ(fresh.abandoned_streams(), 1);
        Strings stops;
        for (const auto& entry : fresh.request_log()) {
            if (entry.rfind("POST /api/stop", 0) == 0) {
                stops.push_back(entry);
            }
        }
        ASSERT_FALSE(stops.empty());
        EXPECT_EQ(stops.front(), "POST /api/stop?taskId=t1");
        EXPECT_EQ(fresh.request_log().back().rfind("POST /api/stop", 0), 0u);
        if (c.also_interrupt) {
            EXPECT_EQ(interrupt_outcome, core::TaskOutcome::finished);
        } else {
            // Without the interrupt exactly one stop goes out. With it the number is left open,
            // since the cancelled task and the interrupt may each send one.
            EXPECT_EQ(stops.size(), 1u);
        }
        EXPECT_EQ(client->current_task_id(), "");
    }
    EXPECT_EQ(log_text().find("Varnel 流式聊天请求失败"), std::string::npos);
}

TEST_F(VarnelClientTest, CancelledAnswerDoesNotWaitForeverForTheStop) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.route("POST", "/api/stop", [released](const fakes::RecordedRequest&) {
        released.wait();  // a framework that takes the stop request but never answers
        return fakes::varnel_envelope(Json::object());
    });
    server.queue_answer(VarnelSse("t1").text("一").pause(300ms).text("二").done().response());
    auto client = make_client();
    // Short, so the limit passes long before the loop's 20 s; a client that waited for the stop
    // without a limit would leave outcome empty.
    client->set_stop_timeout_after_cancel(100ms);
    core::TaskSet tasks(io.get_executor());
    std::optional<core::TaskOutcome> outcome;
    core::TaskId id = 0;
    TextSink sink = [&](StreamChunk) -> asio::awaitable<void> {
        asio::post(io, [&] { tasks.cancel(id); });
        co_return;
    };
    id = tasks.spawn(client->get_llm_response("问", sink),
                     [&](core::TaskId, core::TaskOutcome o, std::exception_ptr) { outcome = o; });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(20ms);
    }
    // The server's handler waits without a limit, so it is let go before a check can end the test.
    release.set_value();
    ASSERT_TRUE(outcome.has_value());
    // The unanswered stop holds the cancellation up for its 100 ms limit but does not change it:
    // the outcome is still cancelled, not a timeout error.
    EXPECT_EQ(*outcome, core::TaskOutcome::cancelled);
    EXPECT_EQ(server.request_log().back(), "POST /api/stop?taskId=t1");
    // The stop was not confirmed: the next question names the task again.
    EXPECT_EQ(client->current_task_id(), "t1");
    EXPECT_NE(log_text().find("停止任务请求超时 - 任务ID: t1"), std::string::npos);
}

}  // namespace
}  // namespace mrn::backend::varnel::testing
