/*
 * Builds the escape sequences for cursor moves, styles and links as plain strings. sgr writes the
 * attributes and lets color_params add both colours, reduced to what the stored capabilities
 * allow. Links are separate from styles: hyperlink encodes the address but does not judge it, so
 * callers ask linkable first.
 */
#include "tui/render/escape_writer.h"

namespace mrn::tui {
namespace {

void append_int(std::string& out, int v) { out += std::to_string(v); }

}  // namespace

// The terminal counts from 1 and wants the row first: x 4, y 0 gives "\x1b[1;5H".
void EscapeWriter::move_to(std::string& out, int x, int y) {
    out += "\x1b[";
    append_int(out, y + 1);
    out += ';';
    append_int(out, x + 1);
    out += 'H';
}

void EscapeWriter::hyperlink(std::string& out, const std::string& url) {
    out += "\x1b]8;;";
    // The link goes out as a URI: every byte but printable ASCII
    // percent-encoded. Control characters, C1 ones in UTF-8 (U+009C, U+009D)
    // included, would end the sequence early or start another.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : url) {
        const auto b = static_cast<unsigned char>(c);
        // A percent sign passes unchanged, so an address that is already encoded is not encoded
        // twice. A space becomes %20.
        if (b > 0x20 && b < 0x7f) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
    }
    out += "\x1b\\";
}

bool EscapeWriter::linkable(std::string_view url) {
    const size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    // Lower-cased before comparing, so "HTTPS:" passes as well; without a colon there is no scheme
    // and the answer is no.
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Each part begins with a semicolon, so the caller must have opened the sequence with a first
// parameter, as sgr does with 0.
void EscapeWriter::color_params(std::string& out, const Color& c, bool bg) const {
    if (caps_.colors == ColorMode::None) return;
    // Adding nothing leaves the terminal's own colour, because the leading 0 has just reset it.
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
        // A palette colour keeps its index in r.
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
        // Index 9 gives 90 + 9 - 8 = 91 as foreground and 101 as background.
        append_int(out, (bg ? 100 : 90) + index - 8);
    } else {
        out += bg ? ";48;5;" : ";38;5;";
        append_int(out, index);
    }
}

std::string EscapeWriter::sgr(const Style& s) const {
    // Starting with a reset makes the result independent of the style before it: bold with palette
    // colour 1 as foreground gives "\x1b[0;1;31m".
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

}  // namespace mrn::tui
