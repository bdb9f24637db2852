/*
 * Parses a small CSS-like language and computes widget styles from it. add turns text into rules:
 * it strips comments, reads variables and blocks, parses selectors, tries each declaration on a
 * scratch style, then merges the rules into rules_, sorted from weakest to strongest. compute
 * walks that list for one widget, tests each selector with matches, resolves variables for the
 * wanted theme and lets apply_declaration overwrite fields, so the last match wins. Values keep
 * their $names until then, which lets one rule set serve both themes. vars_ holds the light
 * variables at index 0 and the dark ones at 1.
 */
#include "tui/stylesheet.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "tui/widget.h"

namespace mrn::tui {
namespace {

// Returns a view into the same buffer, never a copy; parse_body in add relies on this to turn the
// view back into an offset.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    size_t p = 0;
    while (p < s.size()) {
        while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
        size_t e = p;
        while (e < s.size() && !std::isspace(static_cast<unsigned char>(s[e]))) ++e;
        if (e > p) out.push_back(s.substr(p, e - p));
        p = e;
    }
    return out;
}

// Accepts "auto", "2fr", "50%" or a bare cell count such as "12". out is written only on success.
bool parse_length(std::string_view v, Length& out) {
    v = trim(v);
    if (v == "auto") {
        out = {};
        return true;
    }
    Length l;
    if (v.ends_with("fr")) {
        l.unit = Length::Unit::Fr;
        v.remove_suffix(2);
    } else if (v.ends_with("%")) {
        l.unit = Length::Unit::Percent;
        v.remove_suffix(1);
    } else {
        l.unit = Length::Unit::Cells;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    // from_chars must consume the whole rest, so "50 %", "12px" and a lone "fr" are rejected.
    if (ec != std::errc() || p != v.data() + v.size() || d < 0 || d > 100000) return false;
    l.value = d;
    out = l;
    return true;
}

bool parse_edges(std::string_view v, Edges& out) {
    auto w = words(v);
    std::vector<int> n;
    for (auto x : w) {
        int i = 0;
        auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), i);
        if (ec != std::errc() || p != x.data() + x.size() || i < 0 || i > 1000) return false;
        n.push_back(i);
    }
    // CSS order, matching the fields of Edges: "1 2" means top and bottom 1, right and left 2.
    // Three values are refused.
    if (n.size() == 1) out = {n[0], n[0], n[0], n[0]};
    else if (n.size() == 2) out = {n[0], n[1], n[0], n[1]};
    else if (n.size() == 4) out = {n[0], n[1], n[2], n[3]};
    else return false;
    return true;
}

bool parse_halign(std::string_view v, HAlign& out) {
    if (v == "left") out = HAlign::Left;
    else if (v == "center") out = HAlign::Center;
    else if (v == "right") out = HAlign::Right;
    else return false;
    return true;
}

bool parse_valign(std::string_view v, VAlign& out) {
    if (v == "top") out = VAlign::Top;
    else if (v == "middle" || v == "center") out = VAlign::Middle;
    else if (v == "bottom") out = VAlign::Bottom;
    else return false;
    return true;
}

bool valid_ident(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

}  // namespace

