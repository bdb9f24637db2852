#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/base.h"
#include "backend/varnel/wire/models.h"

namespace mrn::backend {

namespace varnel {
class MCPEventHandler;
}

// What a client offers beyond LLMClientBase when it talks to the agent
// framework; LLMClientBase::agent_framework() hands it out. Everything the
// terminal, the settings screen and the tool-request flow do with agents,
// tool requests and automatic execution goes through it.
class AgentFramework {
public:
    virtual ~AgentFramework() = default;

    // Sets, or clears with nullptr, the handler of tool requests. It is
    // awaited inside the reading of the answer, after the status text of
    // the event has gone to the sink, so it must return quickly.
    virtual void set_mcp_handler(std::shared_ptr<varnel::MCPEventHandler> handler) = 0;
    [[nodiscard]] virtual std::shared_ptr<varnel::MCPEventHandler> mcp_handler() const = 0;
    virtual void set_current_agent(std::string agent_id) = 0;
    [[nodiscard]] virtual const std::string& current_agent_id() const = 0;
    // Forgets the tool progress of the previous answer.
    virtual void reset_status_tracking() = 0;

    // Answers the tool request of the paused task `task_id`: `params` is true
    // (run), false (do not run, or parameter entry cancelled) or the
    // parameter object {"content": {...}, "description": "..."}. The resumed
    // answer streams to `sink` like a question's.
    virtual asio::awaitable<void> send_mcp_response(std::string task_id, nlohmann::ordered_json params,
                                                    TextSink sink) = 0;

    // The published agents, or nothing when the list could not be fetched,
    // so that a failure can be told from an empty list.
    virtual asio::awaitable<std::optional<std::vector<varnel::VarnelAgent>>> fetch_available_agents() = 0;

    // The user's auto_execute (false when the user info cannot be read).
    virtual asio::awaitable<bool> get_auto_execute_status() = 0;
    // The same, but nothing when the user info cannot be read, so that
    // "cannot tell" is not taken for "off".
    virtual asio::awaitable<std::optional<bool>> fetch_auto_execute_status() = 0;
    virtual asio::awaitable<void> enable_auto_execute() = 0;
    virtual asio::awaitable<void> disable_auto_execute() = 0;
};

}  // namespace mrn::backend
