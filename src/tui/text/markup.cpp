/*
 * Turns bracket markup into styled lines and escapes text so that it reads back literally.
 * parse_markup gathers plain characters and, at each tag, flushes them in the style so far,
 * changes the stack of open tags and works out the new style. Both directions ask tag_end whether
 * a bracket opens a tag, so they agree on what needs escaping.
 */
#include "tui/text/markup.h"

#include <vector>

namespace mrn::tui {
namespace {

// Only the first character counts: "[1]" stays text, while "[note]" is taken for a tag and then
// fails in parse_style.
bool starts_tag(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' || c == '/' || c == '@'; }

// End of a tag opened at `p` ('['), or npos when the bracket is plain text.
size_t tag_end(std::string_view text, size_t p) {
    if (p + 1 >= text.size() || !starts_tag(text[p + 1])) return std::string_view::npos;
    for (size_t i = p + 1; i < text.size(); ++i) {
        if (text[i] == ']') return i;
        // A second '[' makes the first one text: in "[a[b]" the tag is "[b]".
        if (text[i] == '[' || text[i] == '\n') return std::string_view::npos;
    }
    return std::string_view::npos;
}

}  // namespace

Lines parse_markup(std::string_view text, const Style& base) {
    struct Open {
        std::string name;
        Style style;
    };
    std::vector<Open> stack;
    // Built anew from `base` each time, because tags may close out of order: after
    // "[red][bold]x[/red]" bold must remain.
    auto current = [&] {
        Style s = base;
        for (const auto& o : stack) s = s.patched(o.style);
        return s;
    };
    std::string plain;
    Lines out;
    Line line;
    Style style = base;
    // The first part continues the open line and each later part starts a new one, so a line may
    // hold text from several tags.
    auto flush_text = [&] {
        if (plain.empty()) return;
        auto parts = plain_lines(plain, style);
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) {
                out.push_back(std::move(line));
                line = Line{};
            }
            line.append(parts[i]);
        }
        plain.clear();
    };
    size_t p = 0;
    while (p < text.size()) {
        char c = text[p];
        if (c == '\\' && p + 1 < text.size() && text[p + 1] == '[') {
            plain += '[';
            p += 2;
            continue;
        }
        if (c != '[') {
            plain += c;
            ++p;
            continue;
        }
        size_t e = tag_end(text, p);
        if (e == std::string_view::npos) {
            plain += c;
            ++p;
            continue;
        }
        std::string_view tag = text.substr(p + 1, e - p - 1);
        // Must come before `style` changes below, as the text gathered so far belongs to the old
        // style.
        flush_text();
        if (tag[0] == '/') {
            std::string_view name = tag.substr(1);
            if (name.empty()) {
                if (stack.empty())
                    throw MarkupError("closing tag '[/]' at position " + std::to_string(p) + " has nothing to close");
                stack.pop_back();
            } else {
                // Searches from the innermost tag outwards. With an empty stack `it` is end(), so
                // the check after the loop tests for that before reading it.
                auto it = stack.end();
                while (it != stack.begin()) {
                    --it;
                    if (it->name == name.substr(0, name.find('='))) break;
                }
                if (stack.empty() || it->name != name.substr(0, name.find('=')))
                    throw MarkupError("closing tag '[/" + std::string(name) + "]' at position " + std::to_string(p) +
                                      " doesn't match any open tag");
                // Tags opened after this one stay open.
                stack.erase(it);
            }
        } else {
            auto parsed = parse_style(tag);
            if (!parsed.error.empty())
                throw MarkupError("cannot parse tag '[" + std::string(tag) + "]' at position " + std::to_string(p) +
                                  ": " + parsed.error);
            // "[link=url]" is closed by "[/link]".
            stack.push_back({std::string(tag.substr(0, tag.find('='))), parsed.style});
        }
        style = current();
        p = e + 1;
    }
    flush_text();
    // The last line has no line feed to end it; empty markup gives one empty line.
    out.push_back(std::move(line));
    return out;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash before any bracket would itself read as an escape and
        // vanish: that bracket is escaped too, so the backslash stays.
        if (text[i] == '[' && (tag_end(text, i) != std::string_view::npos || (i > 0 && text[i - 1] == '\\')))
            out += '\\';
        out += text[i];
    }
    return out;
}

}  // namespace mrn::tui
