#pragma once

#include "core/http.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace mrn::log {
class Logger;
}

namespace mrn::backend::varnel {

// The one pooled HTTP client of a chat client, shared by its conversation,
// user, model and agent managers: default headers, per-request headers,
// time-outs, and the resolution of operation paths against the base URL.
class VarnelHttpManager {
public:
    static constexpr std::chrono::seconds CONNECT_TIMEOUT{30};
    // Longest silence between two received pieces of a response.
    static constexpr std::chrono::seconds READ_TIMEOUT{1800};
    static constexpr std::chrono::seconds WRITE_TIMEOUT{30};
    // Longest wait for a free pooled connection. The curl pool never queues a
    // request (a new connection is opened when none is free), so this bound
    // can never be reached and has no setting of its own.
    static constexpr std::chrono::seconds POOL_TIMEOUT{30};

    static constexpr std::string_view ACCEPT = "text/event-stream";
    static constexpr std::string_view ACCEPT_ENCODING = "gzip, deflate, br";
    static constexpr std::string_view CONNECTION = "keep-alive";
    static constexpr std::string_view CONTENT_TYPE = "application/json; charset=UTF-8";

    // Stores the values (trailing "/" of the URL removed); opens nothing.
    VarnelHttpManager(asio::any_io_executor executor, std::string base_url, std::string auth_token = "");
    ~VarnelHttpManager();
    VarnelHttpManager(const VarnelHttpManager&) = delete;
    VarnelHttpManager& operator=(const VarnelHttpManager&) = delete;

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }

    // Host and port of the base URL as written, e.g. "127.0.0.1:8002".
    [[nodiscard]] std::string get_host_header() const;

    // The pooled client, created when there is none or the last one was
    // closed. Callers keep the pointer for the length of their request, so a
    // close() during a request never frees the client under it.
    std::shared_ptr<core::HttpClient> get_client();
    // True while a client exists that close() has not closed.
    [[nodiscard]] bool has_open_client() const;

    // Per-request headers: Host, Authorization (bearer, only with a token),
    // then `extra_headers`, which override entries of the same name.
    [[nodiscard]] core::Headers build_headers(const core::Headers& extra_headers = {}) const;

    // `path` (absolute, e.g. "/api/chat") resolved against the base URL as a
    // relative reference: a path inside the base URL is replaced. Throws
    // core::HttpError (invalid_url) when the base URL cannot be parsed.
    [[nodiscard]] std::string url_for(std::string_view path) const;

    // Sends `request` on the pooled client (created when needed) with the
    // per-request headers; the request's own headers act as extra headers.
    // Any status is a response; transport failures throw core::HttpError.
    asio::awaitable<core::HttpResponse> request(core::HttpRequest request);

    // Closes the client when one is open and logs it; the next get_client()
    // opens a fresh one.
    void close();

    // What every new client is made with.
    [[nodiscard]] core::HttpClientOptions client_options() const;

private:
    asio::any_io_executor executor_;
    std::string base_url_;
    std::string auth_token_;
    std::shared_ptr<core::HttpClient> client_;
    bool closed_ = false;
    log::Logger* logger_;
};

// Header list as a JSON object text for debug logs, with credentials masked
// ("Authorization": "Bearer ***").
std::string format_headers(const core::Headers& headers);

}  // namespace mrn::backend::varnel
