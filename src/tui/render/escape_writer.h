#pragma once

#include <string>
#include <string_view>

#include "tui/render/capabilities.h"
#include "tui/text/style.h"

namespace mrn::tui {

// The escape sequences of one frame: cursor moves, SGR attributes and
// colours adapted to the terminal's capabilities, and OSC 8 hyperlinks.
class EscapeWriter {
public:
    explicit EscapeWriter(TerminalCaps caps = {}) : caps_(caps) {}

    void set_caps(TerminalCaps caps) { caps_ = caps; }
    [[nodiscard]] const TerminalCaps& caps() const { return caps_; }

    // SGR sequence for `style` starting from all attributes off.
    [[nodiscard]] std::string sgr(const Style& style) const;
    // CUP to column `x`, row `y` (both from 0).
    static void move_to(std::string& out, int x, int y);
    // Opens the hyperlink `url` (closes the current one when empty).
    static void hyperlink(std::string& out, const std::string& url);
    // Whether `url` may become a terminal hyperlink: only http, https and
    // mailto ones; a click on a file: or javascript: one would open what
    // an answer chose. The others are shown as text.
    static bool linkable(std::string_view url);

private:
    void color_params(std::string& out, const Color& c, bool background) const;
    TerminalCaps caps_;
};

}  // namespace mrn::tui
