/*
 * Swaps the command input for a confirmation or parameter widget when the agent framework asks the
 * user something, and carries the answer back. A switch message records the mode and task id in
 * the host and mounts the widget. The widget's result message is checked against that state, the
 * normal input returns, and a background coroutine sends the answer and streams the reply to the
 * output. The host's processing flag goes up before that coroutine starts and comes down when the
 * sending ends; until then other answers are dropped.
 */
#include "app/mcp_flow.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <stdexcept>
#include <variant>

#include "backend/base.h"
#include "backend/varnel/client.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/app.h"
#include "tui/screen.h"

namespace mrn::app::mcp_flow {

namespace {

log::Logger& logger() { return log::get_logger("app.mcp_flow"); }

// Thrown by the reply sink when the terminal's time-out check ends the
// stream; its message is already shown.
struct ReplyStopped {};

// Searches the default screen, not one that may be open over it. The result is null when no widget
// has the id.
tui::Widget* find_on_main_screen(McpHost& host, std::string_view id) {
    return host.mcp_app().default_screen().find(id);
}

// Acts on an answer only for the open request, and only while no line or
// answer is being handled.
bool accepts_answer(McpHost& host, const std::string& task_id) {
    // The mode rejects answers when nothing is open, the id rejects a widget whose request was
    // replaced by a newer one, and the flag rejects a second key press during sending. If task "a"
    // was replaced by "b", a late answer for "a" is dropped and "b" stays open.
    if (host.mcp_mode_ref() == "normal" || task_id != host.mcp_task_id_ref() || host.processing_ref()) {
        logger().debug("忽略工具请求的回答 (任务 %s, 当前任务 %s, 处理中 %d)", task_id, host.mcp_task_id_ref(),
                       host.processing_ref() ? 1 : 0);
        return false;
    }
    return true;
}

void start_sending(McpHost& host, std::string task_id, nlohmann::ordered_json params) {
    // The flag goes up first, so an answer already queued behind this one is refused. Restoring
    // the input clears the host's task id and removes the widget, so the id has to be a copy here.
    host.processing_ref() = true;
    _restore_normal_input(host);
    host._start_background_task(_send_mcp_response(host, std::move(task_id), std::move(params)));
}

}  // namespace

std::string timeout_text(double timeout_seconds) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, timeout_seconds);
    std::string number = ec == std::errc() ? std::string(buf, end) : std::string("?");
    // A whole number gets a decimal: 60 becomes "60.0", while 2.5 stays as it is. The letters
    // catch exponents as well as inf and nan, where ".0" would make no sense.
    if (number.find_first_of(".eEn") == std::string::npos) {
        number += ".0";
    }
    return "⏱️ MCP 响应超时 (" + number + "秒)";
}

void install_handlers(McpHost& host) {
    auto& app = host.mcp_app();
    // The handlers hold the host by reference, so it must outlive their use by the application.
    app.on<SwitchToMCPConfirm>([&host](SwitchToMCPConfirm& m) { on_switch_to_mcp_confirm(host, m); });
    app.on<SwitchToMCPParameter>([&host](SwitchToMCPParameter& m) { on_switch_to_mcp_parameter(host, m); });
    app.on<MCPConfirmResult>([&host](MCPConfirmResult& m) { on_mcp_confirm_result(host, m); });
    app.on<MCPParameterResult>([&host](MCPParameterResult& m) { on_mcp_parameter_result(host, m); });
}

void on_switch_to_mcp_confirm(McpHost& host, SwitchToMCPConfirm& message) {
    // Mode and id are set before mounting, so a failed mount, which ends in _restore_normal_input,
    // resets both and leaves no request open without a widget to answer it.
    host.mcp_mode_ref() = "confirm";
    host.mcp_task_id_ref() = message.event.get_task_id();
    auto widget = std::make_shared<MCPConfirmWidget>(message.event, "", std::string(CONFIRM_WIDGET_ID));
    _replace_input_with_mcp_widget(host, widget);
}

void on_switch_to_mcp_parameter(McpHost& host, SwitchToMCPParameter& message) {
    host.mcp_mode_ref() = "parameter";
    host.mcp_task_id_ref() = message.event.get_task_id();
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
    // A cancelled form is sent as JSON false, the same value as a refused confirmation. A form
    // submitted with blank fields still sends an object.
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
        // The timer keeps only a weak reference: the request may be answered within the delay, and
        // a widget that is gone must not take the focus from the restored input.
        std::weak_ptr<tui::Widget> weak = widget;
        host.mcp_app().set_timer(FOCUS_DELAY, [weak] {
            auto w = weak.lock();
            if (w && w->is_mounted()) {
                w->focus();
            }
        });
    } catch (const std::exception& e) {
        log::log_exception(logger(), "替换输入组件失败", e);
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
        // The state is reset even when the container is missing, and the handler below repeats
        // this for a lookup that throws. Otherwise the request would stay open after its widget is
        // given up.
        host.mcp_mode_ref() = "normal";
        host.mcp_task_id_ref().clear();
        if (!container) {
            throw std::runtime_error("找不到输入容器 #input-container");
        }
        container->remove_class("mcp-mode");
        container->add_class("normal-mode");
        container->remove_children();
        container->mount_widget(host.make_command_input());
        host._focus_current_input_widget();
    } catch (const std::exception& e) {
        host.mcp_mode_ref() = "normal";
        host.mcp_task_id_ref().clear();
        log::log_exception(logger(), "恢复正常输入组件失败", e);
    }
}

