/*
 * Runs the chat client against a fake HTTP service and checks together the chunks handed to the
 * callback, the history the client keeps and what it writes to the log. A question goes out behind
 * the history so far, the chunks of the answer arrive one by one, and at the end the joined text
 * becomes an assistant turn. Tests set the service's reply first, then drive the shared io_context
 * until the coroutine has ended; later questions in a test build on the history that earlier ones
 * left.
 */
#include "backend/openai/client.h"

#include "backend/openai/api.h"
#include "core/async.h"
#include "core/task_set.h"
#include "fakes/openai_fake.h"
#include "log/manager.h"
#include "support/async_run.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <thread>

namespace mrn::backend::openai {
namespace {

using fakes::FakeOpenAIServer;
using fakes::FakeResponse;
namespace fake_openai = fakes::openai;
using namespace std::chrono_literals;
using Message = OpenAIClient::Message;

class OpenAIClientTest : public ::testing::Test {
protected:
    // Runs one question to its end and returns the chunks it produced.
    std::vector<std::string> ask(const std::string& prompt) {
        std::vector<std::string> chunks;
        auto task = [&]() -> asio::awaitable<void> {
            co_await client.get_llm_response(prompt, [&](StreamChunk c) -> asio::awaitable<void> {
                EXPECT_TRUE(c.is_llm_output);
                chunks.push_back(std::move(c.content));
                co_return;
            });
        };
        // Drives io on this thread until the coroutine ends. A failure of the question comes out
        // of here as an exception, which EXPECT_THROW and the try block below rely on.
        test::run_until_done(io, task());
        return chunks;
    }
    std::string log_text() { return test::read_text(*log::log_manager().current_log_file()); }

    // Declaration order matters: the client takes its executor from io and its address from
    // server, so both must be built before it and are destroyed after it. The home stands first
    // and outlives them all.
    test::TempHome home;
    asio::io_context io;
    FakeOpenAIServer server;
    OpenAIClient client{io.get_executor(), server.base_url(), "m1", "sk-1", false};
};

TEST_F(OpenAIClientTest, ConversationGrowsByQuestionAndAnswer) {
    server.on_chat([](const auto&) { return fake_openai::chat_stream({"你", "好"}); });
    EXPECT_EQ(ask("第一个问题"), (std::vector<std::string>{"你", "好"}));
    EXPECT_EQ(ask("第二个问题"), (std::vector<std::string>{"你", "好"}));
    const auto requests = server.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].json()["messages"].size(), 1u);
    // The two chunks of the first answer went into the history joined, as one assistant turn 你好,
    // so the second request carries 1 + 1 + 1 = 3 messages.
    EXPECT_EQ(requests[1].json()["messages"],
              Json::parse(R"([{"role":"user","content":"第一个问题"},{"role":"assistant","content":"你好"},)"
                          R"({"role":"user","content":"第二个问题"}])"));
    EXPECT_EQ(requests[1].json()["stream"], true);
    EXPECT_EQ(requests[1].json().size(), 3u);  // model, messages, stream: nothing else
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-1");
    EXPECT_EQ(client.history().size(), 4u);
    const auto log = log_text();
    EXPECT_NE(log.find("API请求 - POST " + server.base_url() + "/chat/completions - HTTP 200 ("), std::string::npos);
    EXPECT_NE(log.find("model=m1 stream=True history_length=3"), std::string::npos) << log;
    EXPECT_NE(log.find("对话历史记录已更新，当前消息数: 4"), std::string::npos);

    client.reset_conversation();
    EXPECT_TRUE(client.history().empty());
}

