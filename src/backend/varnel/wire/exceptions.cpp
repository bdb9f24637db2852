/*
 * Builds the client's API error from an HTTP status, a transport failure or malformed data.
 */
#include "backend/varnel/wire/exceptions.h"

#include <fmt/format.h>

#include <utility>

namespace mrn::backend::varnel {

// The base class is initialised before message_, so the text is formatted before the message is
// moved. Status 404 gives "HTTP 404: ..."; 0 gives the message alone.
VarnelAPIError::VarnelAPIError(int status_code, std::string message, core::FailureKind kind)
    : core::Failure(kind, status_code > 0 ? fmt::format("HTTP {}: {}", status_code, message) : message, status_code),
      message_(std::move(message)) {}

// Keeps the failure's kind, so callers can still tell the causes apart.
VarnelAPIError VarnelAPIError::transport(const core::Failure& failure, const std::string& prefix) {
    return {0, prefix + failure.what(), failure.failure_kind()};
}

VarnelAPIError VarnelAPIError::data(const std::string& message) {
    return {0, message, core::FailureKind::malformed_data};
}

}  // namespace mrn::backend::varnel
