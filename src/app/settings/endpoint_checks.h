#pragma once

// The live checks of the backend descriptors, made of the tool layer's
// validators.

#include <chrono>

#include "backend/factory/descriptors.h"
#include "tool/validators.h"

namespace mrn::app {

class ToolEndpointChecks : public backend::EndpointChecks {
public:
    // `timeout` bounds each request of the chat endpoint's probes.
    explicit ToolEndpointChecks(std::chrono::seconds timeout) : timeout_(timeout) {}

    asio::awaitable<backend::CheckVerdict> chat_endpoint(std::string url, std::string key, std::string model) override;
    asio::awaitable<backend::CheckVerdict> agent_framework(std::string url, std::string key) override;
    asio::awaitable<backend::ModelList> chat_models(std::string url, std::string key) override;

private:
    std::chrono::seconds timeout_;
    tool::APIValidator validator_;
};

}  // namespace mrn::app
