/*
 * Runs HTTP requests through one libcurl multi handle whose sockets and timeout are waited on by
 * asio, so no thread is spent on them. curl asks for waits through socket_cb and timer_cb; when
 * one fires, curl is called again, its callbacks fill a Transfer, and check_done() turns
 * completions into finish(), which wakes the waiting coroutine. request() collects the whole
 * response, while open() hands the Transfer to an HttpStream that pauses the download when its
 * reader lags. Buffers, flags and maps are shared without a lock, so all of this must run without
 * concurrency on the client's executor. The helpers at the end work on URLs and headers without a
 * client.
 */
#include "core/http.h"

#include "core/async.h"
#include "core/text.h"

#include <curl/curl.h>
#include <unistd.h>
#include <asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace mrn::core {

namespace {

using Clock = std::chrono::steady_clock;

// A streamed response stops reading from the network while this much
// undelivered body is buffered, and goes on when the reader has caught up.
constexpr size_t kPauseThreshold = 1 << 20;
// Most a stream buffers ahead of its reader.
constexpr size_t kMaxStreamBuffer = HttpStream::kMaxLineLength + kPauseThreshold;
// Lines delivered from the buffer without waiting before read_line() lets
// the loop run (a body of a billion empty lines must not freeze it).
constexpr int kLinesPerYield = 256;
// A whole response read into memory may not exceed this.
constexpr size_t kMaxBodySize = size_t{256} << 20;

// Called before curl handles are made in several places; call_once makes repeated or concurrent
// calls harmless, since the global setup must run just once.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal takes its length from `a` alone. The casts are
    // needed because std::tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Owns one curl URL handle and frees it on every way out, exceptions included. Copying is deleted
// because two owners would free the same handle twice.
struct CurlUrl {
    CurlUrl() : h(curl_url()) {}
    ~CurlUrl() { curl_url_cleanup(h); }
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    CURLU* h;
};

// Gives an empty string both when the part is absent and when curl reports an error, so callers
// cannot tell the two apart.
std::string curl_url_get_string(CURLU* h, CURLUPart part, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) {
        return {};
    }
    std::string s(out);
    // The text was allocated by curl and must go back through curl_free(), after it has been
    // copied.
    curl_free(out);
    return s;
}

// On a handle that already holds a URL, curl resolves the new one relative to it; resolve_url()
// relies on this.
void set_url_or_throw(CURLU* h, const std::string& url, unsigned flags = 0) {
    const auto rc = curl_url_set(h, CURLUPART_URL, url.c_str(), flags);
    if (rc != CURLUE_OK) {
        throw HttpError(HttpErrorKind::invalid_url,
                        "无效的 URL '" + mask_url_credentials(url) + "': " + curl_url_strerror(rc));
    }
}

// "host:port" of `url`, or nothing when it does not parse.
std::string host_and_port(const char* url) {
    // The effective URL asked from curl starts as a null pointer at the callers and may still be
    // one here.
    if (url == nullptr) {
        return {};
    }
    CurlUrl parsed;
    if (curl_url_set(parsed.h, CURLUPART_URL, url, 0) != CURLUE_OK) {
        return {};
    }
    const std::string host = curl_url_get_string(parsed.h, CURLUPART_HOST);
    const std::string port = curl_url_get_string(parsed.h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return port.empty() ? host : host + ":" + port;
}

// `where` is the server's "host:port": it goes into the cause.
HttpError translate(CURLcode rc, const char* detail, long os_errno, bool connected, const std::string& where) {
    // curl's error buffer says more than the generic text for the code, but it may be empty; then
    // the generic text is used.
    std::string text = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(rc);
    const std::string at = where.empty() ? std::string() : " " + where;
    // Each error carries two texts: the message with curl's detail, and a shorter cause that names
    // the server instead.
    auto with_cause = [](HttpError error, std::string cause) {
        error.set_cause(std::move(cause));
        return error;
    };
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            // curl reports the same code for every failed connect, so only the system's errno
            // tells a refusal from, say, an unreachable network. Both keep the kind
            // connection_refused; just the wording differs.
            if (os_errno == ECONNREFUSED) {
                return with_cause({HttpErrorKind::connection_refused, "连接被拒绝: " + text}, "连接被拒绝" + at);
            }
            return with_cause(
                {HttpErrorKind::connection_refused, "无法连接: " + text},
                "无法连接" + at +
                    (os_errno != 0 ? "（" + std::string(std::strerror(static_cast<int>(os_errno))) + "）" : ""));
        // curl has one code for all its timeouts. `connected` decides whether the connection or
        // the response is named as what took too long.
        case CURLE_OPERATION_TIMEDOUT:
            return with_cause({HttpErrorKind::timeout, (connected ? "响应超时: " : "连接超时: ") + text},
                              (connected ? "响应超时" : "连接超时") + at);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return with_cause({HttpErrorKind::name_resolution, "域名解析失败: " + text}, "域名无法解析" + at);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
            return with_cause(
                {HttpErrorKind::tls, "TLS 错误: " + text},
                "证书校验失败" + at + "（请检查服务器证书与证书设置：MRN_SSL_VERIFY / MRN_SKIP_SSL_VERIFY）");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return with_cause({HttpErrorKind::tls, "TLS 错误: " + text},
                              "TLS 握手失败" + at + "（请检查地址是否为 https 服务与证书设置）");
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return with_cause({HttpErrorKind::connection_reset, "连接被重置: " + text}, "连接被重置" + at);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return with_cause({HttpErrorKind::connection_reset, "响应未结束连接即被关闭: " + text},
                              "响应未结束连接即被关闭" + at);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {HttpErrorKind::invalid_url, "无效的 URL: " + text};
        // check_done() comes here with this code only when write_cb left no error of its own.
        case CURLE_WRITE_ERROR:
            return {HttpErrorKind::too_large, "响应过大: " + text};
        default:
            return {HttpErrorKind::other, text};
    }
}

