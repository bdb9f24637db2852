#pragma once

// The output area as the streams see it: adding lines, the tools' progress
// lines (which outlive a stream), the user's text for a failure, and the
// limits that every stream of the terminal gets (reply_stream.h renders
// one stream).

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/terminal/reply_stream.h"

namespace mrn::tui {
class App;
class Widget;
}  // namespace mrn::tui

namespace mrn::log {
class Logger;
}

namespace mrn::app {

class FocusableContainer;
class ProgressOutputLine;

class StreamView {
public:
    StreamView(tui::App& app, log::Logger& logger);

    [[nodiscard]] tui::App& app() { return app_; }
    [[nodiscard]] log::Logger& logger() { return logger_; }
    // The output area of the main screen, or null before it is composed.
    [[nodiscard]] FocusableContainer* output_container() const;
    // Adds a line at the end of the output area.
    void add_output_line(std::shared_ptr<tui::Widget> line);
    // Adds a plain line; false when there is no output area.
    bool add_output_text(std::string text);
    // Empties the output area and forgets every tool's progress line.
    void clear();
    // Tool name to the line showing its latest status. It outlives a stream
    // and is emptied only by clear().
    [[nodiscard]] const std::map<std::string, std::shared_ptr<ProgressOutputLine>>& progress_lines() const {
        return progress_lines_;
    }
    // One status message of a tool: rewrites the tool's progress line when it
    // has one (`replace`: the message replaces an earlier one of the same
    // step), else adds one; a final status ends its tracking.
    void show_progress(const std::string& content, const std::string& tool_name, bool replace,
                       FocusableContainer& output);
    // Adds "❌ " and the user's text for `error` (nothing once the
    // application has ended), followed like any output.
    void display_error(const std::exception_ptr& error);
    // Follows the output to its end (unless the user has scrolled back,
    // FocusableContainer::follow_output()) and lets the loop handle keys
    // and paint before the next chunk.
    asio::awaitable<void> scroll_to_end();

    // The limits of every stream of the terminal.
    StreamLimits limits;

private:
    tui::App& app_;
    log::Logger& logger_;
    std::map<std::string, std::shared_ptr<ProgressOutputLine>> progress_lines_;
    // When a stream last gave the loop a turn.
    std::chrono::steady_clock::time_point last_yield_{};
};

}  // namespace mrn::app