// Returns an empty string on success and a message otherwise. Both the load check in add and
// compute go through here, so a value accepted at load is read the same way when styling.
std::string apply_declaration(ComputedStyle& s, std::string_view prop, std::string_view raw) {
    std::string_view v = trim(raw);
    auto bad = [&] { return "invalid value '" + std::string(v) + "' for " + std::string(prop); };
    auto color = [&](Color& out) -> std::string {
        if (auto c = parse_color(v)) {
            out = *c;
            return {};
        }
        return bad();
    };
    if (prop == "color") return color(s.text.fg);
    if (prop == "background") return color(s.background);
    if (prop == "text-style") {
        // Start from none: the attributes inherited from the parent or set by weaker rules are
        // replaced, not added to.
        s.text.attrs = 0;
        for (auto w : words(v)) {
            if (w == "none") continue;
            auto a = parse_attr(w);
            if (!a) return bad();
            s.text.attrs |= *a;
        }
        return {};
    }
    Length* len = nullptr;
    if (prop == "width") len = &s.width;
    else if (prop == "height") len = &s.height;
    else if (prop == "min-width") len = &s.min_width;
    else if (prop == "max-width") len = &s.max_width;
    else if (prop == "min-height") len = &s.min_height;
    else if (prop == "max-height") len = &s.max_height;
    if (len) return parse_length(v, *len) ? std::string() : bad();
    if (prop == "padding") return parse_edges(v, s.padding) ? std::string() : bad();
    if (prop == "margin") return parse_edges(v, s.margin) ? std::string() : bad();
    if (prop == "border") {
        auto w = words(v);
        if (w.empty()) return bad();
        static const std::pair<std::string_view, BorderKind> kinds[] = {
            {"none", BorderKind::None}, {"hidden", BorderKind::None}, {"solid", BorderKind::Solid},
            {"round", BorderKind::Round}, {"heavy", BorderKind::Heavy}, {"double", BorderKind::Double},
            {"ascii", BorderKind::Ascii}, {"tall", BorderKind::Tall}};
        bool found = false;
        for (auto& [n, k] : kinds)
            if (w[0] == n) {
                s.border = k;
                found = true;
            }
        if (!found) return bad();
        if (w.size() > 2) return bad();
        // Without a second word the border colour set earlier stays in force.
        if (w.size() == 2) {
            auto c = parse_color(w[1]);
            if (!c) return bad();
            s.border_color = *c;
        }
        return {};
    }
    if (prop == "layout") {
        if (v == "vertical") s.horizontal = false;
        else if (v == "horizontal") s.horizontal = true;
        else return bad();
        return {};
    }
    if (prop == "dock") {
        if (v == "top") s.dock = Dock::Top;
        else if (v == "bottom") s.dock = Dock::Bottom;
        else if (v == "none") s.dock = Dock::None;
        else return bad();
        return {};
    }
    if (prop == "display") {
        if (v == "none") s.display = false;
        else if (v == "block") s.display = true;
        else return bad();
        return {};
    }
    if (prop == "text-align") return parse_halign(v, s.text_align) ? std::string() : bad();
    if (prop == "align-horizontal") return parse_halign(v, s.align_h) ? std::string() : bad();
    if (prop == "align-vertical") return parse_valign(v, s.align_v) ? std::string() : bad();
    if (prop == "align" || prop == "content-align") {
        auto w = words(v);
        if (w.size() != 2) return bad();
        // Both words are parsed into locals first, so a bad second word leaves both fields alone.
        // content-align writes text_align, the field that text-align sets too; whichever is
        // applied later wins.
        HAlign h;
        VAlign va;
        if (!parse_halign(w[0], h) || !parse_valign(w[1], va)) return bad();
        if (prop == "align") {
            s.align_h = h;
            s.align_v = va;
        } else {
            s.text_align = h;
            s.content_v = va;
        }
        return {};
    }
    return "unknown property '" + std::string(prop) + "'";
}

