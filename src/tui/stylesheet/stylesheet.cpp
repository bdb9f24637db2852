/*
 * Parses stylesheet text into rules and computes a widget's style from them. Loading strips
 * comments, collects variables and rules, checks the declarations and then sorts rules_ so that
 * the strongest rule comes last; compute walks that list and lets later matches overwrite earlier
 * ones. Values are stored with their `$names` and resolved on each computation, so a changed
 * variable or theme takes effect without another parse. A variable must be defined by the end of
 * the text that uses it, because the check at load looks it up.
 */
#include "tui/stylesheet/stylesheet.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/text.h"
#include "tui/stylesheet/declarations.h"

namespace mrn::tui {

using core::split_words;
using core::strip;

void Stylesheet::set_variable(bool dark, const std::string& name, const std::string& value) {
    vars_[dark ? 1 : 0][name] = value;
}

// An unknown name gives an empty string, which a caller can't tell from a variable set to empty
// text. Unlike resolve, this doesn't throw.
std::string Stylesheet::variable(bool dark, const std::string& name) const {
    const auto& m = vars_[dark ? 1 : 0];
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
}

// Replaces each `$name` by its value, recursively, since a value may itself refer to variables.
// With the dark defaults "round $panel" becomes "round #313131".
std::string Stylesheet::resolve(std::string_view value, bool dark, int depth) const {
    if (value.find('$') == std::string_view::npos) return std::string(value);
    // The depth limit ends the recursion for variables that refer to each other. Plain text has
    // returned above, so a chain fails only if it still contains a "$" at depth 9.
    if (depth > 8) throw StylesheetError("theme variables refer to each other in a loop");
    std::string out;
    size_t p = 0;
    while (p < value.size()) {
        if (value[p] != '$') {
            out += value[p++];
            continue;
        }
        size_t e = p + 1;
        while (e < value.size() &&
               (std::isalnum(static_cast<unsigned char>(value[e])) || value[e] == '-' || value[e] == '_'))
            ++e;
        // The name runs from after the "$" to the first character that is no letter, digit, "-" or
        // "_": for "$panel" p is 0 and e is 6, so five characters are taken.
        std::string name(value.substr(p + 1, e - p - 1));
        const auto& m = vars_[dark ? 1 : 0];
        auto it = m.find(name);
        if (it == m.end()) throw StylesheetError("unknown theme variable '$" + name + "'");
        out += resolve(it->second, dark, depth + 1);
        p = e;
    }
    return out;
}

void Stylesheet::add(std::string_view text, std::string_view source, int priority) {
    // Strip comments, keeping line feeds so that line numbers stay right.
    std::string t;
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            size_t e = text.find("*/", i + 2);
            // An unclosed comment runs to the end of the text.
            if (e == std::string_view::npos) e = text.size();
            for (size_t j = i; j < e && j < text.size(); ++j)
                if (text[j] == '\n') t += '\n';
            i = e + 1;
            continue;
        }
        t += text[i];
    }
    // Positions refer to the stripped text `t`; as its line feeds were kept, counting them gives
    // the line in the source.
    auto line_of = [&](size_t pos) {
        return 1 +
               static_cast<int>(std::count(t.begin(), t.begin() + static_cast<long>(std::min(pos, t.size())), '\n'));
    };
    auto fail = [&](size_t pos, const std::string& msg) {
        throw StylesheetError(std::string(source) + ":" + std::to_string(line_of(pos)) + ": " + msg);
    };
    std::vector<Rule> added;
    // Reads the declarations in [start, end). The two map pointers tell the context: both null
    // means a rule body, where a variable is an error; otherwise variables go to each map given
    // and ordinary properties are an error.
    auto parse_body = [&](size_t start, size_t end, std::vector<Declaration>& decls,
                          std::map<std::string, std::string>* var_target_light,
                          std::map<std::string, std::string>* var_target_dark) {
        size_t p = start;
        while (p < end) {
            size_t semi = t.find(';', p);
            // The last declaration may omit its ";", and a semicolon beyond the block must not
            // pull in text that follows it.
            if (semi == std::string::npos || semi > end) semi = end;
            std::string_view d = strip(std::string_view(t).substr(p, semi - p));
            // `d` is a view into `t`, so the pointer difference gives the position after leading
            // blanks. The line reported is that of the property, not of the preceding ";".
            size_t dpos = d.empty() ? p : static_cast<size_t>(d.data() - t.data());
            if (!d.empty()) {
                size_t colon = d.find(':');
                if (colon == std::string_view::npos) fail(p, "expected 'property: value' in '" + std::string(d) + "'");
                std::string prop(strip(d.substr(0, colon)));
                std::string val(strip(d.substr(colon + 1)));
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
        if (t[p] == '$') {
            size_t semi = t.find(';', p);
            if (semi == std::string::npos) fail(p, "missing ';' after variable");
            std::vector<Declaration> none;
            // A variable at the top level is written to both themes; a later @theme block can
            // replace it for one.
            parse_body(p, semi, none, &vars_[0], &vars_[1]);
            p = semi + 1;
            continue;
        }
        size_t open = t.find('{', p);
        if (open == std::string::npos) fail(p, "expected '{'");
        size_t close = t.find('}', open);
        if (close == std::string::npos) fail(open, "missing '}'");
        // When no further "{" exists, find returns npos, the largest size_t, and the comparison is
        // false.
        if (t.find('{', open + 1) < close) fail(open, "nested '{' is not supported");
        std::string_view head = strip(std::string_view(t).substr(p, open - p));
        if (head.starts_with("@theme")) {
            auto w = split_words(head);
            if (w.size() != 2 || (w[1] != "dark" && w[1] != "light"))
                fail(p, "expected '@theme dark' or '@theme light'");
            std::vector<Declaration> none;
            bool dark = w[1] == "dark";
            parse_body(open + 1, close, none, dark ? nullptr : &vars_[0], dark ? &vars_[1] : nullptr);
        } else {
            std::vector<Declaration> decls;
            parse_body(open + 1, close, decls, nullptr, nullptr);
            size_t s = 0;
            // Splits "A, B" at the commas and makes one rule per selector, each with its own copy
            // of the declarations, because specificity belongs to the single selector. The `<=`
            // also passes on an empty piece, such as the one after a trailing comma.
            while (s <= head.size()) {
                size_t comma = head.find(',', s);
                if (comma == std::string_view::npos) comma = head.size();
                try {
                    Rule r;
                    r.selector = parse_selector(head.substr(s, comma - s));
                    r.declarations = decls;
                    r.priority = priority;
                    r.source = std::string(source);
                    added.push_back(std::move(r));
                } catch (const StylesheetError& e) {
                    // Selector errors carry no position, so they are thrown again with the source
                    // and line added.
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
            for (bool dark : {false, true}) {
                // The declarations are tried on a throwaway style, which leaves just the error
                // text to look at.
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
        // Numbers continue across calls, so among rules of equal priority and specificity the one
        // added later wins.
        r.order = order_++;
        rules_.push_back(std::move(r));
    }
    // Weakest first: priority outranks specificity, and specificity outranks order. A plain type
    // rule of priority 1 thus beats an #id rule of priority 0.
    std::stable_sort(rules_.begin(), rules_.end(), [](const Rule& a, const Rule& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.selector.specificity != b.selector.specificity) return a.selector.specificity < b.selector.specificity;
        return a.order < b.order;
    });
}

void Stylesheet::add_file(const std::string& path) {
    // Binary mode hands the bytes on unchanged; the path then serves as the source name in error
    // messages.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StylesheetError("无法读取样式表文件: " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    add(ss.str(), path);
}

// Only the text colour and attributes come from the parent; size, border, background and the rest
// start from their defaults. A null parent means nothing is inherited.
ComputedStyle Stylesheet::compute(const Styleable& w, const ComputedStyle* parent, bool dark) const {
    ComputedStyle s;
    if (parent) {
        s.text.fg = parent->text.fg;
        s.text.attrs = parent->text.attrs;
    }
    for (const auto& r : rules_) {
        if (!matches(r.selector, w)) continue;
        for (const auto& d : r.declarations) {
            try {
                // Later rules overwrite single properties, so a weaker rule still supplies those
                // that a stronger one doesn't mention.
                apply_declaration(s, d.property, resolve(d.value, dark));
            } catch (const StylesheetError&) {
                // Checked at load; a variable removed later is skipped.
            }
        }
    }
    return s;
}

}  // namespace mrn::tui
