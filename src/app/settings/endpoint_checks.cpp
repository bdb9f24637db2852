/*
 * Adapts the tool layer's validators and the OpenAI client to the backend's check interface,
 * translating each result into the backend's own verdict or model list.
 */
#include "app/settings/endpoint_checks.h"

#include "backend/openai/api.h"
#include "core/async.h"
#include "core/failure_cause.h"

namespace mrn::app {

asio::awaitable<backend::CheckVerdict> ToolEndpointChecks::chat_endpoint(std::string url, std::string key,
                                                                         std::string model) {
    const tool::ValidationResult result =
        co_await validator_.validate_llm_config(std::move(url), std::move(key), std::move(model), timeout_);
    co_return backend::CheckVerdict{result.success, result.message, result.cause};
}

asio::awaitable<backend::CheckVerdict> ToolEndpointChecks::agent_framework(std::string url, std::string key) {
    const tool::ConnectionResult result = co_await tool::validate_mrn_connection(std::move(url), std::move(key));
    co_return backend::CheckVerdict{result.success, result.message, result.cause};
}

asio::awaitable<backend::ModelList> ToolEndpointChecks::chat_models(std::string url, std::string key) {
    // Named, not a braced temporary beside a co_await: g++ 12 mishandles those.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    backend::openai::OpenAIApiOptions options;
    options.base_url = url;
    options.api_key = key;
    options.timeout = timeout_;
    // Taken from the validator that chat_endpoint() uses, so the setting has one source.
    options.verify_ssl = validator_.verify_ssl;
    backend::openai::OpenAIApiClient api(executor, options);
    // A failure or cancellation is held back until the client is closed; thrown directly, it would
    // skip close().
    auto listed = co_await core::capture(api.list_models());
    api.close();
    listed.rethrow_if_cancelled();
    if (!listed.ok()) {
        std::string cause = core::cause_of(listed.error);
        // The short cause is preferred. Without one, the description is put on one line, and the
        // list of names stays empty, so callers get a result rather than an exception.
        co_return backend::ModelList{false, {}, cause.empty() ? core::one_line(core::describe(listed.error)) : cause};
    }
    co_return backend::ModelList{true, std::move(*listed.value), {}};
}

}  // namespace mrn::app