// Whole numbers lose their decimals: 30.0 gives "30 s", 2.5 gives "2.5 s".
std::string fmt_seconds(double secs) {
    char buf[32];
    std::snprintf(buf, sizeof buf, secs == static_cast<double>(static_cast<long long>(secs)) ? "%.0f s" : "%.1f s",
                  secs);
    return buf;
}

}  // namespace

// ------------------------------------------------------------------ state

struct SocketWatch {
    // asio's view of a socket that curl owns. Pending wait handlers share ownership of the watch,
    // so it can outlive its entry in the map; the descriptor must be released from `sd`, never
    // closed by it.
    SocketWatch(const asio::any_io_executor& ex, curl_socket_t socket_fd) : sd(ex, socket_fd), fd(socket_fd) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    // The CURL_POLL_* bits curl asked for last; arm() reads them each time it renews the waits.
    int want = 0;
    // True while an asio wait for reading is outstanding, so that arm() does not start a second
    // one; `writing` does the same for the other direction.
    bool reading = false;
    bool writing = false;
    // Cleared when the socket is given up. A handler already queued by then sees it and stops,
    // even if the system has reused the descriptor number for a new socket.
    bool alive = true;
};

// Must be held by a shared_ptr, since the timer and socket handlers take weak references through
// shared_from_this(). Each Transfer holds a strong one, so this may live longer than the
// HttpClient.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(asio::any_io_executor ex, HttpClientOptions opts)
        : executor(std::move(ex)), options(std::move(opts)), timer(executor) {}
    ~Impl() { shutdown(); }

    CURLM* multi_handle();
    void shutdown();
    void forget_socket(curl_socket_t fd);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void on_ready(curl_socket_t fd, int events);
    void check_done();

    static int socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*);
    static int timer_cb(CURLM*, long timeout_ms, void* userp);
    static int close_socket_cb(void* clientp, curl_socket_t fd);

    asio::any_io_executor executor;
    HttpClientOptions options;
    asio::steady_timer timer;
    // Null before the first request and after shutdown(); multi_handle() creates it when needed,
    // and handlers that run late check it.
    CURLM* multi = nullptr;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
    // Non-owning. A Transfer removes its own entry in detach(), which its destructor also calls,
    // so no pointer here outlives its object.
    std::unordered_map<CURL*, HttpStream::Transfer*> transfers;
};

// The state of one request, shared between curl's callbacks and the coroutine that reads the
// result. It keeps Impl alive so that its easy handle can be taken out of the multi handle; Impl
// points back only with raw pointers, which avoids an ownership cycle.
struct HttpStream::Transfer : std::enable_shared_from_this<HttpStream::Transfer> {
    Transfer(std::shared_ptr<HttpClient::Impl> owner, bool stream)
        : impl(std::move(owner)), event(impl->executor), watchdog(impl->executor), streaming(stream) {}
    ~Transfer() {
        // The order matters: the easy handle leaves the multi handle before it is cleaned up, and
        // the header list is freed last because curl uses it without copying it.
        detach();
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(header_list);
    }

