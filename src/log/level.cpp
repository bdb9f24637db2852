/*
 * Maps log levels to names and back through one table, so the two directions cannot disagree.
 */
#include "log/level.h"

#include <array>
#include <utility>

namespace mrn::log {
namespace {

constexpr std::array<std::pair<LogLevel, std::string_view>, 4> kLogLevels{{
    {LogLevel::DEBUG, "DEBUG"},
    {LogLevel::INFO, "INFO"},
    {LogLevel::WARNING, "WARNING"},
    {LogLevel::ERROR, "ERROR"},
}};

}  // namespace

std::string_view to_string(LogLevel level) {
    for (const auto& [value, name] : kLogLevels) {
        if (value == level) {
            return name;
        }
    }
    // Reached only for values outside the enum.
    return "DEBUG";
}

// Exact, case-sensitive match: "info" gives nullopt, "INFO" the level.
std::optional<LogLevel> log_level_from_string(std::string_view value) {
    for (const auto& [level, name] : kLogLevels) {
        if (name == value) {
            return level;
        }
    }
    return std::nullopt;
}

}  // namespace mrn::log
