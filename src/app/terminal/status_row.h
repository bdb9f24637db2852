#pragma once

// The status row above the input line: which backend, model and agent
// answer, the working directory, and while work runs a spinner with what
// runs and for how long. Its timer runs only while work runs.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tui/tree/widget.h"

namespace mrn::app {

// What the row shows, gathered when it paints.
struct StatusFacts {
    std::string backend;    // "OpenAI" or "Mirrane"
    std::string model;      // empty when the backend has none of its own
    std::string agent;      // the agent's name, or "智能问答"
    std::string directory;  // shortened with ~
    // What runs ("运行中 make", "回答中") or waits ("等待确认"); empty
    // when idle.
    std::string activity;
    // Since when it runs (on the application's clock); none for waiting.
    std::optional<std::chrono::steady_clock::time_point> since;
    // The output view is scrolled back and new output came below it.
    bool new_output = false;
};

// `path` with the home directory as "~".
std::string shorten_home(const std::string& path, const std::string& home);

// The row's text in `width` cells: the facts on the left (cut with an
// ellipsis when needed), the activity (with `spinner` and the time that
// passed) or `hint` on the right, and after it at the right end the mark of
// new output below (FocusableContainer::NEW_OUTPUT_MARK), whole as long as
// they fit.
std::string format_status(const StatusFacts& facts, std::chrono::steady_clock::time_point now, std::string_view spinner,
                          std::string_view hint, int width);

class StatusRow : public tui::Widget {
public:
    static constexpr std::string_view ID = "status-row";
    static constexpr auto TICK = std::chrono::milliseconds(200);
    using Probe = std::function<StatusFacts()>;

    explicit StatusRow(Probe probe);
    // Work started or ended: the spinner's timer runs only in between.
    void work_changed(bool running);
    // Shows `text` in place of the activity for `duration`.
    void show_hint(std::string text, std::chrono::milliseconds duration);
    [[nodiscard]] bool spinning() const { return timer_.has_value(); }
    // The text as painted last.
    [[nodiscard]] const std::string& shown() const { return shown_; }

    int content_height(int) override { return 1; }
    void paint_content(tui::CellBuffer& buf, const tui::Rect& clip) override;
    void on_unmount() override;

private:
    Probe probe_;
    std::optional<tui::TimerId> timer_;
    unsigned ticks_ = 0;
    std::string hint_;
    std::chrono::steady_clock::time_point hint_until_{};
    std::string shown_;
};

}  // namespace mrn::app
