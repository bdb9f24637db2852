#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mrn::fuzz {

// An HTTP/1.1 server on 127.0.0.1 that answers every request with status 200
// and the body last given to respond_with(), sent in chunked encoding as one
// chunk per piece, so that the client sees the body arrive in those pieces
// (as far as the loopback connection keeps them apart). Connections are kept
// alive; each has a thread of its own. Lives until the process ends.
class LoopbackServer {
public:
    static LoopbackServer& instance();

    // "http://127.0.0.1:PORT".
    [[nodiscard]] const std::string& url() const { return url_; }
    // The body of the following answers, cut before each offset in `cuts`.
    void respond_with(std::string body, std::vector<size_t> cuts);

private:
    LoopbackServer();
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::string url_;
};

// Piece boundaries for `size` bytes from `control`: each byte of it is the
// length of the next piece less one, taken in turn until the body is cut
// through. No control bytes: one piece.
std::vector<size_t> cuts_from(const std::string& control, size_t size);

}  // namespace mrn::fuzz
