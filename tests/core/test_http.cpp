/*
 * Runs the HTTP client against a small server in the same process and checks what a caller gets
 * back: whole responses, lines as they stream in, and typed errors. A test typically registers a
 * route whose reply may be cut into timed pieces, builds a client on the fixture's io_context and
 * runs a coroutine there, so the client's coroutines move on only while the test drives that loop.
 * The server does not depend on the loop, which lets one of its handlers block until the client
 * has read a line. Failures leave the coroutine as HttpError with a kind, a message and a cause.
 */
#include "core/async.h"
#include "core/http.h"
#include "core/task_set.h"
#include "fakes/fake_http_server.h"
#include "support/async_run.h"

#include "support/run_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>

#include <future>

namespace mrn::core {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeResponse;
using namespace std::chrono_literals;

// Requests are built outside co_await expressions: g++ 12 destroys braced
// temporaries there twice.
HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}, std::nullopt}; }

class HttpTest : public ::testing::Test {
protected:
    // Drives the loop until `task` ends and returns its result; an exception from the task comes
    // out here, which is why tests can put a try block around run().
    template <class T>
    T run(asio::awaitable<T> task) {
        return test::run_until_done(io, std::move(task));
    }

    // Declared before the server and outliving the clients, which are locals of the test bodies
    // and hold this loop's executor.
    asio::io_context io;
    FakeHttpServer server;
};

TEST_F(HttpTest, RequestSendsMethodHeadersQueryAndBody) {
    server.route("POST", "/echo",
                 [](const fakes::RecordedRequest& r) { return FakeResponse::text("got " + r.body, 201); });
    HttpClientOptions options;
    // X-Both is set here and in the request: the request's value must win, while X-Default must
    // still be sent.
    options.default_headers = {{"X-Default", "d"}, {"X-Both", "default"}};
    HttpClient client(io.get_executor(), options);
    const auto response = run(client.request(
        {"POST", server.url("/echo"), {{"X-Both", "request"}}, {{"q", "a b&c"}, {"n", "1"}}, "{\"k\":1}"}));
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "got {\"k\":1}");
    EXPECT_EQ(response.header("content-type"), "text/plain");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The query value goes in unescaped. Sent as it is, the & in "a b&c" would end the value at "a
    // b" and start another parameter, so this shows that the client encodes it.
    EXPECT_EQ(requests[0].param("q"), "a b&c");
    EXPECT_EQ(requests[0].param("n"), "1");
    EXPECT_EQ(requests[0].header("X-Default"), "d");
    EXPECT_EQ(requests[0].header("X-Both"), "request");
    // An Expect: 100-continue header would make the client hold the body back until the server
    // gives its go-ahead, or until a wait runs out.
    EXPECT_FALSE(requests[0].has_header("Expect"));
}

// A 503 must return normally with its body; HttpError is kept for exchanges that give no complete
// response.
TEST_F(HttpTest, ErrorStatusIsAResponseNotAFailure) {
    server.route("GET", "/missing", [](const auto&) { return FakeResponse::text("nope", 503); });
    HttpClient client(io.get_executor());
    const auto response = run(client.request({"GET", server.url("/missing"), {}, {}, std::nullopt}));
    EXPECT_EQ(response.status, 503);
    EXPECT_EQ(response.body, "nope");
}

TEST_F(HttpTest, StreamDeliversEachLineBeforeTheNextIsSent) {
    std::promise<void> first_line_seen;
    // Shared, because the callback that captures it by value must be copyable to be stored in a
    // piece, and a plain future can only be moved.
    auto seen = first_line_seen.get_future().share();
    bool released_by_client = false;
    // The second piece's callback blocks the server for up to 10 s until the client reports its
    // first line. A client that held "data: one" back until more data came would let that wait run
    // out, leaving released_by_client false.
    server.route("GET", "/sse", [&](const auto&) {
        return FakeResponse::stream({
            {0ms, "data: one\r\n", {}},
            {0ms, "\ndata: tw", [&, seen] { released_by_client = seen.wait_for(10s) == std::future_status::ready; }},
            {5ms, "o\nlast without newline", {}},
        });
    });
    HttpClient client(io.get_executor());
    // The closure is a temporary that lives to the end of this full expression. That is long
    // enough for its captures, since run() returns only after the coroutine has finished.
    const auto lines = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto stream = co_await client.open(get(server.url("/sse")));
        EXPECT_EQ(stream->status(), 200);
        std::vector<std::string> out;
        while (auto line = co_await stream->read_line()) {
            // Only for the first line: a second set_value() on the same promise would throw.
            if (out.empty()) {
                first_line_seen.set_value();
            }
            out.push_back(*line);
        }
        co_return out;
    }());
    EXPECT_TRUE(released_by_client);
    // The pieces join to "data: one", an empty line, "data: two" split after "tw", and a rest
    // without a line feed, which still counts as a line. The empty line must not be dropped, as it
    // is what ends an event in an event stream.
    EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "", "data: two", "last without newline"}));
}

