/*
 * Formats the what() text in the base initialiser, which runs before the message is moved into
 * message_.
 */
#include "backend/varnel/exceptions.h"

#include <fmt/format.h>

#include <utility>

namespace mrn::backend::varnel {

VarnelAPIError::VarnelAPIError(int status_code, std::string message)
    : std::runtime_error(fmt::format("HTTP {}: {}", status_code, message)),
      status_code_(status_code),
      message_(std::move(message)) {}

}  // namespace mrn::backend::varnel
