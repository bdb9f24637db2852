#pragma once

#include <asio/awaitable.hpp>

namespace mrn::backend::varnel {

struct VarnelStreamEvent;

// How the agent-framework client hands the framework's tool questions to the
// user interface. The client awaits the handler after it has passed on the
// status text of such an event; a handler only posts the question and returns.
class MCPEventHandler {
public:
    virtual ~MCPEventHandler() = default;
    // The framework waits for the user to confirm a tool run.
    virtual asio::awaitable<void> handle_waiting_for_start(const VarnelStreamEvent& event) = 0;
    // The framework waits for the user to supply a tool's parameters.
    virtual asio::awaitable<void> handle_waiting_for_param(const VarnelStreamEvent& event) = 0;
};

}  // namespace mrn::backend::varnel
