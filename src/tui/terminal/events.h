#pragma once

#include <string>
#include <variant>

namespace mrn::tui {

// A key press. `key` names it: printable characters name themselves ("a",
// "A", "中", "space" for a blank), others are "enter", "tab", "shift+tab",
// "escape", "backspace", "delete", "insert", "up", "down", "left", "right",
// "home", "end", "page_up", "page_down", "f1".."f20", "ctrl+a".."ctrl+z",
// with modifiers in the order ctrl, alt, shift ("ctrl+shift+up", "alt+x").
// `text` is what the key types, empty for keys that type nothing.
struct KeyEvent {
    std::string key;
    std::string text;
    bool operator==(const KeyEvent&) const = default;
};

struct PasteEvent {
    std::string text;
    bool operator==(const PasteEvent&) const = default;
};

struct MouseEvent {
    enum class Kind { WheelUp, WheelDown, Press, Release };
    Kind kind = Kind::Press;
    int x = 0;  // cell column, from 0
    int y = 0;
    int button = 0;  // 0 left, 1 middle, 2 right
    bool shift = false;
    bool ctrl = false;
    bool operator==(const MouseEvent&) const = default;
};

// The terminal window gained or lost the focus (focus reporting, DEC
// private mode 1004: "ESC [ I" and "ESC [ O").
struct FocusEvent {
    bool focused = true;
    bool operator==(const FocusEvent&) const = default;
};

using InputEvent = std::variant<KeyEvent, PasteEvent, MouseEvent, FocusEvent>;

}  // namespace mrn::tui
