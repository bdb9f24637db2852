/*
 * Carries a tool request from its message to the end of the reply. A request sets the mode and the
 * task id, then puts a widget into the input container; the answer is taken only while that
 * request is open and the line runner is not busy. It is audited, the command input comes back,
 * and the sending runs as a reply of the line runner. A question asked by a line shares the
 * container and the confirm mode, but has an empty task id and wakes the waiting coroutine through
 * an event.
 */
#include "app/terminal/tool_request_flow.h"

#include <charconv>
#include <stdexcept>

#include "app/terminal/client_session.h"
#include "app/terminal/error_text.h"
#include "app/terminal/line_confirm.h"
#include "app/terminal/line_runner.h"
#include "app/terminal/output_widgets.h"
#include "app/terminal/reply_stream.h"
#include "app/terminal/stream_view.h"
#include "app/tool_requests/confirm_widget.h"
#include "app/tool_requests/focus.h"
#include "app/tool_requests/parameter_widget.h"
#include "app/tool_requests/widget_support.h"
#include "backend/base.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "core/text.h"
#include "log/audit.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/tree/screen.h"

namespace mrn::app {

namespace {

log::Logger& logger() { return log::get_logger("app.mcp_flow"); }

}  // namespace

std::string_view to_string(InputMode mode) {
    switch (mode) {
        case InputMode::confirm:
            return "confirm";
        case InputMode::parameter:
            return "parameter";
        case InputMode::normal:
            break;
    }
    return "normal";
}

std::string mcp_flow::timeout_text(std::chrono::steady_clock::duration limit) {
    const double seconds = std::chrono::duration<double>(limit).count();
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds);
    std::string number = ec == std::errc() ? std::string(buf, end) : std::string("?");
    // to_chars gives the shortest form, so 1800 s comes out as "1800" and becomes "1800.0", while
    // 2.5 stays as it is. The letters catch exponents such as "1e+05" and the words inf and nan,
    // where ".0" would make no number.
    if (number.find_first_of(".eEn") == std::string::npos) {
        number += ".0";
    }
    return "⏱️ MCP 响应超时 (" + number + "秒)";
}

// Keeps references to the view, the runner and the session, so all three must outlive the flow.
ToolRequestFlow::ToolRequestFlow(StreamView& view, LineRunner& runner, ClientSession& session,
                                 std::function<std::shared_ptr<tui::Widget>()> make_command_input)
    : view_(view), runner_(runner), session_(session), make_command_input_(std::move(make_command_input)) {}

tui::App& ToolRequestFlow::app() const { return view_.app(); }

void ToolRequestFlow::set_mode(InputMode mode, std::string task_id) {
    mode_ = mode;
    // Normal mode has no open request, so the id is dropped whatever the caller passed.
    task_id_ = mode == InputMode::normal ? std::string() : std::move(task_id);
}

bool ToolRequestFlow::answer_expected(const std::string& task_id) const {
    // The mode is tested as well as the id because in normal mode task_id_ is empty and would
    // equal an empty id.
    return mode_ != InputMode::normal && task_id == task_id_ && !runner_.processing();
}

// As answer_expected, but logs a refused answer. A second answer to the same request ends here:
// start_sending has already set normal mode and cleared the id.
bool ToolRequestFlow::accepts_answer(const std::string& task_id) const {
    if (!answer_expected(task_id)) {
        logger().debug("忽略工具请求的回答 (任务 %s, 当前任务 %s, 处理中 %d)", task_id, task_id_,
                       runner_.processing() ? 1 : 0);
        return false;
    }
    return true;
}

void ToolRequestFlow::start_sending(std::string task_id, nlohmann::ordered_json params) {
    // Comes before the reply starts, so that the request is closed and cannot be answered twice.
    // The id is a parameter by value because this call clears task_id_.
    restore_normal_input();
    runner_.start_reply(send_response(std::move(task_id), std::move(params)));
}

void ToolRequestFlow::on_confirm_request(SwitchToMCPConfirm& message) {
    // The mode is set before the widget is mounted: if mounting fails, replace_input_with goes
    // back to normal mode, and setting confirm afterwards would leave a mode without its widget.
    set_mode(InputMode::confirm, message.event.get_task_id());
    tool_ = message.event.get_step_name();
    risk_ = mcp_content_text(mcp_event_content(message.event), "risk", "unknown");
    replace_input_with(std::make_shared<MCPConfirmWidget>(message.event, "", std::string(mcp_flow::CONFIRM_WIDGET_ID)));
}

// Leaves risk_ alone, since the audit of a parameter answer takes only the tool, the names and
// whether values were given.
void ToolRequestFlow::on_parameter_request(SwitchToMCPParameter& message) {
    set_mode(InputMode::parameter, message.event.get_task_id());
    tool_ = message.event.get_step_name();
    replace_input_with(
        std::make_shared<MCPParameterWidget>(message.event, "", std::string(mcp_flow::PARAMETER_WIDGET_ID)));
}

