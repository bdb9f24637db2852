/*
 * Runs the checks of a chat model, an embedding service and an application server against a local
 * fake HTTP server, and compares both the results and the requests that were sent. In the chat
 * tests serve installs a Model, probe_kind sorts each request by its body, and answer turns the
 * chosen Reply into a response; the same sorting applied to the recorded requests gives the order
 * of the probes. The server keeps its requests within a test, so a test that compares them after
 * several checks clears them in between. The last test uses no server, only environment variables
 * of the process.
 */
#include "tool/validators.h"

#include "core/task_set.h"
#include "fakes/openai_fake.h"
#include "support/async_run.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace mrn::tool {
namespace {

using fakes::FakeOpenAIServer;
using fakes::FakeResponse;
using fakes::RecordedRequest;
namespace openai = fakes::openai;

// How the fake model answers each kind of probe.
enum class Reply {
    tool_call,
    json,
    text,
    // Holds a brace but is not valid JSON; the guided probe accepts it all the same and the type
    // becomes vllm.
    brace,
    empty_choices,
    null_choice,
    // On the guided probe this lets detection go on to the plain form, while server_error there
    // ends the whole check as failed.
    not_supported,
    server_error,
    function_text
};

struct Model {
    // Every reply defaults to plain prose, which the basic probe accepts and the five others do
    // not. A case therefore names only the probes that differ, and an empty Model is a model
    // without tool support.
    Reply basic = Reply::text;
    Reply tools = Reply::text;
    Reply schema = Reply::text;
    Reply json_mode = Reply::text;
    Reply guided = Reply::text;
    Reply plain = Reply::text;
};

// The two forms with response_format differ only in its type, and the last two carry no extra
// field at all, so the FUNCTION_CALL text in the first message separates plain from basic. If that
// prompt changed, plain probes would be answered and listed as basic.
std::string probe_kind(const RecordedRequest& r) {
    const auto body = r.json();
    if (body.contains("tools")) return "tools";
    if (body.contains("guided_json")) return "guided";
    if (body.contains("response_format")) {
        return body["response_format"]["type"] == "json_schema" ? "schema" : "json_mode";
    }
    const std::string first = body["messages"][0]["content"];
    return first.find("FUNCTION_CALL") != std::string::npos ? "plain" : "basic";
}

FakeResponse answer(Reply reply) {
    switch (reply) {
        case Reply::tool_call:
            return openai::chat_tool_call("get_current_time");
        case Reply::json:
            return openai::chat_completion(R"({"status": "ok"})");
        case Reply::text:
            return openai::chat_completion("好的，当前状态良好。");
        case Reply::brace:
            return openai::chat_completion("status: { ok");
        case Reply::empty_choices:
            return openai::chat_without_choices();
        case Reply::null_choice:
            return FakeResponse::json({{"choices", Json::array({nullptr})}});
        case Reply::not_supported:
            return openai::error(400, "Parameter guided_json is NOT SUPPORTED here");
        case Reply::server_error:
            return openai::error(500, "internal failure");
        case Reply::function_text:
            return openai::chat_completion("FUNCTION_CALL: get_current_time()");
    }
    return openai::error(500, "unreachable");
}

class ValidatorTest : public ::testing::Test {
protected:
    void serve(Model model) {
        // The model is captured by value because the handler runs after serve has returned.
        server.on_chat([model](const RecordedRequest& r) {
            const auto kind = probe_kind(r);
            if (kind == "tools") return answer(model.tools);
            if (kind == "schema") return answer(model.schema);
            if (kind == "json_mode") return answer(model.json_mode);
            if (kind == "guided") return answer(model.guided);
            if (kind == "plain") return answer(model.plain);
            return answer(model.basic);
        });
    }
    ValidationResult check_llm(std::optional<int> max_tokens = std::nullopt) {
        return test::run_until_done(
            io, validator.validate_llm_config(server.base_url(), "sk-test", "m1", std::chrono::seconds(5), max_tokens,
                                              std::nullopt));
    }
    std::vector<std::string> probe_order() {
        std::vector<std::string> kinds;
        for (const auto& r : server.chat_requests()) {
            kinds.push_back(probe_kind(r));
        }
        return kinds;
    }