    // Takes the easy handle out of the multi handle (idempotent).
    void detach() {
        watchdog.cancel();
        if (attached && impl->multi != nullptr) {
            curl_multi_remove_handle(impl->multi, easy);
        }
        if (attached) {
            impl->transfers.erase(easy);
        }
        attached = false;
    }

    // Ends the transfer once; later calls do nothing. Without a `failure`, an error that write_cb
    // stored earlier stays in place. `done` is set and the handle detached before the event is
    // notified, so a woken reader finds the final state. The easy handle itself stays, as its
    // response code may still be asked for.
    void finish(std::optional<HttpError> failure) {
        if (done) {
            return;
        }
        done = true;
        if (failure) {
            error = std::move(failure);
        }
        detach();
        event.notify();
    }

    void arm_watchdog();

    static size_t write_cb(char* data, size_t size, size_t nmemb, void* userp);
    static size_t header_cb(char* data, size_t size, size_t nmemb, void* userp);
    static int xferinfo_cb(void* userp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow);

    std::shared_ptr<HttpClient::Impl> impl;
    // Notified on new body data, on complete headers and at the end. It does not say which, so the
    // waiting coroutines check their condition again in a loop.
    Event event;
    asio::steady_timer watchdog;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    // curl writes here as long as the easy handle lives, so the buffer must live as long as the
    // handle does.
    char errbuf[CURL_ERROR_SIZE] = {};
    bool streaming;
    bool attached = false;

    // Stays 0 until the headers of a final answer are complete.
    int status = 0;
    Headers headers;
    bool headers_done = false;
    std::string buffer;
    // Bytes of `buffer` before this position have been delivered. It never exceeds buffer.size(),
    // and the difference is what write_cb counts as undelivered.
    size_t read_pos = 0;
    // Set when write_cb refuses data. Whoever resumes clears it before calling curl_easy_pause(),
    // because that call may run write_cb at once and set it again.
    bool paused = false;
    // The reader found no complete line and waits for more.
    bool reader_waiting = false;
    int lines_without_wait = 0;
    bool done = false;
    std::optional<HttpError> error;

    bool uploading = false;
    curl_off_t last_ulnow = 0;
    // Last sign of progress: headers, body data or upload bytes. arm_watchdog() measures the
    // silence from here.
    Clock::time_point last_activity = Clock::now();
    std::optional<std::chrono::milliseconds> read_timeout;
    std::optional<std::chrono::milliseconds> write_timeout;
};

// ------------------------------------------------------------------ multi

CURLM* HttpClient::Impl::multi_handle() {
    // Created on first use, and again on the first request after a shutdown, which is how a closed
    // client becomes usable again.
    if (multi == nullptr) {
        global_init();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_cb);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_cb);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }
    return multi;
}

// Transfers are finished first, because their easy handles must leave the multi handle before it
// is cleaned up. Their readers wake with an error instead of waiting forever. A second call finds
// nothing left to do.
void HttpClient::Impl::shutdown() {
    timer.cancel();
    // Finishing a transfer removes it from the map: work on a copy.
    std::vector<HttpStream::Transfer*> running;
    for (auto& [easy, t] : transfers) {
        running.push_back(t);
    }
    for (auto* t : running) {
        t->finish(HttpError(HttpErrorKind::other, "请求已中止: HTTP 客户端已关闭"));
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
        multi = nullptr;
    }
    // Descriptors that curl did not hand back during the cleanup are released, not closed, so that
    // asio does not close what curl owned.
    for (auto& [fd, watch] : sockets) {
        watch->alive = false;
        watch->sd.release();
    }
    sockets.clear();
}

// Does nothing for an unknown descriptor. That matters because both socket_cb and close_socket_cb
// call it, and the second call for the same socket finds no entry.
void HttpClient::Impl::forget_socket(curl_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) {
        return;
    }
    it->second->alive = false;
    // Non-owning: curl closes the descriptor itself.
    it->second->sd.release();
    sockets.erase(it);
}

// curl calls this when the events it wants on a socket change. The waits are started here, but
// curl is not called back from inside its own callback.
int HttpClient::Impl::socket_cb(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Impl*>(userp);
    if (what == CURL_POLL_REMOVE) {
        self->forget_socket(fd);
        return 0;
    }
    auto it = self->sockets.find(fd);
    if (it == self->sockets.end()) {
        it = self->sockets.emplace(fd, std::make_shared<SocketWatch>(self->executor, fd)).first;
    }
    it->second->want = what;
    self->arm(it->second);
    return 0;
}