void ToolRequestFlow::on_confirm_result(MCPConfirmResult& message) {
    if (!accepts_answer(message.task_id)) {
        return;
    }
    // Audited before the sending starts, so the decision is on record even when the sending fails.
    // A refusal is sent too, as JSON false.
    log::audit::tool_confirmation(tool_, risk_, message.confirmed);
    start_sending(message.task_id, nlohmann::ordered_json(message.confirmed));
}

void ToolRequestFlow::on_parameter_result(MCPParameterResult& message) {
    if (!accepts_answer(message.task_id)) {
        return;
    }
    // The names of the parameters, never their values.
    std::vector<std::string> names;
    // Without an object under "content" the list stays empty. For {"content": {"path": "/tmp",
    // "mode": "r"}} the audit gets path and mode.
    if (message.params && message.params->contains("content") && (*message.params)["content"].is_object()) {
        for (const auto& [name, value] : (*message.params)["content"].items()) {
            names.push_back(name);
        }
    }
    log::audit::tool_parameters(tool_, names, message.params.has_value());
    // A cancelled entry has no params and goes out as JSON false, the same value as a refused
    // confirmation.
    start_sending(message.task_id, message.params ? *message.params : nlohmann::ordered_json(false));
}

void ToolRequestFlow::focus_input() {
    try {
        auto& screen = app().default_screen();
        tui::Widget* target = nullptr;
        // A line question also finds its widget here, as it uses the confirm mode and the same
        // widget id.
        if (mode_ == InputMode::confirm) {
            target = screen.find(mcp_flow::CONFIRM_WIDGET_ID);
        } else if (mode_ == InputMode::parameter) {
            target = screen.find(mcp_flow::PARAMETER_WIDGET_ID);
        }
        // Normal mode comes this way too, since it leaves target null. For a lost widget, set_mode
        // also clears the task id, so a late answer to that request is no longer taken.
        if (!target) {
            // No widget for the mode: back to the command input.
            set_mode(InputMode::normal, "");
            target = screen.query_one<CommandInput>(CommandInput::ID);
        }
        if (target) {
            app().set_focus(target);
        }
    } catch (const std::exception& e) {
        view_.logger().debug("[TUI] Failed to focus input widget: %s", e.what());
    }
}