TEST_F(HttpTest, HugeLineWithoutLineFeedArrivesWhole) {
    const std::string big(5 << 20, 'x');
    server.route("GET", "/big", [&](const auto&) {
        std::vector<FakeResponse::Piece> pieces;
        // 5 MiB in steps of 64 KiB makes 80 pieces with no line end in them; the line feed comes
        // only with the piece after the loop.
        for (size_t i = 0; i < big.size(); i += 64 << 10) {
            pieces.push_back({0ms, big.substr(i, 64 << 10), {}});
        }
        pieces.push_back({0ms, "\nend\n", {}});
        return FakeResponse::stream(std::move(pieces));
    });
    HttpClient client(io.get_executor());
    const auto lines = run([&]() -> asio::awaitable<std::vector<size_t>> {
        auto stream = co_await client.open(get(server.url("/big")));
        std::vector<size_t> sizes;
        while (auto line = co_await stream->read_line()) {
            sizes.push_back(line->size());
        }
        co_return sizes;
    }());
    // Sizes are compared instead of texts, so that a failure does not print megabytes; the 3 is
    // "end".
    EXPECT_EQ(lines, (std::vector<size_t>{big.size(), 3}));
}

TEST_F(HttpTest, LinesEndAtLfCrLfOrALoneCrEvenAcrossPieces) {
    server.route("GET", "/mixed", [](const auto&) {
        // The CR that ends the first piece and the LF that starts the second are one line end, so
        // no empty line follows "b". The CR after "d" and the CR that starts the third piece are
        // two, which gives the empty line before "e".
        return FakeResponse::stream({{0ms, "a\rb\r", {}}, {0ms, "\nc\nd\r", {}}, {0ms, "\re", {}}});
    });
    HttpClient client(io.get_executor());
    const auto lines = run([&]() -> asio::awaitable<std::vector<std::string>> {
        auto stream = co_await client.open(get(server.url("/mixed")));
        std::vector<std::string> out;
        while (auto line = co_await stream->read_line()) {
            out.push_back(*line);
        }
        co_return out;
    }());
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
}

TEST_F(HttpTest, AnEndlessLineEndsTheStreamWithAClearError) {
    const std::string piece(1 << 20, 'x');
    server.route("GET", "/endless", [&](const auto&) {
        // Four pieces more than fill the limit: with 16 MiB and pieces of 1 MiB that is 20, none
        // with a line end.
        std::vector<FakeResponse::Piece> pieces(HttpStream::kMaxLineLength / piece.size() + 4, {0ms, piece, {}});
        return FakeResponse::stream(std::move(pieces));
    });
    HttpClient client(io.get_executor());
    try {
        run([&]() -> asio::awaitable<void> {
            auto stream = co_await client.open(get(server.url("/endless")));
            while (co_await stream->read_line()) {}
        }());
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::too_large);
        EXPECT_STREQ(e.what(), "响应中的一行超过 16 MiB，已停止读取");
    }
}