// Starts the waits that `want` asks for and that are not yet running. A wait fires once, so
// on_ready() calls this again after each event.
void HttpClient::Impl::arm(const std::shared_ptr<SocketWatch>& watch) {
    std::weak_ptr<Impl> weak = shared_from_this();
    auto start = [&](asio::posix::stream_descriptor::wait_type type, bool& pending, int event) {
        if (pending) {
            return;
        }
        pending = true;
        // `pending` refers to a field of the watch; the captured shared_ptr keeps that field valid
        // until the handler has run. Impl is held weakly, so an idle socket does not keep the
        // client alive.
        watch->sd.async_wait(type, [weak, watch, event, &pending](const std::error_code& ec) {
            pending = false;
            auto self = weak.lock();
            if (!self || !watch->alive || ec) {
                return;
            }
            self->on_ready(watch->fd, event);
        });
    };
    // CURL_POLL_INOUT is both bits together, so testing each bit covers it and may start two
    // waits.
    if ((watch->want & CURL_POLL_IN) != 0) {
        start(asio::posix::stream_descriptor::wait_read, watch->reading, CURL_CSELECT_IN);
    }
    if ((watch->want & CURL_POLL_OUT) != 0) {
        start(asio::posix::stream_descriptor::wait_write, watch->writing, CURL_CSELECT_OUT);
    }
}

// Tells curl which events occurred, then collects the transfers that this finished. The client may
// have been closed while the handler was queued, hence the null check.
void HttpClient::Impl::on_ready(curl_socket_t fd, int events) {
    if (multi == nullptr) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    check_done();
    // Still wanted after curl's turn: wait again.
    if (auto it = sockets.find(fd); it != sockets.end()) {
        // Looked up again by descriptor, because curl may have dropped the socket during the call
        // and the old entry would be gone.
        arm(it->second);
    }
}

// curl wants a single timer for the whole multi handle: each call replaces the previous deadline,
// and a negative value means no timer at all.
int HttpClient::Impl::timer_cb(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<Impl*>(userp);
    self->timer.cancel();
    if (timeout_ms < 0) {
        return 0;
    }
    // A timeout of 0 also goes through the loop, since curl_multi_socket_action() must not be
    // called from inside one of curl's callbacks.
    self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    std::weak_ptr<Impl> weak = self->shared_from_this();
    self->timer.async_wait([weak](const std::error_code& ec) {
        auto impl = weak.lock();
        if (ec || !impl || impl->multi == nullptr) {
            return;
        }
        int running = 0;
        curl_multi_socket_action(impl->multi, CURL_SOCKET_TIMEOUT, 0, &running);
        impl->check_done();
    });
    return 0;
}

// asio must let go of the descriptor before it is closed; otherwise it would keep watching a
// number that a new socket may soon get.
int HttpClient::Impl::close_socket_cb(void* clientp, curl_socket_t fd) {
    static_cast<Impl*>(clientp)->forget_socket(fd);
    return ::close(fd);
}

// Turns curl's completion messages into finish() calls. It runs after every
// curl_multi_socket_action(), as curl announces finished transfers only through this queue.
void HttpClient::Impl::check_done() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
        if (msg->msg != CURLMSG_DONE) {
            continue;
        }
        auto it = transfers.find(msg->easy_handle);
        if (it == transfers.end()) {
            continue;
        }
        HttpStream::Transfer* t = it->second;
        // Copied out before finish(), which removes the easy handle and thereby invalidates the
        // message.
        const CURLcode rc = msg->data.result;
        if (rc == CURLE_OK) {
            t->finish(std::nullopt);
        } else if (rc == CURLE_WRITE_ERROR && t->error) {
            // write_cb stopped the transfer and has already stored the reason; passing nothing
            // keeps it instead of a generic write error.
            t->finish(std::nullopt);
        } else {
            long os_errno = 0;
            curl_easy_getinfo(t->easy, CURLINFO_OS_ERRNO, &os_errno);
            double connect_time = 0;
            curl_easy_getinfo(t->easy, CURLINFO_CONNECT_TIME, &connect_time);
            char* effective = nullptr;
            curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &effective);
            // A connect time above 0 or a known status shows that the server was reached, so a
            // timeout is worded as a slow response and not as a failed connection.
            t->finish(translate(rc, t->errbuf, os_errno, connect_time > 0 || t->status != 0, host_and_port(effective)));
        }
    }
}

