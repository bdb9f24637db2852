// The terminal's coroutines: the per-line task and its stream, the start-up
// check, the agent list, and the client's interrupt and close.
#include <malloc.h>

#include "app/tui.h"
#include "backend/varnel/client.h"
#include "backend/varnel/mcp_helpers.h"
#include "backend/varnel/stream.h"
#include "core/async.h"
#include "core/http.h"
#include "core/openai_api.h"
#include "core/text.h"
#include "log/manager.h"
#include "tool/command_processor.h"
#include "tool/validators.h"

namespace mrn::app {

namespace {

using namespace std::chrono_literals;

// Thrown by the chunk sink to end a stream that ran over its limits; it is
// no failure and never reaches the user.
struct StreamStopped {};

// `error` must not be null; both callers test it before calling.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "未知错误";
    }
}

// Recognises the timeouts of the two HTTP-based layers by their kind; any other exception, a
// cancellation included, gives false.
bool is_timeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const core::HttpError& e) {
        return e.kind() == core::HttpErrorKind::timeout;
    } catch (const core::OpenAIApiError& e) {
        return e.kind() == core::OpenAIErrorKind::timeout;
    } catch (...) {
        return false;
    }
}

}  // namespace

// --- stream ----------------------------------------------------------------------

asio::awaitable<void> IntelligentTerminal::_scroll_to_end() {
    if (auto* out = output_container()) {
        out->scroll_end();
    }
    // Keys (the interrupt among them) and painting get their turn between
    // chunks; the toolkit paints at most one frame per 16 ms. Giving the
    // loop a turn costs a poll of every descriptor, so a stream that
    // delivers many small chunks at once yields once a millisecond, not
    // once a chunk.
    const auto now = std::chrono::steady_clock::now();
    // If ten chunks arrive within 0.4 ms, at most one of them yields. The time is taken again
    // after the yield, so what the loop spent on other work does not count towards the next
    // millisecond.
    if (now - last_yield_ >= std::chrono::milliseconds(1)) {
        co_await core::yield_to_loop();
        last_yield_ = std::chrono::steady_clock::now();
    }
}

