/*
 * Posts questions and tool-request answers to the agent framework and streams the returned events
 * to the caller's sink. Both paths meet in _answer, which opens the request, checks the status and
 * reads events until the stream ends or an event says stop. The reading loop records the running
 * task in current_task_id_, and a new question, interrupt, close or cancellation uses that id to
 * stop it. Sink exceptions cross the reading code wrapped in ConsumerFailure and are unwrapped in
 * get_llm_response and send_mcp_response, so they are not logged or reworded as failures of the
 * answer.
 */
#include "backend/varnel/client.h"
#include "core/json_text.h"

#include "backend/varnel/mcp_handler.h"
#include "backend/varnel/mcp_helpers.h"
#include "backend/varnel/services/agent.h"
#include "backend/varnel/services/conversation.h"
#include "backend/varnel/services/http.h"
#include "backend/varnel/services/model.h"
#include "backend/varnel/services/user.h"
#include "backend/varnel/stream.h"
#include "backend/varnel/wire/constants.h"
#include "backend/varnel/wire/exceptions.h"
#include "core/async.h"
#include "core/http.h"
#include "core/text.h"
#include "log/manager.h"

#include <chrono>
#include <stdexcept>
#include <utility>

namespace mrn::backend::varnel {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The object `slot` holds, made from `args` when it holds none yet.
template <class T, class... Args>
T& made_on_first_use(std::unique_ptr<T>& slot, Args&&... args) {
    if (!slot) {
        slot = std::make_unique<T>(std::forward<Args>(args)...);
    }
    return *slot;
}

// What the consumer of an answer (the sink) threw. It travels through the
// reading code untouched and is unwrapped where the answer was asked for.
struct ConsumerFailure {
    // The struct has no base class, so the typed handlers in _chat_stream cannot match it and turn
    // it into a VarnelAPIError.
    std::exception_ptr error;
};

// An answer that cannot be read as the framework's format.
class DataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Hands `text` on; tool status texts are plain text, the rest Markdown.
asio::awaitable<void> emit(TextSink& sink, std::string text) {
    auto given = co_await core::capture([](TextSink& out, std::string piece) -> asio::awaitable<void> {
        // Must be worked out before piece is moved into the chunk below; both flags of the chunk
        // come from this one test.
        const bool is_llm_output = !is_mcp_message(piece);
        // Named: g++ 12 mishandles a braced temporary inside co_await.
        StreamChunk chunk{std::move(piece), is_llm_output, false, !is_llm_output};
        co_await out(std::move(chunk));
    }(sink, std::move(text)));
    // A cancellation that surfaces while the sink is awaited is wrapped as well. That is why
    // callers unwrap first and test for cancellation afterwards.
    if (given.error) {
        throw ConsumerFailure{given.error};
    }
}

// Replaces a ConsumerFailure by what the consumer threw; true when it was one.
bool unwrap_consumer_failure(std::exception_ptr& failure) {
    // An exception_ptr cannot be inspected directly, so it is rethrown here and sorted by type.
    // Other exceptions leave failure as it was.
    try {
        std::rethrow_exception(failure);
    } catch (const ConsumerFailure& f) {
        failure = f.error;
        return true;
    } catch (...) {}
    return false;
}

// True for failures that are not the reading's own: the caller cancelled, or
// the consumer failed.
bool is_foreign(const std::exception_ptr& failure) {
    if (core::is_cancellation(failure)) {
        return true;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const ConsumerFailure&) {
        return true;
    } catch (...) {}
    return false;
}

}  // namespace

// auth_token is passed on before it is moved into auth_token_, because http_manager_ is declared
// first in the class and members are initialised in declaration order. Declaring auth_token_ ahead
// of it would hand the manager a moved-from token.
VarnelChatClient::VarnelChatClient(asio::any_io_executor executor, std::string base_url, std::string auth_token)
    : http_manager_(std::make_unique<VarnelHttpManager>(std::move(executor), std::move(base_url), auth_token)),
      auth_token_(std::move(auth_token)),
      logger_(&log::get_logger("backend.varnel.client")) {
    logger_->info("Varnel 客户端初始化成功 - URL: %s", http_manager_->base_url());
}

// Defined here because the header only forward-declares the manager types, and unique_ptr needs
// the complete types to delete them.
VarnelChatClient::~VarnelChatClient() = default;

VarnelStreamProcessor& VarnelChatClient::stream_processor() { return made_on_first_use(stream_processor_); }

VarnelConversationManager& VarnelChatClient::conversation_manager() {
    // http_manager_ is declared ahead of the managers built from it, so it is destroyed after
    // them. Keep that order in the header.
    return made_on_first_use(conversation_manager_, *http_manager_);
}