TEST_F(HttpTest, TheLineLimitHoldsExactlyHoweverTheLineArrives) {
    // The limit counts the text of a line without its line end: `max` bytes followed by CR and LF
    // pass, even with the LF in a later piece, and `max` + 1 bytes do not. The cases send the line
    // both at once and split, since a check made only while waiting for more data would miss a
    // long line that arrives together with its end.
    const size_t max = HttpStream::kMaxLineLength;
    const std::string at_limit(max, 'x');
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        bool refused;
    } cases[] = {
        {"at the limit, at once", {at_limit + "\nok\n"}, false},
        {"at the limit, its CR and LF apart", {at_limit + "\r", "\nok\n"}, false},
        {"one byte over, at once", {at_limit + "y\nok\n"}, true},
        {"17 MiB with its line feed, at once", {std::string(17u << 20, 'x') + "\nok\n"}, true},
        {"one byte over, in two pieces", {at_limit, "y\nok\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registered again under the same path in each round, so the newest handler has to replace
        // the one before; that one refers to a case already done.
        server.route("GET", "/line", [&](const auto&) {
            std::vector<FakeResponse::Piece> pieces;
            for (const auto& p : c.pieces) pieces.push_back({0ms, p, {}});
            return FakeResponse::stream(std::move(pieces));
        });
        HttpClient client(io.get_executor());
        std::vector<size_t> sizes;
        std::optional<HttpErrorKind> error;
        try {
            run([&]() -> asio::awaitable<void> {
                auto stream = co_await client.open(get(server.url("/line")));
                while (auto line = co_await stream->read_line()) sizes.push_back(line->size());
            }());
        } catch (const HttpError& e) {
            error = e.kind();
        }
        if (c.refused) {
            EXPECT_EQ(error, HttpErrorKind::too_large);
            // Nothing of the refused line is handed out, not even a part cut to the limit, and the
            // "ok" after it is not reached.
            EXPECT_TRUE(sizes.empty());
        } else {
            EXPECT_FALSE(error.has_value());
            // The 2 is "ok": a line at the limit leaves the stream usable for the next one.
            EXPECT_EQ(sizes, (std::vector<size_t>{max, 2}));
        }
    }
}

// `text` compressed by the system's gzip.
std::string gzip(const std::string& text) {
    test::TempHome home;
    const auto file = home.root() / "body";
    test::write_text(file, text);
    // With -c the packed bytes go to standard output; the temporary directory can go on return, as
    // the output has been collected by then.
    return test::run_process({"gzip", "-c", file.string()}).out;
}

TEST_F(HttpTest, ACompressedBodyIsReadWholeAfterAStreamPausedOnIt) {
    // Over the pause threshold once inflated: resuming must not pause again.
    const std::string body(3 << 20, 'e');
    const std::string packed = gzip(body);
    server.route("POST", "/err", [&](const auto&) {
        FakeResponse r = FakeResponse::text(packed, 500, "application/json");
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    HttpClientOptions options;
    options.accept_encoding = "gzip";
    // Longer than the 4 s allowed at the end of the test, so a transfer that stays paused until
    // this timeout cannot pass as merely slow.
    options.timeouts.read = 5s;
    HttpClient client(io.get_executor(), options);
    const auto start = std::chrono::steady_clock::now();
    HttpRequest request = get(server.url("/err"));
    request.method = "POST";
    request.body = "{}";
    const std::string got = run([&]() -> asio::awaitable<std::string> {
        auto stream = co_await client.open(request);
        // The status is 500, yet the stream opens as usual and its body can be read to the end.
        co_return co_await stream->read_all();
    }());
    EXPECT_EQ(got.size(), body.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST_F(HttpTest, AStreamThatInflatesFarBeyondItsBufferIsReadWithoutFreezingTheLoop) {
    // 24 MiB of short lines from a body of a few tens of KiB: more than a
    // stream may buffer ahead, all inflated inside a few calls of curl.
    std::string line(99, 'a');
    // With its line feed a line has 100 bytes. 24 MiB are 25165824 bytes, so the loop below stops
    // after 251659 lines, and text.size() / line.size() gives that count without a remainder.
    line += '\n';
    std::string text;
    while (text.size() < (size_t{24} << 20)) text += line;
    const std::string packed = gzip(text);
    server.route("GET", "/bomb", [&](const auto&) {
        FakeResponse r = FakeResponse::text(packed, 200, "text/event-stream");
        r.headers.emplace_back("Content-Encoding", "gzip");
        return r;
    });
    HttpClientOptions options;
    options.accept_encoding = "gzip";
    HttpClient client(io.get_executor(), options);
    // Something else on the loop must keep running meanwhile.
    int ticks = 0;
    asio::steady_timer timer(io);
    // A std::function, so that the lambda can start itself again by name; the handlers hold it by
    // reference, so it has to stay in scope while the loop runs.
    std::function<void()> tick = [&] {
        timer.expires_after(1ms);
        // A cancelled wait arrives with an error code and does not start the next one, which ends
        // the chain.
        timer.async_wait([&](const std::error_code& ec) {
            if (!ec) {
                ++ticks;
                tick();
            }
        });
    };
    tick();
    const size_t lines = run([&]() -> asio::awaitable<size_t> {
        auto stream = co_await client.open(get(server.url("/bomb")));
        size_t n = 0;
        while (co_await stream->read_line()) {
            ++n;
        }
        co_return n;
    }());
    timer.cancel();
    EXPECT_EQ(lines, text.size() / line.size());
    // Asks only that the timer got a turn, not how often, so the speed of the machine does not
    // matter.
    EXPECT_GT(ticks, 0);
}

TEST_F(HttpTest, AHeaderValueWithALineBreakIsRefusedBeforeAnyRequest) {
    server.route("GET", "/h", [](const auto&) { return FakeResponse::text("ok"); });
    // In the request's own headers or in the client's defaults (where the
    // chat client puts its key).
    for (const bool as_default : {false, true}) {
        // The NUL is built with std::string(1, '\0') because the literal "\0" would turn into an
        // empty string and test nothing.
        for (const std::string& bad : {std::string("\r\nX-Injected: yes"), std::string("\n"), std::string(1, '\0')}) {
            SCOPED_TRACE(testing::PrintToString(bad) + (as_default ? " as a default header" : " in the request"));
            HttpClientOptions options;
            HttpRequest request = get(server.url("/h"));
            (as_default ? options.default_headers : request.headers).emplace_back("Authorization", "Bearer sk-x" + bad);
            HttpClient client(io.get_executor(), options);
            try {
                run(client.request(request));
                ADD_FAILURE() << "no error";
            } catch (const HttpError& e) {
                // The message names the header but does not repeat its value, so the key stays out
                // of error texts.
                EXPECT_STREQ(e.what(), "请求头 Authorization 含有换行符或空字符，已拒绝发送请求");
            }
        }
    }
    // Holds over all six combinations, two places times three bad values: the check comes before
    // anything is sent.
    EXPECT_TRUE(server.requests_to("/h").empty());
}

// One way for a request to fail: `setup` prepares the server if need be, and the other members say
// how the client is set up and what its error must look like.
struct FailureCase {
    const char* name;
    std::function<std::string(FakeHttpServer&)> setup;  // returns the URL to request
    // Filled by position in the cases: the second value is the read timeout, the fourth the limit
    // for the whole request.
    HttpTimeouts timeouts;
    HttpErrorKind kind;
    // Must occur somewhere in what(), whereas the cause is compared from its start.
    const char* words;
    // How the cause starts; the server's host and port follow ("" for no
    // cause).
    const char* cause;
};

TEST_F(HttpTest, FailuresAreToldApart) {
    const std::vector<FailureCase> cases = {
        {"refused",
         [](FakeHttpServer&) { return "http://127.0.0.1:" + std::to_string(fakes::unused_port()) + "/"; },
         {},
         HttpErrorKind::connection_refused,
         "连接被拒绝",
         "连接被拒绝 "},
        {"read_timeout",
         [](FakeHttpServer& s) {
             s.route("GET", "/slow", [](const auto&) {
                 // The first line arrives at once, then 3 s of silence exceed the read timeout of
                 // 200 ms, so the failure comes in the middle of the stream.
                 return FakeResponse::stream({{0ms, "data: a\n", {}}, {3s, "data: b\n", {}}});
             });
             return s.url("/slow");
         },
         {std::nullopt, 200ms, std::nullopt, std::nullopt},
         HttpErrorKind::timeout,
         "超时",
         "响应超时 "},
        {"total_timeout",
         [](FakeHttpServer& s) {
             s.route("GET", "/slow2", [](const auto&) { return FakeResponse::stream({{3s, "x", {}}}); });
             return s.url("/slow2");
         },
         {std::nullopt, std::nullopt, std::nullopt, 200ms},
         HttpErrorKind::timeout,
         "超时",
         "响应超时 "},
        {"cut_off",
         [](FakeHttpServer& s) {
             s.route("GET", "/cut", [](const auto&) {
                 auto r = FakeResponse::stream({{0ms, "data: a\n", {}}});
                 // The connection closes without a proper end of the body. The client has to
                 // report that instead of taking it for the normal end of the stream.
                 r.cut_off = true;
                 return r;
             });
             return s.url("/cut");
         },
         {},
         HttpErrorKind::connection_reset,
         "连接",
         "响应未结束连接即被关闭 "},
        {"tls_to_a_plain_server",
         [](FakeHttpServer& s) { return "https://" + s.url("/").substr(7); },
         {},
         HttpErrorKind::tls,
         "TLS 错误",
         "TLS 握手失败 "},
        {"bad_url",
         [](FakeHttpServer&) { return std::string("ftp://127.0.0.1/x"); },
         {},
         HttpErrorKind::invalid_url,
         "无效的 URL",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClientOptions options;
        options.timeouts = c.timeouts;
        // A new client for each case, since the timeouts are part of the options it is built with.
        HttpClient client(io.get_executor(), options);
        const std::string url = c.setup(server);
        try {
            // Called directly instead of through run() to set a limit of 10 s, so that a failure
            // that never comes does not hang the test.
            test::run_until_done(
                io,
                [&]() -> asio::awaitable<void> {
                    auto stream = co_await client.open(get(url));
                    // Some failures show in open(), others only while reading, so the stream is
                    // read to its end to catch both.
                    while (co_await stream->read_line()) {}
                }(),
                std::chrono::seconds(10));
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << c.name << ": " << e.what();
            if (*c.cause == '\0') {
                EXPECT_EQ(e.cause(), "");
            } else {
                const size_t host = url.find("//") + 2;
                const std::string where = url.substr(host, url.find('/', host) - host);  // "127.0.0.1:port"
                EXPECT_EQ(e.cause().rfind(std::string(c.cause) + where, 0), 0u) << e.cause();
            }
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

TEST_F(HttpTest, CancellingMidStreamRemovesTheTransfer) {
    server.route("GET", "/forever", [](const auto&) {
        return FakeResponse::stream({{0ms, "data: first\n", {}}, {30s, "data: never\n", {}}});
    });
    HttpClient client(io.get_executor());
    // Declared after the client, so it is destroyed first, while the client its task uses still
    // exists.
    TaskSet tasks(io.get_executor());
    std::vector<std::string> lines;
    std::optional<TaskOutcome> outcome;
    TaskId id = 0;
    // The closure must outlive the coroutine that refers to its captures.
    auto reader = [&]() -> asio::awaitable<void> {
        auto stream = co_await client.open(get(server.url("/forever")));
        while (auto line = co_await stream->read_line()) {
            lines.push_back(*line);
            // The task cancels itself while it runs, and the cancellation takes effect at the next
            // read_line(). By then spawn() has returned and set `id`, since the line can only
            // arrive once the loop runs.
            tasks.cancel(id);
        }
    };
    id = tasks.spawn(reader(), [&](TaskId, TaskOutcome o, std::exception_ptr) { outcome = o; });
    // Well below the 30 s until the server's next piece, so waiting for that piece cannot pass for
    // a cancellation.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        // run_for() leaves the io_context stopped when it runs out of work, and a stopped one does
        // nothing until it is restarted.
        io.restart();
        io.run_for(20ms);
    }
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, TaskOutcome::cancelled);
    EXPECT_EQ(lines, std::vector<std::string>{"data: first"});

    // The client stays usable after the aborted transfer.
    server.route("GET", "/ok", [](const auto&) { return FakeResponse::text("fine"); });
    EXPECT_EQ(run(client.request({"GET", server.url("/ok"), {}, {}, std::nullopt})).body, "fine");
}

TEST_F(HttpTest, CloseAbortsRunningRequestsAndTheClientReopens) {
    server.route("GET", "/hang", [](const auto&) { return FakeResponse::stream({{30s, "x", {}}}); });
    server.route("GET", "/ok", [](const auto&) { return FakeResponse::text("again"); });
    HttpClient client(io.get_executor());
    std::optional<std::string> failure;
    auto hang = [&]() -> asio::awaitable<void> {
        try {
            co_await client.request(get(server.url("/hang")));
        } catch (const HttpError& e) {
            // The error is kept here because the coroutine is started detached, with nobody to
            // receive its result.
            failure = e.what();
        }
    };
    asio::co_spawn(io, hang(), asio::detached);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits until the server has the request, so that close() meets a transfer under way and not
    // one still to be started.
    while (server.requests_to("/hang").empty() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    client.close();
    io.restart();
    // close() is called from outside the loop; the waiting coroutine gets its error only when the
    // loop runs again.
    io.run_for(50ms);
    ASSERT_TRUE(failure);
    // Checked before the next request, because that request opens the client again.
    EXPECT_TRUE(client.is_closed());
    EXPECT_EQ(run(client.request({"GET", server.url("/ok"), {}, {}, std::nullopt})).body, "again");
}

}  // namespace
}  // namespace mrn::core
