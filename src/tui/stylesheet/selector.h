#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::tui {

class StylesheetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One compound selector: type, #id, .classes and :focus / :disabled.
struct SimpleSelector {
    std::string type;  // empty or "*": any
    std::string id;
    std::vector<std::string> classes;
    bool focus = false;
    bool disabled = false;
    bool child_of_previous = false;  // ">" before this part
};

struct Selector {
    std::vector<SimpleSelector> parts;  // outermost first
    int specificity = 0;
};

// What selectors look at of an element of the widget tree.
class Styleable {
public:
    virtual ~Styleable() = default;
    // Its type names, most derived last ("Widget", ..., "Button").
    [[nodiscard]] virtual const std::vector<std::string>& style_types() const = 0;
    [[nodiscard]] virtual const std::string& style_id() const = 0;
    [[nodiscard]] virtual bool style_has_class(std::string_view name) const = 0;
    [[nodiscard]] virtual bool style_focused() const = 0;
    [[nodiscard]] virtual bool style_disabled() const = 0;
    // The element it sits in, or null.
    [[nodiscard]] virtual const Styleable* style_parent() const = 0;
};

// Parses "Type#id.class:focus > .other"; throws StylesheetError.
Selector parse_selector(std::string_view text);

// True when `w` (with its ancestors) matches `sel`.
bool selector_matches(const Selector& sel, const Styleable& w);

}  // namespace mrn::tui
