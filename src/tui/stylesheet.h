#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tui/computed_style.h"

namespace mrn::tui {

class Widget;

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

// Applies one declaration to a style; returns an error text or "".
std::string apply_declaration(ComputedStyle& style, std::string_view property, std::string_view value);

// A small CSS subset: rules with type, #id, .class, :focus and :disabled,
// descendant (" ") and child (">") combinators; theme variables
// ("$name: value;" at the top level, "@theme dark { $name: value; }" for one
// theme); /* comments */. Properties: color, background, text-style, width,
// height, min-width, max-width, min-height, max-height, padding, margin,
// border, layout, dock, align, text-align, content-align, display.
class Stylesheet {
public:
    // Parses and checks `text`; throws StylesheetError naming `source` and
    // the line.
    void add(std::string_view text, std::string_view source, int priority = 1);
    void add_file(const std::string& path);
    void set_variable(bool dark, const std::string& name, const std::string& value);

    // Style for `w` with `dark` theme variables, on top of `parent`.
    [[nodiscard]] ComputedStyle compute(const Widget& w, const ComputedStyle* parent, bool dark) const;

    [[nodiscard]] static bool matches(const Selector& sel, const Widget& w);
    static Selector parse_selector(std::string_view text);
    [[nodiscard]] std::string variable(bool dark, const std::string& name) const;

private:
    struct Declaration {
        std::string property;
        std::string value;
        int line = 0;
    };
    struct Rule {
        Selector selector;
        std::vector<Declaration> declarations;
        int priority = 1;
        int order = 0;
        std::string source;
    };
    std::string resolve(std::string_view value, bool dark, int depth = 0) const;
    std::vector<Rule> rules_;
    std::map<std::string, std::string> vars_[2];  // [0] light, [1] dark
    int order_ = 0;
};

}  // namespace mrn::tui
