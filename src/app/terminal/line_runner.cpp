/*
 * Runs an entered line or a reply as a task on the app's io_context and keeps track of its
 * activity. start() records the activity and the owning task, and _task_done_callback clears both
 * when that task ends. For a line, _process_command wraps _handle_command_stream, which sends the
 * output to the view and lends the terminal to interactive programs through _run_on_terminal.
 * Errors of a line are shown by _process_command, while an error that escapes a task, as from a
 * reply, is shown by the callback.
 */
#include "app/terminal/line_runner.h"

#include <malloc.h>
#include <unistd.h>

#include "app/terminal/client_session.h"
#include "app/terminal/error_text.h"
#include "app/terminal/output_widgets.h"
#include "app/terminal/reply_stream.h"
#include "app/terminal/stream_view.h"
#include "backend/base.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "core/failure.h"
#include "core/failure_cause.h"
#include "core/process.h"
#include "core/text.h"
#include "log/manager.h"
#include "tool/command_processor.h"
#include "tool/line_kind.h"
#include "tui/tree/app.h"
#include "tui/tree/terminal_handoff.h"

namespace mrn::app {

LineRunner::LineRunner(tui::App& app, ClientSession& session, StreamView& view, log::Logger& logger,
                       std::function<void()> after_line)
    : app_(app),
      session_(session),
      view_(view),
      logger_(logger),
      after_line_(std::move(after_line)),
      tasks_(app.io_context().get_executor()) {}

// Does not look at processing_ itself: start_line checks it first, start_reply does not. The
// newest start takes over activity_ and owner_, so the end of an older task leaves them alone.
core::TaskId LineRunner::start(asio::awaitable<void> work, LineActivity activity) {
    processing_ = true;
    activity.started = app_.now();
    // Taken before the activity is moved away; start_reply labels its own activity with it.
    last_line_ = activity.line;
    activity_ = std::move(activity);
    const core::TaskId id =
        tasks_.spawn(std::move(work), [this](core::TaskId done, core::TaskOutcome outcome, std::exception_ptr error) {
            _task_done_callback(done, outcome, std::move(error));
        });
    owner_ = id;
    if (on_activity && activity_) {
        on_activity(*activity_, false);
    }
    return id;
}

// Returns false, with nothing started, while other work runs.
bool LineRunner::start_line(std::string line) {
    if (processing_) {
        return false;
    }
    LineActivity activity;
    activity.line = line;
    // The kind only describes the activity. When it cannot be told, the default stays and the line
    // runs all the same.
    try {
        const std::string_view kind = tool::kind_of(tool::Line(line, shell_)).name();
        // (A fleet line runs a command on hosts: the model only reads
        // the failures afterwards.)
        if (kind == "command" || kind == "forced-terminal" || kind == "fleet") {
            activity.kind = LineActivity::Kind::command;
        }
    } catch (const std::exception& e) {
        logger_.debug("无法判断这一行的种类: %s", e.what());
    }
    start(_process_command(std::move(line)), std::move(activity));
    return true;
}

void LineRunner::start_reply(asio::awaitable<void> reply) {
    LineActivity activity;
    activity.line = last_line_;
    start(std::move(reply), std::move(activity));
}

// Only asks the tasks to stop; processing_ stays set until the owner's callback has run.
size_t LineRunner::cancel_all() {
    stopped_ = owner_;
    // Marked before the cancelling, so that the final on_activity call already carries it.
    if (activity_ && owner_) {
        activity_->interrupted = true;
    }
    // Counted first, because cancelling may change the number of tasks.
    const size_t cancelled = tasks_.size();
    tasks_.cancel_all();
    return cancelled;
}

void LineRunner::_task_done_callback(core::TaskId id, core::TaskOutcome outcome, std::exception_ptr error) {
    if (outcome == core::TaskOutcome::failed && error) {
        log::log_exception(logger_, "Task execution error occurred", error);
        view_.display_error(error);
    }
    // Only the work that set it ends it: a task that ended late must not
    // let a second line start while another still runs.
    if (owner_ == id) {
        owner_.reset();
        processing_ = false;
        std::optional<LineActivity> ended = std::move(activity_);
        // Moving from an optional leaves it engaged, so it is emptied by hand. This comes before
        // on_activity, so that a handler that starts new work finds the runner free and its new
        // activity is not wiped.
        activity_.reset();
        if (on_activity && ended) {
            on_activity(*ended, true);
        }
    }
}

asio::awaitable<int> LineRunner::_run_on_terminal(std::string script, core::ShellContext context, ReplyStream& stream) {
    const std::optional<int> terminal = tui::step_aside(app_);
    if (!terminal) {
        throw std::runtime_error("没有可用的终端，无法运行交互式程序");
    }
    logger_.info("窗口让出终端给交互式命令: %s", tool::ShellSession::user_line(script));
    std::function<void()> on_stop = [this] {
        logger_.info("交互式命令被暂停(ctrl+z)；本程序没有作业控制，已让它继续运行");
    };
    // capture() turns a failure or a cancellation into a value, so the descriptor is closed and
    // the window comes back before the error is thrown on. Without it an exception would leave the
    // window off the terminal.
    auto ran = co_await core::capture(
        core::run_in_foreground(std::move(script), *terminal, std::move(on_stop), std::move(context)));
    ::close(*terminal);
    tui::come_back(app_);
    stream.restart_limits();
    if (!ran.ok()) {
        std::rethrow_exception(ran.error);
    }
    logger_.info("交互式命令结束，窗口已恢复 (退出码 %d)", *ran.value);
    co_return *ran.value;
}

// Gives whether anything was received, which _process_command uses to decide on the "no response"
// line. Stops, cancellations and timeouts end here; other errors are thrown on.
asio::awaitable<bool> LineRunner::_handle_command_stream(std::string user_input) {
    auto client = session_.get_llm_client();
    if (auto* framework = client->agent_framework()) {
        framework->reset_status_tracking();
    }
    ReplyStream stream(view_, view_.limits);
    // A command's status line gives its exit status to the activity.
    backend::TextSink shown = [this, sink = stream.line_sink()](backend::StreamChunk chunk) {
        // Model output is passed over, so that a reply quoting a status line cannot set the exit
        // code. With several commands the last status stays.
        if (!chunk.is_llm_output && activity_) {
            if (const auto code = exit_code_in_status(chunk.content)) {
                activity_->exit_code = code;
            }
        }
        return sink(std::move(chunk));
    };
    // Holds `stream` by reference, which is valid because this coroutine's frame keeps it until
    // process_command has finished.
    tool::TerminalRunner on_terminal = [this, &stream](std::string script, core::ShellContext context) {
        return _run_on_terminal(std::move(script), std::move(context), stream);
    };
    auto streamed = co_await core::capture(tool::process_command(std::move(user_input), *client, std::move(shown),
                                                                 std::move(on_terminal), shell_, confirm_));
    // A StopStream ends the stream after the limit's message was shown.
    if (streamed.ok() || backend::is_stop_stream(streamed.error)) {
        co_return stream.received_any();
    }
    if (streamed.cancelled()) {
        logger_.info("Command stream was cancelled");
        co_return stream.received_any();
    }
    if (core::failure_kind_of(streamed.error) == core::FailureKind::timeout) {
        logger_.warning("Command stream timed out");
        if (app_.running()) {
            view_.add_output_text("请求超时，请稍后重试");
        }
        co_return stream.received_any();
    }
    std::rethrow_exception(streamed.error);
}

asio::awaitable<void> LineRunner::_process_command(std::string line) {
    // The runner and the text are parameters, not captures: a coroutine keeps its parameters in
    // its frame, but captures live only in the closure object. The check for the output area is
    // inside, so that its error is handled like those of the line.
    auto handled = co_await core::capture([](LineRunner& self, std::string text) -> asio::awaitable<bool> {
        if (!self.view_.output_container()) {
            throw std::runtime_error("找不到输出区域");
        }
        co_return co_await self._handle_command_stream(std::move(text));
    }(*this, std::move(line)));
    if (handled.ok()) {
        // After an interrupt "[已中断]" says what happened: nothing had
        // been asked of the network, or the user stopped the wait.
        if (!*handled.value && app_.running() && !stopping()) {
            view_.add_output_line(std::make_shared<OutputLine>(std::string(NO_RESPONSE_TEXT)));
        }
    } else if (handled.cancelled()) {
        logger_.info("Command processing cancelled");
    } else {
        log::log_exception(logger_, "Command processing error occurred", handled.error);
        if (app_.running()) {
            // A failure while showing the error is only logged, so that the steps after it still
            // run.
            try {
                // Why, on a second line in the same style; and, while the
                // configured backend fails its check, that questions need it.
                std::string shown = backend::varnel::format_error_message(format_error_message(handled.error));
                // With a cause C and a notice of lines A and B the user sees C and A; without a
                // cause, A and B.
                std::vector<std::string> more;
                const std::vector<std::string>& notice = session_.backend_notice();
                if (std::string cause = core::cause_line(handled.error); !cause.empty()) {
                    more.push_back(std::move(cause));
                    // (The check's own reason only when the failure has none.)
                    if (!notice.empty()) {
                        more.push_back(notice.front());
                    }
                } else {
                    more = notice;
                }
                for (const auto& line : more) {
                    shown += "\n" + backend::varnel::format_error_message(line);
                }
                view_.add_output_line(std::make_shared<OutputLine>(std::move(shown)));
            } catch (const std::exception& e) {
                log::log_exception(logger_, "Failed to display error message", e);
            }
        }
    }
    // Reached after success, cancellation and error alike.
    if (app_.running()) {
        // (Scrolled back, the view stays where the user reads.)
        if (auto* out = view_.output_container()) {
            out->follow_output();
        }
        // An exception from the callback must not turn a finished line into a failed task.
        try {
            after_line_();
        } catch (...) {
            logger_.debug("[TUI] Failed to focus input widget, app may be exiting");
        }
    }
    // A long stream leaves many freed small blocks behind (one per chunk);
    // hand the unused heap back to the system instead of keeping it.
    ::malloc_trim(0);
}

}  // namespace mrn::app
