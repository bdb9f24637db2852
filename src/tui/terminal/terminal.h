#pragma once

#include <memory>
#include <string_view>

#include "tui/render/geometry.h"
#include "tui/render/renderer.h"

namespace mrn::tui {

// The controlling terminal in full-screen mode: raw input, alternate
// screen, hidden cursor, bracketed paste and mouse-wheel reports. The
// terminal is restored by the destructor, by suspend(), and from the
// process-wide emergency path (fatal signals, std::terminate, exit) that
// restore_terminal_now() implements with async-signal-safe calls only.
class Terminal {
public:
    // Opens /dev/tty (falling back to standard input and output); throws
    // std::runtime_error when there is no terminal.
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    void enter();  // raw mode and full-screen modes on
    void leave();  // everything back as it was
    // enter(), also when entered already: a shell puts its own modes back
    // while this program is stopped from outside (SIGSTOP), and does not
    // give ours back when it goes on. The screen is cleared.
    void reassert();
    [[nodiscard]] bool active() const { return active_; }

    [[nodiscard]] Size size() const;
    [[nodiscard]] int input_fd() const { return in_fd_; }
    [[nodiscard]] const TerminalCaps& caps() const { return caps_; }

    // Writes all of `bytes`, waiting while the terminal is busy.
    void write(std::string_view bytes) const;

private:
    int in_fd_ = -1;
    int out_fd_ = -1;
    bool own_fd_ = false;
    bool active_ = false;
    TerminalCaps caps_;
};

// Puts the terminal back from any context (signal handler included).
void restore_terminal_now();

}  // namespace mrn::tui
