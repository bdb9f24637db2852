#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tui/stylesheet/computed_style.h"
#include "tui/stylesheet/declarations.h"
#include "tui/stylesheet/selector.h"

namespace mrn::tui {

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
    [[nodiscard]] ComputedStyle compute(const Styleable& w, const ComputedStyle* parent, bool dark) const;

    [[nodiscard]] static bool matches(const Selector& sel, const Styleable& w) { return selector_matches(sel, w); }
    static Selector parse_selector(std::string_view text) { return tui::parse_selector(text); }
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
