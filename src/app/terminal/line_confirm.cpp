/*
 * Shows a question with its key hints and posts one LineConfirmResult with the choice; on_key
 * turns the keys into answer(), which other code may also call directly.
 */
#include "app/terminal/line_confirm.h"

#include "app/tool_requests/widget_support.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/static.h"

namespace mrn::app {

LineConfirmWidget::LineConfirmWidget(std::string question, std::string widget_id) : question_(std::move(question)) {
    add_type("LineConfirmWidget");
    set_focusable(true);
    auto_height(*this);
    apply_identity(*this, widget_id, {});
}

void LineConfirmWidget::compose() {
    mount(tui::with(std::make_shared<tui::Static>("❓ " + question_ + "？", false), "", {"confirm-info"}));
    mount(tui::with(std::make_shared<tui::Static>(std::string(HINT), false), "", {"line-confirm-keys"}));
}

bool LineConfirmWidget::on_key(const tui::KeyEvent& k) {
    if (k.key == "y" || k.key == "enter") {
        answer(true);
        return true;
    }
    if (k.key == "n" || k.key == "escape") {
        answer(false);
        return true;
    }
    // Other keys are reported as not handled.
    return false;
}

void LineConfirmWidget::answer(bool confirmed) {
    // Only the first answer counts: y followed quickly by n must not post a second, contrary
    // result.
    if (answered_) {
        return;
    }
    answered_ = true;
    auto m = std::make_shared<LineConfirmResult>();
    m->confirmed = confirmed;
    post_message(m);
}

}  // namespace mrn::app
