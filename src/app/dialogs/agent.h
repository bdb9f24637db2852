#pragma once

// The agent chooser: a scrolling list of the framework's agents and plain
// question answering.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tui/tree/screen.h"

namespace mrn::tui {
class Static;
}

namespace mrn::app::dialogs {

// (application id, display name); an empty id means no agent.
using AgentEntry = std::pair<std::string, std::string>;

// The entry for plain question answering without an agent.
AgentEntry default_agent_entry();

class AgentSelectionDialog : public tui::ModalScreen {
public:
    using Callback = std::function<void(const AgentEntry&)>;

    AgentSelectionDialog(std::vector<AgentEntry> agents, Callback callback,
                         std::optional<AgentEntry> current_agent = std::nullopt);

    void compose() override;
    void on_mount() override;
    bool on_key(const tui::KeyEvent& k) override;

    std::vector<AgentEntry> agents;
    AgentEntry current_agent;
    Callback callback;
    int selected_index = 0;
    int view_start = 0;
    static constexpr int min_visible_items = 3;
    static constexpr int default_visible_items = 5;

private:
    // The default entry, then `current` when the list holds its (non-empty)
    // id, then the remaining entries with a non-empty id in their order.
    static std::vector<AgentEntry> _reorder_agents(const std::vector<AgentEntry>& agents, const AgentEntry& current);
    // max(3, min(height - 14, entries)) for the height of "agent-dialog";
    // 5 when it cannot be measured.
    [[nodiscard]] int _calculate_visible_items() const;
    void _adjust_view_to_selection();
    void _update_display();
    // One entry of the list in console markup; with a `width`, a longer
    // name wraps into rows of that many cells, the later rows indented under
    // the first.
    static std::string _format_line(const std::string& name, bool cursor, bool current, int width = 0);

    void _refresh_view();
    tui::Widget* dialog_ = nullptr;
};

}  // namespace mrn::app::dialogs
