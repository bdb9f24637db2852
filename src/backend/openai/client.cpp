/*
 * Keeps a conversation with an OpenAI-compatible service and streams each answer to a sink.
 * get_llm_response adds the question to the history, sends the whole history, passes the text on
 * piece by piece and adds the finished answer; some failures take the question out again. A shared
 * Request record links it to interrupt, which sets a flag, closes the API client to abort the
 * transfer and waits for the request to report its end. reset_conversation raises a generation
 * number, by which a running request sees that the history is no longer its own.
 */
#include "backend/openai/client.h"

#include "backend/openai/api.h"
#include "core/async.h"
#include "core/http.h"
#include "core/tls.h"
#include "log/manager.h"

namespace mrn::backend::openai {

namespace {

using Clock = std::chrono::steady_clock;
using openai::Json;

log::Logger& logger() { return log::get_logger("backend.openai"); }

// The text of a streamed chunk: choices[0].delta.content, or nothing.
std::optional<std::string> chunk_text(const Json& chunk) {
    if (!chunk.is_object()) {
        return std::nullopt;
    }
    const auto choices = chunk.find("choices");
    // Every level is tested before it is read, so a chunk with an empty "choices" array is passed
    // over and does not throw.
    if (choices == chunk.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
        return std::nullopt;
    }
    const auto delta = (*choices)[0].find("delta");
    if (delta == (*choices)[0].end() || !delta->is_object()) {
        return std::nullopt;
    }
    const auto content = delta->find("content");
    // Empty text counts as none, so a first delta that carries only a role does not reach the
    // sink.
    if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    return content->get<std::string>();
}

}  // namespace

// The bookkeeping of the request in progress, shared with interrupt().
struct OpenAIClient::Request {
    explicit Request(const asio::any_io_executor& ex) : done(ex) {}
    core::Event done;
    // Set just before `done` is signalled; interrupt() reads it as a second sign that the request
    // has ended.
    bool finished = false;
    // Tells a wanted abort from a network failure, which may look the same as an exception.
    bool interrupted = false;
};

OpenAIClient::OpenAIClient(asio::any_io_executor executor, std::string url, std::string model_name, std::string api_key,
                           std::optional<bool> verify_ssl)
    : model(std::move(model_name)),
      base_url(std::move(url)),
      api_key_(api_key),
      verify_ssl_(core::should_verify_ssl(verify_ssl)) {
    // The key parameter can be moved from here because api_key_ has already taken its copy.
    client_ = std::make_unique<OpenAIApiClient>(
        std::move(executor), OpenAIApiOptions{base_url, std::move(api_key), std::chrono::seconds(600), verify_ssl_});
    logger().debug("OpenAIClient SSL 验证状态: %s", log::bool_text(verify_ssl_));
    logger().info("OpenAI 客户端初始化成功 - URL: %s, Model: %s", base_url, model);
}

OpenAIClient::~OpenAIClient() = default;

asio::awaitable<void> OpenAIClient::get_llm_response(std::string prompt, TextSink sink) {
    const auto start = Clock::now();
    logger().info("开始请求 OpenAI 流式聊天 API - Model: %s", model);
    // Shared ownership lets interrupt() go on using the record after this coroutine has let go of
    // it.
    auto request = std::make_shared<Request>(co_await asio::this_coro::executor);
    _current_task = request;
    const std::string url = client_->endpoint_url("/chat/completions");
    // Must come before the body is built, as the messages sent are the history itself.
    _conversation_history.push_back({"user", prompt});
    const uint64_t generation = _conversation_generation;

    auto drop_question = [&] {
        // The question is removed only while it is still the last message of the same
        // conversation; otherwise pop_back would take out a message that belongs to someone else.
        if (generation == _conversation_generation && !_conversation_history.empty() &&
            _conversation_history.back().content == prompt) {
            _conversation_history.pop_back();
        }
    };

    enum class Stage { connecting, streaming };
    Stage stage = Stage::connecting;
    // capture hands back the exception as a value, so the bookkeeping below runs after failures
    // too. The lambda captures nothing and takes parameters, since a coroutine's captures live in
    // the closure object and not in its frame; the references point into this coroutine, which
    // waits for it.
    auto answered = co_await core::capture([](OpenAIClient& self, TextSink& out, Stage& reached,
                                              const std::string& address, Clock::time_point began,
                                              uint64_t asked_in) -> asio::awaitable<void> {
        Json body = Json::object();
        body["model"] = self.model;
        Json messages = Json::array();
        for (const auto& m : self._conversation_history) {
            messages.push_back(Json{{"role", m.role}, {"content", m.content}});
        }
        body["messages"] = std::move(messages);
        auto stream = co_await self.client_->stream_chat_completion(std::move(body));
        // Reached only after a success status, since stream_chat_completion throws on others.
        // Later failures count as streaming failures.
        reached = Stage::streaming;
        log::log_api_request(logger(), "POST", address, 200, log::seconds_since(began),
                             {{"model", self.model},
                              {"stream", "True"},
                              {"history_length", std::to_string(self._conversation_history.size())}});
        std::string answer;
        while (auto chunk = co_await stream->next_chunk()) {
            auto text = chunk_text(*chunk);
            if (!text) {
                continue;
            }
            // Must come before the piece is built, which moves the text away.
            answer += *text;
            // Named: g++ 12 mishandles a braced temporary inside co_await.
            StreamChunk piece{std::move(*text), true};
            co_await out(std::move(piece));
        }
        // If the request began in generation 3 and a reset made it 4, the sink has already had the
        // text, but the new history stays untouched.
        if (asked_in != self._conversation_generation) {
            logger().info("对话已在回答期间重置，回答不计入新的对话");
        } else if (!answer.empty()) {
            // An error in the loop above skips this, so a partial answer is not stored.
            self._conversation_history.push_back({"assistant", answer});
            logger().info("对话历史记录已更新，当前消息数: %d", static_cast<int>(self._conversation_history.size()));
        }
    }(*this, sink, stage, url, start, generation));
    std::exception_ptr failure = answered.error;

    // The flag decides here, whatever error the closed transfer raised. A request that succeeded
    // despite the interrupt keeps its result.
    if (failure && request->interrupted) {
        // interrupt() aborted the transfer: this ends as a cancellation.
        failure = std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
    }
    if (failure) {
        bool api_error = false;
        std::string error_text;
        try {
            // Rethrown only to learn its type; other exceptions leave api_error false.
            std::rethrow_exception(failure);
        } catch (const OpenAIApiError& e) {
            // Transport failures while the answer streams are passed on as
            // they are; everything else the API client reports is an API error.
            const bool transport = e.kind() == OpenAIErrorKind::connection || e.kind() == OpenAIErrorKind::timeout;
            api_error = !(stage == Stage::streaming && transport);
            error_text = e.what();
        } catch (...) {}
        // Cancellation is tested first, so that an interrupted request is not logged as an API
        // failure.
        if (core::is_cancellation(failure)) {
            if (stage == Stage::streaming) {
                logger().info("OpenAI 流式响应被中断");
                drop_question();
            }
        } else if (api_error) {
            drop_question();
            log::log_exception(logger(), "OpenAI 流式聊天 API 请求失败", failure);
            // The 500 is a fixed value for the log; what the service really answered is in the
            // error text.
            log::log_api_request(logger(), "POST", url, 500, log::seconds_since(start),
                                 {{"model", model}, {"stream", "True"}, {"error", error_text}});
        }
    }
    request->finished = true;
    // Comes after `finished` is set and before the rethrow below, so a waiting interrupt() is
    // released on failure too.
    request->done.notify();
    // A newer request may have taken the slot during the waits above, and its record must stay.
    if (_current_task == request) {
        _current_task.reset();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

asio::awaitable<void> OpenAIClient::interrupt() {
    // The copy keeps the record alive when the request clears the member during the wait below.
    auto request = _current_task;
    if (!request || request->finished) {
        logger().debug("OpenAI 客户端当前无正在进行的请求");
        co_return;
    }
    logger().info("中断 OpenAI 客户端当前请求");
    // Must be set before the close, because the request reads it when its transfer fails.
    request->interrupted = true;
    client_->close();  // aborts the transfer; the request ends as cancelled
    try {
        // The limit keeps a request that does not end, such as one held up in its sink, from
        // blocking the caller for longer than five seconds.
        const bool ended = co_await request->done.wait_for(std::chrono::seconds(5));
        if (ended || request->finished) {
            logger().info("OpenAI 客户端请求已成功中断");
        } else {
            logger().warning("中断 OpenAI 客户端请求时出错: %s", "等待请求结束超时");
        }
    } catch (const std::system_error& e) {
        logger().warning("中断 OpenAI 客户端请求时出错: %s", e.what());
    }
    if (_current_task == request) {
        _current_task.reset();
    }
}

void OpenAIClient::reset_conversation() {
    _conversation_history.clear();
    // Without this, a running request would add its answer to the fresh history.
    ++_conversation_generation;
    logger().info("OpenAI 客户端对话历史记录已重置");
}

asio::awaitable<std::vector<std::string>> OpenAIClient::get_available_models() {
    const auto start = Clock::now();
    const std::string url = client_->endpoint_url("/models");
    logger().info("开始请求 OpenAI 模型列表 API");
    try {
        auto ids = co_await client_->list_models();
        log::log_api_request(logger(), "GET", url, 200, log::seconds_since(start),
                             {{"model_count", std::to_string(ids.size())}});
        logger().info("获取到 %d 个可用模型", static_cast<int>(ids.size()));
        co_return ids;
    } catch (const OpenAIApiError& e) {
        log::log_exception(logger(), "OpenAI 模型列表 API 请求失败", e);
        log::log_api_request(logger(), "GET", url, 500, log::seconds_since(start), {{"error", e.what()}});
    }
    // An API error is logged and ends as an empty list, which callers cannot tell from a service
    // without models; other exceptions pass through.
    co_return std::vector<std::string>{};
}

// An asio awaitable starts only when awaited, so calling this without co_await closes nothing.
asio::awaitable<void> OpenAIClient::close() {
    client_->close();
    logger().info("OpenAI 客户端已关闭");
    co_return;
}

}  // namespace mrn::backend::openai