    test::TempHome home;
    asio::io_context io;
    FakeOpenAIServer server;
    APIValidator validator{true};
};

struct DetectionCase {
    const char* name;
    Model model;
    const char* type;
    std::vector<std::string> probes;
};

// Each case lets a later form succeed than the case before, and the list of probes must end there.
// In the last one tools fails with status 500 and guided is answered as unsupported, yet detection
// goes on to plain and reports ollama after six probes.
TEST_F(ValidatorTest, DetectionStopsAtTheFirstWorkingToolForm) {
    const std::vector<DetectionCase> cases = {
        {"tools", {.tools = Reply::tool_call}, "function_call", {"basic", "tools"}},
        {"schema", {.schema = Reply::json}, "structured_output", {"basic", "tools", "schema"}},
        {"json_mode", {.json_mode = Reply::json}, "json_mode", {"basic", "tools", "schema", "json_mode"}},
        {"guided_partial", {.guided = Reply::brace}, "vllm", {"basic", "tools", "schema", "json_mode", "guided"}},
        {"guided_unsupported_then_plain",
         {.tools = Reply::server_error, .guided = Reply::not_supported, .plain = Reply::function_text},
         "ollama",
         {"basic", "tools", "schema", "json_mode", "guided", "plain"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case would also list the two probes of the first.
        server.clear_requests();
        serve(c.model);
        const auto result = check_llm();
        EXPECT_TRUE(result.success);
        EXPECT_EQ(result.message, std::string("LLM 配置验证成功 - 支持工具调用，类型: ") + c.type);
        EXPECT_EQ(result.details["supports_function_call"], true);
        EXPECT_EQ(result.details["detected_function_call_type"], c.type);
        EXPECT_EQ(probe_order(), c.probes);
    }
}

TEST_F(ValidatorTest, ModelWithoutToolSupportStillPassesAndTokenLimitsFollowTheProbes) {
    serve({});
    auto result = check_llm();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "LLM 配置验证成功 - 不支持工具调用");
    EXPECT_EQ(result.details, (Json{{"supports_function_call", false}, {"detected_function_call_type", "none"}}));
    std::vector<int> tokens;
    for (const auto& r : server.chat_requests()) {
        tokens.push_back(r.json()["max_tokens"]);
        EXPECT_FALSE(r.json().contains("temperature"));
        EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    }
    // One limit per probe, in order: 10 for basic, 50 each for tools, schema, json_mode and
    // guided, and 100 for plain. The limit of 7 passed below replaces all six.
    EXPECT_EQ(tokens, (std::vector<int>{10, 50, 50, 50, 50, 100}));

    server.clear_requests();
    result = check_llm(7);
    tokens.clear();
    for (const auto& r : server.chat_requests()) {
        tokens.push_back(r.json()["max_tokens"]);
    }
    // Parentheses make six elements of value 7; braces would make the two elements 6 and 7.
    EXPECT_EQ(tokens, std::vector<int>(6, 7));

    // A choice that is no object is an empty answer to every probe.
    const Reply null = Reply::null_choice;
    // basic keeps its text reply, because an empty answer there ends the check as failed before
    // the other probes are sent.
    serve({.tools = null, .schema = null, .json_mode = null, .guided = null, .plain = null});
    result = check_llm();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "LLM 配置验证成功 - 不支持工具调用");
}

TEST_F(ValidatorTest, ProbeRequestsCarryTheExactShapes) {
    serve({});
    check_llm();
    const auto requests = server.chat_requests();
    // ASSERT, because the indices 0 to 5 below rely on it. They follow the probe order: basic,
    // tools, schema, json_mode, guided, plain.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0].json()["messages"], Json::parse(R"([{"role":"user","content":"请回复'测试成功'"}])"));
    EXPECT_EQ(requests[1].json()["tools"][0]["function"]["name"], "get_current_time");
    EXPECT_EQ(requests[1].json()["tool_choice"], "auto");
    EXPECT_EQ(requests[2].json()["response_format"]["json_schema"]["strict"], true);
    EXPECT_EQ(requests[3].json()["messages"][0]["content"], "你必须返回有效的JSON格式");
    EXPECT_EQ(requests[4].json()["guided_json"]["required"], Json::array({"status"}));
    EXPECT_FALSE(requests[4].json()["guided_json"].contains("additionalProperties"));
    EXPECT_EQ(
        requests[5].json()["messages"][0]["content"],
        "\n你是一个助手，可以调用函数。当需要调用函数时，请按以下格式回复：\nFUNCTION_CALL: get_current_time()\n\n"
        "现在请调用 get_current_time 函数获取当前时间。\n");
}

// A problem in the basic probe gives a fixed message and empty details, also when nothing listens
// on the port. A server error in the guided probe gives a general prefix followed by the server's
// own text.
TEST_F(ValidatorTest, FailuresComeBackAsMessages) {
    struct Case {
        const char* name;
        Model model;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"basic_error", {.basic = Reply::server_error}, "基本对话测试失败"},
        {"basic_empty", {.basic = Reply::empty_choices}, "对话响应为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.model);
        const auto result = check_llm();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, c.message);
        EXPECT_TRUE(result.details.empty());
    }

