#pragma once

// The terminal's backend client (exactly one at a time, made on first need
// and replaced after every save of the settings) and the agent it talks to.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <vector>

#include "app/dialogs/agent.h"

namespace mrn::config {
class ConfigManager;
}

namespace mrn::backend {
class LLMClientBase;
class AgentFramework;
namespace varnel {
class MCPEventHandler;
}
}  // namespace mrn::backend

namespace mrn::log {
class Logger;
}

namespace mrn::app {

using dialogs::AgentEntry;

// Makes the client the stored configuration asks for.
using ClientFactory = std::function<std::shared_ptr<backend::LLMClientBase>(const asio::any_io_executor& executor,
                                                                            const config::ConfigManager& config)>;
// The configured backend through backend::BackendFactory.
ClientFactory default_client_factory();

class ClientSession {
public:
    // The tool-request handler a new agent-framework client gets, once.
    using HandlerFactory = std::function<std::shared_ptr<backend::varnel::MCPEventHandler>(backend::AgentFramework&)>;

    ClientSession(asio::any_io_executor executor, config::ConfigManager& config_manager, ClientFactory factory,
                  log::Logger& logger);

    void set_mcp_handler_factory(HandlerFactory factory) { handler_factory_ = std::move(factory); }

    // The current client, made on first call.
    std::shared_ptr<backend::LLMClientBase> get_llm_client();
    // The current client or null; never makes one.
    [[nodiscard]] const std::shared_ptr<backend::LLMClientBase>& current_client() const { return _llm_client; }
    // Makes a new client from the stored configuration and gives back the
    // one it replaces (null when there was none).
    std::shared_ptr<backend::LLMClientBase> replace_client();
    // How many times replace_client() ran (a save of the settings).
    [[nodiscard]] unsigned generation() const { return generation_; }

    // What the last check of the configured backend found wrong, as the
    // lines a failed question adds under its error; empty while the backend
    // passed its check (or none has ended yet).
    [[nodiscard]] const std::vector<std::string>& backend_notice() const { return backend_notice_; }
    void set_backend_notice(std::vector<std::string> lines) { backend_notice_ = std::move(lines); }

    [[nodiscard]] const AgentEntry& current_agent() const { return current_agent_; }
    // The agent the next question goes to; the client follows.
    void on_agent_selected(const AgentEntry& entry);
    // The stored default agent (its id stands for its name until the list
    // is fetched), or plain question answering.
    [[nodiscard]] AgentEntry _get_initial_agent() const;
    // Names the stored agent from the framework's list, or goes back to
    // plain question answering (and clears the stored one) when the list no
    // longer has it. A list that cannot be fetched changes nothing.
    asio::awaitable<void> _update_agent_name_from_list();
    // The entries of the agent dialog: plain question answering, then the
    // published agents (the first alone when the list cannot be fetched).
    asio::awaitable<std::vector<AgentEntry>> agent_entries();

    // Asks `client` to stop its request / closes it; failures are logged,
    // only a cancellation passes on.
    asio::awaitable<void> _interrupt_llm_client(std::shared_ptr<backend::LLMClientBase> client);
    asio::awaitable<void> _cleanup_llm_client(std::shared_ptr<backend::LLMClientBase> client);

private:
    std::shared_ptr<backend::LLMClientBase> make_client();

    asio::any_io_executor executor_;
    config::ConfigManager& config_manager_;
    ClientFactory factory_;
    HandlerFactory handler_factory_;
    log::Logger& logger_;
    std::shared_ptr<backend::LLMClientBase> _llm_client;
    AgentEntry current_agent_;
    unsigned generation_ = 0;
    std::vector<std::string> backend_notice_;
};

}  // namespace mrn::app
