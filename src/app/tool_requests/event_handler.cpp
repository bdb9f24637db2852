/*
 * Turns the framework's two kinds of tool request into messages posted to the application. Each
 * coroutine posts and finishes without waiting for the user; the answer comes back by a separate
 * path, tied to the request by the task id in the event.
 */
#include "app/tool_requests/event_handler.h"

#include <exception>
#include <memory>

#include "backend/varnel/stream.h"

#include "log/manager.h"
#include "tui/tree/app.h"

namespace mrn::app {

TUIMCPEventHandler::TUIMCPEventHandler(tui::App& app, backend::AgentFramework& client)
    : tui_app(app), varnel_client(&client), logger(log::get_logger("app.tui_mcp_handler")) {}

asio::awaitable<void> TUIMCPEventHandler::handle_waiting_for_start(const backend::varnel::VarnelStreamEvent& event) {
    try {
        auto m = std::make_shared<SwitchToMCPConfirm>();
        // The message carries its own copy of the event, since it can be handled after this call
        // has ended.
        m->event = event;
        logger.debug("收到工具确认请求: %s", event.get_step_name());
        tui_app.post_message(m);
    } catch (const std::exception& e) {
        log::log_exception(logger, "处理用户确认请求时发生错误", e);
    }
    co_return;
}

asio::awaitable<void> TUIMCPEventHandler::handle_waiting_for_param(const backend::varnel::VarnelStreamEvent& event) {
    try {
        auto m = std::make_shared<SwitchToMCPParameter>();
        m->event = event;
        logger.debug("收到工具参数请求: %s", event.get_step_name());
        tui_app.post_message(m);
    } catch (const std::exception& e) {
        log::log_exception(logger, "处理用户参数输入请求时发生错误", e);
    }
    co_return;
}

}  // namespace mrn::app
