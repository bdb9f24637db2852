// SPDX-License-Identifier: Apache-2.0
// The user texts for failures that the program's own parts raise and whose
// kind does not tell them (a transport failure of no particular kind, or no
// Failure at all): the keyword rows of the text decide. The failures are
// made by the code that raises them in use (the last two are written as a
// pipe write and the line runner raise them), so that the table of keywords
// can be checked against what the program can actually say.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>

#include "app/terminal/error_text.h"
#include "backend/openai/client.h"
#include "backend/varnel/client.h"
#include "core/async.h"
#include "core/http.h"
#include "fakes/fake_http_server.h"
#include "support/async_run.h"
#include "support/temp_home.h"

namespace mrn::app {
namespace {

using namespace std::chrono_literals;

// What `operation` threw (nothing when it ended normally).
std::exception_ptr failure_of(asio::io_context& io, asio::awaitable<void> operation) {
    // The operation is passed as a parameter and not captured: a coroutine's parameters are moved
    // into its frame, while captures stay in the lambda object and die with it.
    return test::run_until_done(io, [](asio::awaitable<void> op) -> asio::awaitable<std::exception_ptr> {
        // capture hands the exception back as a value, so it does not leave the coroutine and can
        // be returned like any result.
        auto ended = co_await core::capture(std::move(op));
        co_return ended.error;
    }(std::move(operation)));
}

// The URL and headers are owned by the coroutine, but the client is only referenced and must live
// until the request has ended. The cases keep to this by running the request to its end in
// failure_of while the client is still in scope.
asio::awaitable<void> get(core::HttpClient& client, std::string url, core::Headers headers = {}) {
    core::HttpRequest request{"GET", std::move(url), std::move(headers), {}, std::nullopt};
    co_await client.request(std::move(request));
}

backend::TextSink ignore_chunks() {
    return [](backend::StreamChunk) -> asio::awaitable<void> { co_return; };
}

// A request in progress when its client is closed.
std::exception_ptr closed_during_request(asio::io_context& io, fakes::FakeHttpServer& server) {
    // The handler blocks on this promise, so the answer cannot arrive before the client is closed.
    // The future is shared because a handler that is stored must be copyable.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.route("GET", "/held", [released](const fakes::RecordedRequest&) {
        released.wait();
        return fakes::FakeResponse::text("late");
    });
    core::HttpClient client(io.get_executor());
    // Two layers of empty: no value means the request is still running, a null pointer inside
    // means it ended without an error. The second loop below relies on the difference.
    std::optional<std::exception_ptr> failure;
    asio::co_spawn(
        io,
        [](core::HttpClient& c, std::string url, std::optional<std::exception_ptr>& out) -> asio::awaitable<void> {
            auto ended = co_await core::capture(get(c, std::move(url)));
            out = ended.error;
        }(client, server.url("/held"), failure),
        asio::detached);
    // One limit of 20 s covers both loops together, so a hanging request fails the test and does
    // not block it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Closing must hit a request under way, so the loop runs the client until the server has
    // recorded it.
    while (server.requests_to("/held").empty() && std::chrono::steady_clock::now() < deadline) {
        // A context that ran out of work stays stopped, and run_for would then return at once
        // without doing anything; restart clears that state.
        io.restart();
        io.run_for(20ms);
    }
    client.close();
    // The closed request still needs the context to run before its coroutine can resume and store
    // the failure.
    while (!failure && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(20ms);
    }
    // Lets the blocked handler return. It comes after the wait for the failure, so that the late
    // answer cannot end the request normally.
    release.set_value();
    // A request that did not end in time gives null here, which the test's ASSERT_TRUE turns into
    // a failure.
    return failure.value_or(nullptr);
}

struct RealCase {
    const char* name;
    std::function<std::exception_ptr()> make;
    const char* expected;
};