// ------------------------------------------------------------------ transfer callbacks

size_t HttpStream::Transfer::write_cb(char* data, size_t size, size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * nmemb;
    const size_t undelivered = t->buffer.size() - t->read_pos;
    if (t->streaming) {
        // Held back while the reader has enough; and whatever the reader
        // does, never more than a line's limit and a little (a compressed
        // body can inflate by gigabytes inside one call of curl).
        if ((undelivered >= kPauseThreshold && !t->reader_waiting) || undelivered >= kMaxStreamBuffer) {
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
    } else if (t->buffer.size() + n > kMaxBodySize) {
        t->error = HttpError(HttpErrorKind::too_large, "响应过大: 超过 " + std::to_string(kMaxBodySize >> 20) + " MiB");
        // Taking fewer bytes than offered makes curl fail the transfer with CURLE_WRITE_ERROR,
        // which check_done() matches with the error stored here.
        return 0;
    }
    t->buffer.append(data, n);
    t->last_activity = Clock::now();
    t->event.notify();
    return n;
}

// Called once for each header line, with the line end included. Headers are gathered until the
// empty line that closes the block.
size_t HttpStream::Transfer::header_cb(char* data, size_t size, size_t nmemb, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    const size_t n = size * nmemb;
    t->last_activity = Clock::now();
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new block, so headers of an interim answer do not mix with
        // those of the final one.
        t->headers.clear();
        return n;
    }
    if (strip(line).empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // An interim answer (100 Continue) is followed by the real one.
        if (code >= 200) {
            t->status = static_cast<int>(code);
            t->headers_done = true;
            t->event.notify();
        }
        return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(strip(line.substr(0, colon))), std::string(strip(line.substr(colon + 1))));
    }
    return n;
}

// curl also calls this when nothing moves, so only a changed upload count is taken as activity.
// Returning 0 lets the transfer go on.
int HttpStream::Transfer::xferinfo_cb(void* userp, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(userp);
    if (ulnow != t->last_ulnow) {
        t->last_ulnow = ulnow;
        t->last_activity = Clock::now();
    }
    t->uploading = ultotal > 0 && ulnow < ultotal;
    return 0;
}

// Enforces the read and write limits, which are not handed to curl. Arriving data only updates
// last_activity and leaves the timer alone; when the timer fires, the silence is measured anew.
// With a limit of 30 s and 12 s of silence, it is set for the remaining 18 s.
void HttpStream::Transfer::arm_watchdog() {
    if (!read_timeout && !write_timeout) {
        return;
    }
    // At least one limit is set after the check above, so whichever side is chosen, the optional
    // dereferenced here holds a value.
    const auto limit = (uploading && write_timeout) || !read_timeout ? *write_timeout : *read_timeout;
    const auto idle = Clock::now() - last_activity;
    // A paused transfer waits for our reader, not for the server.
    if (paused || idle < limit) {
        watchdog.expires_after(paused ? limit : limit - idle);
    } else {
        const auto secs = std::chrono::duration<double>(limit).count();
        HttpError timed_out(
            HttpErrorKind::timeout,
            (uploading ? "请求超时: 发送请求超过 " : "响应超时: 没有收到数据已达 ") + fmt_seconds(secs));
        char* effective = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
        const std::string where = host_and_port(effective);
        timed_out.set_cause(std::string(uploading ? "发送超时" : "响应超时") + (where.empty() ? "" : " " + where) +
                            "（" + fmt_seconds(secs) + " 内没有进展）");
        finish(std::move(timed_out));
        return;
    }
    // Cancelling the timer (when the transfer goes) does not stop a handler
    // that is already queued: it must find out whether the transfer is
    // still there.
    watchdog.async_wait([weak = weak_from_this()](const std::error_code& ec) {
        const auto t = weak.lock();
        if (t && !ec && !t->done) {
            if (t->paused) {
                // Time spent paused must not count as silence, so the clock starts over as long as
                // the reader holds the transfer back.
                t->last_activity = Clock::now();
            }
            t->arm_watchdog();
        }
    });
}

}  // namespace mrn::core

