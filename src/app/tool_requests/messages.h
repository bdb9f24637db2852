#pragma once

// The messages of the tool-request flow: the framework's requests (posted by
// the event handler) and the user's answers (posted by the widgets).

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "backend/varnel/stream.h"
#include "tui/tree/message.h"

namespace mrn::app {

// The framework waits for a confirmation (the terminal shows MCPConfirmWidget).
struct SwitchToMCPConfirm : tui::Message {
    backend::varnel::VarnelStreamEvent event;
};

// The framework waits for parameters (the terminal shows MCPParameterWidget).
struct SwitchToMCPParameter : tui::Message {
    backend::varnel::VarnelStreamEvent event;
};

// The user's answer to a confirmation request.
struct MCPConfirmResult : tui::Message {
    bool confirmed = false;
    std::string task_id;
};

// The user's answer to a parameter request: {"content": {...},
// "description": "..."} with the server's parameter names, or nothing when
// the entry was cancelled.
struct MCPParameterResult : tui::Message {
    std::optional<nlohmann::ordered_json> params;
    std::string task_id;
};

}  // namespace mrn::app
