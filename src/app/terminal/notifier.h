#pragma once

// Telling the user through the terminal window when long work ends or a tool
// waits for an answer while the window does not have the focus: the bell
// and a desktop notification (OSC 777 "notify" and OSC 9, which many
// terminals show; inside tmux wrapped for its passthrough). The window
// title (OSC 2) shows what the window does.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/terminal/activity.h"

namespace mrn::tui {
class App;
}

namespace mrn::app {

// `text` fit for a sequence: one row of at most `cells` cells, with no
// control character (C0, DEL, C1) at all.
std::string sequence_text(std::string_view text, int cells = 200);

// The bell, then the notification `body` under `title` as OSC 777 and as
// OSC 9 (each wrapped for tmux's passthrough when `in_tmux`).
std::string notification_sequence(std::string_view title, std::string_view body, bool in_tmux);

// OSC 2: the window's title.
std::string title_sequence(std::string_view title);

// The text of the notification for work that ended.
std::string ended_text(const LineActivity& activity);

class Notifier {
public:
    // Work shorter than this ends without a notification.
    static constexpr auto LONG_WORK = std::chrono::seconds(10);

    // `enabled` is asked each time (a setting the user may change).
    Notifier(tui::App& app, std::function<bool()> enabled, bool in_tmux);

    // Work ended at `now` (on the application's clock).
    void work_ended(const LineActivity& activity, std::chrono::steady_clock::time_point now);
    // A tool asks for a confirmation (or, with `parameters`, for values).
    void tool_waits(std::string_view tool, bool parameters);
    // The window title for the state `state` ("" when idle); sent only when
    // it changes.
    void show_state(std::string_view state);
    // Sends the title again (after a program had the terminal and may have
    // set its own).
    void show_state_again(std::string_view state);

private:
    void send(std::string_view body);

    tui::App& app_;
    std::function<bool()> enabled_;
    bool in_tmux_;
    std::string title_;
};

}  // namespace mrn::app
