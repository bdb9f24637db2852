/*
 * Turns one entity reference into UTF-8 text. decode_entity() strips the '&' and ';', then either
 * parses a number and passes it to encode(), or looks the name up in a table by binary search;
 * input that fits neither form comes back unchanged.
 */
#include "tui/markdown/entities.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <iterator>

namespace mrn::tui {
namespace {

struct Entity {
    std::string_view name;  // without '&' and ';'
    std::string_view text;
};

// Must be sorted by name in byte order, or the binary search misses entries.
constexpr Entity kEntities[] = {
#include "tui/markdown/entity_table.inc"
};

std::string encode(char32_t cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string decode_entity(std::string_view entity) {
    if (entity.size() < 3 || entity.front() != '&' || entity.back() != ';') {
        return std::string(entity);
    }
    const std::string_view body = entity.substr(1, entity.size() - 2);
    if (body.front() == '#') {
        const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        const std::string_view digits = body.substr(hex ? 2 : 1);
        unsigned long value = 0;
        // "&#xA9;" leaves the digits "A9", read in base 16 as 169. On overflow from_chars still
        // moves `end` past all the digits, so the check below rejects only malformed numbers such
        // as "&#12z;".
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
        if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
            return std::string(entity);
        }
        // Too large for the type is as invalid as too large for Unicode.
        return encode(ec == std::errc::result_out_of_range || value > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(value));
    }
    const auto* found = std::lower_bound(std::begin(kEntities), std::end(kEntities), body,
                                         [](const Entity& e, std::string_view name) { return e.name < name; });
    // lower_bound gives the first name not less than `body`, which may be a different one.
    if (found != std::end(kEntities) && found->name == body) {
        return std::string(found->text);
    }
    return std::string(entity);
}

}  // namespace mrn::tui
