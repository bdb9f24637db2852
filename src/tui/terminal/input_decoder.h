#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tui/terminal/events.h"

namespace mrn::tui {

// Turns terminal input bytes (xterm, tmux/screen, VT220, Linux console) into
// events. Bytes may arrive split anywhere; an incomplete sequence waits for
// more. A lone Escape also waits: call flush() when no byte followed within
// a short delay. Unknown sequences are dropped whole.
class InputDecoder {
public:
    std::vector<InputEvent> feed(std::string_view bytes);

    // True while bytes wait for the rest of a sequence.
    [[nodiscard]] bool pending() const { return !buffer_.empty() && !in_paste_; }

    // Gives up waiting: a lone Escape becomes "escape", an incomplete
    // sequence becomes alt+ what follows, or is dropped.
    std::vector<InputEvent> flush();

private:
    // Decodes one event at the start of buffer_; returns the bytes used, or
    // 0 when more input is needed.
    size_t decode_one(std::vector<InputEvent>& out, bool final);
    size_t decode_csi(std::vector<InputEvent>& out, bool final);
    std::string buffer_;
    std::string paste_;
    bool in_paste_ = false;
    // The rest of a control sequence too long to be a key, dropped as it
    // arrives: its parameter bytes, then its intermediate bytes, then the
    // final byte.
    enum class Skip { none, params, intermediates };
    Skip skip_csi_ = Skip::none;
};

// Key name for a modifier parameter of a CSI sequence ("1;5A" → 5).
std::string with_modifiers(int modifier, const std::string& name);

}  // namespace mrn::tui
