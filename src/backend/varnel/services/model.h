#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace mrn::log {
class Logger;
}

namespace mrn::backend::varnel {

class VarnelHttpManager;

// The names of the models the framework offers (GET /api/llm).
class VarnelModelManager {
public:
    explicit VarnelModelManager(VarnelHttpManager& http_manager);

    // "modelName" of each element, or its "llmId" when the name is missing or
    // empty, in server order; empty after any failure.
    asio::awaitable<std::vector<std::string>> get_available_models();

private:
    VarnelHttpManager& http_manager_;
    log::Logger* logger_;
};

}  // namespace mrn::backend::varnel
