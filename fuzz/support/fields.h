#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::fuzz {

// Inputs that carry several texts separate them by this mark (it is in the
// dictionaries, so the fuzzer finds it).
inline constexpr std::string_view kFieldSeparator = "\x1e\x1e";

// `data` cut at the first `max_fields - 1` separators; always `max_fields`
// fields, the missing ones empty. An input without a separator (a seed file
// taken as it is) is all first field.
inline std::vector<std::string> split_fields(const uint8_t* data, size_t size, size_t max_fields) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> fields;
    while (fields.size() + 1 < max_fields) {
        const size_t at = rest.find(kFieldSeparator);
        if (at == std::string_view::npos) {
            break;
        }
        fields.emplace_back(rest.substr(0, at));
        rest.remove_prefix(at + kFieldSeparator.size());
    }
    fields.emplace_back(rest);
    fields.resize(max_fields);
    return fields;
}

}  // namespace mrn::fuzz
