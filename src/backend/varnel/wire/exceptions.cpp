#include "backend/varnel/wire/exceptions.h"

#include <fmt/format.h>

#include "core/failure_cause.h"

#include <utility>

namespace mrn::backend::varnel {

VarnelAPIError::VarnelAPIError(int status_code, std::string message, core::FailureKind kind)
    : core::Failure(kind, status_code > 0 ? fmt::format("HTTP {}: {}", status_code, message) : message, status_code),
      message_(std::move(message)) {
    if (status_code > 0) {
        set_cause(core::status_cause(status_code, message_));
    }
}

VarnelAPIError VarnelAPIError::transport(const core::Failure& failure, const std::string& prefix) {
    VarnelAPIError error(0, prefix + failure.what(), failure.failure_kind());
    error.set_cause(failure.cause());
    return error;
}

VarnelAPIError VarnelAPIError::data(const std::string& message) {
    return {0, message, core::FailureKind::malformed_data};
}

}  // namespace mrn::backend::varnel
