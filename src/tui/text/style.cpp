/*
 * Reads style descriptions into Style values and keeps the table of link targets. parse_style cuts
 * the text at spaces and tries each word as a link, a keyword, an attribute and last a colour,
 * stopping at the first word it can't place. A Style carries a link as a number: link_id hands it
 * out and link_url turns it back into the target, both through one table shared by the whole
 * process.
 */
#include "tui/text/style.h"

#include <array>
#include <charconv>
#include <unordered_map>
#include <vector>

namespace mrn::tui {
namespace {

// Indexed by palette number: the eight colours in the order of kNames, then their bright forms.
constexpr std::array<std::array<uint8_t, 3>, 16> kBase16 = {{
    {0, 0, 0},
    {205, 0, 0},
    {0, 205, 0},
    {205, 205, 0},
    {0, 0, 238},
    {205, 0, 205},
    {0, 205, 205},
    {229, 229, 229},
    {127, 127, 127},
    {255, 0, 0},
    {0, 255, 0},
    {255, 255, 0},
    {92, 92, 255},
    {255, 0, 255},
    {0, 255, 255},
    {255, 255, 255},
}};

// The position is the palette index, and "bright_" adds 8: "bright_red" is 1 + 8 = 9.
constexpr std::array<std::string_view, 8> kNames = {"black", "red",     "green", "yellow",
                                                    "blue",  "magenta", "cyan",  "white"};

// Spaces around the number are allowed, but nothing else may follow it: "12x" and "" fail. A minus
// sign is accepted, so callers check the range.
bool parse_int(std::string_view s, int& out) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Slot 0 of `urls` is taken from the start, so the first target gets id 1 and 0 can mean no link.
// An id is an index into `urls`, so entries must not be removed or reordered.
struct LinkTable {
    std::vector<std::string> urls{std::string()};
    std::unordered_map<std::string, uint32_t> ids;
};

LinkTable& links() {
    static LinkTable table;
    return table;
}

}  // namespace

// 16 to 231 form a 6x6x6 cube and the rest a grey ramp. For 208, i is 192, which gives the steps
// 5, 2 and 0 and so the colour 255, 135, 0. The ramp runs from 8 to 238.
Color palette_rgb(uint8_t index) {
    if (index < 16) return Color::rgb(kBase16[index][0], kBase16[index][1], kBase16[index][2]);
    if (index < 232) {
        int i = index - 16;
        auto level = [](int v) { return static_cast<uint8_t>(v == 0 ? 0 : 55 + v * 40); };
        return Color::rgb(level(i / 36), level((i / 6) % 6), level(i % 6));
    }
    auto v = static_cast<uint8_t>(8 + (index - 232) * 10);
    return Color::rgb(v, v, v);
}

std::optional<Color> parse_color(std::string_view t) {
    if (t.empty()) return std::nullopt;
    if (t == "default") return Color::terminal_default();
    if (t[0] == '#') {
        if (t.size() == 7 || t.size() == 4) {
            int v[6];
            for (size_t i = 1; i < t.size(); ++i) {
                v[i - 1] = hex(t[i]);
                if (v[i - 1] < 0) return std::nullopt;
            }
            // Times 17 doubles the digit: 'a' is 10, and 170 is 0xaa, so "#abc" equals "#aabbcc".
            if (t.size() == 4)
                return Color::rgb(static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17),
                                  static_cast<uint8_t>(v[2] * 17));
            return Color::rgb(static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
                              static_cast<uint8_t>(v[4] * 16 + v[5]));
        }
        return std::nullopt;
    }
    auto inside = [&](std::string_view prefix) -> std::optional<std::string_view> {
        // The size check demands at least one character between the brackets, so "rgb()" is no
        // colour.
        if (t.size() > prefix.size() + 1 && t.substr(0, prefix.size()) == prefix && t.back() == ')')
            return t.substr(prefix.size(), t.size() - prefix.size() - 1);
        return std::nullopt;
    };
    if (auto body = inside("rgb(")) {
        int v[3];
        std::string_view rest = *body;
        for (int i = 0; i < 3; ++i) {
            auto comma = rest.find(',');
            // A comma must follow the first two numbers and not the third, which rejects both
            // "1,2" and "1,2,3,4".
            if ((i < 2) != (comma != std::string_view::npos)) return std::nullopt;
            if (!parse_int(rest.substr(0, comma), v[i]) || v[i] < 0 || v[i] > 255) return std::nullopt;
            if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
        }
        return Color::rgb(static_cast<uint8_t>(v[0]), static_cast<uint8_t>(v[1]), static_cast<uint8_t>(v[2]));
    }
    if (auto body = inside("color(")) {
        int v = 0;
        if (!parse_int(*body, v) || v < 0 || v > 255) return std::nullopt;
        return Color::indexed(static_cast<uint8_t>(v));
    }
    bool bright = false;
    if (t.substr(0, 7) == "bright_") {
        bright = true;
        t.remove_prefix(7);
    }
    // "grey" is the same entry as "bright_black"; "bright_grey" does not exist.
    if (!bright && t == "grey") return Color::indexed(8);
    for (size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == t) return Color::indexed(static_cast<uint8_t>(i + (bright ? 8 : 0)));
    return std::nullopt;
}