namespace mrn::core {

// ------------------------------------------------------------------ response / stream

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

HttpStream::HttpStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

HttpStream::~HttpStream() = default;

int HttpStream::status() const { return transfer_->status; }

const Headers& HttpStream::headers() const { return transfer_->headers; }

namespace {

// Lets curl deliver more once the reader has taken most of what was buffered.
void resume_if_drained(HttpStream::Transfer& t) {
    // Delivered bytes are removed only once they make up half the buffer. Erasing after every line
    // would move the remaining data each time: with 1000 bytes buffered, nothing moves until
    // read_pos reaches 500.
    if (t.read_pos > 0 && t.read_pos >= t.buffer.size() / 2) {
        t.buffer.erase(0, t.read_pos);
        t.read_pos = 0;
        // A long line grew the buffer: once it has been taken, the room goes
        // too (it would stay as long as the stream).
        if (t.buffer.capacity() > kPauseThreshold * 2 && t.buffer.capacity() > t.buffer.size() * 4) {
            t.buffer.shrink_to_fit();
        }
    }
    // Resumes below 512 KiB although pausing starts at 1 MiB. The gap keeps the transfer from
    // switching back and forth with every line.
    if (t.paused && !t.done && t.buffer.size() - t.read_pos < kPauseThreshold / 2) {
        t.paused = false;
        t.last_activity = Clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    }
}

}  // namespace

// Looks for a line end in the buffer and waits for more data when there is none. The stream must
// outlive the awaitable, since `t` refers to what the stream owns. Lines already received are
// delivered before an error of the transfer is thrown.
asio::awaitable<std::optional<std::string>> HttpStream::read_line() {
    Transfer& t = *transfer_;
    size_t scan_from = t.read_pos;
    for (;;) {
        // A line ends at LF, CR LF or a CR alone; a CR that is the last byte
        // so far may still be followed by its LF.
        const size_t end = t.buffer.find_first_of("\r\n", scan_from);
        // Example: with "a\r" buffered the line is held back. If "\nb" follows, both bytes are
        // taken as one line end and "a" is delivered; without the wait, the LF would yield an
        // extra empty line.
        const bool open_cr = end != std::string::npos && t.buffer[end] == '\r' && end + 1 == t.buffer.size();
        // The limit holds for a line that came whole as for one still
        // coming: no line longer than kMaxLineLength is delivered.
        if ((end != std::string::npos ? end : t.buffer.size()) - t.read_pos > kMaxLineLength) {
            throw HttpError(HttpErrorKind::too_large,
                            "响应中的一行超过 " + std::to_string(kMaxLineLength >> 20) + " MiB，已停止读取");
        }
        // Once the transfer is done no LF can follow, so a CR at the very end counts as a complete
        // line end.
        if (end != std::string::npos && (!open_cr || t.done)) {
            size_t next = end + 1;
            if (t.buffer[end] == '\r' && next < t.buffer.size() && t.buffer[next] == '\n') {
                ++next;
            }
            // Copied before resume_if_drained(), which may erase this part of the buffer.
            std::string line = t.buffer.substr(t.read_pos, end - t.read_pos);
            t.read_pos = next;
            resume_if_drained(t);
            if (++t.lines_without_wait >= kLinesPerYield) {
                t.lines_without_wait = 0;
                co_await yield_to_loop();
            }
            co_return line;
        }
        // Bytes already searched are not searched again, which keeps a long line arriving in small
        // pieces from costing quadratic time. An open CR is looked at once more, as its successor
        // decides.
        scan_from = end != std::string::npos ? end : t.buffer.size();
        if (t.done) {
            // The error comes before the unfinished last line: a tail cut off by a failure is not
            // passed on as if it were complete.
            if (t.error) {
                throw *t.error;
            }
            if (t.read_pos < t.buffer.size()) {
                std::string line = t.buffer.substr(t.read_pos);
                t.read_pos = t.buffer.size();
                co_return line;
            }
            co_return std::nullopt;
        }
        const size_t before = t.read_pos;
        resume_if_drained(t);
        // If the buffer was compacted, the search position moves by the same amount: read_pos 600
        // and scan_from 1000 become 0 and 400.
        scan_from -= before - t.read_pos;
        // The reader waits for more: whatever is buffered holds no complete
        // line, so holding the transfer back would only stall it.
        t.reader_waiting = true;
        // Needed besides resume_if_drained(), which leaves a transfer paused while much is
        // buffered. reader_waiting is set first, so write_cb accepts data beyond the usual
        // threshold if it runs during the resume.
        if (t.paused) {
            t.paused = false;
            t.last_activity = Clock::now();
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        t.lines_without_wait = 0;
        co_await t.event.wait();
        t.reader_waiting = false;
    }
}

// Starts where read_line() stopped. Clearing `streaming` also switches write_cb to the limit for
// whole bodies, so a body that is too large ends in an error here.
asio::awaitable<std::string> HttpStream::read_all() {
    Transfer& t = *transfer_;
    while (!t.done) {
        // Reading everything: nothing to hold back for. Not streaming any
        // more before resuming, since resuming delivers at once what curl
        // holds, and a streaming transfer would pause again right there.
        t.streaming = false;
        if (t.paused) {
            t.paused = false;
            curl_easy_pause(t.easy, CURLPAUSE_CONT);
        }
        co_await t.event.wait();
    }
    if (t.error) {
        throw *t.error;
    }
    // Only the part not yet delivered is returned; the buffer is then emptied, so a further call
    // on a successful transfer gives an empty string.
    std::string rest = t.buffer.substr(t.read_pos);
    t.buffer.clear();
    t.read_pos = 0;
    co_return rest;
}

// ------------------------------------------------------------------ client

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

// Streams still open hold Impl through their Transfer, so dropping impl_ alone would not end them;
// the explicit shutdown does.
HttpClient::~HttpClient() { impl_->shutdown(); }

void HttpClient::close() { impl_->shutdown(); }

// Also true before the first request, because the multi handle is only created then.
bool HttpClient::is_closed() const { return impl_->multi == nullptr; }

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

// Prepares the easy handle, registers it and returns the sole owner of the transfer. Dropping that
// pointer at any point, for instance by an exception or a destroyed coroutine, aborts the request
// through ~Transfer().
std::shared_ptr<HttpStream::Transfer> start_transfer(const std::shared_ptr<HttpClient::Impl>& impl,
                                                     const HttpRequest& request, bool streaming) {
    const auto& opts = impl->options;
    // Request headers win over the defaults of the same name.
    Headers merged = request.headers;
    // `merged` grows during the loop, so a name that occurs twice among the defaults is sent once,
    // with its first value.
    for (const auto& [name, value] : opts.default_headers) {
        const bool overridden =
            std::any_of(merged.begin(), merged.end(), [&n = name](const auto& h) { return iequals(h.first, n); });
        if (!overridden) {
            merged.emplace_back(name, value);
        }
    }
    // A line break in a header value (a key pasted with its newline, or
    // planted in a configuration file) would start a header of its own.
    for (const auto& [name, value] : merged) {
        // The explicit length is needed to include the NUL character; built from the literal
        // alone, the view would end before it.
        constexpr std::string_view forbidden("\r\n\0", 3);
        if (name.find_first_of(forbidden) != std::string::npos || value.find_first_of(forbidden) != std::string::npos) {
            throw HttpError(HttpErrorKind::other,
                            "请求头 " + escape_controls(name) + " 含有换行符或空字符，已拒绝发送请求");
        }
    }
    auto t = std::make_shared<HttpStream::Transfer>(impl, streaming);
    const std::string url = append_query(request.url, request.query);

    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw HttpError(HttpErrorKind::other, "无法创建传输");
    }
    t->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Any other scheme makes curl report an unsupported protocol, which translate() turns into
    // invalid_url.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "mrn/0.1");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpStream::Transfer::write_cb);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpStream::Transfer::header_cb);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpStream::Transfer::xferinfo_cb);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t.get());
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    // The data pointer is Impl and not the Transfer, because a pooled connection may be closed
    // long after the request that opened it has gone.
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &HttpClient::Impl::close_socket_cb);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl.get());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, opts.verify_tls ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, opts.verify_tls ? 2L : 0L);
    // Without a value curl's own connect timeout remains in force; leaving this out does not mean
    // waiting without limit.
    if (opts.timeouts.connect) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.timeouts.connect->count()));
    }
    if (opts.timeouts.total) {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.timeouts.total->count()));
    }
    // These two are applied by arm_watchdog(), as they limit silence and not total time.
    t->read_timeout = opts.timeouts.read;
    t->write_timeout = opts.timeouts.write;

    // Accept-Encoding goes to curl, which then also decodes the response.
    std::string encoding = opts.accept_encoding;
    for (const auto& [name, value] : merged) {
        if (iequals(name, "Accept-Encoding")) {
            encoding = value;
            continue;
        }
        // curl sends an empty header when given "Name;" whereas "Name:" would tell it to leave
        // that header out.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Never wait for "100 Continue" before sending a body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t->header_list);
    if (!encoding.empty()) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, encoding.c_str());
    }

    if (request.body) {
        // The size must be set before the copy: curl then copies exactly that many bytes,
        // including NUL bytes, instead of stopping at the first one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
        // Set before the watchdog is first armed, so that the write limit, if there is one,
        // applies from the start.
        t->uploading = !request.body->empty();
    }
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        if (!request.body) {
            // A POST without a body still needs an explicit empty one; otherwise curl would try to
            // read the data from its read callback.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, "");
        }
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Replaces only the method's name. A body set above is still sent, so a GET with a body
        // also comes through here.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLM* multi = impl->multi_handle();
    // Registered before the handle is added, so that check_done() can match the transfer from the
    // first moment. If adding fails, both marks are undone by hand, and ~Transfer() does not try
    // to remove a handle that was never added.
    impl->transfers.emplace(easy, t.get());
    t->attached = true;
    t->last_activity = Clock::now();
    if (const CURLMcode rc = curl_multi_add_handle(multi, easy); rc != CURLM_OK) {
        impl->transfers.erase(easy);
        t->attached = false;
        throw HttpError(HttpErrorKind::other, std::string("无法发起请求: ") + curl_multi_strerror(rc));
    }
    t->arm_watchdog();
    return t;
}

}  // namespace

