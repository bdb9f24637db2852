#pragma once

// Runs what the user started, one at a time: a submitted line (a command or
// a question) or the reply to a tool request. It owns `processing`, which
// only the task that set it clears.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "app/terminal/activity.h"
#include "core/process.h"
#include "core/task_set.h"
#include "tool/shell_session.h"

namespace mrn::tui {
class App;
}

namespace mrn::log {
class Logger;
}

namespace mrn::app {

class ClientSession;
class FocusableContainer;
class StreamView;
class ReplyStream;

class LineRunner {
public:
    static constexpr std::string_view NO_RESPONSE_TEXT = "没有收到响应，请检查网络连接或稍后重试";

    // `after_line` runs when a line has been handled while the application
    // still runs (the terminal puts the focus back on its input).
    LineRunner(tui::App& app, ClientSession& session, StreamView& view, log::Logger& logger,
               std::function<void()> after_line);

    // A line or a reply is being handled.
    [[nodiscard]] bool processing() const { return processing_; }
    // Starts handling `line`; false (and nothing started) while busy.
    bool start_line(std::string line);
    // Starts `reply` as the work in progress; processing until it ends.
    void start_reply(asio::awaitable<void> reply);
    // Cancels what runs; gives how many tasks were cancelled.
    size_t cancel_all();
    // The work in progress was cancelled and has not ended yet (a child
    // that ignores SIGTERM gets a few seconds).
    [[nodiscard]] bool stopping() const { return owner_ && stopped_ == owner_; }
    [[nodiscard]] size_t running() const { return tasks_.size(); }
    // The working directory and environment the lines share.
    [[nodiscard]] tool::ShellSession& shell() { return shell_; }
    [[nodiscard]] const tool::ShellSession& shell() const { return shell_; }
    // The work in progress, while processing.
    [[nodiscard]] const std::optional<LineActivity>& activity() const { return activity_; }
    // Called when work starts (`ended` false) and when it has ended (true).
    std::function<void(const LineActivity& activity, bool ended)> on_activity;

private:
    core::TaskId start(asio::awaitable<void> work, LineActivity activity);
    void _task_done_callback(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error);
    // One submitted line, from the first chunk to the final scroll.
    asio::awaitable<void> _process_command(std::string line);
    // Renders the whole processing of one line; whether any chunk arrived.
    asio::awaitable<bool> _handle_command_stream(std::string user_input);
    // Runs `command` on the real terminal, the window stepped aside
    // meanwhile; its exit status. The time it takes does not count against
    // the stream's limits.
    asio::awaitable<int> _run_on_terminal(std::string script, core::ShellContext context, ReplyStream& stream);

    tui::App& app_;
    ClientSession& session_;
    StreamView& view_;
    log::Logger& logger_;
    std::function<void()> after_line_;
    core::TaskSet tasks_;
    tool::ShellSession shell_;
    bool processing_ = false;
    // The task that set `processing`.
    std::optional<core::TaskId> owner_;
    // The owner when cancel_all() last ran.
    std::optional<core::TaskId> stopped_;
    std::optional<LineActivity> activity_;
    // The line of the last work (a tool reply goes on with it).
    std::string last_line_;
};

}  // namespace mrn::app
