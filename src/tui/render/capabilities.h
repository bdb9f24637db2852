#pragma once

#include <cstdint>
#include <functional>

namespace mrn::tui {

enum class ColorMode { None, Basic16, Indexed256, TrueColor };

// What the terminal can show.
struct TerminalCaps {
    ColorMode colors = ColorMode::Indexed256;
    bool hyperlinks = true;
    // DEC mode 2026 around each frame (the Linux console has none).
    bool synchronized_output = true;
    // TERM=dumb: no cursor movement at all, so no full-screen window.
    bool dumb = false;
};

// What the terminal supports, from TERM, COLORTERM and NO_COLOR as given by
// `getenv` (so that tests can pass their own environment).
TerminalCaps detect_caps(const std::function<const char*(const char*)>& getenv);

// Whether the terminal is known to show OSC 8 hyperlinks, from TERM,
// TMUX, TERM_PROGRAM and TERM_PROGRAM_VERSION (tmux's version) and STY:
// not on the Linux console, a dumb terminal, GNU screen and tmux before 3.4
// (nor a tmux that does not say its version); yes elsewhere.
bool shows_hyperlinks(const std::function<const char*(const char*)>& getenv);

// Colour conversions used when the terminal offers fewer colours.
uint8_t rgb_to_256(uint8_t r, uint8_t g, uint8_t b);
uint8_t rgb_to_16(uint8_t r, uint8_t g, uint8_t b);

}  // namespace mrn::tui
