#pragma once

#include <optional>
#include <string_view>

namespace mrn::config {

enum class Backend { OPENAI, MIRRANE };

// The text value of a backend ("openai", "mirrane").
std::string_view to_string(Backend backend);
std::optional<Backend> backend_from_string(std::string_view value);
// Display name: "OpenAI 大模型接口" or "Mirrane".
std::string_view get_display_name(Backend backend);

// Log levels, lowest first; the text value is the member's name.
enum class LogLevel { DEBUG, INFO, WARNING, ERROR };

std::string_view to_string(LogLevel level);
std::optional<LogLevel> log_level_from_string(std::string_view value);

}  // namespace mrn::config
