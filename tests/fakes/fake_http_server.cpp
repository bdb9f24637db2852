/*
 * Runs an HTTP server inside the test process that records requests and answers them from a table
 * keyed by method and path. Requests arrive on httplib's threads in one dispatch function, which
 * finds the handler, runs it and sends either a whole body or a list of timed pieces. Tests add
 * routes and read the recordings from their own thread meanwhile, so a mutex guards both
 * containers. On destruction a stopping flag makes streams in progress give up their waits before
 * the listening thread is joined.
 */
#include "fakes/fake_http_server.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace mrn::fakes {

namespace {
bool iequals(const std::string& a, const std::string& b) {
    // Sizes are compared first because std::equal reads as many characters of b as a has. The
    // casts matter since tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    // Absent and empty headers both give an empty string; has_header() tells them apart.
    return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string RecordedRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

Json RecordedRequest::json() const { return Json::parse(body); }

FakeResponse FakeResponse::json(const Json& body, int status) {
    FakeResponse r;
    r.status = status;
    r.body = body.dump();
    return r;
}

FakeResponse FakeResponse::text(std::string body, int status, std::string content_type) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

FakeResponse FakeResponse::stream(std::vector<Piece> pieces, std::string content_type) {
    FakeResponse r;
    r.streaming = true;
    r.pieces = std::move(pieces);
    r.content_type = std::move(content_type);
    return r;
}

struct FakeHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> recorded;
    // Atomic because streaming responses read it without taking the mutex.
    std::atomic<bool> stopping{false};

    // Sleeps in small steps so that stopping the server is never held up.
    bool sleep_unless_stopping(std::chrono::milliseconds total) {
        const auto until = std::chrono::steady_clock::now() + total;
        while (std::chrono::steady_clock::now() < until) {
            if (stopping) {
                return false;
            }
            // The minimum keeps the last step from overshooting: 25 ms is slept as about 10, 10
            // and 5. A remainder that has just turned negative makes sleep_for return at once.
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
        }
        return !stopping;
    }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer("127.0.0.1", 0) {}

FakeHttpServer::FakeHttpServer(const std::string& host, int port) : impl_(std::make_unique<Impl>()) {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        for (const auto& [k, v] : req.params) {
            rec.params.emplace(k, v);
        }
        for (const auto& [k, v] : req.headers) {
            rec.headers.emplace_back(k, v);
        }
        rec.body = req.body;
        // The request is recorded before its handler runs, so it is visible even while the handler
        // blocks. The handler is copied and called after the lock is released: it may then call
        // route() or requests() itself without deadlock, and a slow one does not hold up other
        // requests.
        Handler handler;
        {
            std::lock_guard lock(impl_->mutex);
            impl_->recorded.push_back(rec);
            auto it = impl_->routes.find({req.method, req.path});
            if (it != impl_->routes.end()) {
                handler = it->second;
            }
        }
        FakeResponse out = handler ? handler(rec) : FakeResponse::json({{"detail", "Not Found"}}, 404);
        res.status = out.status;
        for (const auto& [k, v] : out.headers) {
            res.set_header(k, v);
        }
        if (!out.streaming) {
            res.set_content(out.body, out.content_type);
            return;
        }
        // httplib calls the provider after dispatch has returned and `out` is gone, so the pieces
        // need shared ownership.
        auto pieces = std::make_shared<std::vector<FakeResponse::Piece>>(std::move(out.pieces));
        const bool cut_off = out.cut_off;
        res.set_chunked_content_provider(out.content_type, [this, pieces, cut_off](size_t, httplib::DataSink& sink) {
            for (const auto& piece : *pieces) {
                if (!impl_->sleep_unless_stopping(piece.delay)) {
                    return false;
                }
                // The gate runs after the delay and before the write. It does not see the stopping
                // flag, so a gate that blocks must be released before the server is destroyed.
                if (piece.gate) {
                    piece.gate();
                }
                if (!sink.is_writable() || !sink.write(piece.data.data(), piece.data.size())) {
                    ++abandoned_;
                    return false;
                }
            }
            // Returning without sink.done() leaves out the final chunk, so the client gets all the
            // pieces but sees an incomplete transfer.
            if (cut_off) {
                return false;
            }
            sink.done();
            return true;
        });
    };
    // The pattern matches every path, which leaves the choice to the route table and lets tests
    // add routes while the server runs.
    for (auto* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
        const std::string m = method;
        if (m == "GET") impl_->server.Get(".*", dispatch);
        if (m == "POST") impl_->server.Post(".*", dispatch);
        if (m == "PUT") impl_->server.Put(".*", dispatch);
        if (m == "DELETE") impl_->server.Delete(".*", dispatch);
        if (m == "PATCH") impl_->server.Patch(".*", dispatch);
    }
    if (port == 0) {
        port_ = impl_->server.bind_to_any_port(host);
    } else {
        port_ = impl_->server.bind_to_port(host, port) ? port : -1;
    }
    host_ = host;
    if (port_ <= 0) {
        throw std::runtime_error("fake server: cannot bind to " + host + ":" + std::to_string(port));
    }
    // Binding came first, so a failure throws from the constructor and the port is already known
    // here. The loop below returns control once the server is running.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

FakeHttpServer::~FakeHttpServer() {
    // Set before stop(), so that a stream in a long delay ends within about one 10 ms step and
    // join() need not wait it out.
    impl_->stopping = true;
    impl_->server.stop();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
}

std::string FakeHttpServer::url(const std::string& path) const {
    return "http://" + host_ + ":" + std::to_string(port_) + path;
}

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{method, path}] = std::move(handler);
}

void FakeHttpServer::route_sequence(const std::string& method, const std::string& path,
                                    std::vector<FakeResponse> responses) {
    auto queue = std::make_shared<std::vector<FakeResponse>>(std::move(responses));
    // Dispatch copies the handler for each request, so the position is shared between the copies.
    // fetch_add returns the old value and the minimum repeats the last response: three responses
    // are served as 0, 1, 2, 2 and so on. The list must hold at least one.
    auto next = std::make_shared<std::atomic<size_t>>(0);
    route(method, path,
          [queue, next](const RecordedRequest&) { return (*queue)[std::min(next->fetch_add(1), queue->size() - 1)]; });
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::vector<RecordedRequest> FakeHttpServer::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    std::copy_if(impl_->recorded.begin(), impl_->recorded.end(), std::back_inserter(out),
                 [&](const RecordedRequest& r) { return r.path == path; });
    return out;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
}

int unused_port() {
    // Bound but never listening, then closed: nothing answers on that port.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays zero, which lets the kernel choose a free one; getsockname then reads it
    // back. If either call fails, the result is 0.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace mrn::fakes
