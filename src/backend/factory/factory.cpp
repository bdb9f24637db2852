/*
 * Reads the configured backend once and builds the matching client, which the caller then owns.
 */
#include "backend/factory/factory.h"

#include "backend/openai/client.h"
#include "backend/varnel/client.h"
#include "config/manager.h"

#include <stdexcept>

namespace mrn::backend {

std::unique_ptr<LLMClientBase> BackendFactory::create_client(const asio::any_io_executor& executor,
                                                             const config::ConfigManager& config_manager) {
    const auto backend = config_manager.get_backend();
    switch (backend) {
        case config::Backend::OPENAI:
            // No explicit TLS choice: the environment decides.
            return std::make_unique<openai::OpenAIClient>(executor, config_manager.get_base_url(), config_manager.get_model(),
                                                  config_manager.get_api_key());
        case config::Backend::MIRRANE:
            return std::make_unique<varnel::VarnelChatClient>(executor, config_manager.get_mirrane_url(),
                                                              config_manager.get_mirrane_key());
    }
    // Reached when the stored value matches no case, for example a number cast to the enum.
    // Because the switch has no default label, compilers can warn when a new enumerator lacks a
    // case; the message carries the number because the enum has no text form here.
    throw std::invalid_argument("不支持的后端类型: " + std::to_string(static_cast<int>(backend)));
}

}  // namespace mrn::backend
