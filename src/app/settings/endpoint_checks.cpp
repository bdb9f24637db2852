#include "app/settings/endpoint_checks.h"

#include "core/async.h"

namespace mrn::app {

asio::awaitable<backend::CheckVerdict> ToolEndpointChecks::chat_endpoint(std::string url, std::string key,
                                                                         std::string model) {
    const tool::ValidationResult result =
        co_await validator_.validate_llm_config(std::move(url), std::move(key), std::move(model), timeout_);
    co_return backend::CheckVerdict{result.success, result.message};
}

asio::awaitable<backend::CheckVerdict> ToolEndpointChecks::agent_framework(std::string url, std::string key) {
    const tool::ConnectionResult result = co_await tool::validate_mrn_connection(std::move(url), std::move(key));
    co_return backend::CheckVerdict{result.success, result.message};
}

}  // namespace mrn::app
