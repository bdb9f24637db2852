#pragma once

// Small modal dialogs of the terminal: the notice that agents need the
// framework backend, and the quit confirmation.

#include <string_view>
#include <vector>

#include "tui/tree/screen.h"

namespace mrn::tui {
class Button;
}

namespace mrn::app::dialogs {

// Moves the focus among `buttons` for tab/shift+tab and the arrow keys,
// cyclically; from a widget that is none of them to the first (or, going
// back, the last). True when the key was one of those.
bool move_between_buttons(tui::Screen& screen, const std::vector<tui::Button*>& buttons, std::string_view key);

// While a button has the focus, the arrow keys move it among all buttons of
// `screen` that can take it, cyclically. True when the key was used.
bool move_among_buttons(tui::Screen& screen, std::string_view key);

// "智能体功能提示": agents need the framework backend. Any key closes it.
class BackendRequiredDialog : public tui::ModalScreen {
public:
    BackendRequiredDialog();
    void compose() override;
    bool on_key(const tui::KeyEvent& k) override;
};

// "确认退出吗？" with the buttons "取消" (id "cancel") and "确认" (id
// "confirm"). It closes with the result true for the confirmation and false
// otherwise; whoever opened it acts on the result. Tab and the arrow keys
// move between the buttons, Enter presses the focused one, Escape cancels.
class ExitDialog : public tui::ModalScreen {
public:
    static constexpr std::string_view KEYS_TEXT = "y 退出 · n 取消";
    ExitDialog();
    void compose() override;
    bool on_key(const tui::KeyEvent& k) override;

private:
    std::vector<tui::Button*> buttons_;
};

}  // namespace mrn::app::dialogs