// A reset while an answer streams starts the new conversation empty: the
// answer of the old question is not its first turn (strict chat templates
// refuse a conversation that starts with the assistant).
TEST_F(OpenAIClientTest, AnAnswerStillStreamingWhenTheConversationIsResetStaysOutOfTheNewOne) {
    server.on_chat([](const auto&) { return fake_openai::chat_stream({"旧", "回答"}); });
    bool reset = false;
    auto question = [&]() -> asio::awaitable<void> {
        co_await client.get_llm_response("旧问题", [&](StreamChunk) -> asio::awaitable<void> {
            // Only the first chunk resets. The second chunk, 回答, then arrives when the
            // conversation is already a new one, and the end of the stream must not append the old
            // answer to it.
            if (!reset) {
                client.reset_conversation();
                reset = true;
            }
            co_return;
        });
    };
    test::run_until_done(io, question());
    ASSERT_TRUE(reset);
    EXPECT_TRUE(client.history().empty());
    ask("新问题");
    const auto requests = server.chat_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].json()["messages"], Json::parse(R"([{"role":"user","content":"新问题"}])"));
}

TEST_F(OpenAIClientTest, ChunksWithoutChoicesAreSkippedAndEmptyAnswerAddsNothing) {
    server.on_chat([](const auto&) {
        auto r = fake_openai::chat_stream({"a", "b"});
        r.pieces.insert(r.pieces.begin(), {0ms, "data: {\"choices\": []}\n\n", {}});
        return r;
    });
    EXPECT_EQ(ask("q"), (std::vector<std::string>{"a", "b"}));
    server.on_chat([](const auto&) { return fake_openai::chat_stream({}); });
    EXPECT_TRUE(ask("empty").empty());
    // The question q and its answer ab make two turns, the question empty makes the third. An
    // answer without text adds no assistant turn, yet its question stays, unlike that of a failed
    // request.
    ASSERT_EQ(client.history().size(), 3u);
    EXPECT_EQ(client.history().back(), (Message{"user", "empty"}));
}

