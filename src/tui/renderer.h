#pragma once

#include <functional>
#include <optional>
#include <string>

#include "tui/cell_buffer.h"

namespace mrn::tui {

enum class ColorMode { None, Basic16, Indexed256, TrueColor };

struct TerminalCaps {
    ColorMode colors = ColorMode::Indexed256;
    bool hyperlinks = true;
};

// What the terminal supports, from TERM, COLORTERM and NO_COLOR as given by
// `getenv` (so that tests can pass their own environment).
TerminalCaps detect_caps(const std::function<const char*(const char*)>& getenv);

// Colour conversions used when the terminal offers fewer colours.
uint8_t rgb_to_256(uint8_t r, uint8_t g, uint8_t b);
uint8_t rgb_to_16(uint8_t r, uint8_t g, uint8_t b);

// Turns cell buffers into terminal output. Only cells that differ from the
// previous frame are written.
class Renderer {
public:
    explicit Renderer(TerminalCaps caps = {}) : caps_(caps) {}

    void set_caps(TerminalCaps caps) { caps_ = caps; }
    [[nodiscard]] const TerminalCaps& caps() const { return caps_; }

    // Bytes that turn the screen showing `prev` into `next`. Without `prev`
    // (first frame, after a resize or a resume) the whole screen is drawn.
    // `cursor` is where the (hidden) cursor is left, for input methods.
    std::string frame(const CellBuffer* prev, const CellBuffer& next,
                      std::optional<std::pair<int, int>> cursor = std::nullopt) const;

    // SGR sequence for `style` starting from all attributes off.
    [[nodiscard]] std::string sgr(const Style& style) const;

private:
    void color_params(std::string& out, const Color& c, bool background) const;
    TerminalCaps caps_;
};

}  // namespace mrn::tui