TEST(FormatErrorMessage, FailuresThatTheProgramRaisesKeepTheirTexts) {
    test::TempHome home;
    asio::io_context io;
    fakes::FakeHttpServer server;
    // The factories refer to the one io context and server above and run one after another in the
    // loop, each with its own client.
    const std::vector<RealCase> cases = {
        {"HTTP client closed during a request", [&] { return closed_during_request(io, server); },
         "服务端响应异常，请稍后重试"},
        {"header with a line break, refused before sending",
         [&] {
             core::HttpClient client(io.get_executor());
             return failure_of(io, get(client, server.url("/x"), {{"X-Note", "a\nb"}}));
         },
         "服务端响应异常，请稍后重试"},
        {"URL that cannot be parsed",
         [&] {
             core::HttpClient client(io.get_executor());
             // The bracket that opens the IPv6 host is never closed, so the URL has no readable
             // host.
             return failure_of(io, get(client, "http://[::1"));
         },
         "服务端响应异常，请稍后重试"},
        {"body that says it is gzip but is none",
         [&] {
             server.route("GET", "/packed", [](const fakes::RecordedRequest&) {
                 // The body is left as plain text and only the header claims compression, so the
                 // failure has to come from decoding.
                 fakes::FakeResponse r = fakes::FakeResponse::text("plain words, not gzip");
                 r.headers.emplace_back("Content-Encoding", "gzip");
                 return r;
             });
             core::HttpClientOptions options;
             // Makes the client accept gzip, the encoding that the answer falsely claims.
             options.accept_encoding = "gzip";
             core::HttpClient client(io.get_executor(), options);
             return failure_of(io, get(client, server.url("/packed")));
         },
         "服务端响应异常，请稍后重试"},
        {"framework client with an unusable URL",
         [&] {
             // The constructor runs outside failure_of, so the case needs it to accept the bad
             // URL; the failure has to arise in the request.
             backend::varnel::VarnelChatClient client(io.get_executor(), "not a url");
             return failure_of(io, client.get_llm_response("问", ignore_chunks()));
         },
         "服务端响应异常，请稍后重试"},
        {"OpenAI client with an unusable URL",
         [&] {
             backend::openai::OpenAIClient client(io.get_executor(), "not a url", "m");
             return failure_of(io, client.get_llm_response("问", ignore_chunks()));
         },
         "服务端响应异常，请稍后重试"},
        {"JSON that does not parse",
         [] {
             try {
                 // The text ends right after the colon, so the parser throws its own parse error,
                 // the same type a cut answer would cause.
                 [[maybe_unused]] const auto parsed = nlohmann::json::parse("{\"a\":");
             } catch (...) {
                 return std::current_exception();
             }
             // Reached only when nothing was thrown; the null pointer then fails the ASSERT_TRUE
             // in the loop.
             return std::exception_ptr();
         },
         "数据格式错误，请稍后重试"},
        {"JSON of another type than read",
         [] {
             try {
                 // The value is the number 1, so reading it as a string throws the library's type
                 // error.
                 [[maybe_unused]] const auto text = nlohmann::json(1).get<std::string>();
             } catch (...) {
                 return std::current_exception();
             }
             return std::exception_ptr();
         },
         "数据格式错误，请稍后重试"},
        {"a system call's failure",
         [] { return std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::broken_pipe))); },
         "网络连接异常中断，请检查网络连接后重试"},
        {"a failure with a Chinese text only",
         [] { return std::make_exception_ptr(std::runtime_error("没有可用的终端，无法运行交互式程序")); },
         "处理命令时出错: 没有可用的终端，无法运行交互式程序"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr failure = c.make();
        // A factory that produced no failure proves nothing about the text, so the test stops here
        // and does not format a null pointer.
        ASSERT_TRUE(failure);
        // The description of the original failure is printed on a mismatch, which shows the words
        // that the keyword rows had to work with.
        EXPECT_EQ(format_error_message(failure), c.expected) << core::describe(failure);
    }
}

}  // namespace
}  // namespace mrn::app