VarnelUserManager& VarnelChatClient::user_manager() { return made_on_first_use(user_manager_, *http_manager_); }

VarnelModelManager& VarnelChatClient::model_manager() { return made_on_first_use(model_manager_, *http_manager_); }

VarnelAgentManager& VarnelChatClient::agent_manager() { return made_on_first_use(agent_manager_, *http_manager_); }

void VarnelChatClient::set_mcp_handler(std::shared_ptr<MCPEventHandler> handler) { mcp_handler_ = std::move(handler); }

void VarnelChatClient::reset_status_tracking() { stream_processor().reset_status_tracking(); }

void VarnelChatClient::set_current_agent(std::string agent_id) {
    current_agent_id_ = std::move(agent_id);
    logger_->info("设置当前智能体ID: %s", current_agent_id_.empty() ? std::string("无智能体") : current_agent_id_);
}

void VarnelChatClient::reset_conversation() {
    // Looks at the slot instead of calling conversation_manager(), which would create a manager
    // just to reset it.
    if (conversation_manager_) {
        conversation_manager_->reset_conversation();
    }
}

void VarnelChatClient::_clear_task_id(const char* context) {
    if (!current_task_id_.empty()) {
        logger_->debug("%s清理任务ID: %s", context, current_task_id_);
        current_task_id_.clear();
    }
}

asio::awaitable<void> VarnelChatClient::_stop() {
    // No conversation manager means that no question has been asked yet, so no stop request goes
    // out.
    if (!conversation_manager_) {
        co_return;
    }
    // If this throws, the id is not cleared, so the next question, interrupt or close tries to
    // stop the same task again.
    co_await conversation_manager_->stop_conversation(current_task_id_);
    _clear_task_id("手动停止");
}

// The fallback is used when no event has supplied a task id yet. A cancelled question has none to
// offer and passes an empty string, while a cancelled tool answer passes the id of the task it was
// resuming.
asio::awaitable<void> VarnelChatClient::_stop_after_cancellation(std::string fallback_task_id) {
    // The caller has switched cancellation off: this request must go out.
    const std::string task_id = current_task_id_.empty() ? fallback_task_id : current_task_id_;
    // Failure and time-out are only logged, so the caller can still rethrow the original
    // cancellation. In both cases current_task_id_ stays as it is, and if it is set the next
    // question tries the stop again.
    auto [failure, timed_out] =
        co_await core::run_with_deadline(conversation_manager().stop_conversation(task_id), stop_timeout_after_cancel_);
    if (timed_out) {
        logger_->warning("停止任务请求超时 - 任务ID: %s", task_id);
    } else if (failure) {
        log::log_exception(*logger_, "取消请求后停止任务失败", failure);
    } else {
        _clear_task_id("取消请求");
    }
}

asio::awaitable<void> VarnelChatClient::interrupt() {
    logger_->info("中断 Varnel 客户端当前请求");
    co_await _stop();
}