std::optional<uint16_t> parse_attr(std::string_view n) {
    if (n == "bold" || n == "b") return kBold;
    if (n == "dim") return kDim;
    if (n == "italic" || n == "i") return kItalic;
    if (n == "underline" || n == "u") return kUnderline;
    if (n == "blink") return kBlink;
    if (n == "reverse") return kReverse;
    if (n == "strike" || n == "s" || n == "strikethrough") return kStrike;
    return std::nullopt;
}

uint32_t link_id(std::string_view url) {
    if (url.empty()) return 0;
    auto& t = links();
    std::string key(url);
    auto it = t.ids.find(key);
    if (it != t.ids.end()) return it->second;
    // Taken before the push, when the size is still the index the new entry will get.
    auto id = static_cast<uint32_t>(t.urls.size());
    t.urls.push_back(key);
    t.ids.emplace(std::move(key), id);
    return id;
}

const std::string& link_url(uint32_t id) {
    auto& t = links();
    // An id that was never handed out gives the same entry as 0.
    return id < t.urls.size() ? t.urls[id] : t.urls[0];
}

StyleParse parse_style(std::string_view text) {
    StyleParse out;
    bool background = false;
    size_t p = 0;
    while (p < text.size()) {
        while (p < text.size() && text[p] == ' ') ++p;
        if (p >= text.size()) break;
        size_t e = text.find(' ', p);
        if (e == std::string_view::npos) e = text.size();
        // A word ends at the next space, so a colour here has to be written without any, as in
        // "rgb(1,2,3)".
        std::string_view word = text.substr(p, e - p);
        p = e;
        // "link=url" holds its target; after a bare "link" or "link=" the next word is the target.
        if (word.substr(0, 5) == "link=" || word == "link") {
            std::string_view url;
            if (word.size() > 5) {
                url = word.substr(5);
            } else {
                while (p < text.size() && text[p] == ' ') ++p;
                size_t e2 = text.find(' ', p);
                if (e2 == std::string_view::npos) e2 = text.size();
                url = text.substr(p, e2 - p);
                p = e2;
            }
            if (url.empty()) {
                out.error = "link without a target";
                return out;
            }
            out.style.link = link_id(url);
            continue;
        }
        if (word == "on") {
            // Stays set until a colour uses it up: in "white on blue", white goes to `fg` and blue
            // to `bg`.
            background = true;
            continue;
        }
        if (word == "none" || word == "not") continue;
        // After "on" an attribute is not accepted, so "on bold" falls through to the error below.
        if (auto a = parse_attr(word); a && !background) {
            out.style.attrs |= *a;
            continue;
        }
        if (auto c = parse_color(word)) {
            (background ? out.style.bg : out.style.fg) = *c;
            background = false;
            continue;
        }
        out.error = "unknown style word '" + std::string(word) + "'";
        return out;
    }
    // Catches an "on" still waiting at the end of the text, as in "red on".
    if (background) out.error = "'on' without a colour";
    return out;
}

}  // namespace mrn::tui
