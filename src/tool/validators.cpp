#include "tool/validators.h"

#include "backend/openai/api.h"
#include "core/async.h"
#include "core/failure_cause.h"
#include "core/http.h"
#include "core/text.h"
#include "log/manager.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace mrn::tool {

namespace {

using backend::openai::OpenAIApiClient;
using backend::openai::OpenAIApiError;

log::Logger& logger() { return log::get_logger("tool.validators"); }

std::string lower(std::string_view text) { return core::ascii_lower(text); }

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::unique_ptr<OpenAIApiClient> _create_openai_client(const asio::any_io_executor& executor,
                                                       const std::string& endpoint, const std::string& api_key,
                                                       std::chrono::seconds timeout, bool verify_ssl) {
    return std::make_unique<OpenAIApiClient>(executor,
                                             backend::openai::OpenAIApiOptions{endpoint, api_key, timeout, verify_ssl});
}

// A chat request body with the probe's token limit and optional temperature.
Json chat_body(const std::string& model, Json messages, const APIValidator::Probe& probe, int default_tokens) {
    Json body = Json::object();
    body["model"] = model;
    body["messages"] = std::move(messages);
    // A limit set by the user wins over the probe's own: with max_tokens 200 and a default of 10
    // the request carries 200, without it 10.
    body["max_tokens"] = probe.max_tokens.value_or(default_tokens);
    // This tests whether a temperature was given, not its value, so 0.0 is still sent. When none
    // was given the member is left out and the service uses its own default.
    if (probe.temperature) {
        body["temperature"] = *probe.temperature;
    }
    return body;
}

// Both inner lists are pairs that start with a string, so nlohmann builds an object from them and
// not an array. Callers wrap the result in Json::array, since "messages" must be a list even for
// one message.
Json user_message(const std::string& content) { return Json{{"role", "user"}, {"content", content}}; }

// Content of the first choice's message; nothing when there is no choice.
std::optional<std::string> first_reply(const Json& response) {
    // The order matters: the const operator[] must not be used on a missing key, so contains()
    // comes before each lookup, and the array must be known to be non-empty before element 0 is
    // read.
    if (!response.is_object() || !response.contains("choices") || !response["choices"].is_array() ||
        response["choices"].empty()) {
        return std::nullopt;
    }
    const Json& choice = response["choices"][0];
    if (!choice.is_object() || !choice.contains("message") || !choice["message"].is_object()) {
        // A choice without a usable message still counts as a reply, only an empty one.
        // {"choices":[]} gives nothing, while {"choices":[{}]} gives "", and callers treat the two
        // differently.
        return std::string();
    }
    const Json& message = choice["message"];
    auto it = message.find("content");
    // Content that is null, as is usual when the model answers with tool calls, also gives ""
    // instead of making get<std::string>() throw.
    return (it != message.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

// Checks the syntax without building a value or throwing. Any JSON value passes, even a bare 42,
// but JSON wrapped in a Markdown code fence does not.
bool parses_as_json(const std::string& text) { return Json::accept(text); }

// The probes whose success is "a non-empty reply that parses as JSON".
asio::awaitable<APIValidator::ProbeResult> json_reply_probe(OpenAIApiClient& client, Json body, const char* name) {
    // Only API errors become a failed probe here. Any other exception passes through
    // _detect_function_call_type to validate_llm_config and ends the check.
    try {
        const Json response = co_await client.create_chat_completion(std::move(body));
        const auto reply = first_reply(response);
        if (!reply) {
            co_return APIValidator::ProbeResult{false, std::string(name) + ": 响应为空"};
        }
        // Only the syntax is judged: the reply is not compared with the schema the request asked
        // for. An empty reply falls through to the "not JSON" result, while a missing choice was
        // reported above.
        if (!reply->empty() && parses_as_json(*reply)) {
            co_return APIValidator::ProbeResult{true, std::string(name) + ": 返回了有效的 JSON"};
        }
        co_return APIValidator::ProbeResult{false, std::string(name) + ": 返回内容不是 JSON"};
    } catch (const OpenAIApiError& e) {
        co_return APIValidator::ProbeResult{false, std::string(name) + " 测试失败: " + e.what()};
    }
}

}  // namespace

APIValidator::APIValidator(std::optional<bool> verify) : verify_ssl(should_verify_ssl(verify)) {
    logger().debug("SSL 验证状态: %s", log::bool_text(verify_ssl));
}

// ------------------------------------------------------------------ LLM check

asio::awaitable<ValidationResult> APIValidator::validate_llm_config(std::string endpoint, std::string api_key,
                                                                    std::string model, std::chrono::seconds timeout,
                                                                    std::optional<int> max_tokens,
                                                                    std::optional<double> temperature) const {
    logger().info("开始验证 LLM 配置 - 端点: %s, 模型: %s", endpoint, model);
    auto client = _create_openai_client(co_await asio::this_coro::executor, endpoint, api_key, timeout, verify_ssl);
    const Probe probe{max_tokens, temperature};
    auto checked = co_await core::capture(
        [](OpenAIApiClient& api, const std::string& model_name, Probe sizes) -> asio::awaitable<ValidationResult> {
            std::string cause;
            const auto [ok, message] = co_await _test_basic_chat(api, model_name, sizes, &cause);
            if (!ok) {
                api.close();
                co_return ValidationResult{false, message, Json::object(), cause};
            }
            const Detection detection = co_await _detect_function_call_type(api, model_name, sizes);
            api.close();
            std::string text = "LLM 配置验证成功";
            text += detection.found ? " - 支持工具调用，类型: " + detection.type : std::string(" - 不支持工具调用");
            co_return ValidationResult{
                true, text,
                Json{{"supports_function_call", detection.found}, {"detected_function_call_type", detection.type}}};
        }(*client, model, probe));
    if (checked.ok()) {
        co_return std::move(*checked.value);
    }
    checked.rethrow_if_cancelled();
    client->close();
    log::log_exception(logger(), "LLM 配置验证失败", checked.error);
    co_return ValidationResult{false, "LLM 配置验证失败: " + core::describe(checked.error), Json::object(),
                               core::cause_of(checked.error)};
}

asio::awaitable<APIValidator::ProbeResult> APIValidator::_test_basic_chat(OpenAIApiClient& client,
                                                                          const std::string& model, Probe probe,
                                                                          std::string* cause) {
    try {
        Json body = chat_body(model, Json::array({user_message("请回复'测试成功'")}), probe, 10);
        const Json response = co_await client.create_chat_completion(std::move(body));
        if (first_reply(response)) {
            co_return ProbeResult{true, "基本对话功能正常"};
        }
        co_return ProbeResult{false, "对话响应为空"};
    } catch (const OpenAIApiError& e) {
        logger().debug("基本对话测试失败: %s", e.what());
        if (cause) {
            *cause = e.cause().empty() ? core::one_line(e.what()) : e.cause();
        }
        co_return ProbeResult{false, "基本对话测试失败"};
    }
}

asio::awaitable<APIValidator::Detection> APIValidator::_detect_function_call_type(OpenAIApiClient& client,
                                                                                  const std::string& model,
                                                                                  Probe probe) {
    using ProbeFn = asio::awaitable<ProbeResult> (*)(OpenAIApiClient&, const std::string&, Probe);
    // The order is the order of preference, since the first success decides the reported type. The
    // probes are static members, so plain function pointers can hold them, and a new one needs
    // only a row here and a matching array size.
    static constexpr std::array<std::pair<ProbeFn, const char*>, 5> kProbes{{
        {&APIValidator::_test_tools_format, "function_call"},
        {&APIValidator::_test_structured_output, "structured_output"},
        {&APIValidator::_test_json_mode, "json_mode"},
        {&APIValidator::_test_vllm_function_call, "vllm"},
        {&APIValidator::_test_ollama_function_call, "ollama"},
    }};
    for (const auto& [fn, type] : kProbes) {
        // Each probe is awaited before the next starts. A service that passes the tools probe gets
        // one detection request; one that passes none gets five, which can take up to several
        // timeouts.
        const auto [ok, message] = co_await fn(client, model, probe);
        logger().debug("%s 探测结果: %s", type, message);
        if (ok) {
            co_return Detection{true, message, type};
        }
    }
    co_return Detection{false, "不支持任何 function_call 格式", "none"};
}

asio::awaitable<APIValidator::ProbeResult> APIValidator::_test_tools_format(OpenAIApiClient& client,
                                                                            const std::string& model, Probe probe) {
    Json body = chat_body(model, Json::array({user_message("请调用函数获取当前时间")}), probe, 50);
    body["tools"] = Json::array(
        {Json{{"type", "function"},
              {"function",
               {{"name", "get_current_time"},
                {"description", "获取当前时间"},
                {"parameters", {{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}}}}}}});
    body["tool_choice"] = "auto";
    try {
        const Json response = co_await client.create_chat_completion(std::move(body));
        if (!first_reply(response)) {
            co_return ProbeResult{false, "tools 格式: 响应为空"};
        }
        // first_reply() took a choice that is no object, or has no message
        // object, for an empty reply: neither holds tool calls.
        const Json& choice = response["choices"][0];
        const Json* message = choice.is_object() && choice.contains("message") ? &choice.at("message") : nullptr;
        const Json* calls =
            message && message->is_object() && message->contains("tool_calls") ? &message->at("tool_calls") : nullptr;
        if (calls && calls->is_array() && !calls->empty()) {
            co_return ProbeResult{true, "tools 格式: 模型返回了工具调用"};
        }
        co_return ProbeResult{false, "tools 格式: 模型没有返回工具调用"};
    } catch (const OpenAIApiError& e) {
        co_return ProbeResult{false, std::string("tools 格式测试失败: ") + e.what()};
    }
}

asio::awaitable<APIValidator::ProbeResult> APIValidator::_test_structured_output(OpenAIApiClient& client,
                                                                                 const std::string& model,
                                                                                 Probe probe) {
    Json body = chat_body(model, Json::array({user_message("请返回状态信息的JSON")}), probe, 50);
    // The schema requires "status", allows "timestamp" and forbids other members. It only steers
    // the service: json_reply_probe accepts any reply that parses.
    body["response_format"] = {
        {"type", "json_schema"},
        {"json_schema",
         {{"name", "status_response"},
          {"description", "Status response in JSON format"},
          {"strict", true},
          {"schema",
           {{"type", "object"},
            {"properties", {{"status", {{"type", "string"}}}, {"timestamp", {{"type", "string"}}}}},
            {"required", Json::array({"status"})},
            {"additionalProperties", false}}}}}};
    co_return co_await json_reply_probe(client, std::move(body), "structured_output");
}

asio::awaitable<APIValidator::ProbeResult> APIValidator::_test_json_mode(OpenAIApiClient& client,
                                                                         const std::string& model, Probe probe) {
    // The request for JSON is also put in the messages, because OpenAI's JSON mode expects them to
    // mention it.
    Json body = chat_body(model,
                          Json::array({Json{{"role", "system"}, {"content", "你必须返回有效的JSON格式"}},
                                       user_message("请返回包含status字段的JSON对象")}),
                          probe, 50);
    body["response_format"] = {{"type", "json_object"}};
    co_return co_await json_reply_probe(client, std::move(body), "json_mode");
}

asio::awaitable<APIValidator::ProbeResult> APIValidator::_test_vllm_function_call(OpenAIApiClient& client,
                                                                                  const std::string& model,
                                                                                  Probe probe) {
    Json body = chat_body(model, Json::array({user_message("请返回状态信息的JSON")}), probe, 50);
    // The schema goes in as a top-level member beside "model" and "messages", not inside
    // "response_format". A service may ignore the member, so the reply is still examined.
    body["guided_json"] = {{"type", "object"},
                           {"properties", {{"status", {{"type", "string"}}}, {"message", {{"type", "string"}}}}},
                           {"required", Json::array({"status"})}};
    try {
        const Json response = co_await client.create_chat_completion(std::move(body));
        const auto reply = first_reply(response);
        if (!reply) {
            co_return ProbeResult{false, "guided_json: 响应为空"};
        }
        if (reply->empty()) {
            co_return ProbeResult{false, "guided_json: 返回内容为空"};
        }
        if (parses_as_json(*reply)) {
            co_return ProbeResult{true, "guided_json: 返回了有效的 JSON"};
        }
        // Replies that do not parse can still count as partial support. "Here is the JSON:
        // {status" passes through "json" and the brace, while "OK" contains none of the three
        // marks and fails.
        const std::string low = lower(*reply);
        if (contains(low, "json") || contains(low, "{") || contains(low, "}")) {
            co_return ProbeResult{true, "guided_json: 部分支持"};
        }
        co_return ProbeResult{false, "guided_json: 返回内容不是 JSON"};
    } catch (const OpenAIApiError& e) {
        // Only a service that says it does not know the extra member counts
        // as "unsupported"; any other failure ends the whole check.
        const std::string low = lower(e.what());
        if (contains(low, "extra_body") || contains(low, "guided_json") || contains(low, "not supported")) {
            co_return ProbeResult{false, std::string("guided_json 不受支持: ") + e.what()};
        }
        // Leaves _detect_function_call_type as well, so the text-based probe that follows in the
        // table is not tried.
        throw;
    }
}

asio::awaitable<APIValidator::ProbeResult> APIValidator::_test_ollama_function_call(OpenAIApiClient& client,
                                                                                    const std::string& model,
                                                                                    Probe probe) {
    // This probe sends no special request members: it asks in plain text for a call line, so it
    // can work with a service that has no tool interface.
    const std::string prompt =
        "\n你是一个助手，可以调用函数。当需要调用函数时，请按以下格式回复：\n"
        "FUNCTION_CALL: get_current_time()\n"
        "\n"
        "现在请调用 get_current_time 函数获取当前时间。\n";
    Json body = chat_body(model, Json::array({user_message(prompt)}), probe, 100);
    try {
        const Json response = co_await client.create_chat_completion(std::move(body));
        const auto reply = first_reply(response);
        if (!reply || reply->empty()) {
            co_return ProbeResult{false, "文本函数调用: 响应为空"};
        }
        // One match is enough, and case counts because the reply is not lowered. "FUNCTION_CALL:
        // get_current_time()" matches at the first word; the later, looser words accept replies
        // that only come near the format.
        for (const char* word : {"FUNCTION_CALL:", "get_current_time", "function", "call"}) {
            if (contains(*reply, word)) {
                co_return ProbeResult{true, "文本函数调用: 模型按格式回复"};
            }
        }
        co_return ProbeResult{false, "文本函数调用: 模型没有按格式回复"};
    } catch (const OpenAIApiError& e) {
        co_return ProbeResult{false, std::string("文本函数调用测试失败: ") + e.what()};
    }
}

// ------------------------------------------------------------------ embedding check

asio::awaitable<ValidationResult> APIValidator::validate_embedding_config(std::string endpoint, std::string api_key,
                                                                          std::string model,
                                                                          std::chrono::seconds timeout) const {
    logger().info("开始验证 Embedding 配置 - 端点: %s", endpoint);
    ValidationResult openai = co_await _validate_openai_embedding(endpoint, api_key, model, timeout);
    if (openai.success) {
        co_return openai;
    }
    logger().info("OpenAI 形式的 Embedding 验证未通过: %s", openai.message);
    ValidationResult sorvat = co_await _validate_sorvat_embedding(endpoint, api_key, timeout);
    if (sorvat.success) {
        co_return sorvat;
    }
    logger().info("Sorvat 形式的 Embedding 验证未通过: %s", sorvat.message);
    co_return ValidationResult{false, "无法连接到 Embedding 模型服务。", Json::object()};
}

asio::awaitable<ValidationResult> APIValidator::_validate_openai_embedding(const std::string& endpoint,
                                                                           const std::string& api_key,
                                                                           const std::string& model,
                                                                           std::chrono::seconds timeout) const {
    auto client = _create_openai_client(co_await asio::this_coro::executor, endpoint, api_key, timeout, verify_ssl);
    try {
        Json body = {{"input", "这是一个测试文本"}, {"model", model}};
        const Json response = co_await client->create_embeddings(std::move(body));
        client->close();
        const Json* data = response.is_object() && response.contains("data") ? &response["data"] : nullptr;
        if (data == nullptr || !data->is_array() || data->empty() || !(*data)[0].is_object() ||
            !(*data)[0].contains("embedding") || !(*data)[0]["embedding"].is_array()) {
            co_return ValidationResult{false, "OpenAI Embedding 响应为空", Json::object()};
        }
        const auto dimension = static_cast<int>((*data)[0]["embedding"].size());
        co_return ValidationResult{
            true, "OpenAI Embedding 配置验证成功 - 维度: " + std::to_string(dimension),
            Json{{"type", "openai"}, {"dimension", dimension}, {"sample_embedding_length", dimension}}};
    } catch (const OpenAIApiError& e) {
        client->close();
        log::log_exception(logger(), "OpenAI Embedding 配置验证失败", e);
        co_return ValidationResult{false, std::string("OpenAI Embedding 配置验证失败: ") + e.what(), Json::object()};
    }
}

asio::awaitable<ValidationResult> APIValidator::_validate_sorvat_embedding(const std::string& endpoint,
                                                                           const std::string& api_key,
                                                                           std::chrono::seconds timeout) const {
    core::HttpClientOptions options;
    const std::chrono::milliseconds limit = timeout;
    options.timeouts = {limit, limit, limit, std::nullopt};
    options.verify_tls = verify_ssl;
    core::HttpClient http(co_await asio::this_coro::executor, options);
    core::HttpRequest request{"POST",
                              core::strip_trailing_slashes(endpoint) + "/embed",
                              {{"Content-Type", "application/json"}},
                              {},
                              Json{{"inputs", "这是一个测试文本"}, {"normalize", true}}.dump()};
    if (!api_key.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + api_key);
    }
    core::HttpResponse response;
    try {
        response = co_await http.request(std::move(request));
    } catch (const core::HttpError& e) {
        if (e.kind() == core::HttpErrorKind::timeout) {
            co_return ValidationResult{false,
                                       "连接超时 - 无法在 " + std::to_string(timeout.count()) + " 秒内连接到 " +
                                           core::mask_url_credentials(endpoint),
                                       Json::object()};
        }
        log::log_exception(logger(), "Sorvat Embedding 配置验证失败", e);
        co_return ValidationResult{false, std::string("Sorvat Embedding 配置验证失败: ") + e.what(), Json::object()};
    }
    if (response.status != HTTP_OK) {
        co_return ValidationResult{false, "Sorvat Embedding 响应格式不正确", Json::object()};
    }
    Json body;
    try {
        body = Json::parse(response.body);
    } catch (const Json::exception& e) {
        throw MalformedDataError(std::string("Sorvat Embedding 响应不是有效的 JSON: ") + e.what());
    }
    if (!body.is_array() || body.empty() || !body[0].is_array() || body[0].empty()) {
        co_return ValidationResult{false, "Sorvat Embedding 响应格式不正确", Json::object()};
    }
    const auto dimension = static_cast<int>(body[0].size());
    co_return ValidationResult{
        true, "Sorvat Embedding 配置验证成功 - 维度: " + std::to_string(dimension),
        Json{{"type", "sorvat"}, {"dimension", dimension}, {"sample_embedding_length", dimension}}};
}

// ------------------------------------------------------------------ framework check

ConnectionResult _handle_http_error(int status_code) {
    // Statuses with a likely cause get a hint; any other, such as 503, is shown as its number.
    switch (status_code) {
        case HTTP_UNAUTHORIZED:
            return {false, "访问令牌无效或已过期"};
        case HTTP_FORBIDDEN:
            return {false, "访问权限不足"};
        case HTTP_NOT_FOUND:
            return {false, "API 接口不存在，请检查服务版本"};
        default:
            return {false, "服务响应异常，状态码: " + std::to_string(status_code)};
    }
}

asio::awaitable<ConnectionResult> validate_mrn_connection(std::string base_url, std::string access_token) {
    if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
        co_return ConnectionResult{false, "服务 URL 必须以 http:// 或 https:// 开头"};
    }
    core::HttpClientOptions options;
    const std::chrono::milliseconds limit = std::chrono::seconds(10);
    options.timeouts = {limit, limit, limit, limit};
    options.verify_tls = true;  // never relaxed for the framework check
    core::HttpClient http(co_await asio::this_coro::executor, options);
    core::HttpRequest request{"GET", core::strip_trailing_slashes(base_url) + "/api/user", {}, {}, std::nullopt};
    if (!core::strip(access_token).empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + access_token);
    }
    std::string failure;
    std::string cause;
    try {
        const auto response = co_await http.request(std::move(request));
        if (response.status != HTTP_OK) {
            ConnectionResult failed = _handle_http_error(response.status);
            failed.cause = core::status_cause(response.status, response.body);
            co_return failed;
        }
        Json body;
        try {
            body = Json::parse(response.body);
        } catch (const Json::exception&) {
            co_return ConnectionResult{
                false, "服务返回的数据格式不正确",
                "HTTP 200 - 响应不是 JSON: " + core::one_line(response.body, 80) + "（该地址可能不是 Mirrane 服务）"};
        }
        if (!body.is_object()) {
            throw std::runtime_error("服务返回的 JSON 不是对象");
        }
        const auto code = body.find("code");
        if (code != body.end() && code->is_number() && *code == HTTP_OK) {
            logger().info("Mirrane 服务连接成功");
            co_return ConnectionResult{true, "连接成功"};
        }
        const std::string shown =
            code == body.end() ? "None" : (code->is_string() ? code->get<std::string>() : code->dump());
        co_return ConnectionResult{false, "服务返回错误代码: " + shown, core::server_message(response.body)};
    } catch (const core::HttpError& e) {
        switch (e.kind()) {
            case core::HttpErrorKind::connection_refused:
            case core::HttpErrorKind::name_resolution:
            case core::HttpErrorKind::tls:
                co_return ConnectionResult{false, "无法连接到服务，请检查 URL 和网络连接", e.cause()};
            case core::HttpErrorKind::timeout:
                co_return ConnectionResult{false, "连接超时，请检查网络连接或服务状态", e.cause()};
            default:
                log::log_exception(logger(), "验证 Mirrane 连接时发生异常", e);
                failure = e.what();
                cause = e.cause();
        }
    } catch (const std::system_error& e) {
        if (e.code() == asio::error::operation_aborted) {
            throw;
        }
        log::log_exception(logger(), "验证 Mirrane 连接时发生异常", e);
        failure = e.what();
    } catch (const std::exception& e) {
        log::log_exception(logger(), "验证 Mirrane 连接时发生异常", e);
        failure = e.what();
    }
    co_return ConnectionResult{false, "连接验证失败: " + failure, cause};
}

}  // namespace mrn::tool
