#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.h"

namespace mrn::core {

using Headers = std::vector<std::pair<std::string, std::string>>;

// What went wrong with a request, told apart so that callers can show the
// user a plain reason.
enum class HttpErrorKind {
    connection_refused,
    timeout,
    connection_reset,  // reset by the peer or closed before the response ended
    name_resolution,
    tls,
    invalid_url,
    too_large,
    other,
};

// A transport failure: its kind, and a Chinese text that starts with what
// happened ("连接被拒绝", "连接超时", "响应超时", "连接被重置", "域名解析失败",
// "TLS 错误", "无效的 URL" ...) followed by curl's own detail.
class HttpError : public Failure {
public:
    HttpError(HttpErrorKind kind, const std::string& what) : Failure(failure_kind_for(kind), what), kind_(kind) {}
    [[nodiscard]] HttpErrorKind kind() const { return kind_; }

    // The user-facing kind of a transport failure.
    static FailureKind failure_kind_for(HttpErrorKind kind) {
        switch (kind) {
            case HttpErrorKind::connection_refused:
            case HttpErrorKind::connection_reset:
                return FailureKind::connection_lost;
            case HttpErrorKind::name_resolution:
            case HttpErrorKind::tls:
                return FailureKind::connection_failed;
            case HttpErrorKind::timeout:
                return FailureKind::timeout;
            case HttpErrorKind::too_large:
                return FailureKind::malformed_data;  // an answer that cannot be read whole
            case HttpErrorKind::invalid_url:
            case HttpErrorKind::other:
                break;
        }
        return FailureKind::other;
    }

private:
    HttpErrorKind kind_;
};

struct HttpTimeouts {
    using duration = std::chrono::milliseconds;
    std::optional<duration> connect = std::chrono::seconds(30);
    // Longest silence between two received pieces of the response.
    std::optional<duration> read;
    // Longest stall while the request body is being sent.
    std::optional<duration> write;
    // Whole request, from start to the end of the response.
    std::optional<duration> total;
};

struct HttpClientOptions {
    HttpTimeouts timeouts;
    bool verify_tls = true;
    // Sent with every request; a request header of the same name wins.
    Headers default_headers;
    // Value for Accept-Encoding; responses in these encodings are decoded.
    // Empty: no header is sent and nothing is decoded.
    std::string accept_encoding;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    Headers headers;
    // Appended to the URL's query, URL-encoded.
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> body;
};

struct HttpResponse {
    int status = 0;
    Headers headers;
    std::string body;

    // First header of that name (case-insensitive), or nothing.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// A response being received. Its status and headers are known; the body is
// read piece by piece as it arrives. Destroying it (for example when the
// reading coroutine is cancelled) aborts the transfer and frees everything.
class HttpStream {
public:
    struct Transfer;
    explicit HttpStream(std::shared_ptr<Transfer> transfer);
    ~HttpStream();
    HttpStream(const HttpStream&) = delete;
    HttpStream& operator=(const HttpStream&) = delete;

    [[nodiscard]] int status() const;
    [[nodiscard]] const Headers& headers() const;
    // Longest line read_line() delivers.
    static constexpr size_t kMaxLineLength = size_t{16} << 20;

    // The next line of the body without its line end ("\n", "\r\n" or a
    // "\r" alone), or nothing at the end of the body. A last line without a
    // line end is delivered too. Throws HttpError when the transfer fails,
    // and with the kind too_large for a line longer than kMaxLineLength.
    asio::awaitable<std::optional<std::string>> read_line();
    // The rest of the body.
    asio::awaitable<std::string> read_all();

private:
    std::shared_ptr<Transfer> transfer_;
};

// HTTP(S) client on libcurl's multi interface, driven by the asio loop
// without threads. Connections are pooled for the life of the client.
class HttpClient {
public:
    HttpClient(asio::any_io_executor executor, HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a request and returns the whole response, whatever its status.
    // Throws HttpError on transport failures.
    asio::awaitable<HttpResponse> request(HttpRequest request);
    // Sends a request and returns once the status and headers are in.
    asio::awaitable<std::unique_ptr<HttpStream>> open(HttpRequest request);

    // Aborts running transfers and drops the pooled connections. The client
    // can be used again afterwards; it then opens new connections.
    void close();
    [[nodiscard]] bool is_closed() const;
    [[nodiscard]] const HttpClientOptions& options() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// Resolves `reference` against `base` (RFC 3986). Throws HttpError
// (invalid_url) when either cannot be parsed.
std::string resolve_url(const std::string& base, const std::string& reference);

// `url` with `query` appended, URL-encoded.
std::string append_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query);

// The authority of a URL as written: host, and ":port" when the URL names one.
std::string url_authority(const std::string& url);

// `url` without the slashes at its end, so that a path may be appended
// ("http://h/v1/" + "/chat" would name "/v1//chat").
std::string strip_trailing_slashes(std::string_view url);

// Masks credentials for logs: Authorization values become "Bearer ***".
Headers redact_headers(const Headers& headers);

}  // namespace mrn::core
