/*
 * Works out what the terminal can show, converts colours down to that level and turns the
 * difference between two cell buffers into one string of escape sequences. A Renderer holds the
 * TerminalCaps; frame scans the cells and calls sgr when the pen changes, and sgr calls
 * color_params, which falls back on rgb_to_256 or rgb_to_16. frame keeps its pen, cursor and link
 * state in locals, so a call starts from an unknown cursor and relies on prev being what the
 * screen shows.
 */
#include "tui/renderer.h"

#include <cstring>
#include <string_view>

namespace mrn::tui {
namespace {

bool has(const char* v, std::string_view what) {
    return v != nullptr && std::string_view(v).find(what) != std::string_view::npos;
}

// Squared distance with green weighted most and blue least. It is at most 255 * 255 * 9 = 585225,
// so it fits an int; it is meant for comparing with other results of dist.
int dist(const Color& a, uint8_t r, uint8_t g, uint8_t b) {
    int dr = a.r - r, dg = a.g - g, db = a.b - b;
    return dr * dr * 3 + dg * dg * 4 + db * db * 2;
}

void append_int(std::string& out, int v) { out += std::to_string(v); }

void move_to(std::string& out, int x, int y) {
    out += "\x1b[";
    append_int(out, y + 1);
    out += ';';
    append_int(out, x + 1);
    out += 'H';
}

std::string clean_url(const std::string& url) {
    std::string out;
    for (char c : url)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
    return out;
}

}  // namespace

TerminalCaps detect_caps(const std::function<const char*(const char*)>& getenv) {
    TerminalCaps caps;
    const char* term = getenv("TERM");
    const char* colorterm = getenv("COLORTERM");
    std::string_view t = term ? term : "";
    // COLORTERM is asked first because TERM often names only 256 colours on terminals that can do
    // true colour.
    if (has(colorterm, "truecolor") || has(colorterm, "24bit")) {
        caps.colors = ColorMode::TrueColor;
    } else if (has(term, "256color") || has(term, "direct")) {
        caps.colors = has(term, "direct") ? ColorMode::TrueColor : ColorMode::Indexed256;
    } else {
        caps.colors = ColorMode::Basic16;
    }
    // This check and the next come last so that they override whatever was found above; an empty
    // NO_COLOR does not count.
    if (t == "dumb") caps.colors = ColorMode::None;
    const char* no_color = getenv("NO_COLOR");
    if (no_color != nullptr && *no_color != '\0') caps.colors = ColorMode::None;
    // The Linux console and GNU screen print OSC 8 as text; others skip
    // what they do not know.
    caps.hyperlinks = !(t == "linux" || t == "dumb" || t.empty() ||
                        (t.substr(0, 6) == "screen" && getenv("TMUX") == nullptr));
    return caps;
}

uint8_t rgb_to_256(uint8_t r, uint8_t g, uint8_t b) {
    // The first two thresholds lie about halfway between the cube's levels 0, 95 and 135; from
    // there the levels are 40 apart. For (255, 128, 0) the levels are 5, 2 and 0, so cube is 16 +
    // 180 + 12 = 208.
    auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
    int lr = level(r), lg = level(g), lb = level(b);
    int cube = 16 + 36 * lr + 6 * lg + lb;
    Color cc = palette_rgb(static_cast<uint8_t>(cube));
    int avg = (r + g + b) / 3;
    // The grey ramp has 24 steps, so gi stays within 0 to 23: an average of 127 gives 12, hence
    // grey 244.
    int gi = avg > 238 ? 23 : std::max(0, (avg - 3) / 10);
    auto grey = static_cast<uint8_t>(232 + gi);
    Color gc = palette_rgb(grey);
    // On a tie the cube colour is kept.
    return dist(gc, r, g, b) < dist(cc, r, g, b) ? grey : static_cast<uint8_t>(cube);
}

uint8_t rgb_to_16(uint8_t r, uint8_t g, uint8_t b) {
    int best = 0;
    // Larger than any dist result, so entry 0 is always taken first; the strict comparison then
    // keeps the lowest index on ties.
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

void Renderer::color_params(std::string& out, const Color& c, bool bg) const {
    if (caps_.colors == ColorMode::None) return;
    if (c.kind == Color::Kind::Unset || c.kind == Color::Kind::Default) return;
    int index = -1;
    if (c.kind == Color::Kind::Rgb) {
        if (caps_.colors == ColorMode::TrueColor) {
            out += bg ? ";48;2;" : ";38;2;";
            append_int(out, c.r);
            out += ';';
            append_int(out, c.g);
            out += ';';
            append_int(out, c.b);
            return;
        }
        index = caps_.colors == ColorMode::Indexed256 ? rgb_to_256(c.r, c.g, c.b) : rgb_to_16(c.r, c.g, c.b);
    } else {
        // For a palette colour r holds the index; its red, green and blue come from palette_rgb
        // when 16 colours cannot express it.
        index = c.r;
        if (index >= 16 && caps_.colors == ColorMode::Basic16) {
            Color p = palette_rgb(static_cast<uint8_t>(index));
            index = rgb_to_16(p.r, p.g, p.b);
        }
    }
    if (index < 8) {
        out += ';';
        append_int(out, (bg ? 40 : 30) + index);
    } else if (index < 16) {
        out += ';';
        append_int(out, (bg ? 100 : 90) + index - 8);
    } else {
        out += bg ? ";48;5;" : ";38;5;";
        append_int(out, index);
    }
}

std::string Renderer::sgr(const Style& s) const {
    std::string out = "\x1b[0";
    if (s.attrs & kBold) out += ";1";
    if (s.attrs & kDim) out += ";2";
    if (s.attrs & kItalic) out += ";3";
    if (s.attrs & kUnderline) out += ";4";
    if (s.attrs & kBlink) out += ";5";
    if (s.attrs & kReverse) out += ";7";
    if (s.attrs & kStrike) out += ";9";
    color_params(out, s.fg, false);
    color_params(out, s.bg, true);
    out += 'm';
    return out;
}

std::string Renderer::frame(const CellBuffer* prev, const CellBuffer& next,
                            std::optional<std::pair<int, int>> cursor) const {
    std::string out;
    bool full = prev == nullptr || prev->size() != next.size();
    if (full) out += "\x1b[0m\x1b[2J";
    int cx = -1, cy = -1;  // known cursor position, -1 when unknown
    // Null until the first style is written, then pointing at pen: it tells whether pen is valid
    // and whether a final reset is due.
    const Style* cur_style = nullptr;
    Style pen;
    uint32_t link = 0;
    bool any = false;
    for (int y = 0; y < next.height(); ++y) {
        for (int x = 0; x < next.width(); ++x) {
            const Cell& c = next.at(x, y);
            if (!full) {
                bool same = prev->at(x, y) == c;
                // A changed second half redraws its first half.
                if (same && c.width == 2 && x + 1 < next.width() && !(prev->at(x + 1, y) == next.at(x + 1, y)))
                    same = false;
                if (same) continue;
            }
            int lead = x;
            if (c.width == 0) {
                if (x > 0 && next.at(x - 1, y).width == 2) {
                    lead = x - 1;
                } else {
                    // An orphan second half: show a blank.
                    if (cx != x || cy != y) move_to(out, x, y);
                    if (!cur_style || !(pen == c.style)) {
                        out += sgr(c.style);
                        pen = c.style;
                        cur_style = &pen;
                    }
                    out += ' ';
                    cx = x + 1;
                    cy = y;
                    continue;
                }
            }
            const Cell& lc = next.at(lead, y);
            if (!any) {
                any = true;
                if (!full) out += "\x1b[?2026h";
            }
            if (cx != lead || cy != y) move_to(out, lead, y);
            // The link is left out of this comparison because it has its own sequence; a cell
            // differing only in link needs no new SGR.
            if (!cur_style || !(pen.fg == lc.style.fg && pen.bg == lc.style.bg && pen.attrs == lc.style.attrs)) {
                out += sgr(lc.style);
                pen = lc.style;
                cur_style = &pen;
            }
            uint32_t want = caps_.hyperlinks ? lc.style.link : 0;
            if (want != link) {
                out += "\x1b]8;;";
                if (want != 0) out += clean_url(link_url(want));
                out += "\x1b\\";
                link = want;
            }
            out += lc.text.empty() ? std::string(" ") : lc.text;
            int adv = lc.width == 2 ? 2 : 1;
            cx = lead + adv;
            cy = y;
            if (lc.ambiguous || cx >= next.width()) cx = -1;  // do not trust the terminal's count
            // Skip the second half just drawn. When the scan came in through the second half, x
            // already has this value.
            if (lc.width == 2) x = lead + 1;
        }
    }
    if (link != 0) out += "\x1b]8;;\x1b\\";
    if (cur_style) out += "\x1b[0m";
    // Moved after all drawing, which leaves the cursor wherever the last cell ended, and before
    // the synchronized update closes, so both appear together.
    if (cursor) move_to(out, cursor->first, cursor->second);
    if (any && !full) out += "\x1b[?2026l";
    if (full && !any && cursor) return out;
    return out;
}

}  // namespace mrn::tui
