/*
 * Parses selector text into a list of compound parts with a specificity, and tests such a list
 * against an element and its ancestors. Matching starts at the last part and works outwards
 * through style_parent, reading elements only through Styleable.
 */
#include "tui/stylesheet/selector.h"

#include <algorithm>

#include "core/text.h"
#include "tui/stylesheet/declarations.h"

namespace mrn::tui {

// Splits on whitespace, so '>' needs spaces around it: "Tabs > Tab" works, while "Tabs>Tab" is
// rejected as a bad type name.
Selector parse_selector(std::string_view text) {
    Selector sel;
    int ids = 0, classes = 0, types = 0;
    bool child = false;
    for (auto part : core::split_words(text)) {
        if (part == ">") {
            if (sel.parts.empty() || child) throw StylesheetError("misplaced '>'");
            child = true;
            continue;
        }
        SimpleSelector s;
        s.child_of_previous = child;
        child = false;
        size_t p = 0;
        // Reads from p up to the next '.', '#' or ':' and leaves p there. The result may be empty,
        // as in "a..b", and the identifier check then rejects it.
        auto take = [&] {
            size_t e = p;
            while (e < part.size() && part[e] != '.' && part[e] != '#' && part[e] != ':') ++e;
            auto r = part.substr(p, e - p);
            p = e;
            return r;
        };
        if (p < part.size() && part[p] != '.' && part[p] != '#' && part[p] != ':') {
            auto t = take();
            if (t != "*" && !is_css_identifier(t)) throw StylesheetError("bad type name '" + std::string(t) + "'");
            s.type = t == "*" ? "" : std::string(t);
            if (t != "*") ++types;
        }
        while (p < part.size()) {
            char k = part[p++];
            auto name = take();
            if (!is_css_identifier(name)) throw StylesheetError("bad selector '" + std::string(part) + "'");
            if (k == '#') {
                s.id = name;
                ++ids;
            } else if (k == '.') {
                s.classes.emplace_back(name);
                ++classes;
            } else if (name == "focus") {
                s.focus = true;
                ++classes;
            } else if (name == "disabled") {
                s.disabled = true;
                ++classes;
            } else {
                throw StylesheetError("unknown pseudo-class ':" + std::string(name) + "'");
            }
        }
        sel.parts.push_back(std::move(s));
    }
    // A child flag still set here means the text ended in '>'.
    if (sel.parts.empty() || child) throw StylesheetError("empty selector");
    // Ids outweigh classes and states, which outweigh types: "Tabs > Tab.-active" has two types
    // and one class and scores 102. "*" adds nothing.
    sel.specificity = ids * 10000 + classes * 100 + types;
    return sel;
}

namespace {

bool match_simple(const SimpleSelector& s, const Styleable& w) {
    if (!s.type.empty()) {
        const auto& names = w.style_types();
        if (std::find(names.begin(), names.end(), s.type) == names.end()) return false;
    }
    if (!s.id.empty() && w.style_id() != s.id) return false;
    for (const auto& c : s.classes)
        if (!w.style_has_class(c)) return false;
    if (s.focus && !w.style_focused()) return false;
    if (s.disabled && !w.style_disabled()) return false;
    return true;
}

// For a descendant part, tries ancestors from the nearest outwards and goes on when the outer
// parts fail, since a farther ancestor may still fit. In "A > B C", the nearest B may not sit in
// an A while an outer B does. A child part gets one try, the direct parent.
bool match_from(const Selector& sel, int index, const Styleable* w) {
    // sel.parts[index] must match w; earlier parts match ancestors.
    if (!match_simple(sel.parts[static_cast<size_t>(index)], *w)) return false;
    if (index == 0) return true;
    bool child = sel.parts[static_cast<size_t>(index)].child_of_previous;
    for (const Styleable* a = w->style_parent(); a; a = a->style_parent()) {
        if (match_from(sel, index - 1, a)) return true;
        if (child) return false;
    }
    return false;
}

}  // namespace

// Needs at least one part, which parse_selector guarantees, as the last index is computed from the
// size.
bool selector_matches(const Selector& sel, const Styleable& w) {
    return match_from(sel, static_cast<int>(sel.parts.size()) - 1, &w);
}

}  // namespace mrn::tui
