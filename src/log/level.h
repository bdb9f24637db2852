#pragma once

#include <optional>
#include <string_view>

namespace mrn::log {

// Log levels, lowest first; the text value is the member's name.
enum class LogLevel { DEBUG, INFO, WARNING, ERROR };

std::string_view to_string(LogLevel level);
std::optional<LogLevel> log_level_from_string(std::string_view value);

}  // namespace mrn::log
