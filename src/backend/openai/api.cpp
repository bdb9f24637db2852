/*
 * Talks to an OpenAI-compatible HTTP API and reports transport failures, error statuses and
 * unreadable answers as OpenAIApiError. Plain calls go through send, which returns the whole body
 * as JSON. A streamed call checks the status first and then hands the open response to a
 * ChatCompletionStream, whose next_chunk gathers lines into events and lets dispatch_event parse
 * each one. If the body ends without a data line, whole_body_answer tries the lines kept so far as
 * a single JSON object. Once finished_ is set, next_chunk returns nothing.
 */
#include "backend/openai/api.h"
#include "core/json_text.h"

#include "core/async.h"
#include "core/failure_cause.h"
#include "core/http.h"
#include "core/text.h"

namespace mrn::backend::openai {

using core::HttpClientOptions;
using core::HttpError;
using core::HttpErrorKind;
using core::HttpResponse;

namespace {

// Only a timeout keeps a kind of its own; the other HTTP errors become connection errors that pass
// on the failure kind of the HTTP layer.
OpenAIApiError from_http_error(const HttpError& e) {
    OpenAIApiError error =
        e.kind() == HttpErrorKind::timeout
            ? OpenAIApiError(OpenAIErrorKind::timeout, std::string("请求超时: ") + e.what())
            : OpenAIApiError(OpenAIErrorKind::connection, std::string("连接错误: ") + e.what(), 0, e.failure_kind());
    error.set_cause(e.cause());
    return error;
}

// The message shows a clipped body, while status_cause gets the full one to work from.
OpenAIApiError status_error(int status, const std::string& body) {
    OpenAIApiError error(OpenAIErrorKind::status,
                         "错误码: " + std::to_string(status) + " - " + core::clip_text(body, core::kMaxErrorBodyShown),
                         status);
    // The API hangs below a path that ends in /v1 on most servers.
    error.set_cause(core::status_cause(status, body, core::PathHint::api_version));
    return error;
}

// What of a body that is no event stream is kept to be read as one JSON
// object.
constexpr size_t kMaxWholeBody = size_t{1} << 20;

// An error object in a chunk (or a whole body) ends the answer with it.
void throw_if_error(const Json& chunk) {
    if (!chunk.is_object() || !chunk.contains("error")) {
        return;
    }
    const auto& err = chunk["error"];
    // An object's message text is used as it is; other shapes are shown as JSON, so an error that
    // is the plain string x appears with its quotes.
    const std::string message = err.is_object() && err.contains("message") && err["message"].is_string()
                                    ? err["message"].get<std::string>()
                                    : err.dump();
    // No status is passed here, so status_code() stays 0; a status found below only shapes the
    // cause.
    OpenAIApiError error(OpenAIErrorKind::status,
                         "流式响应错误: " + core::clip_text(message, core::kMaxErrorBodyShown));
    // A status the server names in the error object ("code": 401) is told
    // as the HTTP layer's would be.
    int status = 0;
    if (err.is_object()) {
        // "code" is tried first, and a value that is no integer from 400 to 599 moves on to
        // "status": with code "busy" and status 503, the result is 503.
        for (const char* name : {"code", "status"}) {
            const auto it = err.find(name);
            if (it != err.end() && it->is_number_integer() && *it >= 400 && *it < 600) {
                status = it->get<int>();
                break;
            }
        }
    }
    std::string cause = status ? core::status_cause(status, message, core::PathHint::api_version)
                               : "HTTP 200 - " + core::one_line(message);
    error.set_cause("服务端在回答中报告错误: " + cause);
    throw error;
}

// Turns the JSON library's exception into an OpenAIApiError, so that callers have one error type
// to catch. An empty body is not valid JSON and fails too.
Json parse_body(const std::string& body) {
    try {
        return Json::parse(body);
    } catch (const Json::exception& e) {
        throw OpenAIApiError(OpenAIErrorKind::response, std::string("响应不是有效的 JSON: ") + e.what());
    }
}

}  // namespace

ChatCompletionStream::ChatCompletionStream(std::unique_ptr<HttpStream> stream) : stream_(std::move(stream)) {}

ChatCompletionStream::~ChatCompletionStream() = default;

// The event stream as the standard reads it: an event is its "data" lines
// (with or without a blank after the colon), joined with line feeds, and
// ends at a blank line (or the end of the body); comment lines (":") and
// the other fields ("event", "id", "retry", unknown ones) are ignored.
asio::awaitable<std::optional<Json>> ChatCompletionStream::next_chunk() {
    while (!finished_) {
        std::optional<std::string> line;
        try {
            line = co_await stream_->read_line();
        } catch (const HttpError& e) {
            throw from_http_error(e);
        }
        if (!line) {
            finished_ = true;
            // The body may end without a closing blank line; the event gathered so far still
            // counts. finished_ is already set, so the next call returns nothing.
            if (pending_data_) {
                if (auto chunk = dispatch_event()) {
                    co_return chunk;
                }
                break;
            }
            if (!saw_data_) {
                co_return whole_body_answer();
            }
            break;
        }
        std::string_view text(*line);
        if (text.empty()) {
            // Repeated blank lines, or one after a comment, have nothing gathered and give no
            // event. After "[DONE]" dispatch_event returns nothing but sets finished_, which ends
            // the loop.
            if (pending_data_) {
                if (auto chunk = dispatch_event()) {
                    co_return chunk;
                }
            }
            continue;
        }
        const size_t colon = text.find(':');
        // Without a colon, substr takes the whole line as the field name, so a bare "data" counts
        // as a data line with an empty value.
        const std::string_view field = text.substr(0, colon);
        if (colon == 0 || field != "data") {
            // Comments and the other fields; kept while no event came, in
            // case the body is no event stream.
            if (!saw_data_ && other_lines_.size() + text.size() < kMaxWholeBody) {
                other_lines_.append(text).push_back('\n');
            }
            continue;
        }
        saw_data_ = true;
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
        // Just one blank is removed: two blanks before x leave a value of one blank and x.
        if (value.starts_with(' ')) {
            value.remove_prefix(1);
        }
        // The flag decides, not whether data_ is empty: an empty data line followed by one with x
        // must give a line feed and then x.
        if (pending_data_) {
            data_.push_back('\n');
        }
        // Keeps a server that never sends a blank line from growing the event without limit.
        // Unlike the kept lines above, too much data is an error here.
        if (data_.size() + value.size() > kMaxWholeBody) {
            throw OpenAIApiError(OpenAIErrorKind::response, "流式响应的事件过大");
        }
        data_.append(value);
        pending_data_ = true;
    }
    co_return std::nullopt;
}

std::optional<Json> ChatCompletionStream::dispatch_event() {
    std::string data = std::move(data_);
    // A moved-from string has no specified content, so it is cleared. Doing this before parsing
    // keeps a bad event's text out of the next one.
    data_.clear();
    pending_data_ = false;
    if (data == "[DONE]") {
        finished_ = true;
        return std::nullopt;
    }
    Json chunk = parse_body(data);
    throw_if_error(chunk);
    return chunk;
}

std::optional<Json> ChatCompletionStream::whole_body_answer() {
    Json body;
    try {
        // An empty body, or one of comments only, fails to parse as well and so ends as a stream
        // without chunks.
        body = Json::parse(other_lines_);
    } catch (const Json::exception&) {
        return std::nullopt;  // no answer in it: an empty one
    }
    // Tested before "choices", so that an error sent with a success status is thrown and not taken
    // for an empty answer.
    throw_if_error(body);
    if (!body.is_object() || !body.contains("choices") || !body["choices"].is_array() || body["choices"].empty()) {
        return std::nullopt;
    }
    const Json& first = body["choices"][0];
    if (!first.is_object() || !first.contains("message") || !first["message"].is_object()) {
        return std::nullopt;
    }
    const Json& message = first["message"];
    if (!message.contains("content") || !message["content"].is_string()) {
        return std::nullopt;
    }
    // As the stream would have given it.
    Json chunk;
    // Moves the text from message to delta, where readers of streamed chunks look: a message
    // content of "hi" becomes choices[0].delta.content "hi".
    chunk["choices"] = Json::array({Json{{"index", 0}, {"delta", Json{{"content", message["content"]}}}}});
    return chunk;
}

OpenAIApiClient::OpenAIApiClient(asio::any_io_executor executor, OpenAIApiOptions options)
    : options_(std::move(options)) {
    HttpClientOptions http;
    http.timeouts.connect = options_.timeout;
    http.timeouts.read = options_.timeout;
    http.timeouts.write = options_.timeout;
    http.verify_tls = options_.verify_ssl;
    http.default_headers = {{"Authorization", "Bearer " + options_.api_key},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json"}};
    http.accept_encoding = "gzip, deflate, br";
    http_ = std::make_unique<HttpClient>(std::move(executor), std::move(http));
}

OpenAIApiClient::~OpenAIApiClient() = default;

std::string OpenAIApiClient::endpoint_url(const std::string& path) const {
    // `path` must bring its own leading slash: a base ending in /v1/ and the path /models give
    // /v1/models.
    return core::strip_trailing_slashes(options_.base_url) + path;
}

asio::awaitable<Json> OpenAIApiClient::send(HttpRequest request) {
    HttpResponse response;
    try {
        response = co_await http_->request(std::move(request));
    } catch (const HttpError& e) {
        throw from_http_error(e);
    }
    // The status is tested before parsing, so an HTML error page is reported by its status and not
    // as malformed JSON.
    if (response.status < 200 || response.status >= 300) {
        throw status_error(response.status, response.body);
    }
    co_return parse_body(response.body);
}

asio::awaitable<Json> OpenAIApiClient::post_json(const std::string& path, const Json& body) {
    // Named, not a braced temporary: g++ 12 mishandles those inside co_await.
    HttpRequest request{"POST", endpoint_url(path), {}, {}, core::json_dump(body)};
    co_return co_await send(std::move(request));
}

asio::awaitable<Json> OpenAIApiClient::create_chat_completion(Json body) {
    co_return co_await post_json("/chat/completions", body);
}

asio::awaitable<std::unique_ptr<ChatCompletionStream>> OpenAIApiClient::stream_chat_completion(Json body) {
    // Changes only this coroutine's copy of the body and replaces a "stream" value the caller may
    // have set.
    body["stream"] = true;
    HttpRequest request{
        "POST", endpoint_url("/chat/completions"), {{"Accept", "text/event-stream"}}, {}, core::json_dump(body)};
    std::unique_ptr<HttpStream> stream;
    std::string error_body;
    int status = 0;
    try {
        stream = co_await http_->open(std::move(request));
        status = stream->status();
        if (status < 200 || status >= 300) {
            // An error body is read inside the try block, so a transport failure during the read
            // is converted too; it is then reported in place of the status.
            error_body = co_await stream->read_all();
        }
    } catch (const HttpError& e) {
        throw from_http_error(e);
    }
    if (status < 200 || status >= 300) {
        throw status_error(status, error_body);
    }
    co_return std::make_unique<ChatCompletionStream>(std::move(stream));
}

asio::awaitable<std::vector<std::string>> OpenAIApiClient::list_models() {
    constexpr int kMaxPages = 100;
    std::vector<std::string> ids;
    std::optional<std::string> after;
    // The page limit ends the loop even if the server reports more pages forever; the ids gathered
    // until then are returned without an error.
    for (int page = 0; page < kMaxPages; ++page) {
        HttpRequest request{"GET", endpoint_url("/models"), {}, {}, std::nullopt};
        if (after) {
            request.query.emplace_back("after", *after);
        }
        const Json parsed = co_await send(std::move(request));
        const Json* data = parsed.is_object() && parsed.contains("data") ? &parsed["data"] : nullptr;
        if (data == nullptr || !data->is_array()) {
            throw OpenAIApiError(OpenAIErrorKind::response, "模型列表无效: 缺少 \"data\" 数组");
        }
        for (const auto& model : *data) {
            // Entries without a string id are skipped and do not fail the list.
            if (model.is_object() && model.contains("id") && model["id"].is_string()) {
                ids.push_back(model["id"].get<std::string>());
            }
        }
        const auto has_more = parsed.find("has_more");
        // A missing or non-boolean "has_more" means the last page. An empty page also stops the
        // loop, as it brings no new id to continue from.
        const bool more = has_more != parsed.end() && has_more->is_boolean() && has_more->get<bool>() &&
                          !data->empty() && !ids.empty();
        if (!more) {
            break;
        }
        // The last id is the cursor: after a page ending in model b, the next request asks for
        // after=b.
        after = ids.back();
    }
    co_return ids;
}

asio::awaitable<Json> OpenAIApiClient::create_embeddings(Json body) {
    co_return co_await post_json("/embeddings", body);
}

void OpenAIApiClient::close() { http_->close(); }

}  // namespace mrn::backend::openai
