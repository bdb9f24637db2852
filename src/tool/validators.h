#pragma once

#include "core/tls.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace mrn::backend::openai {
class OpenAIApiClient;
}

namespace mrn::tool {

using Json = nlohmann::ordered_json;

inline constexpr int HTTP_OK = 200;
inline constexpr int HTTP_UNAUTHORIZED = 401;
inline constexpr int HTTP_FORBIDDEN = 403;
inline constexpr int HTTP_NOT_FOUND = 404;
using core::FALSY_VALUES;
using core::SSL_SKIP_ENV_VAR;
using core::SSL_VERIFY_ENV_VAR;
using core::TRUTHY_VALUES;
// The TLS decision lives in the platform layer, where every client takes it.
using core::_parse_env_flag;
using core::should_verify_ssl;

// Result of an LLM or embedding check: details are empty on failure.
struct ValidationResult {
    bool success = false;
    std::string message;
    Json details = Json::object();
    // Why it failed, in one line (core/failure_cause.h): the HTTP status and
    // the server's words, or the network error; empty when unknown.
    std::string cause{};
};

// Result of the framework check.
struct ConnectionResult {
    bool success = false;
    std::string message;
    // As ValidationResult::cause.
    std::string cause{};
};

// A status-200 embedding answer in the "/embed" form that is not JSON. The
// one failure the checks pass on to their callers.
class MalformedDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Proves with real requests that an LLM or embedding endpoint works.
class APIValidator {
public:
    explicit APIValidator(std::optional<bool> verify_ssl = std::nullopt);

    asio::awaitable<ValidationResult> validate_llm_config(std::string endpoint, std::string api_key, std::string model,
                                                          std::chrono::seconds timeout = std::chrono::seconds(30),
                                                          std::optional<int> max_tokens = std::nullopt,
                                                          std::optional<double> temperature = std::nullopt) const;
    asio::awaitable<ValidationResult> validate_embedding_config(
        std::string endpoint, std::string api_key, std::string model,
        std::chrono::seconds timeout = std::chrono::seconds(30)) const;

    bool verify_ssl;

    // The probes, one request each.
    using ProbeResult = std::pair<bool, std::string>;
    struct Probe {
        std::optional<int> max_tokens;
        std::optional<double> temperature;
    };
    // `cause`, when given, receives why the request failed.
    static asio::awaitable<ProbeResult> _test_basic_chat(backend::openai::OpenAIApiClient& client,
                                                         const std::string& model, Probe probe,
                                                         std::string* cause = nullptr);
    struct Detection {
        bool found = false;
        std::string message;
        std::string type;
    };
    static asio::awaitable<Detection> _detect_function_call_type(backend::openai::OpenAIApiClient& client,
                                                                 const std::string& model, Probe probe);
    static asio::awaitable<ProbeResult> _test_tools_format(backend::openai::OpenAIApiClient& client,
                                                           const std::string& model, Probe probe);
    static asio::awaitable<ProbeResult> _test_structured_output(backend::openai::OpenAIApiClient& client,
                                                                const std::string& model, Probe probe);
    static asio::awaitable<ProbeResult> _test_json_mode(backend::openai::OpenAIApiClient& client,
                                                        const std::string& model, Probe probe);
    static asio::awaitable<ProbeResult> _test_vllm_function_call(backend::openai::OpenAIApiClient& client,
                                                                 const std::string& model, Probe probe);
    static asio::awaitable<ProbeResult> _test_ollama_function_call(backend::openai::OpenAIApiClient& client,
                                                                   const std::string& model, Probe probe);

private:
    asio::awaitable<ValidationResult> _validate_openai_embedding(const std::string& endpoint,
                                                                 const std::string& api_key, const std::string& model,
                                                                 std::chrono::seconds timeout) const;
    asio::awaitable<ValidationResult> _validate_sorvat_embedding(const std::string& endpoint,
                                                                 const std::string& api_key,
                                                                 std::chrono::seconds timeout) const;
};

// Checks a framework server: GET {base_url}/api/user must answer 200 with
// "code" 200.
asio::awaitable<ConnectionResult> validate_mrn_connection(std::string base_url, std::string access_token);

// The failure of the framework check for an HTTP status other than 200.
ConnectionResult _handle_http_error(int status_code);

}  // namespace mrn::tool
