#pragma once

// What the window is doing, as the status row, the window title and the
// notifications tell it: the line that runs (or the reply to a tool
// request), what kind of work it is, since when, and how a command ended.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace mrn::app {

struct LineActivity {
    enum class Kind {
        // A command through the shell or on the terminal, or on hosts (a
        // fleet line).
        command,
        // A question the model answers, or its answer to a tool reply.
        answer,
    };
    // The line as submitted.
    std::string line;
    Kind kind = Kind::answer;
    // On the application's clock (tui::App::now()).
    std::chrono::steady_clock::time_point started{};
    // The exit status of a command, once its status line was shown.
    std::optional<int> exit_code;
    // It was stopped (ctrl+c).
    bool interrupted = false;
};

// `text` on one row of at most `cells` cells: line breaks as blanks, an
// ellipsis where it was cut.
std::string one_row(std::string_view text, int cells);

// The exit status in a command's status line ("[命令完成] 退出码: 0",
// "[命令失败] 退出码: 2"), if `chunk` is one.
std::optional<int> exit_code_in_status(std::string_view chunk);

// "12s", "3m05s", "1h02m".
std::string format_elapsed(std::chrono::steady_clock::duration elapsed);

}  // namespace mrn::app
