#pragma once

#include "config/enums.h"

#include <nlohmann/json.hpp>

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

struct ConfigModel {
    Backend backend = Backend::MIRRANE;
    OpenAIConfig openai;
    VarnelConfig mirrane;
    LogLevel log_level = LogLevel::DEBUG;
    // The bell, desktop notifications and the window title through the
    // terminal (written to the file only when turned off).
    bool notifications = true;

    [[nodiscard]] Json to_dict() const;
    // Reads a parsed file. Anything missing or of the wrong JSON type takes
    // its default, except "backend", which then reads as OPENAI.
    static ConfigModel from_dict(const Json& mapping);
};

// The configuration file format: 4-space indentation, one key per line,
// non-ASCII text unescaped, no line feed after the closing brace.
std::string format_config_json(const Json& value);

}  // namespace mrn::config