// Splits at whitespace into parts ordered from the outermost ancestor to the widget itself. ">"
// must stand alone with spaces around it: "a>b" is read as one bad type name. Errors thrown here
// carry no position; add puts source and line in front.
Selector Stylesheet::parse_selector(std::string_view text) {
    Selector sel;
    int ids = 0, classes = 0, types = 0;
    bool child = false;
    for (auto part : words(text)) {
        if (part == ">") {
            if (sel.parts.empty() || child) throw StylesheetError("misplaced '>'");
            child = true;
            continue;
        }
        SimpleSelector s;
        s.child_of_previous = child;
        child = false;
        size_t p = 0;
        auto take = [&] {
            size_t e = p;
            while (e < part.size() && part[e] != '.' && part[e] != '#' && part[e] != ':') ++e;
            auto r = part.substr(p, e - p);
            p = e;
            return r;
        };
        if (p < part.size() && part[p] != '.' && part[p] != '#' && part[p] != ':') {
            auto t = take();
            if (t != "*" && !valid_ident(t)) throw StylesheetError("bad type name '" + std::string(t) + "'");
            // "*" leaves the type empty, which match_simple treats as no condition, and adds
            // nothing to the specificity.
            s.type = t == "*" ? "" : std::string(t);
            if (t != "*") ++types;
        }
        while (p < part.size()) {
            char k = part[p++];
            auto name = take();
            if (!valid_ident(name)) throw StylesheetError("bad selector '" + std::string(part) + "'");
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
    if (sel.parts.empty() || child) throw StylesheetError("empty selector");
    // "Static.big > #ok:focus" has one id, two class-like parts and one type: 10000 + 200 + 1 =
    // 10201.
    sel.specificity = ids * 10000 + classes * 100 + types;
    return sel;
}

namespace {

bool match_simple(const SimpleSelector& s, const Widget& w) {
    if (!s.type.empty()) {
        // A widget can carry several type names, so a rule for a base type also matches derived
        // widgets: the Label constructor adds "Label" on top of "Static".
        const auto& names = w.type_names();
        if (std::find(names.begin(), names.end(), s.type) == names.end()) return false;
    }
    if (!s.id.empty() && w.id() != s.id) return false;
    for (const auto& c : s.classes)
        if (!w.has_class(c)) return false;
    if (s.focus && !w.has_focus()) return false;
    if (s.disabled && !w.disabled()) return false;
    return true;
}

bool match_from(const Selector& sel, int index, const Widget* w) {
    // sel.parts[index] must match w; earlier parts match ancestors.
    if (!match_simple(sel.parts[static_cast<size_t>(index)], *w)) return false;
    if (index == 0) return true;
    bool child = sel.parts[static_cast<size_t>(index)].child_of_previous;
    // For a plain descendant each ancestor is tried, not just the nearest match: with "#a > .b .c"
    // the nearest .b may lack #a as parent while a farther one has it. After '>' only the direct
    // parent counts.
    for (const Widget* a = w->parent(); a; a = a->parent()) {
        if (match_from(sel, index - 1, a)) return true;
        if (child) return false;
    }
    return false;
}

}  // namespace

bool Stylesheet::matches(const Selector& sel, const Widget& w) {
    // Matching runs from the last part, the widget itself, outwards. sel needs at least one part,
    // which parse_selector ensures.
    return match_from(sel, static_cast<int>(sel.parts.size()) - 1, &w);
}

void Stylesheet::set_variable(bool dark, const std::string& name, const std::string& value) {
    // Rules keep variable names rather than values, so a change takes effect at the next compute
    // without parsing again.
    vars_[dark ? 1 : 0][name] = value;
}

std::string Stylesheet::variable(bool dark, const std::string& name) const {
    const auto& m = vars_[dark ? 1 : 0];
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
}

std::string Stylesheet::resolve(std::string_view value, bool dark, int depth) const {
    if (value.find('$') == std::string_view::npos) return std::string(value);
    // A depth limit stands in for tracking visited names: "$a" defined as "$a" reaches depth 9 and
    // throws, and so does a chain without a loop that still has a '$' at that depth.
    if (depth > 8) throw StylesheetError("theme variables refer to each other in a loop");
    std::string out;
    size_t p = 0;
    while (p < value.size()) {
        if (value[p] != '$') {
            out += value[p++];
            continue;
        }
        size_t e = p + 1;
        while (e < value.size() && (std::isalnum(static_cast<unsigned char>(value[e])) || value[e] == '-' || value[e] == '_')) ++e;
        // The name ends at the first character that is not a letter, digit, '-' or '_', so "$edge
        // 2" looks up "edge" and keeps " 2".
        std::string name(value.substr(p + 1, e - p - 1));
        const auto& m = vars_[dark ? 1 : 0];
        auto it = m.find(name);
        if (it == m.end()) throw StylesheetError("unknown theme variable '$" + name + "'");
        out += resolve(it->second, dark, depth + 1);
        p = e;
    }
    return out;
}

// Collects the new rules in a local list and touches rules_ only after all of them pass the check.
// Variables go into vars_ while the text is read, where the check finds them when it resolves
// values.
void Stylesheet::add(std::string_view text, std::string_view source, int priority) {
    // Strip comments, keeping line feeds so that line numbers stay right.
    std::string t;
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t e = text.find("*/", i + 2);
            if (e == std::string_view::npos) e = text.size();
            for (size_t j = i; j < e && j < text.size(); ++j)
                if (text[j] == '\n') t += '\n';
            // e is at the '*' of the closing mark; e + 1 is its '/', and the loop's ++i steps past
            // it. An unclosed comment runs to the end of the text.
            i = e + 1;
            continue;
        }
        t += text[i];
    }
    auto line_of = [&](size_t pos) { return 1 + static_cast<int>(std::count(t.begin(), t.begin() + static_cast<long>(std::min(pos, t.size())), '\n')); };
    auto fail = [&](size_t pos, const std::string& msg) {
        throw StylesheetError(std::string(source) + ":" + std::to_string(line_of(pos)) + ": " + msg);
    };
    std::vector<Rule> added;
    // Reads declarations between start and end. With both targets null it fills decls and refuses
    // variables; with a target it stores variables and refuses plain properties.
    auto parse_body = [&](size_t start, size_t end, std::vector<Declaration>& decls,
                          std::map<std::string, std::string>* var_target_light,
                          std::map<std::string, std::string>* var_target_dark) {
        size_t p = start;
        while (p < end) {
            size_t semi = t.find(';', p);
            // The last declaration may lack its ';', and a ';' beyond end belongs to later text.
            if (semi == std::string::npos || semi > end) semi = end;
            std::string_view d = trim(std::string_view(t).substr(p, semi - p));
            // d points into t, so the difference is its offset without the leading whitespace, and
            // line_of gives the line of the property itself.
            size_t dpos = d.empty() ? p : static_cast<size_t>(d.data() - t.data());
            if (!d.empty()) {
                size_t colon = d.find(':');
                if (colon == std::string_view::npos) fail(p, "expected 'property: value' in '" + std::string(d) + "'");
                std::string prop(trim(d.substr(0, colon)));
                std::string val(trim(d.substr(colon + 1)));
                if (prop.starts_with("$")) {
                    if (!var_target_light && !var_target_dark) fail(p, "variable '" + prop + "' inside a rule");
                    if (var_target_light) (*var_target_light)[prop.substr(1)] = val;
                    if (var_target_dark) (*var_target_dark)[prop.substr(1)] = val;
                } else {
                    if (var_target_light || var_target_dark) fail(p, "declaration outside a rule");
                    decls.push_back({prop, val, line_of(dpos)});
                }
            }
            p = semi + 1;
        }
    };
    size_t p = 0;
    while (p < t.size()) {
        while (p < t.size() && std::isspace(static_cast<unsigned char>(t[p]))) ++p;
        if (p >= t.size()) break;
        // A variable outside a block is set for both themes. Order counts: an @theme block after
        // it overrides one theme, while one before it is overwritten.
        if (t[p] == '$') {
            size_t semi = t.find(';', p);
            if (semi == std::string::npos) fail(p, "missing ';' after variable");
            std::vector<Declaration> none;
            parse_body(p, semi, none, &vars_[0], &vars_[1]);
            p = semi + 1;
            continue;
        }
        size_t open = t.find('{', p);
        if (open == std::string::npos) fail(p, "expected '{'");
        size_t close = t.find('}', open);
        if (close == std::string::npos) fail(open, "missing '}'");
        // Without a further '{' find returns npos, which is larger than close, so only a brace
        // inside this block fails.
        if (t.find('{', open + 1) < close) fail(open, "nested '{' is not supported");
        std::string_view head = trim(std::string_view(t).substr(p, open - p));
        if (head.starts_with("@theme")) {
            auto w = words(head);
            if (w.size() != 2 || (w[1] != "dark" && w[1] != "light")) fail(p, "expected '@theme dark' or '@theme light'");
            std::vector<Declaration> none;
            bool dark = w[1] == "dark";
            parse_body(open + 1, close, none, dark ? nullptr : &vars_[0], dark ? &vars_[1] : nullptr);
        } else {
            std::vector<Declaration> decls;
            parse_body(open + 1, close, decls, nullptr, nullptr);
            size_t s = 0;
            // The <= gives a head ending in ',' one more, empty turn: "A," has size 2 and s
            // becomes 2, so parse_selector reports an empty selector.
            while (s <= head.size()) {
                size_t comma = head.find(',', s);
                if (comma == std::string_view::npos) comma = head.size();
                try {
                    Rule r;
                    r.selector = parse_selector(head.substr(s, comma - s));
                    // Each selector of the list becomes its own rule with a copy of the
                    // declarations, since each has its own specificity.
                    r.declarations = decls;
                    r.priority = priority;
                    r.source = std::string(source);
                    added.push_back(std::move(r));
                } catch (const StylesheetError& e) {
                    fail(p, e.what());
                }
                s = comma + 1;
            }
        }
        p = close + 1;
    }
    // Check every declaration against both themes now, so that a bad file
    // is reported at start and not half-applied later.
    for (const auto& r : added) {
        for (const auto& d : r.declarations) {
            // Both themes are tried because a variable may be defined in just one. The scratch
            // style is thrown away; only the message matters here.
            for (bool dark : {false, true}) {
                ComputedStyle tmp;
                std::string err;
                try {
                    err = apply_declaration(tmp, d.property, resolve(d.value, dark));
                } catch (const StylesheetError& e) {
                    err = e.what();
                }
                if (!err.empty())
                    throw StylesheetError(std::string(source) + ":" + std::to_string(d.line) + ": " + err);
            }
        }
    }
    for (auto& r : added) {
        // order_ keeps counting across calls, so among equals the sheet added later wins.
        r.order = order_++;
        rules_.push_back(std::move(r));
    }
    // Weakest first, as compute lets later rules overwrite earlier ones. Priority outranks
    // specificity: a type rule (1) at priority 1 beats an id rule (10000) at priority 0.
    std::stable_sort(rules_.begin(), rules_.end(), [](const Rule& a, const Rule& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.selector.specificity != b.selector.specificity) return a.selector.specificity < b.selector.specificity;
        return a.order < b.order;
    });
}

void Stylesheet::add_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StylesheetError("无法读取样式表文件: " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    add(ss.str(), path);
}

ComputedStyle Stylesheet::compute(const Widget& w, const ComputedStyle* parent, bool dark) const {
    ComputedStyle s;
    // Only text colour and attributes are inherited; background, sizes and the rest start from the
    // defaults. Without a parent all fields do.
    if (parent) {
        s.text.fg = parent->text.fg;
        s.text.attrs = parent->text.attrs;
    }
    for (const auto& r : rules_) {
        if (!matches(r.selector, w)) continue;
        for (const auto& d : r.declarations) {
            try {
                apply_declaration(s, d.property, resolve(d.value, dark));
            } catch (const StylesheetError&) {
                // Checked at load; a variable removed later is skipped.
            }
        }
    }
    return s;
}

}  // namespace mrn::tui
