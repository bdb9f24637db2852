#include "deploy/toml_text.h"

#include <algorithm>
#include <cctype>
#include <toml.hpp>

#include "core/text.h"

namespace mrn::deploy {

namespace {

[[noreturn]] void refuse(const std::string& name, size_t line, const std::string& what) {
    throw toml::syntax_error(name + " 第 " + std::to_string(line) + " 行" + what, toml::source_location());
}

}  // namespace

std::string without_quoted_text(std::string_view message) {
    // A quoted line is " 12 | text"; the marks below it are "    | ^---".
    std::string out;
    for (size_t start = 0;;) {
        const size_t end = std::min(message.find('\n', start), message.size());
        std::string_view line = message.substr(start, end - start);
        const size_t number = line.find_first_not_of(' ');
        const size_t bar = line.find(" | ");
        if (number != std::string_view::npos && bar != std::string_view::npos && bar > number &&
            line.substr(number, bar - number).find_first_not_of("0123456789") == std::string_view::npos) {
            line = line.substr(0, bar + 2);
        }
        out.append(line);
        if (end == message.size()) return out;
        out += '\n';
        start = end + 1;
    }
}

void check_toml_text(std::string_view text, const std::string& name) {
    if (const auto bad = core::utf8_error_offset(text)) {
        const auto before = text.substr(0, *bad);
        refuse(name, 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n')), "不是有效的 UTF-8 文本");
    }
    // Brackets count outside strings and comments. A string or comment
    // that is not closed where TOML wants it ends with its line (a
    // multi-line string with the text), like the parser's error would.
    size_t line = 1;
    int depth = 0;
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
        } else if (c == '#') {
            while (i + 1 < n && text[i + 1] != '\n') ++i;
        } else if (c == '"' || c == '\'') {
            const bool basic = c == '"';
            const std::string_view triple = basic ? "\"\"\"" : "'''";
            if (text.substr(i, 3) == triple) {
                size_t j = i + 3;
                while (j < n && text.substr(j, 3) != triple) {
                    if (basic && text[j] == '\\' && j + 1 < n) ++j;
                    if (text[j] == '\n') ++line;
                    ++j;
                }
                i = std::min(j + 2, n);
            } else {
                size_t j = i + 1;
                while (j < n && text[j] != c && text[j] != '\n') {
                    if (basic && text[j] == '\\' && j + 1 < n && text[j + 1] != '\n') ++j;
                    ++j;
                }
                // (A line break that ends it is counted by the next round.)
                i = j < n && text[j] == '\n' ? j - 1 : j;
            }
        } else if (c == '0' && i + 1 < n && text[i + 1] == 'b' &&
                   (i == 0 || (std::isalnum(static_cast<unsigned char>(text[i - 1])) == 0 && text[i - 1] != '_' &&
                               text[i - 1] != '-'))) {
            // toml11 3.7 overflows a signed integer (undefined behaviour) on
            // a binary integer of more than 62 digits, leading zeros too.
            size_t digits = 0;
            size_t j = i + 2;
            for (; j < n && (text[j] == '0' || text[j] == '1' || text[j] == '_'); ++j) digits += text[j] != '_';
            if (digits > 62) refuse(name, line, ": 二进制整数超过 62 位");
            i = j - 1;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxTomlNesting)
                refuse(name, line, ": 数组或内联表嵌套超过 " + std::to_string(kMaxTomlNesting) + " 层");
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

}  // namespace mrn::deploy
