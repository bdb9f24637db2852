// SPDX-License-Identifier: Apache-2.0
// Stylesheet text: it loads or fails with StylesheetError naming the line,
// and a loaded sheet computes the style of every widget of a small tree in
// both themes.
#include <string>
#include <string_view>
#include <vector>

#include "tui/stylesheet/stylesheet.h"

namespace {

using namespace mrn::tui;

// A widget reduced to the answers that selector matching asks for. The accessors return references
// to the node's own members, and parent is a plain pointer that owns nothing, so a node and its
// ancestors must outlive every compute() that uses them.
struct Node : Styleable {
    std::vector<std::string> types;
    std::string id;
    std::vector<std::string> classes;
    bool focused = false;
    const Node* parent = nullptr;

    [[nodiscard]] const std::vector<std::string>& style_types() const override { return types; }
    [[nodiscard]] const std::string& style_id() const override { return id; }
    [[nodiscard]] bool style_has_class(std::string_view name) const override {
        for (const auto& c : classes) {
            if (c == name) return true;
        }
        return false;
    }
    [[nodiscard]] bool style_focused() const override { return focused; }
    // Derived, not stored: in the tree below only the box counts as disabled, as the screen has no
    // parent and the button has the focus.
    [[nodiscard]] bool style_disabled() const override { return !focused && parent != nullptr; }
    [[nodiscard]] const Styleable* style_parent() const override { return parent; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Stylesheet sheet;
    try {
        sheet.add(text, "fuzz.css");
    } catch (const StylesheetError&) {
        // Refusing the text with this error is a valid outcome; any other exception leaves the
        // function and ends the run.
        return 0;
    }
    Node screen;
    screen.types = {"Widget", "Screen"};
    Node box;
    box.types = {"Widget", "Vertical"};
    box.id = "main";
    box.classes = {"box", "dialog"};
    box.parent = &screen;
    Node button;
    button.types = {"Widget", "Button"};
    button.id = "ok";
    button.classes = {"primary", "-active"};
    button.focused = true;
    button.parent = &box;
    // Parents go before children, because each compute() takes the parent's finished style, and
    // the root passes null. Both themes use the same loaded sheet.
    for (bool dark : {false, true}) {
        const ComputedStyle a = sheet.compute(screen, nullptr, dark);
        const ComputedStyle b = sheet.compute(box, &a, dark);
        (void)sheet.compute(button, &b, dark);
    }
    return 0;
}