    serve({.guided = Reply::server_error});
    const auto ended = check_llm();
    EXPECT_FALSE(ended.success);
    EXPECT_EQ(ended.message.rfind("LLM 配置验证失败: ", 0), 0u) << ended.message;
    EXPECT_NE(ended.message.find("internal failure"), std::string::npos);

    const auto unreachable = test::run_until_done(
        io, validator.validate_llm_config("http://127.0.0.1:" + std::to_string(fakes::unused_port()) + "/v1", "", "m",
                                          std::chrono::seconds(5), std::nullopt, std::nullopt));
    EXPECT_FALSE(unreachable.success);
    EXPECT_EQ(unreachable.message, "基本对话测试失败");
}

TEST_F(ValidatorTest, CancellingTheCheckPassesTheCancellationOn) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    server.on_chat([released](const RecordedRequest&) {
        released.wait();  // held until the check has been cancelled
        return answer(Reply::text);
    });
    core::TaskSet tasks(io.get_executor());
    std::optional<ValidationResult> result;
    std::optional<core::TaskOutcome> outcome;
    // The lambda captures nothing, because the lambda object is a temporary of this statement
    // while the coroutine is still to be resumed in the loop below. Its parameters live in the
    // coroutine frame: url as a value, v and out as references to objects that outlive the loop.
    const core::TaskId id = tasks.spawn(
        [](const APIValidator& v, std::string url, std::optional<ValidationResult>& out) -> asio::awaitable<void> {
            out = co_await v.validate_llm_config(std::move(url), "sk-test", "m1", std::chrono::seconds(5), std::nullopt,
                                                 std::nullopt);
        }(validator, server.base_url(), result),
        [&](core::TaskId, core::TaskOutcome o, std::exception_ptr) { outcome = o; });
    bool cancelled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        // An io_context that has run out of work stays stopped until restart, and run_for would
        // then return at once.
        io.restart();
        io.run_for(std::chrono::milliseconds(20));
        // Cancels only when the server has recorded the first request, so that the cancellation
        // meets a probe in flight and not a check that has yet to start.
        if (!cancelled && server.chat_requests().size() == 1) {
            tasks.cancel(id);
            cancelled = true;
        }
    }
    release.set_value();
    ASSERT_TRUE(outcome.has_value());
    // Not a failed check: the caller's cancellation.
    EXPECT_EQ(*outcome, core::TaskOutcome::cancelled);
    EXPECT_FALSE(result.has_value());
}

// In the second half the first address answers 404, which sends the check on to /v1/embed. The two
// slashes added to the base URL must be dropped for the request to arrive at that path, and an
// empty key must give no Authorization header.
TEST_F(ValidatorTest, EmbeddingOpenAIFormThenSorvatForm) {
    server.route("POST", "/v1/embeddings", [](const auto&) { return openai::embeddings(8); });
    auto result = test::run_until_done(io, validator.validate_embedding_config(server.base_url(), "k", "emb"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "OpenAI Embedding 配置验证成功 - 维度: 8");
    EXPECT_EQ(result.details, (Json{{"type", "openai"}, {"dimension", 8}, {"sample_embedding_length", 8}}));

    server.route("POST", "/v1/embeddings", [](const auto&) { return openai::error(404, "no"); });
    server.route("POST", "/v1/embed", [](const auto&) { return openai::sorvat_embed(4); });
    result = test::run_until_done(io, validator.validate_embedding_config(server.base_url() + "//", "", "emb"));
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.message, "Sorvat Embedding 配置验证成功 - 维度: 4");
    EXPECT_EQ(result.details["type"], "sorvat");
    const auto embed = server.requests_to("/v1/embed");
    ASSERT_EQ(embed.size(), 1u);
    EXPECT_EQ(embed[0].json(), (Json{{"inputs", "这是一个测试文本"}, {"normalize", true}}));
    EXPECT_FALSE(embed[0].has_header("Authorization"));
}

// Valid JSON without a usable vector comes back as a failed result, but a body that is not JSON
// leaves as an exception, so a caller has to expect both.
TEST_F(ValidatorTest, SorvatShapesThatFailAndTheOneThatThrows) {
    server.route("POST", "/v1/embeddings", [](const auto&) { return openai::error(404, "no"); });
    for (const char* body : {"[]", "[[]]", R"({"embedding": [1]})"}) {
        SCOPED_TRACE(body);
        server.route("POST", "/v1/embed",
                     [body](const auto&) { return FakeResponse::text(body, 200, "application/json"); });
        const auto result = test::run_until_done(io, validator.validate_embedding_config(server.base_url(), "k", "e"));
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "无法连接到 Embedding 模型服务。");
    }
    EXPECT_EQ(server.requests_to("/v1/embed").back().header("Authorization"), "Bearer k");
    server.route("POST", "/v1/embed", [](const auto&) { return FakeResponse::text("<html>", 200, "text/html"); });
    EXPECT_THROW(test::run_until_done(io, validator.validate_embedding_config(server.base_url(), "k", "e")),
                 MalformedDataError);
}

