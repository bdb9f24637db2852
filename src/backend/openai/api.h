#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/failure.h"

namespace mrn::core {
class HttpClient;
class HttpStream;
struct HttpRequest;
}  // namespace mrn::core

namespace mrn::backend::openai {

using core::HttpClient;
using core::HttpRequest;
using core::HttpStream;

using Json = nlohmann::ordered_json;

enum class OpenAIErrorKind {
    connection,  // no response: refused, reset, name resolution, TLS ...
    timeout,
    status,    // the service answered with an error status
    response,  // the answer could not be read
};

// Every failure the API client reports. `status_code` is 0 when the service
// gave no status.
class OpenAIApiError : public core::Failure {
public:
    OpenAIApiError(OpenAIErrorKind kind, const std::string& what, int status_code = 0,
                   std::optional<core::FailureKind> failure = std::nullopt)
        : core::Failure(failure.value_or(default_failure_kind(kind)), what, status_code), kind_(kind) {}
    [[nodiscard]] OpenAIErrorKind kind() const { return kind_; }

private:
    static core::FailureKind default_failure_kind(OpenAIErrorKind kind) {
        switch (kind) {
            case OpenAIErrorKind::connection:
                return core::FailureKind::connection_failed;
            case OpenAIErrorKind::timeout:
                return core::FailureKind::timeout;
            case OpenAIErrorKind::status:
                return core::FailureKind::http_status;
            case OpenAIErrorKind::response:
                return core::FailureKind::malformed_data;
        }
        return core::FailureKind::other;
    }
    OpenAIErrorKind kind_;
};

struct OpenAIApiOptions {
    // The API base, e.g. "https://host/v1"; operation paths hang below it.
    std::string base_url;
    std::string api_key;
    // Applies to connecting, to sending and to each wait for response data.
    std::chrono::milliseconds timeout = std::chrono::seconds(600);
    bool verify_ssl = true;
};

// The chunks of a streamed chat completion.
class ChatCompletionStream {
public:
    explicit ChatCompletionStream(std::unique_ptr<HttpStream> stream);
    ~ChatCompletionStream();
    ChatCompletionStream(const ChatCompletionStream&) = delete;
    ChatCompletionStream& operator=(const ChatCompletionStream&) = delete;

    // The next chunk object, or nothing after "data: [DONE]" or the end of
    // the body. Reads the event stream as its standard allows: "data:" with
    // or without a blank, several "data" lines of one event joined with a
    // line feed, comments and other fields ignored. Throws OpenAIApiError. A body without any "data:" line that
    // is one JSON object (a server that ignored "stream", or a gateway's
    // error with status 200) gives its answer as one chunk, or its error.
    asio::awaitable<std::optional<Json>> next_chunk();

private:
    // The answer or the error of a body that was no event stream, or nothing.
    std::optional<Json> whole_body_answer();
    // The event gathered in data_: its chunk, or nothing after "[DONE]".
    std::optional<Json> dispatch_event();

    std::unique_ptr<HttpStream> stream_;
    bool finished_ = false;
    bool saw_data_ = false;
    // The "data" lines of the event being read, joined with line feeds.
    std::string data_;
    bool pending_data_ = false;
    // The lines of such a body, up to a bound.
    std::string other_lines_;
};

// A thin client of the OpenAI-compatible HTTP API.
class OpenAIApiClient {
public:
    OpenAIApiClient(asio::any_io_executor executor, OpenAIApiOptions options);
    ~OpenAIApiClient();
    OpenAIApiClient(const OpenAIApiClient&) = delete;
    OpenAIApiClient& operator=(const OpenAIApiClient&) = delete;

    // POST /chat/completions with `body` as given (model, messages and any
    // further members such as tools, tool_choice, response_format or extra
    // members the service understands).
    asio::awaitable<Json> create_chat_completion(Json body);
    // The same with "stream": true; returns once the service has answered.
    asio::awaitable<std::unique_ptr<ChatCompletionStream>> stream_chat_completion(Json body);
    // Ids of all models, following "has_more" pages.
    asio::awaitable<std::vector<std::string>> list_models();
    // POST /embeddings.
    asio::awaitable<Json> create_embeddings(Json body);

    void close();
    [[nodiscard]] const OpenAIApiOptions& options() const { return options_; }
    // base_url without trailing "/" followed by `path`.
    [[nodiscard]] std::string endpoint_url(const std::string& path) const;

private:
    // Sends a request and returns its JSON answer; error statuses and
    // transport failures become OpenAIApiError.
    asio::awaitable<Json> send(HttpRequest request);
    asio::awaitable<Json> post_json(const std::string& path, const Json& body);

    OpenAIApiOptions options_;
    std::unique_ptr<HttpClient> http_;
};

}  // namespace mrn::backend::openai
