/*
 * Turns the configured backend value into a client by finding its descriptor, loading the stored
 * settings through it and passing them to its make_client.
 */
#include "backend/factory/factory.h"

#include "backend/factory/descriptors.h"
#include "config/manager.h"

#include <stdexcept>

namespace mrn::backend {

std::unique_ptr<LLMClientBase> BackendFactory::create_client(const asio::any_io_executor& executor,
                                                             const config::ConfigManager& config_manager) {
    const auto backend = config_manager.get_backend();
    const BackendDescriptor* descriptor = find_descriptor(backend);
    if (!descriptor) {
        // A value without a descriptor must stop here, before the null pointer is used below.
        throw std::invalid_argument("不支持的后端类型: " + std::to_string(static_cast<int>(backend)));
    }
    return descriptor->make_client(executor, descriptor->load(config_manager.data));
}

}  // namespace mrn::backend
