#pragma once

// The live checks of the backend descriptors, made of the tool layer's
// validators.

#include "backend/factory/descriptors.h"
#include "tool/validators.h"

namespace mrn::app {

class ToolEndpointChecks : public backend::EndpointChecks {
public:
    // `timeout_seconds` bounds each request of the chat endpoint's probes.
    explicit ToolEndpointChecks(int timeout_seconds) : timeout_seconds_(timeout_seconds) {}

    asio::awaitable<backend::CheckVerdict> chat_endpoint(std::string url, std::string key, std::string model) override;
    asio::awaitable<backend::CheckVerdict> agent_framework(std::string url, std::string key) override;

private:
    int timeout_seconds_;
    tool::APIValidator validator_;
};

}  // namespace mrn::app
