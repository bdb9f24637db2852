#pragma once

// The built mrn in a detached tmux session of its own server, with a
// temporary home; the test reads the screen and sends keys.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace mrn::test {

class TmuxSession {
public:
    // Starts mrn with `args` (shell words) and the extra `env` assignments;
    // when it ends, the shell prints "MRN_EXIT=<status>" and whether the
    // terminal is back in canonical mode with echo.
    explicit TmuxSession(const TempHome& home, int width = 110, int height = 32, const std::string& args = "",
                         const std::string& env = "");
    ~TmuxSession();
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    [[nodiscard]] std::string screen() const;
    // The pane's terminal modes as tmux sees them:
    // "alt=<0|1> cursor=<0|1> mouse=<any>/<button>/<standard>/<sgr>".
    [[nodiscard]] std::string modes() const;
    // The modes a program may leave behind, as tmux sees them:
    // "insert=<0|1> origin=<0|1> region=<top>-<bottom> wrap=<0|1>".
    [[nodiscard]] std::string screen_modes() const;
    // Waits until `pred` holds for the screen; false after `limit`.
    bool wait_for(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_text(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // From now on everything mrn writes to its terminal is appended to
    // `file` as well (tmux pipe-pane).
    void pipe_output(const std::string& file) const;
    // Resizes the window, as a user dragging the terminal's edge.
    void resize(int width, int height) const;
    // tmux key names ("Enter", "C-c", "Down").
    void keys(const std::vector<std::string>& names) const;
    // The process id of mrn (the child of the pane's shell), or -1.
    [[nodiscard]] int mrn_pid() const;
    // Types `text` literally.
    void type(const std::string& text) const;
    // Types `line` literally and presses Enter.
    void submit(const std::string& line) const;
    // Like submit(), then presses Enter again until the window echoes the
    // line ("> line"): a line entered while the one before is still ending
    // stays in the input, as for a user.
    void submit_accepted(const std::string& line) const;

private:
    std::vector<std::string> tmux(std::vector<std::string> args) const;
    std::string socket_;
};

// Waits until `pred` holds; false after `limit`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The 0-based row of the first screen line containing `needle`, or -1.
int row_of(const std::string& screen, const std::string& needle);

}  // namespace mrn::test
