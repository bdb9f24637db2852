#include "core/text.h"

#include <utf8proc.h>

namespace mrn::core {

std::optional<size_t> utf8_error_offset(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
        // ASCII runs are the common case; skip them without a library call.
        if (bytes[pos] < 0x80) {
            ++pos;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(bytes + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
        if (n <= 0) {
            return pos;
        }
        pos += static_cast<size_t>(n);
    }
    return std::nullopt;
}

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view rstrip(std::string_view text) {
    while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view strip(std::string_view text) {
    while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
    }
    return rstrip(text);
}

}  // namespace mrn::core
