#pragma once

#include <stdexcept>
#include <string>

#include "core/failure.h"

namespace mrn::backend::varnel {

// The agent-framework client's error: the HTTP status the framework
// answered with (0 when there was none: the request or its answer failed)
// and a message. what() is "HTTP {status_code}: {message}", or the message
// alone without a status.
class VarnelAPIError : public core::Failure {
public:
    VarnelAPIError(int status_code, std::string message, core::FailureKind kind = core::FailureKind::http_status);
    // A request that got no answer: "{prefix}{failure's text}", of the
    // failure's kind.
    static VarnelAPIError transport(const core::Failure& failure, const std::string& prefix);
    // An answer that could not be read.
    static VarnelAPIError data(const std::string& message);

    [[nodiscard]] const std::string& message() const noexcept { return message_; }

private:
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