void ToolRequestFlow::replace_input_with(const std::shared_ptr<tui::Widget>& widget) {
    try {
        tui::Widget* container = app().default_screen().find(mcp_flow::INPUT_CONTAINER_ID);
        if (!container) {
            throw std::runtime_error("找不到输入容器 #input-container");
        }
        container->remove_class("normal-mode");
        container->add_class("mcp-mode");
        // The container holds one input widget at a time; the old one goes before the new one is
        // mounted.
        container->remove_children();
        container->mount_widget(widget);
        // Keys typed at once (y, say) reach the widget; the delayed focus
        // below only repeats it once the widget has been laid out.
        if (widget->can_focus()) {
            app().set_focus(widget.get());
        }
        // The timer may fire after the request has been answered and the widget removed. With the
        // weak pointer and the is_mounted test it then does nothing, and the focus stays on the
        // command input.
        std::weak_ptr<tui::Widget> weak = widget;
        app().set_timer(mcp_flow::FOCUS_DELAY, [weak] {
            auto w = weak.lock();
            if (w && w->is_mounted()) {
                focus_unless_within(*w);
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger(), "替换输入组件失败", e);
        // The failure may have left the container empty or in the mcp-mode class, so the command
        // input is put back.
        try {
            restore_normal_input();
        } catch (const std::exception& e2) {
            log::log_exception(logger(), "恢复正常输入失败", e2);
        }
    }
}

void ToolRequestFlow::restore_normal_input() {
    try {
        tui::Widget* container = app().default_screen().find(mcp_flow::INPUT_CONTAINER_ID);
        // Set before the container is checked, so normal mode holds even when the container is
        // missing, and before focus_input, which picks its target by the mode.
        set_mode(InputMode::normal, "");
        if (!container) {
            throw std::runtime_error("找不到输入容器 #input-container");
        }
        container->remove_class("mcp-mode");
        container->add_class("normal-mode");
        container->remove_children();
        container->mount_widget(make_command_input_());
        focus_input();
    } catch (const std::exception& e) {
        // Repeated because looking up the screen or the container can throw before the mode was
        // reset above.
        set_mode(InputMode::normal, "");
        log::log_exception(logger(), "恢复正常输入组件失败", e);
    }
}

asio::awaitable<bool> ToolRequestFlow::confirm_line(std::string question) {
    core::Event answered(co_await asio::this_coro::executor);
    // The event lives in this coroutine's frame and line_waiter_ only points to it, so the pointer
    // must be cleared before the coroutine ends. It is set before the widget appears, since an
    // answer without a waiter is dropped.
    line_answer_.reset();
    line_waiter_ = &answered;
    // The empty id keeps the question apart from tool requests, whose answers carry the id of
    // their task.
    set_mode(InputMode::confirm, "");
    replace_input_with(
        std::make_shared<LineConfirmWidget>(std::move(question), std::string(mcp_flow::CONFIRM_WIDGET_ID)));
    // capture holds back a cancellation or an error until the pointer is cleared and the input
    // line restored; rethrow_if_failed then passes it on.
    auto waited = co_await core::capture(answered.wait());
    line_waiter_ = nullptr;
    restore_normal_input();
    waited.rethrow_if_failed();
    // Waking without a stored answer counts as no.
    co_return line_answer_.value_or(false);
}

void ToolRequestFlow::on_line_confirm_result(LineConfirmResult& message) {
    if (!line_waiter_) {
        return;
    }
    // Stored before the notify, because the woken coroutine reads it.
    line_answer_ = message.confirmed;
    line_waiter_->notify();
}

asio::awaitable<void> ToolRequestFlow::send_response(std::string task_id, nlohmann::ordered_json params) {
    // Without an output area a failure is only logged.
    const bool has_output = view_.output_container() != nullptr;
    // The id and the params are arguments, which the coroutine's frame holds itself; captures
    // would live in the lambda object instead.
    auto sent = co_await core::capture(
        [](ToolRequestFlow& flow, std::string id, nlohmann::ordered_json p) -> asio::awaitable<void> {
            auto client = flow.session_.get_llm_client();
            if (client && client->agent_framework()) {
                logger().info("发送 MCP 响应 - 任务: %s", id);
                const bool received = co_await flow.show_response_stream(id, std::move(p));
                // False means that no text, or only blank text, came back. Without this line the
                // user would see nothing of a reply that ended quietly.
                if (!received) {
                    flow.view_.add_output_text(std::string(mcp_flow::RESPONSE_SENT_TEXT));
                }
            } else {
                logger().error("当前客户端不支持 MCP 响应功能");
                flow.view_.add_output_text(std::string(mcp_flow::UNSUPPORTED_TEXT));
            }
        }(*this, task_id, std::move(params)));
    if (sent.ok()) {
        co_return;
    }
    // A cancellation is no send failure: it goes on to the caller without the error line below.
    // show_response_stream has its own line for it.
    sent.rethrow_if_cancelled();
    log::log_exception(logger(), "发送 MCP 响应失败", sent.error);
    if (has_output) {
        try {
            view_.add_output_text(std::string(mcp_flow::SEND_FAILED_PREFIX) + format_error_message(sent.error));
        } catch (const std::exception& e) {
            log::log_exception(logger(), "无法显示错误信息", e);
        }
    }
}

asio::awaitable<bool> ToolRequestFlow::show_response_stream(std::string task_id, nlohmann::ordered_json params) {
    // Holding the client here keeps it alive while the raw framework pointer is in use, even if
    // the session changes clients meanwhile.
    auto client = session_.get_llm_client();
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    if (!framework) {
        logger().error("当前客户端不支持 MCP 响应功能");
        view_.add_output_text(std::string(mcp_flow::UNSUPPORTED_TEXT));
        co_return false;
    }
    ReplyStream stream(view_, view_.limits);
    bool received = false;
    // The sink refers to stream and received, and its coroutine uses the captures of this lambda.
    // All three are locals of this frame, so they last until the reply has ended.
    backend::TextSink sink = [this, &stream, &received](backend::StreamChunk chunk) -> asio::awaitable<void> {
        const std::string& text = chunk.content;
        // A blank text (the line breaks between two pieces of Markdown) is
        // no content, but once the answer has begun it is part of it.
        if (core::strip(text).empty()) {
            if (received) {
                stream.show(text, true);
            }
            co_return;
        }
        // Set before the limit check, so a text that ends the stream still counts as received and
        // send_response does not add its sent line.
        received = true;
        if (stream.arrived(false)) {
            throw backend::StopStream{};
        }
        // In a reply only a tag makes a text a status line; reply text that
        // merely contains a status word stays Markdown. (The tagged texts are
        // the tools' status.)
        const bool is_llm_output = !backend::varnel::extract_mcp_tag(text).first.has_value();
        stream.show(text, is_llm_output, false, !is_llm_output);
        co_await view_.scroll_to_end();
    };

    // This limit spans the whole reply. The outcome has two layers: reply itself tells of a
    // cancellation or an error around the deadline, and reply.value holds the stream's own error
    // and the timeout flag.
    const auto limit = stream.limits().whole;
    auto reply =
        co_await core::capture(core::run_with_deadline(framework->send_mcp_response(task_id, params, sink), limit));
    if (reply.cancelled()) {
        logger().info("MCP 响应被取消 - 任务: %s", task_id);
        view_.add_output_text(std::string(mcp_flow::CANCELLED_TEXT));
    }
    // Must come before reply.value is read, as a failed capture has no value. It also passes on
    // the cancellation reported above.
    reply.rethrow_if_failed();
    // A StopStream ended it after the limit check had shown its message.
    const std::exception_ptr failure = reply.value->error;
    if (failure && !backend::is_stop_stream(failure)) {
        std::rethrow_exception(failure);
    }
    // A timeout is not thrown. The text shown so far stays, and the result still tells whether any
    // arrived.
    if (reply.value->timed_out) {
        logger().warning("MCP 响应超时 - 任务: %s", task_id);
        view_.add_output_text(mcp_flow::timeout_text(limit));
    }
    co_return received;
}

}  // namespace mrn::app
