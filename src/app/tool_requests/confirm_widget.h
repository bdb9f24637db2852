#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "backend/varnel/stream.h"
#include "tui/tree/widget.h"

namespace mrn::app {

// "Tool wants to run: confirm?" Keys that reach it (also from its buttons):
// y or Enter confirm, n or Escape refuse, Tab moves between the two buttons;
// each is consumed. 0.1 s after mounting the widget itself takes the focus.
class MCPConfirmWidget : public tui::Widget {
public:
    static constexpr std::string_view DEFAULT_REASON = "需要用户确认是否执行此工具";
    static constexpr std::string_view KEYS_TEXT = "y 确认 · n 取消";
    static constexpr std::chrono::milliseconds FOCUS_DELAY{100};

    explicit MCPConfirmWidget(backend::varnel::VarnelStreamEvent event, std::string name = {},
                              std::string widget_id = {}, std::vector<std::string> classes = {});

    void compose() override;
    void on_mount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // Posts MCPConfirmResult with the event's task id.
    void answer(bool confirmed);
    // The raw risk value ("unknown" when missing).
    [[nodiscard]] const std::string& risk() const { return risk_; }

    backend::varnel::VarnelStreamEvent event;
    std::string name;

private:
    std::string risk_;
    std::vector<tui::Widget*> buttons_;
};

}  // namespace mrn::app
