#include "config/model.h"

#include <array>
#include <utility>

namespace mrn::config {

namespace {

constexpr std::array<std::pair<Backend, std::string_view>, 2> kBackends{{
    {Backend::OPENAI, "openai"},
    {Backend::MIRRANE, "mirrane"},
}};

template <class Enum, size_t N>
std::string_view name_of(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
    for (const auto& [member, name] : table) {
        if (member == value) {
            return name;
        }
    }
    // A value outside the table gives an empty view instead of failing.
    return {};
}

template <class Enum, size_t N>
std::optional<Enum> parse(const std::array<std::pair<Enum, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [member, name] : table) {
        if (name == text) {
            return member;
        }
    }
    return std::nullopt;
}

// A string member of `mapping`, or `fallback` when it is missing or not a string.
std::string string_or(const Json& mapping, const char* key, const std::string& fallback) {
    auto it = mapping.find(key);
    if (it == mapping.end() || !it->is_string()) {
        return fallback;
    }
    return it->get<std::string>();
}

// A section of `mapping`; a missing section or one that is no object reads as empty.
const Json& section(const Json& mapping, const char* key) {
    // Static because a reference to it is returned. Otherwise the result points into `mapping` and
    // is valid only as long as that is; the callers here use it at once and copy the strings out.
    static const Json empty = Json::object();
    auto it = mapping.find(key);
    return (it != mapping.end() && it->is_object()) ? *it : empty;
}

}  // namespace

std::string_view to_string(Backend backend) { return name_of(kBackends, backend); }

std::optional<Backend> backend_from_string(std::string_view value) { return parse(kBackends, value); }

std::string_view get_display_name(Backend backend) {
    switch (backend) {
        case Backend::OPENAI:
            return "OpenAI 大模型接口";
        case Backend::MIRRANE:
            return "Mirrane";
    }
    return to_string(backend);
}

Json OpenAIConfig::to_dict() const { return Json{{"base_url", base_url}, {"model", model}, {"api_key", api_key}}; }

OpenAIConfig OpenAIConfig::from_dict(const Json& mapping) {
    OpenAIConfig defaults;
    if (!mapping.is_object()) {
        return defaults;
    }
    return OpenAIConfig{
        .base_url = string_or(mapping, "base_url", defaults.base_url),
        .model = string_or(mapping, "model", defaults.model),
        .api_key = string_or(mapping, "api_key", defaults.api_key),
    };
}

Json VarnelConfig::to_dict() const {
    return Json{{"base_url", base_url}, {"api_key", api_key}, {"default_app", default_app}};
}

VarnelConfig VarnelConfig::from_dict(const Json& mapping) {
    VarnelConfig defaults;
    if (!mapping.is_object()) {
        return defaults;
    }
    return VarnelConfig{
        .base_url = string_or(mapping, "base_url", defaults.base_url),
        .api_key = string_or(mapping, "api_key", defaults.api_key),
        .default_app = string_or(mapping, "default_app", defaults.default_app),
    };
}

Json ConfigModel::to_dict() const {
    Json out = Json::object();
    out["backend"] = std::string(to_string(backend));
    out["openai"] = openai.to_dict();
    out["mirrane"] = mirrane.to_dict();
    out["log_level"] = std::string(to_string(log_level));
    if (!notifications) {
        out["notifications"] = false;
    }
    return out;
}

ConfigModel ConfigModel::from_dict(const Json& mapping) {
    ConfigModel model;
    if (!mapping.is_object()) {
        model.backend = Backend::OPENAI;
        return model;
    }
    model.backend = backend_from_string(string_or(mapping, "backend", "")).value_or(Backend::OPENAI);
    model.openai = OpenAIConfig::from_dict(section(mapping, "openai"));
    model.mirrane = VarnelConfig::from_dict(section(mapping, "mirrane"));
    model.log_level = log_level_from_string(string_or(mapping, "log_level", "")).value_or(LogLevel::DEBUG);
    if (const auto it = mapping.find("notifications"); it != mapping.end() && it->is_boolean()) {
        model.notifications = it->get<bool>();
    }
    return model;
}

std::string format_config_json(const Json& value) { return value.dump(4, ' ', false, Json::error_handler_t::replace); }

}  // namespace mrn::config