// The HTTP status and the code in the body are judged apart: status 401 has a message of its own
// about the token, while code 401 in the body is only quoted by number. Status 502 shows the
// general message for a status that has none of its own.
TEST_F(ValidatorTest, FrameworkConnectionCheck) {
    struct Case {
        const char* name;
        FakeResponse response;
        bool success;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"ok", FakeResponse::json({{"code", 200}, {"result", {}}}), true, "连接成功"},
        {"code_401_in_body", FakeResponse::json({{"code", 401}}), false, "服务返回错误代码: 401"},
        {"status_401", FakeResponse::json({}, 401), false, "访问令牌无效或已过期"},
        {"status_403", FakeResponse::json({}, 403), false, "访问权限不足"},
        {"status_404", FakeResponse::json({}, 404), false, "API 接口不存在，请检查服务版本"},
        {"status_502", FakeResponse::json({}, 502), false, "服务响应异常，状态码: 502"},
        {"not_json", FakeResponse::text("<html>"), false, "服务返回的数据格式不正确"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.route("GET", "/prefix/api/user", [r = c.response](const auto&) { return r; });
        const auto result = test::run_until_done(io, validate_mrn_connection(server.url("/prefix//"), "tok"));
        EXPECT_EQ(result.success, c.success);
        EXPECT_EQ(result.message, c.message);
    }
    EXPECT_EQ(server.requests_to("/prefix/api/user").back().header("Authorization"), "Bearer tok");

    // An array is valid JSON but not the object the check reads, and it ends in the general
    // failure message. A token of blanks counts as none, so no Authorization header is sent.
    server.route("GET", "/api/user", [](const auto&) { return FakeResponse::json(Json::array({1})); });
    auto result = test::run_until_done(io, validate_mrn_connection(server.url(), "  "));
    EXPECT_EQ(result.message.rfind("连接验证失败: ", 0), 0u) << result.message;
    EXPECT_FALSE(server.requests_to("/api/user").back().has_header("Authorization"));

    // A URL without a scheme is turned down with its own message, and the server's request count
    // stays as it was.
    const size_t before = server.requests().size();
    result = test::run_until_done(io, validate_mrn_connection("127.0.0.1:8002", ""));
    EXPECT_EQ(result.message, "服务 URL 必须以 http:// 或 https:// 开头");
    EXPECT_EQ(server.requests().size(), before);

    result = test::run_until_done(
        io, validate_mrn_connection("http://127.0.0.1:" + std::to_string(fakes::unused_port()), ""));
    EXPECT_EQ(result.message, "无法连接到服务，请检查 URL 和网络连接");
}

// An explicit choice beats both variables. Next comes the skip variable, read without regard to
// case or outer blanks: " Yes " turns verification off although verify is "1", and "off" turns it
// on although verify is "false". A value that is neither, such as "maybe", leaves the decision to
// the verify variable, and with nothing set the answer is to verify.
TEST(TlsDecision, ExplicitChoiceThenSkipVariableThenVerifyVariable) {
    struct Case {
        const char* skip;    // nullptr: unset
        const char* verify;  // nullptr: unset
        std::optional<bool> explicit_choice;
        bool expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, std::nullopt, true}, {" Yes ", "1", std::nullopt, false},
        {"off", "false", std::nullopt, true},   {"maybe", "false", std::nullopt, false},
        {"", "ON", std::nullopt, true},         {"1", nullptr, true, true},
        {nullptr, "1", false, false},
    };
    for (const auto& c : cases) {
        // The environment lasts from one case to the next, so each round sets or removes both
        // variables; the last argument of setenv makes it overwrite an earlier value.
        c.skip ? ::setenv(SSL_SKIP_ENV_VAR, c.skip, 1) : ::unsetenv(SSL_SKIP_ENV_VAR);
        c.verify ? ::setenv(SSL_VERIFY_ENV_VAR, c.verify, 1) : ::unsetenv(SSL_VERIFY_ENV_VAR);
        EXPECT_EQ(should_verify_ssl(c.explicit_choice), c.expected)
            << (c.skip ? c.skip : "-") << " / " << (c.verify ? c.verify : "-");
    }
    ::unsetenv(SSL_SKIP_ENV_VAR);
    ::unsetenv(SSL_VERIFY_ENV_VAR);
}

}  // namespace
}  // namespace mrn::tool
