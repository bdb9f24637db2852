/*
 * Moves the keyboard focus among buttons and defines two small dialogs. Both movement functions
 * return whether they took the key, so an on_key handler can return their result directly;
 * move_among_buttons collects the buttons from the focus chain and leaves the step to
 * move_between_buttons. ExitDialog ends with a bool, reached by key or by button, while
 * BackendRequiredDialog closes on any key without a result.
 */
#include "app/dialogs/common.h"

#include <algorithm>

#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app::dialogs {

bool move_between_buttons(tui::Screen& screen, const std::vector<tui::Button*>& buttons, std::string_view key) {
    int step = 0;
    if (key == "tab" || key == "right" || key == "down") {
        step = 1;
    } else if (key == "shift+tab" || key == "left" || key == "up") {
        step = -1;
    } else {
        return false;
    }
    std::vector<tui::Button*> usable;
    for (auto* b : buttons) {
        if (b && b->can_focus()) {
            usable.push_back(b);
        }
    }
    // The key still counts as taken when no button can have the focus.
    if (usable.empty()) {
        return true;
    }
    const auto n = static_cast<int>(usable.size());
    const auto it = std::find(usable.begin(), usable.end(), screen.focused());
    int next = 0;
    // With the focus outside these buttons, a forward key enters at the first and a backward key
    // at the last.
    if (it == usable.end()) {
        next = step > 0 ? 0 : n - 1;
    } else {
        // In C++ the remainder of a negative number is not positive, hence the added n: with 3
        // buttons, a step back from 0 gives -1, then 2, the last one.
        next = ((static_cast<int>(it - usable.begin()) + step) % n + n) % n;
    }
    screen.set_focus(usable[static_cast<size_t>(next)]);
    return true;
}

bool move_among_buttons(tui::Screen& screen, std::string_view key) {
    // Tab and shift+tab are left to the caller here, although move_between_buttons would take
    // them.
    if (key != "left" && key != "right" && key != "up" && key != "down") {
        return false;
    }
    // Arrow keys are taken only while a button has the focus, so other widgets keep them for their
    // own use.
    if (dynamic_cast<tui::Button*>(screen.focused()) == nullptr) {
        return false;
    }
    std::vector<tui::Button*> buttons;
    for (tui::Widget* w : screen.focus_chain()) {
        if (auto* b = dynamic_cast<tui::Button*>(w)) {
            buttons.push_back(b);
        }
    }
    return move_between_buttons(screen, buttons, key);
}

BackendRequiredDialog::BackendRequiredDialog() { add_type("BackendRequiredDialog"); }

void BackendRequiredDialog::compose() {
    auto outer = tui::with(std::make_shared<tui::Container>(), "backend-dialog-screen");
    mount(outer);
    auto box = tui::with(std::make_shared<tui::Vertical>(), "backend-dialog");
    outer->mount(box);
    box->mount(tui::with(std::make_shared<tui::Label>("智能体功能提示"), "backend-dialog-title"));
    box->mount(tui::with(std::make_shared<tui::Label>("请选择 Mirrane 后端来使用智能体功能"), "backend-dialog-text"));
    box->mount(tui::with(std::make_shared<tui::Label>("按任意键关闭"), "backend-dialog-help"));
}

bool BackendRequiredDialog::on_key(const tui::KeyEvent&) {
    dismiss();
    return true;
}

ExitDialog::ExitDialog() { add_type("ExitDialog"); }

void ExitDialog::compose() {
    auto outer = tui::with(std::make_shared<tui::Container>(), "exit-dialog-screen");
    mount(outer);
    auto box = tui::with(std::make_shared<tui::Vertical>(), "exit-dialog");
    outer->mount(box);
    box->mount(tui::with(std::make_shared<tui::Label>("确认退出吗？"), "dialog-text"));
    auto row = tui::with(std::make_shared<tui::Horizontal>(), "dialog-buttons");
    box->mount(row);
    auto cancel = tui::with(std::make_shared<tui::Button>("取消"), "cancel", {"dialog-button"});
    auto confirm =
        tui::with(std::make_shared<tui::Button>("确认", tui::ButtonVariant::Error), "confirm", {"dialog-button"});
    row->mount(cancel);
    row->mount(confirm);
    // This order is the order in which the keys move. The pointers own nothing and rely on the row
    // keeping its mounted buttons.
    buttons_ = {cancel.get(), confirm.get()};
    box->mount(tui::with(std::make_shared<tui::Label>(std::string(KEYS_TEXT)), "exit-dialog-help"));
    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        // Only the button with id "confirm" gives true; a message without a button counts as a
        // refusal.
        m.stop();
        dismiss(m.button && m.button->id() == "confirm");
    });
}

bool ExitDialog::on_key(const tui::KeyEvent& k) {
    if (k.key == "escape" || k.key == "n" || k.key == "N") {
        dismiss(false);
        return true;
    }
    if (k.key == "y" || k.key == "Y") {
        dismiss(true);
        return true;
    }
    return move_between_buttons(*this, buttons_, k.key);
}

}  // namespace mrn::app::dialogs