asio::awaitable<void> _send_mcp_response(McpHost& host, std::string task_id, nlohmann::ordered_json params) {
    // The failure is kept and handled later, so that the processing flag is cleared in one place
    // for success, error and cancellation alike.
    std::exception_ptr failure;
    bool has_output = false;
    try {
        has_output = find_on_main_screen(host, OUTPUT_CONTAINER_ID) != nullptr;
        auto client = host.get_llm_client();
        if (dynamic_cast<backend::varnel::VarnelChatClient*>(client.get())) {
            logger().info("发送 MCP 响应 - 任务: %s", task_id);
            const bool received = co_await _handle_mcp_response_stream(host, task_id, params);
            if (!received) {
                host.add_output_text(std::string(RESPONSE_SENT_TEXT));
            }
        } else {
            logger().error("当前客户端不支持 MCP 响应功能");
            host.add_output_text(std::string(UNSUPPORTED_TEXT));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    host.processing_ref() = false;
    if (!failure) {
        co_return;
    }
    // Cancellation has to reach whoever runs the task, so it is rethrown. Any other failure ends
    // here as a log entry and, if there is an output container, a message.
    if (core::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    log::log_exception(logger(), "发送 MCP 响应失败", failure);
    if (has_output) {
        try {
            host.add_output_text(std::string(SEND_FAILED_PREFIX) + host.format_error_text(failure));
        } catch (const std::exception& e) {
            log::log_exception(logger(), "无法显示错误信息", e);
        }
    }
}

asio::awaitable<bool> _handle_mcp_response_stream(McpHost& host, std::string task_id, nlohmann::ordered_json params,
                                                  std::chrono::duration<double> timeout) {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    auto client = host.get_llm_client();
    auto varnel = std::dynamic_pointer_cast<backend::varnel::VarnelChatClient>(client);
    if (!varnel) {
        logger().error("当前客户端不支持 MCP 响应功能");
        host.add_output_text(std::string(UNSUPPORTED_TEXT));
        co_return false;
    }
    auto stream = host.make_reply_stream();
    bool received = false;
    // The sink refers to locals of this coroutine. They stay alive long enough because the group
    // below completes only after both operations have ended, even when one is cancelled.
    backend::TextSink sink = [&host, &stream, &received](std::string text) -> asio::awaitable<void> {
        if (core::strip(text).empty()) {
            co_return;
        }
        // Set before the time-out check, so a reply stopped by that check still counts as
        // received.
        received = true;
        stream->note_content();
        if (stream->check_timeouts()) {
            throw ReplyStopped{};
        }
        const bool is_llm_output = !backend::varnel::extract_mcp_tag(text).first.has_value();
        stream->process_content(text, is_llm_output);
        co_await host._scroll_to_end();
    };

    // The reply races a timer; the first to end, well or badly, decides, and
    // the other is cancelled.
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    const auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    bool timed_out = false;
    try {
        auto group = asio::experimental::make_parallel_group(
            asio::co_spawn(executor, varnel->send_mcp_response(task_id, params, sink), asio::experimental::deferred),
            asio::co_spawn(executor, core::sleep_for(limit), asio::experimental::deferred));
        const auto condition = asio::experimental::wait_for_one();
        auto [order, reply_error, timer_error] = co_await group.async_wait(condition, asio::use_awaitable);
        // The order array lists operations by completion: 0 is the reply, 1 the timer. The loser's
        // error is ignored, since it is normally just its cancellation. A timer that ends first
        // with an error is a failure, not a time-out.
        if (order[0] == 0) {
            failure = reply_error;
        } else if (timer_error) {
            failure = timer_error;
        } else {
            timed_out = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const ReplyStopped&) {
            failure = nullptr;  // the time-out check has shown its message
        } catch (...) {
        }
    }
    if (failure) {
        // The second test catches an outside cancellation that surfaces as some other error.
        if (core::is_cancellation(failure) || cancellation.cancelled() != asio::cancellation_type::none) {
            logger().info("MCP 响应被取消 - 任务: %s", task_id);
            host.add_output_text(std::string(CANCELLED_TEXT));
        }
        std::rethrow_exception(failure);
    }
    if (timed_out) {
        logger().warning("MCP 响应超时 - 任务: %s", task_id);
        host.add_output_text(timeout_text(timeout.count()));
    }
    co_return received;
}

}  // namespace mrn::app::mcp_flow