// The event stream as the standard allows it and the official clients read
// it; each form carries the answer "ab" in two events.
TEST_F(OpenAIClientTest, EventStreamFormsOfTheStandardAreRead) {
    const std::string a = R"({"choices":[{"delta":{"content":"a"}}]})";
    const std::string b = R"({"choices":[{"delta":{"content":"b"}}]})";
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> expected;
    };
    // Each body must give the same two chunks. The data lines of one event are joined before
    // parsing, so the third body yields whole JSON only at its blank line; in the fifth, the end
    // of the stream has to close event b. Neither of these two has a [DONE], so the end of the
    // stream alone must finish the answer.
    const std::vector<Case> cases = {
        {"data without the blank", "data:" + a + "\n\ndata:" + b + "\n\ndata:[DONE]\n\n", {"a", "b"}},
        {"comments, event, id and retry fields",
         ": keep-alive\n\nevent: message\nid: 1\nretry: 3000\ndata: " + a + "\n\n:ping\nid: 2\ndata: " + b +
             "\nfoo: bar\n\ndata: [DONE]\n\n",
         {"a", "b"}},
        {"one event in several data lines",
         "data: {\"choices\":\ndata: [{\"delta\":{\"content\":\"a\"}}]}\n\ndata: " + b + "\n\n",
         {"a", "b"}},
        {"CRLF line ends", "data: " + a + "\r\n\r\ndata: " + b + "\r\n\r\ndata: [DONE]\r\n\r\n", {"a", "b"}},
        {"the last event without its blank line", "data: " + a + "\n\ndata: " + b + "\n", {"a", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.body;
        server.on_chat([body](const auto&) { return FakeResponse::stream({{0ms, body, {}}}); });
        EXPECT_EQ(ask(c.name), c.expected);
        client.reset_conversation();
    }
}

// A 200 answer that is no event stream: a server that ignored "stream"
// answers whole, a gateway reports its error with 200, a portal sends a page.
TEST_F(OpenAIClientTest, AnAnswerThatIsNoEventStreamIsReadWhole) {
    server.on_chat([](const auto&) {
        return FakeResponse::json(Json::parse(R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant",)"
                                              R"("content":"完整的回答"},"finish_reason":"stop"}]})"));
    });
    EXPECT_EQ(ask("q1"), (std::vector<std::string>{"完整的回答"}));
    EXPECT_EQ(client.history().back(), (Message{"assistant", "完整的回答"}));

    server.on_chat([](const auto&) {
        return FakeResponse::text("{\n  \"error\": {\"message\": \"quota exceeded\", \"type\": \"billing\"}\n}\n", 200,
                                  "application/json");
    });
    // The JSON runs over several lines and none begins with data:, so the error shows only when
    // the body is parsed as a whole. Status 200 alone must not make it an empty answer.
    try {
        ask("q2");
        ADD_FAILURE() << "the error was taken for an empty answer";
    } catch (const OpenAIApiError& e) {
        EXPECT_NE(std::string(e.what()).find("quota exceeded"), std::string::npos) << e.what();
    }
    // Still q1 and its answer: the failed question q2 has been taken out again.
    EXPECT_EQ(client.history().size(), 2u);

    server.on_chat([](const auto&) { return FakeResponse::text("<html><body>登录</body></html>", 200, "text/html"); });
    EXPECT_TRUE(ask("q3").empty());
}

TEST_F(OpenAIClientTest, FailedQuestionLeavesHistoryAsBefore) {
    server.on_chat([](const auto&) { return fake_openai::error(401, "invalid api key"); });
    EXPECT_THROW(ask("q"), backend::openai::OpenAIApiError);
    EXPECT_TRUE(client.history().empty());
    const auto log = log_text();
    EXPECT_NE(log.find("ERROR - OpenAI 流式聊天 API 请求失败: 错误码: 401"), std::string::npos) << log;
    // The request line records 500 although the service answered 401; the real status is found in
    // the error text.
    EXPECT_NE(log.find("/chat/completions - HTTP 500 ("), std::string::npos);
    EXPECT_NE(log.find("model=m1 stream=True error=错误码: 401"), std::string::npos);
}

TEST_F(OpenAIClientTest, CancellationDuringAndBeforeTheAnswer) {
    server.on_chat([](const auto&) {
        // The first piece comes at once, [DONE] only 20 s later. The wait below gives up after 10
        // s, so an outcome seen by then comes from the cancellation and not from the end of the
        // answer.
        return FakeResponse::stream(
            {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"部分\"}}]}\n\n", {}}, {20s, "data: [DONE]\n\n", {}}});
    });
    core::TaskSet tasks(io.get_executor());
    std::optional<core::TaskOutcome> outcome;
    core::TaskId id = 0;
    // The prompt is taken by value, so it lives in the coroutine frame; with a reference, the
    // temporary made from "before" further down would be gone by the time the task runs.
    auto question = [&](std::string prompt) -> asio::awaitable<void> {
        co_await client.get_llm_response(std::move(prompt), [&](StreamChunk) -> asio::awaitable<void> {
            tasks.cancel(id);
            co_return;
        });
    };
    auto run_task = [&](std::string prompt) {
        outcome.reset();
        id = tasks.spawn(question(std::move(prompt)), [&](auto, core::TaskOutcome o, auto) { outcome = o; });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!outcome && std::chrono::steady_clock::now() < deadline) {
            // A context that was stopped or ran out of work returns at once from run_for until it
            // is restarted.
            io.restart();
            io.run_for(10ms);
        }
    };
    run_task("during");
    EXPECT_EQ(outcome, core::TaskOutcome::cancelled);
    // Cancelled after a chunk: the question and the partial answer 部分 are both dropped.
    EXPECT_TRUE(client.history().empty());
    EXPECT_NE(log_text().find("OpenAI 流式响应被中断"), std::string::npos);

    // The service takes its time to answer: cancelled before the first byte.
    server.on_chat([](const auto&) {
        std::this_thread::sleep_for(300ms);
        return fake_openai::chat_stream({"late"});
    });
    outcome.reset();
    id = tasks.spawn(question("before"), [&](auto, core::TaskOutcome o, auto) { outcome = o; });
    io.restart();
    // 50 ms let the request go out and end well inside the handler's 300 ms sleep, so the
    // cancellation meets a client that still waits for the response.
    io.run_for(50ms);
    tasks.cancel(id);
    while (!outcome) {
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_EQ(outcome, core::TaskOutcome::cancelled);
    // Cancelled before the first chunk, the question stays in the history, in contrast to the
    // first half of the test.
    EXPECT_EQ(client.history(), (std::vector<Message>{{"user", "before"}}));
}

