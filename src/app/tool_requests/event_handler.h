#pragma once

// The terminal's MCP event handler: it turns the framework's tool requests
// into messages for the application, which then shows the confirmation or
// parameter widget in place of the command input.

#include <asio/awaitable.hpp>

#include "app/tool_requests/messages.h"
#include "backend/varnel/mcp_handler.h"

namespace mrn::tui {
class App;
}

namespace mrn::backend {
class AgentFramework;
}

namespace mrn::log {
class Logger;
}

namespace mrn::app {

// Given to the framework chat client; it only posts a message to the
// application, so the chat stream is never held up.
class TUIMCPEventHandler : public backend::varnel::MCPEventHandler {
public:
    TUIMCPEventHandler(tui::App& tui_app, backend::AgentFramework& varnel_client);

    asio::awaitable<void> handle_waiting_for_start(const backend::varnel::VarnelStreamEvent& event) override;
    asio::awaitable<void> handle_waiting_for_param(const backend::varnel::VarnelStreamEvent& event) override;

    tui::App& tui_app;
    // The client this handler was made for (it owns the handler).
    backend::AgentFramework* varnel_client;
    log::Logger& logger;
};

}  // namespace mrn::app
