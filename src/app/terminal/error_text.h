#pragma once

// The short Chinese text the user sees for a failure.

#include <exception>
#include <string>

namespace mrn::app {

// A failure of the HTTP layer or a client is told by its kind; any other by
// keywords of its text; what matches nothing reads "处理命令时出错: " and
// the failure's text. The configured keys and URL passwords in it are
// masked (core::mask_secrets).
std::string format_error_message(const std::exception& error);
std::string format_error_message(const std::exception_ptr& error);

}  // namespace mrn::app