// The transfer may also end before its headers are seen, so the loop stops on either. If it failed
// in the meantime, the error is thrown here even when headers had arrived.
asio::awaitable<std::unique_ptr<HttpStream>> HttpClient::open(HttpRequest request) {
    auto t = start_transfer(impl_, request, true);
    while (!t->headers_done && !t->done) {
        co_await t->event.wait();
    }
    if (t->error) {
        throw *t->error;
    }
    if (!t->headers_done) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        t->status = static_cast<int>(code);
    }
    co_return std::make_unique<HttpStream>(std::move(t));
}

// The body is gathered by write_cb without pausing, up to kMaxBodySize. The local pointer is the
// only owner, so destroying the coroutine aborts the request.
asio::awaitable<HttpResponse> HttpClient::request(HttpRequest request) {
    auto t = start_transfer(impl_, request, false);
    while (!t->done) {
        co_await t->event.wait();
    }
    if (t->error) {
        throw *t->error;
    }
    HttpResponse response;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    response.status = t->status != 0 ? t->status : static_cast<int>(code);
    // Moving out is fine at this point: the transfer is done and detached, so curl writes no more
    // into these fields.
    response.headers = std::move(t->headers);
    response.body = std::move(t->buffer);
    co_return response;
}

// ------------------------------------------------------------------ URLs and headers

