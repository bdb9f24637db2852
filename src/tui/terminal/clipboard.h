#pragma once

// Copying to the system clipboard through the terminal (OSC 52): works over
// SSH and inside tmux (with `set-clipboard on`), needs no X display, and a
// terminal that does not know the sequence ignores it.

#include <string>
#include <string_view>

namespace mrn::tui {

// Largest text sent in one OSC 52 sequence; terminals drop longer ones.
inline constexpr size_t MAX_CLIPBOARD_BYTES = size_t{1} << 20;

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);

// ESC ] 52 ; c ; <base64 of text> BEL: sets the clipboard selection.
std::string osc52_sequence(std::string_view text);

}  // namespace mrn::tui
