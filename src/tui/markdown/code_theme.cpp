/*
 * Maps token kinds to text styles using one of two fixed palettes. code_theme() hands out a shared
 * theme, and token() picks the palette again from that theme's name, so the name is what ties
 * background and foreground to the token colours.
 */
#include "tui/markdown/code_theme.h"

namespace mrn::tui {
namespace {

// Filled by position below, so a change in field order must be made in both palettes too.
struct Palette {
    const char* keyword;
    const char* type;
    const char* string;
    const char* comment;
    const char* number;
    const char* function;
    const char* preproc;
    const char* symbol;
    const char* variable;
};

constexpr Palette kMaterial{"#c792ea", "#ffcb6b", "#c3e88d", "#546e7a", "#f78c6c",
                            "#82aaff", "#89ddff", "#89ddff", "#f07178"};
constexpr Palette kXcode{"#aa0d91", "#3f6e74", "#c41a16", "#007400", "#1c00cf",
                         "#2e0d6e", "#643820", "#000000", "#3f6e74"};

Style fg(const char* hex, uint16_t attrs = 0) {
    Style s;
    // The result is dereferenced unchecked, so each palette entry must be a colour parse_color()
    // accepts.
    s.fg = *parse_color(hex);
    s.attrs = attrs;
    return s;
}

}  // namespace

Style CodeTheme::token(std::string_view k) const {
    const Palette& p = name == "xcode" ? kXcode : kMaterial;
    if (k == "keyword") return fg(p.keyword, name == "xcode" ? kBold : 0);
    if (k == "type" || k == "classname" || k == "usertype") return fg(p.type);
    if (k == "string" || k == "regexp" || k == "specialchar") return fg(p.string);
    if (k == "comment" || k == "todo") return fg(p.comment, kItalic);
    if (k == "number") return fg(p.number);
    if (k == "function") return fg(p.function);
    if (k == "preproc") return fg(p.preproc);
    if (k == "symbol" || k == "cbracket") return fg(p.symbol);
    if (k == "variable" || k == "label") return fg(p.variable);
    // Kinds not listed above, such as "normal", get the plain foreground.
    Style s;
    s.fg = foreground;
    return s;
}

const CodeTheme& code_theme(std::string_view name) {
    // Built on the first call and kept until exit, so callers may hold on to the reference.
    static const CodeTheme material{"material", *parse_color("#263238"), *parse_color("#eeffff")};
    static const CodeTheme xcode{"xcode", *parse_color("#f5f5f5"), *parse_color("#000000")};
    return name == "xcode" ? xcode : material;
}

}  // namespace mrn::tui
