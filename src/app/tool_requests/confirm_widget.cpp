/*
 * Asks the user to allow or refuse one tool call and reports the choice as a message. The
 * constructor takes the risk from the event, compose() builds the text and the two buttons from
 * it, and a button press or a key then ends in answer(). That method only posts: the widget
 * neither removes itself nor remembers that it has answered, so a second key press posts a second
 * result and the receiver has to drop it.
 */
#include "app/tool_requests/confirm_widget.h"
#include "app/tool_requests/focus.h"

#include "app/tool_requests/messages.h"
#include "app/tool_requests/widget_support.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app {

namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("app.mcp_widgets"); }

}  // namespace

MCPConfirmWidget::MCPConfirmWidget(backend::varnel::VarnelStreamEvent event_in, std::string name_in,
                                   std::string widget_id, std::vector<std::string> classes)
    : event(std::move(event_in)), name(std::move(name_in)) {
    add_type("MCPConfirmWidget");
    set_focusable(true);
    auto_height(*this);
    apply_identity(*this, widget_id, classes);
    const Json content = mcp_event_content(event);
    // Must be set before compose(), which picks the icon from it and builds a style class,
    // "risk-unknown" when the event names no risk.
    risk_ = mcp_content_text(content, "risk", "unknown");
}

void MCPConfirmWidget::compose() {
    const Json content = mcp_event_content(event);
    const auto [icon, risk_text] = mcp_risk_icon_and_text(risk_);
    const std::string reason = mcp_content_text(content, "reason", DEFAULT_REASON);

    auto body = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"mcp-content"}));
    auto_height(*body);
    const std::string info = "🔧 " + event.get_step_name() + " " + std::string(icon) + " " + std::string(risk_text);
    body->mount(tui::with(std::make_shared<tui::Static>(info, false), "", {"confirm-info", "risk-" + risk_}));
    body->mount(
        tui::with(std::make_shared<tui::Static>("💭 " + truncate_for_display(reason), false), "", {"confirm-reason"}));
    auto row = body->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"confirm-buttons"}));
    auto yes =
        row->mount(tui::with(std::make_shared<tui::Button>("✓ 确认", tui::ButtonVariant::Success), "mcp-confirm-yes"));
    auto no =
        row->mount(tui::with(std::make_shared<tui::Button>("✗ 取消", tui::ButtonVariant::Error), "mcp-confirm-no"));
    // Plain pointers for Tab, in the order it walks them; the row holds the buttons, so they last
    // only as long as the row's children do.
    buttons_ = {yes.get(), no.get()};
    // The keys, said beside the buttons.
    row->mount(tui::with(std::make_shared<tui::Static>(std::string(KEYS_TEXT), false), "", {"confirm-keys"}));

    // A press of either button is stopped here, so that it is not handled again further up; any
    // other press passes untouched.
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        if (m.button->id() == "mcp-confirm-yes") {
            m.stop();
            answer(true);
        } else if (m.button->id() == "mcp-confirm-no") {
            m.stop();
            answer(false);
        }
    });
}

void MCPConfirmWidget::on_mount() {
    set_timer(FOCUS_DELAY, [this] {
        // Failing to get the focus is only logged, so the exception does not leave the timer
        // callback.
        try {
            focus_unless_within(*this);
        } catch (const std::exception& e) {
            logger().debug("确认组件获取焦点失败: %s", e.what());
        }
    });
}

bool MCPConfirmWidget::on_key(const tui::KeyEvent& k) {
    if (k.key == "y" || k.key == "enter") {
        answer(true);
        return true;
    }
    if (k.key == "n" || k.key == "escape") {
        answer(false);
        return true;
    }
    if (k.key == "tab") {
        try {
            cycle_focus(app(), buttons_, 1);
        } catch (const std::exception& e) {
            logger().debug("确认组件切换焦点失败: %s", e.what());
        }
        // Tab is consumed even when moving the focus failed, so it never goes on to another
        // handler.
        return true;
    }
    return false;
}

void MCPConfirmWidget::answer(bool confirmed) {
    auto m = std::make_shared<MCPConfirmResult>();
    m->confirmed = confirmed;
    // The id ties the answer to its request, which lets the receiver tell a late answer from one
    // to the open request.
    m->task_id = event.get_task_id();
    post_message(m);
}

}  // namespace mrn::app
