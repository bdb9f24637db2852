/*
 * Carries a tool request from its arrival to the end of the reply. A switch message records the
 * mode and task id in the host and puts a widget in place of the input line; the widget's result
 * message is checked against that record, the input line comes back, and a coroutine sends the
 * answer and streams the reply to the output. The functions keep no state of their own: mode, open
 * task and busy flag all live in McpHost. The request must be closed before the reply starts,
 * since the reply may open the next one.
 */
#include "app/tool_requests/flow.h"
#include "app/tool_requests/focus.h"

#include <charconv>
#include <stdexcept>

#include "app/tool_requests/confirm_widget.h"
#include "app/tool_requests/parameter_widget.h"
#include "backend/base.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/tree/screen.h"

namespace mrn::app::mcp_flow {

namespace {

log::Logger& logger() { return log::get_logger("app.mcp_flow"); }

// Looks on the default screen, not on whichever screen is showing; gives null when the id is not
// there, which callers must check.
tui::Widget* find_on_main_screen(McpHost& host, std::string_view id) {
    return host.mcp_app().default_screen().find(id);
}

// Drops answers that come too late. With y pressed twice, the first answer sets the mode to normal
// and the open id to "", so the second no longer matches and is only logged.
bool accepts_answer(McpHost& host, const std::string& task_id) {
    if (!answer_expected(host, task_id)) {
        logger().debug("忽略工具请求的回答 (任务 %s, 当前任务 %s, 处理中 %d)", task_id, host.open_task_id(),
                       host.busy() ? 1 : 0);
        return false;
    }
    return true;
}

// Restoring comes first: a new request arriving during the reply mounts its own widget, and a
// later restore would throw that widget away. The id is held by value because restoring clears the
// host's open id.
void start_sending(McpHost& host, std::string task_id, nlohmann::ordered_json params) {
    _restore_normal_input(host);
    host.start_reply(_send_mcp_response(host, std::move(task_id), std::move(params)));
}

}  // namespace

}  // namespace mrn::app::mcp_flow

