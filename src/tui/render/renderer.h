#pragma once

#include <optional>
#include <string>
#include <utility>

#include "tui/render/capabilities.h"
#include "tui/render/cell_buffer.h"
#include "tui/render/escape_writer.h"

namespace mrn::tui {

// Turns cell buffers into terminal output. Only cells that differ from the
// previous frame are written.
class Renderer {
public:
    explicit Renderer(TerminalCaps caps = {}) : writer_(caps) {}

    void set_caps(TerminalCaps caps) { writer_.set_caps(caps); }
    [[nodiscard]] const TerminalCaps& caps() const { return writer_.caps(); }

    // Bytes that turn the screen showing `prev` into `next`. Without `prev`
    // (first frame, after a resize or a resume) the whole screen is drawn.
    // `cursor` is where the (hidden) cursor is left, for input methods.
    std::string frame(const CellBuffer* prev, const CellBuffer& next,
                      std::optional<std::pair<int, int>> cursor = std::nullopt) const;

    // SGR sequence for `style` starting from all attributes off.
    [[nodiscard]] std::string sgr(const Style& style) const { return writer_.sgr(style); }

private:
    EscapeWriter writer_;
};

}  // namespace mrn::tui
