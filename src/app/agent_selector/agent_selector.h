#pragma once

// `mrn --agent`: choose the default agent among the framework's published
// agents in the terminal's agent dialog, store it and print the choice.

#include <asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "app/dialogs/agent.h"
#include "tui/tree/app.h"

namespace mrn::config {
class ConfigManager;
}

namespace mrn::log {
class Logger;
}

namespace mrn::app::agent_selector {

using dialogs::AgentEntry;

// A window holding only the agent dialog: Enter on an entry chooses it,
// Escape ends the run without a choice.
class AgentSelectorApp : public tui::App {
public:
    AgentSelectorApp(std::vector<AgentEntry> agents, AgentEntry current, asio::io_context* io = nullptr);

    void compose() override;
    void on_mount() override;

    std::vector<AgentEntry> agent_list;
    AgentEntry current_agent;
    std::optional<AgentEntry> selected_agent;
    bool selection_made = false;
};

// The default entry, then every published agent with an id and a name. A
// client without agents leaves only the default entry; a list that cannot
// be fetched throws std::runtime_error "无法加载智能体列表" with why on a
// second line (the framework check's words when it cannot be reached).
asio::awaitable<std::vector<AgentEntry>> get_agent_list(const config::ConfigManager& config_manager,
                                                        log::Logger& logger);

// The entry whose id is the stored default agent, else the default entry.
AgentEntry get_current_agent(const config::ConfigManager& config_manager, const std::vector<AgentEntry>& agent_list);

// Runs the selector window on `io`; the chosen entry, or nothing after
// Escape.
std::optional<AgentEntry> run_agent_selector(std::vector<AgentEntry> agent_list, AgentEntry current_agent,
                                             const std::filesystem::path& stylesheet, asio::io_context& io);

// Stores the choice and prints it to `out`; without one prints "已取消选择".
void handle_agent_selection(config::ConfigManager& config_manager, const std::optional<AgentEntry>& selected_agent,
                            std::ostream& out);

// The whole tool; returns the exit status.
int select_agent(const std::filesystem::path& stylesheet);

}  // namespace mrn::app::agent_selector
