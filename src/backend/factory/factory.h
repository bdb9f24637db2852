#pragma once

#include "backend/base.h"

#include <asio/any_io_executor.hpp>

#include <memory>

namespace mrn::config {
class ConfigManager;
}

namespace mrn::backend {

// Makes the LLM client the configuration asks for. Connects nothing: a wrong
// address or key shows only when the client is used.
class BackendFactory {
public:
    static std::unique_ptr<LLMClientBase> create_client(const asio::any_io_executor& executor,
                                                        const config::ConfigManager& config_manager);
};

}  // namespace mrn::backend