asio::awaitable<void> VarnelChatClient::close() {
    // The failure is held back instead of thrown, so that the HTTP client below gets closed first.
    auto stopped = co_await core::capture(_stop());
    std::exception_ptr failure = stopped.error;
    // Connections are released even when the stop failed.
    try {
        http_manager_->close();
        logger_->info("Varnel 客户端已关闭");
    } catch (const std::exception& e) {
        log::log_exception(*logger_, "关闭 Varnel 客户端失败", e);
        // A failed stop takes precedence: if closing fails too, that second failure is logged but
        // not passed on.
        if (!failure) {
            failure = std::current_exception();
        }
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<std::vector<std::string>> VarnelChatClient::get_available_models() {
    co_return co_await model_manager().get_available_models();
}

asio::awaitable<std::vector<VarnelAgent>> VarnelChatClient::get_available_agents() {
    co_return co_await agent_manager().get_available_agents();
}

asio::awaitable<std::optional<std::vector<VarnelAgent>>> VarnelChatClient::fetch_available_agents() {
    co_return co_await agent_manager().fetch_available_agents();
}

asio::awaitable<bool> VarnelChatClient::get_auto_execute_status() {
    const std::optional<Json> info = co_await user_manager().get_user_info();
    if (!info) {
        logger_->warning("无法获取用户信息，自动执行状态默认为 False");
        co_return false;
    }
    const auto it = info->find("auto_execute");
    // A missing key or a value of another type, such as 1 or "true", counts as off. The type test
    // has to come before get<bool>(), which throws on a value that is not a boolean.
    const bool value = it != info->end() && it->is_boolean() && it->get<bool>();
    logger_->debug("当前自动执行状态: %s", log::bool_text(value));
    co_return value;
}

asio::awaitable<std::optional<bool>> VarnelChatClient::fetch_auto_execute_status() {
    // The user record itself, so that a server that cannot report the user
    // is told apart from one whose setting is off.
    const std::optional<Json> info = co_await user_manager().get_user_info();
    // Only an absent user record gives nullopt. A record without a boolean auto_execute still
    // gives false.
    if (!info) {
        co_return std::nullopt;
    }
    const auto it = info->find("auto_execute");
    co_return it != info->end() && it->is_boolean() && it->get<bool>();
}

asio::awaitable<void> VarnelChatClient::enable_auto_execute() { co_await user_manager().update_auto_execute(true); }

asio::awaitable<void> VarnelChatClient::disable_auto_execute() { co_await user_manager().update_auto_execute(false); }

asio::awaitable<void> VarnelChatClient::get_llm_response(std::string prompt, TextSink sink) {
    // The last task is stopped first. A server that does not answer the stop
    // fails the question after a while, as a refused stop does, instead of
    // holding it until the read time-out.
    auto [stop_failure, stop_timed_out] = co_await core::run_with_deadline(_stop(), stop_timeout_after_cancel_);
    // The task id is kept on this path, so asking again repeats the stop before anything new is
    // sent. Status 0 stands in because no HTTP answer was received.
    if (stop_timed_out) {
        logger_->warning("停止任务请求超时 - 任务ID: %s", current_task_id_);
        throw VarnelAPIError(0, "停止上一个任务超时", core::FailureKind::timeout);
    }
    if (stop_failure) {
        std::rethrow_exception(stop_failure);
    }
    logger_->info("开始 Varnel 流式聊天请求");
    logger_->debug("提示内容长度: %d", static_cast<int>(core::count_chars(prompt)));
    // Taken after the stop, so the logged duration covers finding the conversation and streaming
    // the answer, but not the wait for the previous task.
    const auto start = Clock::now();
    // Tells the cancellation branch below whether the chat request may have reached the server. A
    // cancellation during ensure_conversation leaves it false, and no stop request is sent.
    bool sent = false;
    auto asked = co_await core::capture(
        [](VarnelChatClient& self, std::string question, TextSink& out, bool& was_sent) -> asio::awaitable<void> {
            // The lambda captures nothing: a coroutine frame keeps its parameters, whereas
            // captures would live in the lambda object. The reference parameters point at this
            // function's own variables, which last until the co_await returns.
            const std::string conversation_id = co_await self.conversation_manager().ensure_conversation();
            self.logger_->info("使用会话ID: %s", conversation_id);
            VarnelChatRequest request;
            request.app.app_id = self.current_agent_id_;
            request.conversation_id = conversation_id;
            request.question = std::move(question);
            request.language = "zh";
            // Set before the request is opened, not after, because a cancellation in between may
            // come when the server has already started the task.
            was_sent = true;
            co_await self._chat_stream(request.dump(), conversation_id, out);
        }(*this, std::move(prompt), sink, sent));
    if (asked.ok()) {
        logger_->info("Varnel 流式聊天请求完成 - 耗时: %.3fs", log::seconds_since(start));
        co_return;
    }
    std::exception_ptr failure = asked.error;
    // Has to precede the cancellation test, since a cancellation raised inside the sink is still
    // hidden in a ConsumerFailure at this point.
    const bool from_consumer = unwrap_consumer_failure(failure);
    if (core::is_cancellation(failure)) {
        if (sent) {
            // Without this reset the coroutine would still count as cancelled, and awaiting the
            // stop request would fail at once.
            co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
            co_await _stop_after_cancellation("");
        }
    } else if (!from_consumer) {
        log::log_exception(*logger_, "Varnel 流式聊天请求失败", failure);
    }
    std::rethrow_exception(failure);
}

// Unlike a question, this does not call _stop() first: the task to be answered is the paused one,
// and stopping it would leave nothing to resume.
asio::awaitable<void> VarnelChatClient::send_mcp_response(std::string task_id, Json params, TextSink sink) {
    logger_->info("发送 MCP 响应 - 任务ID: %s", task_id);
    const auto start = Clock::now();
    auto answered = co_await core::capture(
        [](VarnelChatClient& self, const std::string& task, Json answer, TextSink& out) -> asio::awaitable<void> {
            // For task "t1" and a plain approval the body is {"taskId":"t1","params":true}; the
            // ordered JSON type keeps the keys in this order.
            Json body = Json::object();
            body["taskId"] = task;
            body["params"] = std::move(answer);
            co_await self._answer(core::json_dump(body), "准备发送 MCP 响应请求 - URL: %s, 任务ID: %s", task,
                                  "收到 MCP 响应 - 状态码: %d", out);
        }(*this, task_id, std::move(params), sink));
    if (answered.ok()) {
        logger_->info("MCP 响应请求完成 - 耗时: %.3fs", log::seconds_since(start));
        co_return;
    }
    std::exception_ptr failure = answered.error;
    const bool from_consumer = unwrap_consumer_failure(failure);
    // No sent flag is needed here, because the task exists on the server before this request is
    // made. It is stopped wherever the cancellation struck.
    if (core::is_cancellation(failure)) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await _stop_after_cancellation(task_id);
    } else if (!from_consumer) {
        log::log_exception(*logger_, "MCP 响应请求失败", failure);
    }
    std::rethrow_exception(failure);
}

asio::awaitable<std::unique_ptr<core::HttpStream>> VarnelChatClient::_open_chat(std::string body,
                                                                                const char* prepare_message,
                                                                                const std::string& id,
                                                                                const char* status_message) {
    // Held until the answer has begun: a close() meanwhile must not free it.
    const std::shared_ptr<core::HttpClient> client = http_manager_->get_client();
    const std::string url = http_manager_->url_for(API_CHAT);
    core::Headers headers = http_manager_->build_headers();
    // The messages are format strings supplied by the caller: prepare_message must take two
    // strings, the URL and then the id, and status_message one integer.
    logger_->info(prepare_message, url, id);
    logger_->debug("请求头: %s", format_headers(headers));
    logger_->debug("请求内容: %s", body);
    core::HttpRequest request{"POST", url, std::move(headers), {}, std::move(body)};
    std::unique_ptr<core::HttpStream> stream = co_await client->open(std::move(request));
    logger_->info(status_message, stream->status());
    co_return stream;
}

asio::awaitable<void> VarnelChatClient::_answer(std::string body, const char* prepare_message, const std::string& id,
                                                const char* status_message, TextSink& sink) {
    // The stream is local to this coroutine, so leaving it by return or by exception drops the
    // transfer. A stop request after a cancellation therefore goes out once the transfer has
    // ended.
    std::unique_ptr<core::HttpStream> stream =
        co_await _open_chat(std::move(body), prepare_message, id, status_message);
    co_await _validate_chat_response(*stream);
    co_await _process_stream_events(*stream, sink);
}

asio::awaitable<void> VarnelChatClient::_chat_stream(std::string body, std::string conversation_id, TextSink& sink) {
    auto answered = co_await core::capture(_answer(std::move(body), "准备发送聊天请求 - URL: %s, 会话ID: %s",
                                                   conversation_id, "收到聊天响应 - 状态码: %d", sink));
    if (answered.ok()) {
        co_return;
    }
    // The answer's transfer is gone by now: the stream was destroyed.
    try {
        // Rethrown only to sort it by type.
        std::rethrow_exception(answered.error);
    } catch (const VarnelAPIError&) {
        // Already in the form the caller expects, for instance a refused status from
        // _validate_chat_response, so it gets no prefix.
        throw;
    } catch (const core::HttpError& e) {
        throw VarnelAPIError::transport(e, "Network error: ");
    } catch (const VarnelStreamFormatError& e) {
        throw VarnelAPIError::data(std::string("Data parsing error: ") + e.what());
    } catch (const DataError& e) {
        throw VarnelAPIError::data(std::string("Data parsing error: ") + e.what());
    } catch (const nlohmann::json::exception& e) {
        throw VarnelAPIError::data(std::string("Data parsing error: ") + e.what());
    }
    // Anything else (cancellation, a consumer's failure) passes on as it is.
}

asio::awaitable<void> VarnelChatClient::_validate_chat_response(core::HttpStream& stream) {
    if (stream.status() == HTTP_OK) {
        co_return;
    }
    std::string body = co_await stream.read_all();
    // The body becomes part of an error text, so invalid UTF-8 is reported by its position instead
    // of being shown. For a question, _chat_stream then adds the "Data parsing error: " prefix.
    if (const auto offset = core::utf8_error_offset(body)) {
        throw DataError("HTTP " + std::to_string(stream.status()) + " 的错误响应不是有效的 UTF-8（第 " +
                        std::to_string(*offset) + " 字节）");
    }
    // (A server decides how long the body is: the window and the log get
    // its start.)
    throw VarnelAPIError(stream.status(), core::clip_text(body, core::kMaxErrorBodyShown));
}

asio::awaitable<void> VarnelChatClient::_process_stream_events(core::HttpStream& stream, TextSink& sink) {
    logger_->info("开始处理流式响应事件");
    auto read = co_await core::capture(_read_stream_events(stream, sink));
    // Only failures of the reading itself clear the task id. After a cancellation the id is still
    // needed for the stop request, and after a sink failure the next question uses it to stop the
    // task left running.
    if (read.error && !is_foreign(read.error)) {
        log::log_exception(*logger_, "处理流式响应事件时出错", read.error);
        _clear_task_id("发生异常");
    }
    read.rethrow_if_failed();
}

asio::awaitable<void> VarnelChatClient::_read_stream_events(core::HttpStream& stream, TextSink& sink) {
    VarnelStreamProcessor& processor = stream_processor();
    int event_count = 0;
    bool has_content = false;
    bool error_message_given = false;
    while (std::optional<std::string> line = co_await stream.read_line()) {
        const std::string_view trimmed = core::strip_white_space(*line);
        if (trimmed.empty()) {
            // Blank lines separate events in a server-sent event stream and carry no data.
            continue;
        }
        // (An event may be megabytes: the log gets its start.)
        logger_->debug("收到 SSE 行: %s", core::clip_text(trimmed, kLoggedEventBytes));
        // trimmed is a view into *line, which is emptied right after this, so it must not be used
        // further down.
        std::optional<VarnelStreamEvent> event = VarnelStreamEvent::from_line(trimmed);
        *line = std::string();  // parsed: an event of megabytes is not kept twice
        if (!event) {
            logger_->warning("无法解析 SSE 事件");
            continue;
        }
        ++event_count;
        logger_->info("解析到事件 #%d - 类型: %s", event_count, event->event_type);

        const std::string task_id = event->get_task_id();
        // The first id wins: if events name "t1" and later "t2", "t1" is kept. A stream that ends
        // without a stop event leaves the id set, so a task paused for a tool request can still be
        // stopped later.
        if (!task_id.empty() && current_task_id_.empty()) {
            current_task_id_ = task_id;
            logger_->debug("设置当前任务ID: %s", task_id);
        }

        auto [stop, message] = processor.handle_special_events(*event);
        if (stop) {
            // The task is over, so there is nothing left to stop. Clearing comes before the
            // message is emitted, so that a sink that throws does not leave the id of a finished
            // task behind.
            _clear_task_id("回答结束");
            if (message) {
                co_await emit(sink, std::move(*message));
                error_message_given = true;
            }
            break;
        }
        // A named result: g++ 12 miscompiles co_await in an if condition.
        const bool shown = co_await _handle_event_content(*event, sink);
        // Frees the event before the wait for the next line, which may be long.
        event.reset();
        if (shown) {
            has_content = true;
        } else {
            logger_->info("事件无文本内容");
        }
    }
    logger_->info("流式响应处理完成 - 事件数量: %d, 有内容: %s", event_count, log::bool_text(has_content));
    // Keeps the user from getting an empty answer: three events without text lead to
    // get_no_content_message(3). Tool status texts count as content, and an error message already
    // given suppresses this one.
    if (!has_content && !error_message_given) {
        co_await emit(sink, processor.get_no_content_message(event_count));
    }
}

asio::awaitable<bool> VarnelChatClient::_handle_event_content(VarnelStreamEvent& event, TextSink& sink) {
    bool gave = false;
    // The status goes to the sink before the handler runs, so the user sees which step is waiting
    // before being asked about it.
    if (std::optional<std::string> status = stream_processor().format_mcp_status(event)) {
        co_await emit(sink, std::move(*status));
        gave = true;
    }
    // The local shared_ptr keeps the handler alive across the co_await even if set_mcp_handler
    // replaces it meanwhile. What the handler throws is not wrapped as a consumer failure, so
    // unless it is a cancellation it is logged and clears the task id like a reading error.
    if (const std::shared_ptr<MCPEventHandler> handler = mcp_handler_) {
        if (event.event_type == MCPEventTypes::STEP_WAITING_FOR_START) {
            co_await handler->handle_waiting_for_start(event);
        } else if (event.event_type == MCPEventTypes::STEP_WAITING_FOR_PARAM) {
            co_await handler->handle_waiting_for_param(event);
        }
    }
    // Step events contribute their status text at most; their text content is not taken. Other
    // events may yield both a status and text.
    if (!event.is_mcp_step_event()) {
        std::optional<std::string> text = event.take_text_content();
        if (text && !text->empty()) {
            // Logged before the move below empties the text.
            stream_processor().log_text_content(*text);
            co_await emit(sink, std::move(*text));
            gave = true;
        }
    }
    co_return gave;
}

}  // namespace mrn::backend::varnel