std::string resolve_url(const std::string& base, const std::string& reference) {
    global_init();
    CurlUrl u;
    set_url_or_throw(u.h, base);
    set_url_or_throw(u.h, reference);
    return curl_url_get_string(u.h, CURLUPART_URL);
}

std::string append_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& query) {
    // Without parameters the URL is returned untouched and is not parsed, so an invalid one is not
    // reported here.
    if (query.empty()) {
        return url;
    }
    global_init();
    CurlUrl u;
    set_url_or_throw(u.h, url);
    for (const auto& [key, value] : query) {
        const std::string pair = key + "=" + value;
        curl_url_set(u.h, CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE);
    }
    return curl_url_get_string(u.h, CURLUPART_URL);
}

std::string url_authority(const std::string& url) {
    const auto scheme_end = url.find("://");
    const size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) {
        end = url.size();
    }
    std::string authority = url.substr(start, end - start);
    // Drop credentials ("user:pass@host").
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    return authority;
}

std::string strip_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') {
        url.remove_suffix(1);
    }
    return std::string(url);
}

Headers redact_headers(const Headers& headers) {
    Headers out = headers;
    for (auto& [name, value] : out) {
        if (iequals(name, "Authorization") || iequals(name, "Proxy-Authorization")) {
            // The word before the first space is kept as the scheme: "Basic abc" becomes "Basic
            // ***". A value without a space is replaced whole, since it might be nothing but the
            // secret.
            const auto space = value.find(' ');
            value = (space == std::string::npos ? std::string() : value.substr(0, space + 1)) + "***";
        }
    }
    return out;
}

}  // namespace mrn::core
