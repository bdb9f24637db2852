#pragma once

// The terminal's MCP event handler: it turns the framework's tool requests
// into messages for the application, which then shows the confirmation or
// parameter widget in place of the command input.

#include <asio/awaitable.hpp>

#include "backend/mcp_handler.h"
#include "backend/varnel/stream.h"
#include "tui/message.h"

namespace mrn::tui {
class App;
}

namespace mrn::backend::varnel {
class VarnelChatClient;
}

namespace mrn::log {
class Logger;
}

namespace mrn::app {

// The framework waits for a confirmation (the terminal shows MCPConfirmWidget).
struct SwitchToMCPConfirm : tui::Message {
    backend::varnel::VarnelStreamEvent event;
};

// The framework waits for parameters (the terminal shows MCPParameterWidget).
struct SwitchToMCPParameter : tui::Message {
    backend::varnel::VarnelStreamEvent event;
};

// Given to the framework chat client; it only posts a message to the
// application, so the chat stream is never held up.
class TUIMCPEventHandler : public backend::MCPEventHandler {
public:
    TUIMCPEventHandler(tui::App& tui_app, backend::varnel::VarnelChatClient& varnel_client);

    asio::awaitable<void> handle_waiting_for_start(const backend::varnel::VarnelStreamEvent& event) override;
    asio::awaitable<void> handle_waiting_for_param(const backend::varnel::VarnelStreamEvent& event) override;

    tui::App& tui_app;
    // The client this handler was made for (it owns the handler).
    backend::varnel::VarnelChatClient* varnel_client;
    log::Logger& logger;
};

}  // namespace mrn::app
