#pragma once

#include "config/enums.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace mrn::config {

using Json = nlohmann::ordered_json;

struct OpenAIConfig {
    std::string base_url;
    std::string model;
    std::string api_key;

    [[nodiscard]] Json to_dict() const;
    static OpenAIConfig from_dict(const Json& mapping);
};

struct VarnelConfig {
    std::string base_url = "http://127.0.0.1:8002";
    std::string api_key;
    std::string default_app;

    [[nodiscard]] Json to_dict() const;
    static VarnelConfig from_dict(const Json& mapping);
};

// The optional "fleet" section: how fleet lines (@PATTERN LINE) run
// Ansible. A number out of its range reads as its default.
struct FleetConfig {
    // An inventory for Ansible's -i; empty: the one Ansible would use.
    std::string inventory;
    int forks = 10;            // hosts at once, 1..500
    int connect_timeout = 10;  // seconds, 1..600
    int host_timeout = 300;    // seconds a host may run the line, 1..86400
    bool operator==(const FleetConfig&) const = default;
    [[nodiscard]] Json to_dict() const;
    static FleetConfig from_dict(const Json& mapping);
};

struct ConfigModel {
    Backend backend = Backend::MIRRANE;
    OpenAIConfig openai;
    VarnelConfig mirrane;
    LogLevel log_level = LogLevel::DEBUG;
    // The bell, desktop notifications and the window title through the
    // terminal (written to the file only when turned off).
    bool notifications = true;
    // Written only when set: files without it load and save as before.
    std::optional<FleetConfig> fleet;

    [[nodiscard]] Json to_dict() const;
    // Reads a parsed file. Anything missing or of the wrong JSON type takes
    // its default, except "backend", which then reads as OPENAI.
    static ConfigModel from_dict(const Json& mapping);
};

// The configuration file format: 4-space indentation, one key per line,
// non-ASCII text unescaped, no line feed after the closing brace.
std::string format_config_json(const Json& value);

}  // namespace mrn::config
