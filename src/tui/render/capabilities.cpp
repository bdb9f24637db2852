/*
 * Works out from environment variables which colours and extra sequences a terminal takes, and
 * reduces RGB colours to palette indexes for terminals with fewer colours. detect_caps reads the
 * variables through the caller's getenv and leaves the hyperlink question to shows_hyperlinks.
 * Both conversions compare palette_rgb entries with the wanted colour by the weighted distance in
 * dist. Nothing is kept between calls.
 */
#include "tui/render/capabilities.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "tui/text/style.h"

namespace mrn::tui {
namespace {

bool has(const char* v, std::string_view what) {
    return v != nullptr && std::string_view(v).find(what) != std::string_view::npos;
}

// Squared distance with green weighted most and blue least. It is at most 255 * 255 * 9 = 585225,
// so an int holds it; only comparisons use it, so no root is taken.
int dist(const Color& a, uint8_t r, uint8_t g, uint8_t b) {
    int dr = a.r - r, dg = a.g - g, db = a.b - b;
    return dr * dr * 3 + dg * dg * 4 + db * db * 2;
}

// "3.4", "3.3a", "next-3.5": the major and minor number, or nothing.
std::optional<std::pair<int, int>> version_of(std::string_view v) {
    if (v.starts_with("next-")) v.remove_prefix(5);
    int major = 0;
    int minor = 0;
    size_t i = 0;
    // Reads at most six digits, which keeps the int from overflowing, and fails when there are
    // none. The index i is shared, so the second call goes on after the dot.
    auto number = [&](int& out) {
        const size_t from = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - from < 6) out = out * 10 + (v[i++] - '0');
        return i > from;
    };
    if (!number(major) || i >= v.size() || v[i] != '.') return std::nullopt;
    ++i;
    if (!number(minor)) return std::nullopt;
    return std::pair{major, minor};
}

}  // namespace

bool shows_hyperlinks(const std::function<const char*(const char*)>& getenv) {
    const char* term = getenv("TERM");
    const std::string_view t = term ? term : "";
    // The Linux console prints OSC 8 as text, a dumb terminal shows no
    // escape at all.
    if (t.empty() || t == "dumb" || t == "linux" || t.starts_with("linux-")) return false;
    // Must come before the check for screen below: TERM inside tmux is often a screen-256color
    // too.
    if (getenv("TMUX") != nullptr) {
        // tmux passes hyperlinks on from 3.4; it says its version to the
        // programs inside it.
        const char* program = getenv("TERM_PROGRAM");
        const char* version = getenv("TERM_PROGRAM_VERSION");
        if (program == nullptr || std::string_view(program) != "tmux" || version == nullptr) return false;
        const auto v = version_of(version);
        // Compares two numbers, not a decimal: "3.10" gives {3, 10} and passes, "3.3a" gives {3,
        // 3} and fails.
        return v && (v->first > 3 || (v->first == 3 && v->second >= 4));
    }
    // GNU screen drops them (it sets STY in its windows).
    if (getenv("STY") != nullptr || t.starts_with("screen")) return false;
    // Other terminals show them or skip what they do not know.
    return true;
}

TerminalCaps detect_caps(const std::function<const char*(const char*)>& getenv) {
    TerminalCaps caps;
    const char* term = getenv("TERM");
    const char* colorterm = getenv("COLORTERM");
    std::string_view t = term ? term : "";
    if (has(colorterm, "truecolor") || has(colorterm, "24bit")) {
        caps.colors = ColorMode::TrueColor;
    } else if (has(term, "256color") || has(term, "direct")) {
        caps.colors = has(term, "direct") ? ColorMode::TrueColor : ColorMode::Indexed256;
    } else {
        caps.colors = ColorMode::Basic16;
    }
    // This and NO_COLOR come last so that they override even COLORTERM. An empty NO_COLOR counts
    // as unset.
    if (t == "dumb") caps.colors = ColorMode::None;
    const char* no_color = getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') caps.colors = ColorMode::None;
    caps.hyperlinks = shows_hyperlinks(getenv);
    caps.synchronized_output = !(t == "linux" || t == "dumb" || t.empty());
    caps.dumb = t == "dumb";
    return caps;
}

uint8_t rgb_to_256(uint8_t r, uint8_t g, uint8_t b) {
    // The limits lie halfway between the cube steps 0, 95, 135, 175, 215 and 255: 114 gives 1, 115
    // gives (115 - 35) / 40 = 2.
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    int lr = level(r), lg = level(g), lb = level(b);
    int cube = 16 + 36 * lr + 6 * lg + lb;
    Color cc = palette_rgb(static_cast<uint8_t>(cube));
    int avg = (r + g + b) / 3;
    // The 24 greys run from 8 to 238 in steps of 10: an average of 128 gives 125 / 10 = 12, index
    // 244.
    int gi = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
    auto grey = static_cast<uint8_t>(232 + gi);
    Color gc = palette_rgb(grey);
    // On a tie the cube colour wins.
    return dist(gc, r, g, b) < dist(cc, r, g, b) ? grey : static_cast<uint8_t>(cube);
}

uint8_t rgb_to_16(uint8_t r, uint8_t g, uint8_t b) {
    int best = 0;
    // Larger than any result of dist, so entry 0 is taken first; a tie keeps the lower index.
    int best_d = 1 << 30;
    for (int i = 0; i < 16; ++i) {
        int d = dist(palette_rgb(static_cast<uint8_t>(i)), r, g, b);
        if (d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

}  // namespace mrn::tui
