/*
 * Tests key names against comma-separated lists, shortens them for display, and searches a binding
 * set in insertion order.
 */
#include "tui/tree/binding.h"

namespace mrn::tui {

bool Binding::matches(const std::string& key) const {
    size_t p = 0;
    while (p <= keys.size()) {
        size_t e = keys.find(',', p);
        if (e == std::string::npos) e = keys.size();
        size_t a = p, b = e;
        while (a < b && keys[a] == ' ') ++a;
        while (b > a && keys[b - 1] == ' ') --b;
        // The trimmed entry must equal the whole key; b > a stops the gap in "up,,k" from matching
        // an empty key.
        if (keys.compare(a, b - a, key) == 0 && b > a) return true;
        p = e + 1;
    }
    return false;
}

std::string Binding::display_key() const {
    if (!key_display.empty()) return key_display;
    std::string first = keys.substr(0, keys.find(','));
    // Six characters means a single one after the prefix: "ctrl+c" becomes "^c", while "ctrl+up"
    // stays as it is.
    if (first.rfind("ctrl+", 0) == 0 && first.size() == 6) return "^" + first.substr(5);
    if (first == "escape") return "Esc";
    if (first == "enter") return "Enter";
    if (first == "tab") return "Tab";
    return first;
}

const Binding* BindingSet::find(const std::string& key, bool priority) const {
    for (const auto& b : bindings_)
        if (b.priority == priority && b.matches(key) && b.active()) return &b;
    return nullptr;
}

}  // namespace mrn::tui
