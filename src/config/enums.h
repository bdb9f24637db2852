#pragma once

#include <optional>
#include <string_view>

#include "log/level.h"

namespace mrn::config {

enum class Backend { OPENAI, MIRRANE };

// The text value of a backend ("openai", "mirrane").
std::string_view to_string(Backend backend);
std::optional<Backend> backend_from_string(std::string_view value);
// Display name: "OpenAI 大模型接口" or "Mirrane".
std::string_view get_display_name(Backend backend);

// The log level is the log layer's; the configuration stores it.
using log::log_level_from_string;
using log::LogLevel;
using log::to_string;

}  // namespace mrn::config