asio::awaitable<bool> IntelligentTerminal::_process_stream(std::string user_input,
                                                           FocusableContainer& output_container,
                                                           StreamState& stream_state) {
    auto client = get_llm_client();
    // The sink refers to the state and the container of the calling coroutine; that holds because
    // process_command is awaited to its end below, before this frame returns.
    tool::ChunkSink sink = [this, &stream_state, &output_container](tool::StreamChunk chunk) -> asio::awaitable<void> {
        stream_state.received_any_content = true;
        const double now = monotonic_clock();
        // A chunk of white space counts as received but does not renew the silence timer, so a
        // stream sending nothing but blank lines still runs into the no-content limit.
        if (!core::strip(chunk.content).empty()) {
            stream_state.last_content_time = now;
        }
        if (_check_timeouts(now, stream_state, output_container)) {
            // _check_timeouts has already mounted its notice. The throw travels out through
            // process_command to the handler below, and this chunk is not shown.
            throw StreamStopped{};
        }
        _process_stream_content(chunk.content, stream_state, output_container, chunk.is_llm_output);
        co_await _scroll_to_end();
    };
    std::exception_ptr failure;
    try {
        co_await tool::process_command(std::move(user_input), *client, sink);
    } catch (const StreamStopped&) {
        // The limit's message is shown; the stream is closed.
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    // After a StreamStopped this is true, since the sink sets the flag before it checks the
    // limits; the user therefore gets the limit's notice without a no-response line after it.
    co_return stream_state.received_any_content;
}

asio::awaitable<bool> IntelligentTerminal::_handle_command_stream(std::string user_input,
                                                                  FocusableContainer& output_container) {
    auto client = get_llm_client();
    // Status tracking belongs to the client and outlives one stream, so it is reset before each
    // new line.
    if (auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(client.get())) {
        varnel->stream_processor().reset_status_tracking();
    }
    // Created here so that the total time limit starts anew with each submitted line.
    StreamState state = _init_stream_state();
    std::exception_ptr failure;
    bool received = false;
    try {
        received = co_await _process_stream(std::move(user_input), output_container, state);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return received;
    }
    // Cancellation and timeout become ordinary results that say whether anything was received;
    // every other failure is rethrown for _process_command to log and show.
    if (core::is_cancellation(failure)) {
        co_return _handle_cancelled_error(output_container, state);
    }
    if (is_timeout(failure)) {
        co_return _handle_timeout_error(output_container, state);
    }
    std::rethrow_exception(failure);
}

// Runs one submitted line from start to end. Failures are kept in `failure` and dealt with after
// the stream, so the scrolling, the return of focus and the heap trim below follow a success, an
// error and a cancellation alike.
asio::awaitable<void> IntelligentTerminal::_process_command(std::string line) {
    bool received = false;
    std::exception_ptr failure;
    try {
        auto* container = output_container();
        if (!container) {
            // Caught by the handler just below, so a missing output area takes the same path as a
            // failed stream.
            throw std::runtime_error("找不到输出区域");
        }
        received = co_await _handle_command_stream(std::move(line), *container);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The application may have stopped while the stream was suspended, so running() is asked
        // again before the output is touched.
        if (!received && running()) {
            add_output_line(std::make_shared<OutputLine>(std::string(NO_RESPONSE_TEXT)));
        }
    } else if (core::is_cancellation(failure)) {
        logger.info("Command processing cancelled");
    } else {
        log::log_exception(logger, "Command processing error occurred", failure);
        // Showing the error can itself fail while the application shuts down; that second failure
        // is only logged, so that the steps below still run.
        if (running()) {
            try {
                add_output_line(std::make_shared<OutputLine>(
                    backend::varnel::format_error_message(_format_error_message(failure))));
            } catch (const std::exception& e) {
                log::log_exception(logger, "Failed to display error message", e);
            }
        }
    }
    if (running()) {
        if (auto* out = output_container()) {
            out->scroll_end();
        }
        try {
            _focus_current_input_widget();
        } catch (...) {
            logger.debug("[TUI] Failed to focus input widget, app may be exiting");
        }
    }
    // A long stream leaves many freed small blocks behind (one per chunk);
    // hand the unused heap back to the system instead of keeping it.
    ::malloc_trim(0);
}

// --- client ------------------------------------------------------------------------

namespace {

// The ending of a background step that must not fail its task: a
// cancellation goes on, any other failure is logged with `message`.
void pass_on_cancellation_or_log(log::Logger& logger, const std::exception_ptr& failure, const char* message) {
    // A null `failure` passes through without effect, so callers can call this unconditionally
    // after their try block.
    if (failure && core::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    if (failure) {
        log::log_exception(logger, message, failure);
    }
}

// Awaits one operation on the client, logging `done` after it and `failed`
// with the error if it fails; only a cancellation is passed on.
asio::awaitable<void> await_logged(log::Logger& logger, asio::awaitable<void> operation, const char* done,
                                   const char* failed) {
    // The operation is a lazy awaitable: its body runs only once it is awaited here, which puts
    // its exceptions inside the try block. `done` is logged only if the await returns normally.
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
        logger.info("%s", done);
    } catch (...) {
        failure = std::current_exception();
    }
    pass_on_cancellation_or_log(logger, failure, failed);
}

}  // namespace

asio::awaitable<void> IntelligentTerminal::_interrupt_llm_client(std::shared_ptr<backend::LLMClientBase> client) {
    // `client` is taken by value, so the coroutine frame holds a share of it until the interrupt
    // has finished, even if the terminal switches to another client meanwhile.
    auto operation = client->interrupt();
    co_await await_logged(logger, std::move(operation), "LLM 客户端中断完成", "中断 LLM 客户端时出错");
}

asio::awaitable<void> IntelligentTerminal::_cleanup_llm_client(std::shared_ptr<backend::LLMClientBase> client) {
    // As with the interrupt, the by-value pointer keeps the client alive until its close() has
    // completed.
    auto operation = client->close();
    co_await await_logged(logger, std::move(operation), "LLM 客户端已安全关闭", "关闭 LLM 客户端时出错");
}

// --- start-up check --------------------------------------------------------------

asio::awaitable<bool> IntelligentTerminal::_validate_backend_configuration(config::Backend backend) {
    bool valid = false;
    std::exception_ptr failure;
    try {
        // OPENAI is checked with endpoint, key and model; every other backend value takes the
        // connection check with address and key.
        if (backend == config::Backend::OPENAI) {
            const tool::APIValidator validator;
            std::string endpoint = config_manager.get_base_url();
            std::string api_key = config_manager.get_api_key();
            std::string model = config_manager.get_model();
            const auto result =
                co_await validator.validate_llm_config(std::move(endpoint), std::move(api_key), std::move(model), 10);
            valid = result.success;
        } else {
            std::string url = config_manager.get_mirrane_url();
            std::string key = config_manager.get_mirrane_key();
            const auto result = co_await tool::validate_mrn_connection(std::move(url), std::move(key));
            valid = result.success;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Only a cancellation leaves as an exception. A check that breaks down is logged and reported
    // as an invalid configuration, so callers treat both alike and offer the settings.
    if (failure && core::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    if (failure) {
        log::log_exception(logger, "验证后端配置时发生错误", failure);
        co_return false;
    }
    co_return valid;
}

asio::awaitable<void> IntelligentTerminal::_validate_and_setup_configuration() {
    bool valid = false;
    std::exception_ptr failure;
    try {
        const auto backend = config_manager.get_backend();
        valid = co_await _validate_backend_configuration(backend);
        if (valid) {
            co_await _setup_agent_after_validation();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A cancellation is rethrown here, before the notification and the settings screen, so a
    // terminal that is closing does not open a new screen. The await below also has to stand
    // outside the handler, as co_await is not allowed in a catch block.
    pass_on_cancellation_or_log(logger, failure, "配置验证过程中发生错误");
    if (!valid || failure) {
        _show_config_validation_notification();
        co_await _show_settings_for_config_fix();
    }
}

// Polls every 50 ms until only the base screen is left, for at most 300 s. On a timeout it returns
// false and leaves the open screens as they are.
asio::awaitable<bool> IntelligentTerminal::_wait_for_settings_screen_exit() {
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (screen_count() > 1) {
        if (std::chrono::steady_clock::now() >= deadline) {
            logger.warning("等待设置页面退出超时");
            co_return false;
        }
        co_await core::sleep_for(50ms);
    }
    co_return true;
}

// Repeats open, wait and check until the configuration is valid, no settings screen can be made,
// or an exception ends the loop. An invalid result shows the notification again before the next
// round.
asio::awaitable<void> IntelligentTerminal::_show_settings_for_config_fix() {
    std::exception_ptr failure;
    try {
        for (;;) {
            // A new settings screen is pushed only when none is open. After a wait that timed out,
            // the screen still on the stack is kept and waited for again, so screens do not pile
            // up.
            if (screen_count() == 1) {
                auto settings = _create_settings_screen();
                if (!settings) {
                    // No settings screen in this program: the window stays
                    // usable and the notification has told the user.
                    logger.info("设置页面不可用，跳过配置修复");
                    break;
                }
                push_screen(std::move(settings));
            }
            // The result is not needed: whether the screen closed or the wait ran out, the
            // configuration is checked again next.
            const bool closed = co_await _wait_for_settings_screen_exit();
            (void)closed;
            // Read anew in each round, because the user may have switched the backend in the
            // settings.
            const auto backend = config_manager.get_backend();
            const bool valid = co_await _validate_backend_configuration(backend);
            if (valid) {
                co_await _setup_agent_after_validation();
                break;
            }
            _show_config_validation_notification();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    pass_on_cancellation_or_log(logger, failure, "显示设置页面时发生错误");
}

asio::awaitable<void> IntelligentTerminal::_setup_agent_after_validation() {
    std::exception_ptr failure;
    try {
        // The pair holds id and name; equal halves mean that the id stands in for a name not yet
        // known. {"app7", "app7"} triggers the lookup, while {"app7", "Helper"} or an empty id
        // does not.
        const bool name_unknown = !current_agent.first.empty() && current_agent.first == current_agent.second;
        if (name_unknown) {
            co_await _update_agent_name_from_list();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    pass_on_cancellation_or_log(logger, failure, "设置智能体时发生错误");
}

asio::awaitable<void> IntelligentTerminal::_update_agent_name_from_list() {
    auto client = get_llm_client();
    auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(client.get());
    if (!varnel) {
        co_return;
    }
    // Copied before the request, because current_agent can change while the coroutine is
    // suspended; the comparison after the await relies on this copy.
    const std::string id = current_agent.first;
    std::optional<std::vector<backend::varnel::VarnelAgent>> agents;
    std::exception_ptr failure;
    try {
        agents = co_await varnel->fetch_available_agents();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && core::is_cancellation(failure)) {
        std::rethrow_exception(failure);
    }
    // A failed fetch must not reach the fallback below, which would drop the configured agent. A
    // list that was fetched but is empty does reach it.
    if (failure || !agents) {
        // A list that could not be fetched says nothing about the agent.
        logger.warning("无法更新智能体名称: %s", failure ? describe(failure) : std::string("获取智能体列表失败"));
        co_return;
    }
    if (current_agent.first != id) {
        co_return;  // chosen anew meanwhile
    }
    for (const auto& agent : *agents) {
        if (agent.app_id == id) {
            current_agent = {agent.app_id, agent.name};
            varnel->set_current_agent(agent.app_id);
            co_return;
        }
    }
    logger.warning("配置的默认智能体 '%s' 不存在，回退到智能问答并清理配置", id);
    // The running state is changed before the configuration is written, so if the write fails, the
    // terminal and the client have already moved to the default entry.
    current_agent = dialogs::default_agent_entry();
    varnel->set_current_agent("");
    try {
        config_manager.set_default_app("");
    } catch (const std::exception& e) {
        logger.warning("无法更新智能体名称: %s", e.what());
    }
}

asio::awaitable<void> IntelligentTerminal::_show_agent_selection() {
    // The default entry goes in first, so the dialog has something to choose even with another
    // kind of client or after a failed fetch.
    std::vector<AgentEntry> list{dialogs::default_agent_entry()};
    auto client = get_llm_client();
    if (auto* varnel = dynamic_cast<backend::varnel::VarnelChatClient*>(client.get())) {
        std::optional<std::vector<backend::varnel::VarnelAgent>> agents;
        std::exception_ptr failure;
        try {
            agents = co_await varnel->fetch_available_agents();
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancelled request opens no dialog; any other failure is logged below and the dialog
        // appears with the default entry alone.
        if (failure && core::is_cancellation(failure)) {
            std::rethrow_exception(failure);
        }
        if (agents) {
            for (const auto& agent : *agents) {
                list.emplace_back(agent.app_id, agent.name);
            }
        } else {
            logger.warning("获取智能体列表失败，使用默认选项: %s",
                           failure ? describe(failure) : std::string("无法获取智能体列表"));
        }
    }
    try {
        _display_agent_dialog(list);
    } catch (const std::exception& e) {
        log::log_exception(logger, "显示智能体选择对话框失败", e);
        try {
            // Second attempt with only the default entry, in case the fetched entries caused the
            // failure. If this fails too, it is logged and the coroutine ends normally.
            _display_agent_dialog({dialogs::default_agent_entry()});
        } catch (const std::exception& again) {
            log::log_exception(logger, "无法显示智能体选择对话框", again);
        }
    }
}

}  // namespace mrn::app
