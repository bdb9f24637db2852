#include "tui/render/capabilities.h"

#include <algorithm>
#include <string_view>

#include "tui/text/style.h"

namespace mrn::tui {
namespace {

bool has(const char* v, std::string_view what) {
    return v != nullptr && std::string_view(v).find(what) != std::string_view::npos;
}

int dist(const Color& a, uint8_t r, uint8_t g, uint8_t b) {
    int dr = a.r - r, dg = a.g - g, db = a.b - b;
    return dr * dr * 3 + dg * dg * 4 + db * db * 2;
}

}  // namespace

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
    if (t == "dumb") caps.colors = ColorMode::None;
    const char* no_color = getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') caps.colors = ColorMode::None;
    // The Linux console and GNU screen print OSC 8 as text; others skip
    // what they do not know.
    caps.hyperlinks =
        !(t == "linux" || t == "dumb" || t.empty() || (t.substr(0, 6) == "screen" && getenv("TMUX") == nullptr));
    caps.synchronized_output = !(t == "linux" || t == "dumb" || t.empty());
    caps.dumb = t == "dumb";
    return caps;
}

uint8_t rgb_to_256(uint8_t r, uint8_t g, uint8_t b) {
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    int lr = level(r), lg = level(g), lb = level(b);
    int cube = 16 + 36 * lr + 6 * lg + lb;
    Color cc = palette_rgb(static_cast<uint8_t>(cube));
    int avg = (r + g + b) / 3;
    int gi = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
    auto grey = static_cast<uint8_t>(232 + gi);
    Color gc = palette_rgb(grey);
    return dist(gc, r, g, b) < dist(cc, r, g, b) ? grey : static_cast<uint8_t>(cube);
}

uint8_t rgb_to_16(uint8_t r, uint8_t g, uint8_t b) {
    int best = 0;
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