namespace mrn::app {

std::string_view to_string(InputMode mode) {
    // Without a default case the compiler can warn when a mode is added and not handled here.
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

}  // namespace mrn::app

namespace mrn::app::mcp_flow {

std::string timeout_text(double timeout_seconds) {
    char buf[64];
    // Gives the shortest form that reads back as the same number, whatever the locale: 1800.0
    // becomes "1800" and gets ".0" below, while 2.5 stays as it is. The letters in the search
    // leave exponents, "inf" and "nan" without the suffix.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, timeout_seconds);
    std::string number = ec == std::errc() ? std::string(buf, end) : std::string("?");
    if (number.find_first_of(".eEn") == std::string::npos) {
        number += ".0";
    }
    return "⏱️ MCP 响应超时 (" + number + "秒)";
}

void install_handlers(McpHost& host) {
    auto& app = host.mcp_app();
    // The handlers hold the host by reference, so it must outlive their registration on the
    // application.
    app.on<SwitchToMCPConfirm>([&host](SwitchToMCPConfirm& m) { on_switch_to_mcp_confirm(host, m); });
    app.on<SwitchToMCPParameter>([&host](SwitchToMCPParameter& m) { on_switch_to_mcp_parameter(host, m); });
    app.on<MCPConfirmResult>([&host](MCPConfirmResult& m) { on_mcp_confirm_result(host, m); });
    app.on<MCPParameterResult>([&host](MCPParameterResult& m) { on_mcp_parameter_result(host, m); });
}

bool answer_expected(const McpHost& host, const std::string& task_id) {
    // The mode is checked as well as the id because in normal mode the open id is "", which an
    // answer with an empty task id would match.
    return host.input_mode() != InputMode::normal && task_id == host.open_task_id() && !host.busy();
}

void on_switch_to_mcp_confirm(McpHost& host, SwitchToMCPConfirm& message) {
    // Recorded before the swap, so that an answer typed as soon as the widget has the focus is
    // accepted. A request arriving while another is open takes over both the id and the widget,
    // and answers to the earlier one are then dropped.
    host.set_input_mode(InputMode::confirm, message.event.get_task_id());
    auto widget = std::make_shared<MCPConfirmWidget>(message.event, "", std::string(CONFIRM_WIDGET_ID));
    _replace_input_with_mcp_widget(host, widget);
}

void on_switch_to_mcp_parameter(McpHost& host, SwitchToMCPParameter& message) {
    host.set_input_mode(InputMode::parameter, message.event.get_task_id());
    auto widget = std::make_shared<MCPParameterWidget>(message.event, "", std::string(PARAMETER_WIDGET_ID));
    _replace_input_with_mcp_widget(host, widget);
}

void on_mcp_confirm_result(McpHost& host, MCPConfirmResult& message) {
    if (!accepts_answer(host, message.task_id)) {
        return;
    }
    start_sending(host, message.task_id, nlohmann::ordered_json(message.confirmed));
}

void on_mcp_parameter_result(McpHost& host, MCPParameterResult& message) {
    if (!accepts_answer(host, message.task_id)) {
        return;
    }
    // A result without parameters is sent as JSON false, the same value as a refused confirmation.
    start_sending(host, message.task_id, message.params ? *message.params : nlohmann::ordered_json(false));
}

void _replace_input_with_mcp_widget(McpHost& host, const std::shared_ptr<tui::Widget>& widget) {
    try {
        tui::Widget* container = find_on_main_screen(host, INPUT_CONTAINER_ID);
        if (!container) {
            throw std::runtime_error("找不到输入容器 #input-container");
        }
        container->remove_class("normal-mode");
        container->add_class("mcp-mode");
        container->remove_children();
        container->mount_widget(widget);
        // Keys typed at once (y, say) reach the widget; the delayed focus
        // below only repeats it once the widget has been laid out.
        if (widget->can_focus()) {
            host.mcp_app().set_focus(widget.get());
        }
        // The user may answer within the delay. The weak pointer does not keep the removed widget
        // alive, and the mounted check covers one that is still held elsewhere but no longer on
        // the screen.
        std::weak_ptr<tui::Widget> weak = widget;
        host.mcp_app().set_timer(FOCUS_DELAY, [weak] {
            auto w = weak.lock();
            if (w && w->is_mounted()) {
                focus_unless_within(*w);
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger(), "替换输入组件失败", e);
        // A swap that broke off halfway could leave the container empty and the mode waiting for
        // an answer, so the command input is put back.
        try {
            _restore_normal_input(host);
        } catch (const std::exception& e2) {
            log::log_exception(logger(), "恢复正常输入失败", e2);
        }
    }
}

void _restore_normal_input(McpHost& host) {
    try {
        tui::Widget* container = find_on_main_screen(host, INPUT_CONTAINER_ID);
        // Set before the container is checked, so that even a missing container does not leave the
        // request open.
        host.set_input_mode(InputMode::normal, "");
        if (!container) {
            throw std::runtime_error("找不到输入容器 #input-container");
        }
        container->remove_class("mcp-mode");
        container->add_class("normal-mode");
        container->remove_children();
        container->mount_widget(host.make_command_input());
        host._focus_current_input_widget();
    } catch (const std::exception& e) {
        // Repeated for the case that the lookup itself threw, before the mode was reset above.
        host.set_input_mode(InputMode::normal, "");
        log::log_exception(logger(), "恢复正常输入组件失败", e);
    }
}

asio::awaitable<void> _send_mcp_response(McpHost& host, std::string task_id, nlohmann::ordered_json params) {
    const bool has_output = find_on_main_screen(host, OUTPUT_CONTAINER_ID) != nullptr;
    // The lambda captures nothing: id and answer are parameters, so they live in the coroutine's
    // own frame and not in the closure object. Capturing the outcome lets the error be shown after
    // the await.
    auto sent = co_await core::capture([](McpHost& h, std::string id, nlohmann::ordered_json p) -> asio::awaitable<void> {
        auto client = h.get_llm_client();
        if (client && client->agent_framework()) {
            logger().info("发送 MCP 响应 - 任务: %s", id);
            const bool received = co_await _handle_mcp_response_stream(h, id, std::move(p));
            if (!received) {
                h.add_output_text(std::string(RESPONSE_SENT_TEXT));
            }
        } else {
            logger().error("当前客户端不支持 MCP 响应功能");
            h.add_output_text(std::string(UNSUPPORTED_TEXT));
        }
    }(host, task_id, std::move(params)));
    if (sent.ok()) {
        co_return;
    }
    // A cancellation passes on to whoever runs the reply and is not shown as a failed send.
    sent.rethrow_if_cancelled();
    log::log_exception(logger(), "发送 MCP 响应失败", sent.error);
    if (has_output) {
        try {
            host.add_output_text(std::string(SEND_FAILED_PREFIX) + host.format_error_text(sent.error));
        } catch (const std::exception& e) {
            log::log_exception(logger(), "无法显示错误信息", e);
        }
    }
}

asio::awaitable<bool> _handle_mcp_response_stream(McpHost& host, std::string task_id, nlohmann::ordered_json params,
                                                  std::chrono::duration<double> timeout) {
    // Held for the whole coroutine, because the framework pointer below is borrowed from the
    // client.
    auto client = host.get_llm_client();
    backend::AgentFramework* framework = client ? client->agent_framework() : nullptr;
    if (!framework) {
        logger().error("当前客户端不支持 MCP 响应功能");
        host.add_output_text(std::string(UNSUPPORTED_TEXT));
        co_return false;
    }
    auto stream = host.make_reply_stream();
    bool received = false;
    // Refers to locals of this coroutine, which is sound because the stream is awaited to its end
    // below before they go away.
    backend::TextSink sink = [&host, &stream, &received](backend::StreamChunk chunk) -> asio::awaitable<void> {
        const std::string& text = chunk.content;
        // A blank text (the line breaks between two pieces of Markdown) is
        // no content, but once the answer has begun it is part of it.
        if (core::strip(text).empty()) {
            // For example, "\n\n" before the first text is dropped, but between two paragraphs it
            // is passed on as Markdown.
            if (received) {
                stream->process_content(text, true);
            }
            co_return;
        }
        received = true;
        stream->note_content();
        // When the check trips, the text in hand is not shown, though it already counts as
        // received; StopStream then ends the stream early.
        if (stream->check_timeouts()) {
            throw backend::StopStream{};
        }
        // In a reply only a tag makes a text a status line; reply text that
        // merely contains a status word stays Markdown.
        const bool is_llm_output = !backend::varnel::extract_mcp_tag(text).first.has_value();
        stream->process_content(text, is_llm_output);
        co_await host._scroll_to_end();
    };

    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // Captured instead of thrown, so that the cancellation line can be added before the exception
    // goes on.
    auto reply = co_await core::capture(core::run_with_deadline(framework->send_mcp_response(task_id, params, sink), limit));
    if (reply.cancelled()) {
        logger().info("MCP 响应被取消 - 任务: %s", task_id);
        host.add_output_text(std::string(CANCELLED_TEXT));
    }
    // Past this line the reply has a value. A failure of the stream itself can still be inside
    // that value and is looked at separately.
    reply.rethrow_if_failed();
    // A StopStream ended it after the time-out check had shown its message.
    const std::exception_ptr failure = reply.value->error;
    if (failure && !backend::is_stop_stream(failure)) {
        std::rethrow_exception(failure);
    }
    // The overall limit is a result and not an exception: the text shown so far stays, the
    // time-out line follows it, and the function returns normally.
    if (reply.value->timed_out) {
        logger().warning("MCP 响应超时 - 任务: %s", task_id);
        host.add_output_text(timeout_text(timeout.count()));
    }
    co_return received;
}

}  // namespace mrn::app::mcp_flow