TEST_F(OpenAIClientTest, InterruptStopsTheRunningRequest) {
    server.on_chat([](const auto&) {
        return FakeResponse::stream(
            {{0ms, "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", {}}, {20s, "data: [DONE]\n\n", {}}});
    });
    std::exception_ptr ended;
    bool interrupted = false;
    auto question = [&]() -> asio::awaitable<void> {
        try {
            co_await client.get_llm_response("q", [&](StreamChunk) -> asio::awaitable<void> {
                asio::co_spawn(io, client.interrupt(), [&](std::exception_ptr) { interrupted = true; });
                co_return;
            });
        } catch (...) {
            ended = std::current_exception();
        }
    };
    test::run_until_done(io, question());
    // The question may end before the interrupt has finished, so io is driven on until its
    // completion handler has run; that handler refers to locals of this test.
    while (!interrupted) {
        io.restart();
        io.run_for(10ms);
    }
    EXPECT_TRUE(core::is_cancellation(ended));
    EXPECT_TRUE(client.history().empty());
    EXPECT_NE(log_text().find("OpenAI 客户端请求已成功中断"), std::string::npos);
    test::run_until_done(io, client.interrupt());
    EXPECT_NE(log_text().find("OpenAI 客户端当前无正在进行的请求"), std::string::npos);
}

TEST_F(OpenAIClientTest, ModelListAndItsFailure) {
    server.route("GET", "/v1/models", [](const auto&) { return fake_openai::models({"a", "b", "c"}); });
    EXPECT_EQ(test::run_until_done(io, client.get_available_models()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_NE(log_text().find("/models - HTTP 200 ("), std::string::npos);
    EXPECT_NE(log_text().find("model_count=3"), std::string::npos);
    EXPECT_NE(log_text().find("获取到 3 个可用模型"), std::string::npos);

    server.route("GET", "/v1/models", [](const auto&) { return fake_openai::error(404, "no models here"); });
    // A failed listing comes back as an empty list instead of an exception, so the caller cannot
    // tell it from a service without models except by the log.
    EXPECT_TRUE(test::run_until_done(io, client.get_available_models()).empty());
    EXPECT_NE(log_text().find("/models - HTTP 500 ("), std::string::npos);
}

TEST_F(OpenAIClientTest, EmptyKeyIsAcceptedAndTheServiceDecides) {
    OpenAIClient keyless(io.get_executor(), server.base_url(), "m", "", false);
    server.on_chat([](const auto&) { return fake_openai::chat_stream({"ok"}); });
    std::vector<std::string> chunks;
    auto task = [&]() -> asio::awaitable<void> {
        co_await keyless.get_llm_response("q", [&](StreamChunk c) -> asio::awaitable<void> {
            chunks.push_back(std::move(c.content));
            co_return;
        });
    };
    test::run_until_done(io, task());
    EXPECT_EQ(chunks, std::vector<std::string>{"ok"});
    // rfind with position 0 is a prefix test: the header is sent even with an empty key, and
    // whatever follows Bearer is left open.
    EXPECT_EQ(server.chat_requests().back().header("Authorization").rfind("Bearer", 0), 0u);
}

}  // namespace
}  // namespace mrn::backend::openai
