#pragma once

#include <stdexcept>
#include <string>

namespace mrn::backend::varnel {

// The agent-framework client's error: an HTTP status (or 500 for failures
// that have none) and a message. what() is "HTTP {status_code}: {message}".
class VarnelAPIError : public std::runtime_error {
public:
    VarnelAPIError(int status_code, std::string message);

    [[nodiscard]] int status_code() const noexcept { return status_code_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
    int status_code_;
    std::string message_;
};

// A stream line that parsed as JSON but does not have the shape the client
// reads (the payload, or its "content" or "flow", is no object). It ends the
// reading of the stream; the chat client reports it as a data failure.
class VarnelStreamFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace mrn::backend::varnel
