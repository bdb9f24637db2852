/*
 * Turns one textual declaration into a change of a ComputedStyle. apply_declaration trims the
 * value, finds the property by name and hands the value to a small parser for lengths, edges or
 * alignments, or to a parser for colours and attributes. Success is an empty string and failure is
 * a message for the caller to report, so nothing here throws a stylesheet error. Theme variables
 * have to be replaced beforehand, since a `$name` has no meaning to these parsers.
 */
#include "tui/stylesheet/declarations.h"

#include <charconv>

#include "core/text.h"

namespace mrn::tui {
namespace {

using core::split_words;
using core::strip;

// Reads "auto", "12", "50%" or "1fr". `out` is assigned on success alone, so a refused value
// leaves the earlier length in place.
bool parse_length(std::string_view v, Length& out) {
    v = strip(v);
    if (v == "auto") {
        out = {};
        return true;
    }
    Length l;
    // The suffix picks the unit and is cut off, which leaves a bare number for from_chars: "1fr"
    // becomes Fr with value 1.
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
    // The number must use up the whole text, so "10px" is refused because parsing stops at the
    // "p". Empty text, negative values and values above 100000 fail too.
    if (ec != std::errc() || p != v.data() + v.size() || d < 0 || d > 100000) return false;
    l.value = d;
    out = l;
    return true;
}

// Takes one, two or four whole numbers from 0 to 1000, in the order top, right, bottom, left. "0
// 1" gives top and bottom 0, right and left 1; three numbers are refused.
bool parse_edges(std::string_view v, Edges& out) {
    auto w = split_words(v);
    std::vector<int> n;
    for (auto x : w) {
        int i = 0;
        auto [p, ec] = std::from_chars(x.data(), x.data() + x.size(), i);
        if (ec != std::errc() || p != x.data() + x.size() || i < 0 || i > 1000) return false;
        n.push_back(i);
    }
    if (n.size() == 1)
        out = {n[0], n[0], n[0], n[0]};
    else if (n.size() == 2)
        out = {n[0], n[1], n[0], n[1]};
    else if (n.size() == 4)
        out = {n[0], n[1], n[2], n[3]};
    else
        return false;
    return true;
}

bool parse_halign(std::string_view v, HAlign& out) {
    if (v == "left")
        out = HAlign::Left;
    else if (v == "center")
        out = HAlign::Center;
    else if (v == "right")
        out = HAlign::Right;
    else
        return false;
    return true;
}

bool parse_valign(std::string_view v, VAlign& out) {
    if (v == "top")
        out = VAlign::Top;
    else if (v == "middle" || v == "center")
        out = VAlign::Middle;
    else if (v == "bottom")
        out = VAlign::Bottom;
    else
        return false;
    return true;
}

}  // namespace

bool is_css_identifier(std::string_view s) {
    if (s.empty()) return false;
    // The cast keeps bytes above 0x7f from reaching isalnum as negative values, for which its
    // behaviour is undefined.
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

std::string apply_declaration(ComputedStyle& s, std::string_view prop, std::string_view raw) {
    std::string_view v = strip(raw);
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
        // Starting from zero makes the declaration replace inherited or earlier attributes instead
        // of adding to them; "none" therefore just leaves them cleared.
        s.text.attrs = 0;
        for (auto w : split_words(v)) {
            if (w == "none") continue;
            auto a = parse_attr(w);
            if (!a) return bad();
            s.text.attrs |= *a;
        }
        return {};
    }
    // The six size properties differ in their target field alone, so the name selects a pointer
    // and one parse serves them.
    Length* len = nullptr;
    if (prop == "width")
        len = &s.width;
    else if (prop == "height")
        len = &s.height;
    else if (prop == "min-width")
        len = &s.min_width;
    else if (prop == "max-width")
        len = &s.max_width;
    else if (prop == "min-height")
        len = &s.min_height;
    else if (prop == "max-height")
        len = &s.max_height;
    if (len) return parse_length(v, *len) ? std::string() : bad();
    if (prop == "padding") return parse_edges(v, s.padding) ? std::string() : bad();
    if (prop == "margin") return parse_edges(v, s.margin) ? std::string() : bad();
    if (prop == "border") {
        auto w = split_words(v);
        if (w.empty()) return bad();
        static const std::pair<std::string_view, BorderKind> kinds[] = {
            {"none", BorderKind::None},   {"hidden", BorderKind::None}, {"solid", BorderKind::Solid},
            {"round", BorderKind::Round}, {"heavy", BorderKind::Heavy}, {"double", BorderKind::Double},
            {"ascii", BorderKind::Ascii}, {"tall", BorderKind::Tall}};
        bool found = false;
        // "none" and "hidden" both map to BorderKind::None, for which border_edges() reserves no
        // cells.
        for (auto& [n, k] : kinds)
            if (w[0] == n) {
                s.border = k;
                found = true;
            }
        if (!found) return bad();
        if (w.size() > 2) return bad();
        // The colour is optional. Without it border_color keeps what an earlier declaration set.
        if (w.size() == 2) {
            auto c = parse_color(w[1]);
            if (!c) return bad();
            s.border_color = *c;
        }
        return {};
    }
    if (prop == "layout") {
        if (v == "vertical")
            s.horizontal = false;
        else if (v == "horizontal")
            s.horizontal = true;
        else
            return bad();
        return {};
    }
    if (prop == "dock") {
        if (v == "top")
            s.dock = Dock::Top;
        else if (v == "bottom")
            s.dock = Dock::Bottom;
        else if (v == "none")
            s.dock = Dock::None;
        else
            return bad();
        return {};
    }
    if (prop == "display") {
        if (v == "none")
            s.display = false;
        else if (v == "block")
            s.display = true;
        else
            return bad();
        return {};
    }
    if (prop == "text-align") return parse_halign(v, s.text_align) ? std::string() : bad();
    if (prop == "align-horizontal") return parse_halign(v, s.align_h) ? std::string() : bad();
    if (prop == "align-vertical") return parse_valign(v, s.align_v) ? std::string() : bad();
    if (prop == "align" || prop == "content-align") {
        auto w = split_words(v);
        if (w.size() != 2) return bad();
        // Both words go into locals first, so a value with one bad half changes neither axis.
        HAlign h;
        VAlign va;
        if (!parse_halign(w[0], h) || !parse_valign(w[1], va)) return bad();
        // "align" places the children within the widget, "content-align" the widget's own content;
        // both take the horizontal word first, as in "center middle".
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

}  // namespace mrn::tui
