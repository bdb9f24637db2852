#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrn::tui {

// A colour as written by a widget or a stylesheet. `Unset` inherits from the
// surroundings; `Default` is the terminal's own colour.
struct Color {
    enum class Kind : uint8_t { Unset, Default, Indexed, Rgb };
    Kind kind = Kind::Unset;
    uint8_t r = 0;  // palette index for Indexed
    uint8_t g = 0;
    uint8_t b = 0;

    static Color unset() { return {}; }
    static Color terminal_default() { return {Kind::Default, 0, 0, 0}; }
    static Color indexed(uint8_t i) { return {Kind::Indexed, i, 0, 0}; }
    static Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {Kind::Rgb, r, g, b}; }

    [[nodiscard]] bool is_set() const { return kind != Kind::Unset; }
    bool operator==(const Color&) const = default;
};

// The RGB value of a palette entry (xterm default palette).
Color palette_rgb(uint8_t index);

// "red", "bright_green", "#rrggbb", "#rgb", "rgb(1,2,3)", "color(208)",
// "default". Nothing for anything else.
std::optional<Color> parse_color(std::string_view text);

enum Attr : uint16_t {
    kBold = 1 << 0,
    kDim = 1 << 1,
    kItalic = 1 << 2,
    kUnderline = 1 << 3,
    kBlink = 1 << 4,
    kReverse = 1 << 5,
    kStrike = 1 << 6,
};

// Attribute name ("bold", "italic", "underline", "reverse", "dim",
// "strike", "blink"), or nothing.
std::optional<uint16_t> parse_attr(std::string_view name);

struct Style {
    Color fg;
    Color bg;
    uint16_t attrs = 0;
    uint32_t link = 0;  // id from link_id(), 0 for none

    bool operator==(const Style&) const = default;

    // `over` on top of this style: set colours replace, attributes add up.
    [[nodiscard]] Style patched(const Style& over) const {
        Style s = *this;
        if (over.fg.is_set()) s.fg = over.fg;
        if (over.bg.is_set()) s.bg = over.bg;
        s.attrs |= over.attrs;
        if (over.link != 0) s.link = over.link;
        return s;
    }
};

// Interns a hyperlink target; ids are stable for the life of the process.
uint32_t link_id(std::string_view url);
const std::string& link_url(uint32_t id);

// Parses a style description such as "bold white on #224466", "link
// https://x", "not bold" is not supported. Returns the error text (in
// English, for developers) on failure.
struct StyleParse {
    Style style;
    std::string error;
};
StyleParse parse_style(std::string_view text);

}  // namespace mrn::tui
