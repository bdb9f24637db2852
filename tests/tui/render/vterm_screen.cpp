/*
 * Runs terminal output through libvterm and checks the resulting screen against a CellBuffer.
 * Bytes go in through write(), cell() reads single cells back, and compare() puts both sides into
 * the same textual form and describes the first difference. The emulator keeps its state between
 * writes, so successive updates add up as on a real terminal.
 */
#include "render/vterm_screen.h"

namespace mrn::tui::test {
namespace {

// Picks the length by range: U+00E9 is below 0x800 and gives C3 A9.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string color_name(const VTermColor& c, bool bg) {
    // Tested first, since a default colour in libvterm also carries an ordinary colour value.
    if (bg ? VTERM_COLOR_IS_DEFAULT_BG(&c) : VTERM_COLOR_IS_DEFAULT_FG(&c)) return "default";
    if (VTERM_COLOR_IS_INDEXED(&c)) return "i" + std::to_string(c.indexed.idx);
    return "rgb(" + std::to_string(c.rgb.red) + "," + std::to_string(c.rgb.green) + "," + std::to_string(c.rgb.blue) +
           ")";
}

// Must spell colours exactly as color_name does, because compare() matches the strings.
std::string expect_name(const Color& c) {
    switch (c.kind) {
        case Color::Kind::Unset:
        case Color::Kind::Default:
            return "default";
        case Color::Kind::Indexed:
            // An indexed colour keeps its index in r.
            return "i" + std::to_string(c.r);
        case Color::Kind::Rgb:
            return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
    }
    return "?";
}

}  // namespace

VtermScreen::VtermScreen(int width, int height) : width_(width), height_(height) {
    // libvterm takes rows before columns.
    vt_ = vterm_new(height, width);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
}

// The screen belongs to vt_ and is freed with it.
VtermScreen::~VtermScreen() { vterm_free(vt_); }

void VtermScreen::write(const std::string& bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

void VtermScreen::resize(int width, int height) {
    width_ = width;
    height_ = height;
    vterm_set_size(vt_, height, width);
}

VTermScreenCell VtermScreen::cell(int x, int y) const {
    VTermScreenCell c{};
    // VTermPos is row first, hence y before x.
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
    return c;
}

std::string VtermScreen::text_at(int x, int y) const {
    auto c = cell(x, y);
    std::string out;
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i) append_utf8(out, c.chars[i]);
    // A cell never written has no characters; it counts as a space, like a blank buffer cell.
    return out.empty() ? " " : out;
}

std::string VtermScreen::compare(const CellBuffer& b) const {
    for (int y = 0; y < b.height(); ++y) {
        for (int x = 0; x < b.width(); ++x) {
            const Cell& want = b.at(x, y);
            // The second column of a wide glyph; the width check on its first column covers it.
            if (want.width == 0) continue;
            auto got = cell(x, y);
            std::string where = "cell " + std::to_string(x) + "," + std::to_string(y) + ": ";
            if (text_at(x, y) != want.text) return where + "text '" + text_at(x, y) + "' != '" + want.text + "'";
            if (got.width != want.width) return where + "width";
            if ((got.attrs.bold != 0) != ((want.style.attrs & kBold) != 0)) return where + "bold";
            if ((got.attrs.italic != 0) != ((want.style.attrs & kItalic) != 0)) return where + "italic";
            // libvterm stores an underline style here, so any nonzero value counts as underlined.
            if ((got.attrs.underline != 0) != ((want.style.attrs & kUnderline) != 0)) return where + "underline";
            if ((got.attrs.reverse != 0) != ((want.style.attrs & kReverse) != 0)) return where + "reverse";
            if ((got.attrs.strike != 0) != ((want.style.attrs & kStrike) != 0)) return where + "strike";
            if (color_name(got.fg, false) != expect_name(want.style.fg))
                return where + "fg " + color_name(got.fg, false) + " != " + expect_name(want.style.fg);
            if (color_name(got.bg, true) != expect_name(want.style.bg))
                return where + "bg " + color_name(got.bg, true) + " != " + expect_name(want.style.bg);
        }
    }
    // An empty string means that every compared cell matched.
    return {};
}

}  // namespace mrn::tui::test
