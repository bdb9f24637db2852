#pragma once

#include <toml.hpp>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mrn::deploy {

// Deepest nesting of arrays, inline tables and tables that the framework's
// TOML files may have (theirs have three levels at most). toml11 3.7 needs
// time that doubles with each level to format nested tables that carry
// comments: 20 levels take a second, 30 a quarter of an hour.
inline constexpr int kMaxTomlNesting = 8;

// Checks a TOML document before it reaches toml11, which 3.7 cannot be
// trusted with: it reads outside its buffer while it reports broken UTF-8
// inside a string, and it recurses once per nested array or inline table
// until the stack overflows, and it overflows a signed integer on a binary
// integer of more than 62 digits. Throws toml::syntax_error naming the file
// `name` and the line when the text is no UTF-8, nests arrays and inline
// tables deeper than kMaxTomlNesting or holds such an integer.
void check_toml_text(std::string_view text, const std::string& name);

// toml11's error `message` without the lines of the document it quotes
// (those of a key, say), keeping their numbers and the marks below them.
std::string without_quoted_text(std::string_view message);

// Whether tables and arrays nest more than `levels` deep below `value`.
template <typename Value>
bool toml_nests_deeper(const Value& value, int levels) {
    const auto deeper = [levels](const Value& child) {
        return (child.is_table() || child.is_array()) && (levels == 0 || toml_nests_deeper(child, levels - 1));
    };
    if (value.is_table())
        return std::any_of(value.as_table().begin(), value.as_table().end(),
                           [&](const auto& entry) { return deeper(entry.second); });
    if (value.is_array()) return std::any_of(value.as_array().begin(), value.as_array().end(), deeper);
    return false;
}

// `text` checked and parsed as the file `name`. Also refuses tables nested
// deeper than kMaxTomlNesting (dotted keys and table headers make them).
// Throws toml::exception, whose message quotes nothing of the text.
template <typename Comment = toml::discard_comments, template <typename...> class Table = std::unordered_map>
toml::basic_value<Comment, Table, std::vector> parse_toml_text(std::string_view text, const std::string& name) {
    check_toml_text(text, name);
    std::istringstream in{std::string(text)};
    toml::basic_value<Comment, Table, std::vector> data;
    try {
        data = toml::parse<Comment, Table, std::vector>(in, name);
    } catch (const toml::syntax_error& e) {
        // The message is shown and logged.
        throw toml::syntax_error(without_quoted_text(e.what()), e.location());
    }
    if (toml_nests_deeper(data, kMaxTomlNesting))
        throw toml::syntax_error(name + ": 表或数组嵌套超过 " + std::to_string(kMaxTomlNesting) + " 层",
                                 toml::source_location());
    return data;
}

}  // namespace mrn::deploy
