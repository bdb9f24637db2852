/*
 * Serves a scripted HTTP body over the loopback interface, so that a client under test reads from
 * a real socket. respond_with() stores the body and its cuts in globals; an accept thread gives
 * each connection a thread of its own, which reads a request, copies the globals and writes one
 * chunk per piece. The mutex is held just for storing and copying, never while sending. A body
 * must therefore be set before the request it is meant for, and an answer already copied is not
 * changed by a later call.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

namespace mrn::fuzz {

namespace {

// Guards `g_body` and `g_cuts` together, so a connection never pairs one input's body with
// another's cuts.
std::mutex g_mutex;
std::string g_body;
std::vector<size_t> g_cuts;

// send() may take only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a write
// to a closed connection into an error return instead of a SIGPIPE that would end the process.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads one request (headers and a Content-Length body) from `fd`; false
// when the connection ended.
bool read_request(int fd, std::string& pending) {
    size_t header_end;
    // `pending` may already hold bytes received along with the previous request, so it is searched
    // before anything is read.
    while ((header_end = pending.find("\r\n\r\n")) == std::string::npos) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
    // Stays 0 when there is no Content-Length line; the request then ends at the blank line.
    size_t body_length = 0;
    const std::string_view head(pending.data(), header_end);
    for (size_t pos = 0; pos < head.size();) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const std::string_view line = head.substr(pos, end - pos);
        constexpr std::string_view kLength = "content-length:";
        if (line.size() > kLength.size()) {
            std::string name(line.substr(0, kLength.size()));
            // Header names are case-insensitive, so the name is lowered before comparing.
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (name == kLength) {
                body_length = std::strtoul(std::string(line.substr(kLength.size())).c_str(), nullptr, 10);
            }
        }
        pos = end + 2;
    }
    // The 4 is the blank-line mark itself: headers ending at 100 with a body of 20 make a request
    // of 124 bytes.
    const size_t total = header_end + 4 + body_length;
    while (pending.size() < total) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        pending.append(buf, static_cast<size_t>(n));
    }
    // Only this request is removed; bytes beyond it stay for the next call.
    pending.erase(0, total);
    return true;
}

}  // namespace

LoopbackServer& LoopbackServer::instance() {
    // Never destroyed: connection threads may still run at exit.
    static auto* server = new LoopbackServer();
    return *server;
}

LoopbackServer::LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel processes do not collide; getsockname()
    // then reads back the choice for the URL.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
        throw std::system_error(errno, std::generic_category(), "bind");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // The socket is already listening, so a client may connect before this thread first runs.
    std::thread([this] { accept_loop(); }).detach();
}

void LoopbackServer::respond_with(std::string body, std::vector<size_t> cuts) {
    std::lock_guard lock(g_mutex);
    g_body = std::move(body);
    g_cuts = std::move(cuts);
}

void LoopbackServer::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // Without TCP_NODELAY the kernel could hold back a small piece and join it with the next,
        // losing the cuts.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void LoopbackServer::serve(int fd) {
    std::string pending;
    // Kept from one request to the next: an input whose run allocates more
    // than it frees is run again under the leak checker, and this thread
    // may free a request's copies only after the input's run has ended.
    std::string body;
    std::vector<size_t> cuts;
    std::string frame;
    while (read_request(fd, pending)) {
        {
            std::lock_guard lock(g_mutex);
            body.assign(g_body);
            cuts.assign(g_cuts.begin(), g_cuts.end());
        }
        // Chunked encoding marks the end of the body without closing the connection, so it can
        // carry another request.
        bool ok = send_all(fd,
                           "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n");
        // One send per piece, its chunk framing included: the pieces still
        // leave as separate segments, in a third of the system calls.
        size_t from = 0;
        // The end of the body acts as the last cut, so the tail is sent too. With 10 bytes and
        // cuts 3 and 7, the chunks hold 3, 4 and 3 bytes.
        cuts.push_back(body.size());
        for (const size_t cut : cuts) {
            // Repeated or backward cuts are skipped: a chunk of size zero would tell the client
            // that the body is over.
            if (!ok || cut <= from || cut > body.size()) {
                continue;
            }
            char size_line[32];
            // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", cut - from);
            frame.assign(size_line);
            frame.append(body, from, cut - from);
            frame.append("\r\n");
            if (cut == body.size()) {
                frame.append("0\r\n\r\n");
            }
            ok = send_all(fd, frame);
            from = cut;
        }
        // For an empty body the loop sends nothing, so the closing chunk has to be sent here.
        if (!ok || (body.empty() && !send_all(fd, "0\r\n\r\n"))) {
            break;
        }
    }
    ::close(fd);
}

std::vector<size_t> cuts_from(const std::string& control, size_t size) {
    std::vector<size_t> cuts;
    if (control.empty()) {
        return cuts;
    }
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        // Adding one keeps every piece non-empty, so the loop advances even on zero bytes. Control
        // bytes 2 and 4 with size 12 give 3, 8 and 11; the next sum, 16, ends it.
        at += static_cast<unsigned char>(control[i % control.size()]) + 1;
        if (at >= size) {
            break;
        }
        cuts.push_back(at);
    }
    return cuts;
}

}  // namespace mrn::fuzz
