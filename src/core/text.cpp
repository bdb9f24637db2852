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

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t start = pos;
        while (pos < bytes.size() && data[pos] < 0x80) {
            ++pos;
        }
        out.append(bytes.substr(start, pos - start));
        if (pos >= bytes.size()) {
            break;
        }
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(data + pos, static_cast<utf8proc_ssize_t>(bytes.size() - pos), &cp);
        if (n <= 0) {
            out.append("\xEF\xBF\xBD");
            ++pos;
        } else {
            out.append(bytes.substr(pos, static_cast<size_t>(n)));
            pos += static_cast<size_t>(n);
        }
    }
    return out;
}

size_t utf8_complete_prefix(std::string_view bytes) {
    // Look back at most three bytes for the lead byte of a sequence that the
    // end cuts short.
    const size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) {
            continue;  // continuation byte: keep looking for the lead byte
        }
        size_t need = 1;
        if ((c & 0xE0) == 0xC0) {
            need = 2;
        } else if ((c & 0xF0) == 0xE0) {
            need = 3;
        } else if ((c & 0xF8) == 0xF0) {
            need = 4;
        }
        return need > back ? n - back : n;
    }
    return n;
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
