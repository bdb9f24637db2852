/*
 * Serialises JSON; a top-level string bypasses the dump, so it gains no quotes, escapes or UTF-8
 * repair.
 */
#include "core/json_text.h"

namespace mrn::core {

std::string json_dump(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_text(const nlohmann::ordered_json& value) {
    return value.is_string() ? value.get<std::string>() : json_dump(value);
}

}  // namespace mrn::core
