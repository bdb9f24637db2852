#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace mrn::core {

// Compact JSON text of `value`; bytes inside strings that are not valid
// UTF-8 are replaced by U+FFFD instead of failing.
std::string json_dump(const nlohmann::ordered_json& value);

// A string as it is, any other value as its compact JSON text.
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace mrn::core
