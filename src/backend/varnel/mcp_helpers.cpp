#include "backend/varnel/mcp_helpers.h"

#include "core/text.h"

#include <algorithm>

namespace mrn::backend::varnel {

namespace {

constexpr char BACKQUOTE = '`';

// Plain substring search; an empty needle would match every content.
template <size_t N>
bool contains_any(std::string_view content, const std::array<std::string_view, N>& needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return content.find(n) != std::string_view::npos; });
}

template <size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& set) {
    return std::ranges::find(set, value) != set.end();
}

// "\n" + emoji_and_word + " `" + name + "` " + state + "\n"
std::string tool_state_line(std::string_view indicator, std::string_view tool_name, std::string_view state) {
    std::string text;
    // The 6 covers two line feeds, two blanks and two backquotes. For input_message("grep") that
    // is 11 + 4 + 15 + 6 = 36 bytes of UTF-8.
    text.reserve(indicator.size() + tool_name.size() + state.size() + 6);
    text += '\n';
    text += indicator;
    text += ' ';
    text += BACKQUOTE;
    text += tool_name;
    text += BACKQUOTE;
    text += ' ';
    text += state;
    text += '\n';
    return text;
}

// A well-formed tag found at [begin, end): `name` lies between prefix and "]".
struct TagMatch {
    // The range includes the prefix and "]", so cutting it removes the whole tag. `name` is a view
    // into the searched content and must not outlive it.
    size_t begin;
    size_t end;
    std::string_view name;
};

// The first well-formed tag with `prefix` at or after `from`. "]" is ASCII,
// so a byte search cannot land inside a multi-byte UTF-8 character.
std::optional<TagMatch> find_tag(std::string_view content, std::string_view prefix, size_t from) {
    for (auto at = content.find(prefix, from); at != std::string_view::npos; at = content.find(prefix, at + 1)) {
        const size_t name_begin = at + prefix.size();
        const size_t close = content.find(MCPTags::TAG_SUFFIX, name_begin);
        if (close == std::string_view::npos) {
            return std::nullopt;  // no "]" further on: no later tag can close either
        }
        // An empty name is skipped and the search goes on: in "[MCP:][MCP:a]" the first prefix
        // fails and the result is {6, 13, "a"}.
        if (close > name_begin) {
            return TagMatch{at, close + MCPTags::TAG_SUFFIX.size(), content.substr(name_begin, close - name_begin)};
        }
    }
    return std::nullopt;
}

// The outer optional is empty when no tag with this prefix exists, which lets extract_mcp_tag try
// the next prefix. The inner one is always set here and only matches that function's return type.
std::optional<std::pair<std::optional<std::string>, std::string>> extract_with(std::string_view content,
                                                                               std::string_view prefix) {
    auto match = find_tag(content, prefix, 0);
    if (!match) {
        return std::nullopt;
    }
    // Copied before the loop overwrites `match`, so the first tag's name is kept even when later
    // tags differ.
    std::string name(match->name);
    std::string cleaned;
    cleaned.reserve(content.size());
    size_t copied = 0;
    // Copies the text between tags. "[MCP:a] x [MCP:b] y" has tags at [0, 7) and [10, 17), leaving
    // " x  y", which is stripped to "x  y"; inner blanks stay.
    while (match) {
        cleaned.append(content.substr(copied, match->begin - copied));
        copied = match->end;
        match = find_tag(content, prefix, copied);
    }
    cleaned.append(content.substr(copied));
    return std::pair{std::optional<std::string>(std::move(name)), std::string(core::strip_white_space(cleaned))};
}

}  // namespace

std::string MCPMessageTemplates::init_message(std::string_view tool_name) {
    std::string text = "\n";
    text += INIT_INDICATOR;
    text += ": ";
    text += BACKQUOTE;
    text += tool_name;
    text += BACKQUOTE;
    text += '\n';
    return text;
}

std::string MCPMessageTemplates::input_message(std::string_view tool_name) {
    return tool_state_line(INPUT_INDICATOR, tool_name, EXECUTING_INDICATOR);
}

std::string MCPMessageTemplates::output_message(std::string_view tool_name) {
    return tool_state_line(OUTPUT_INDICATOR, tool_name, COMPLETED_INDICATOR);
}

std::string MCPMessageTemplates::cancel_message(std::string_view tool_name) {
    return tool_state_line(CANCEL_INDICATOR, tool_name, CANCELLED_INDICATOR);
}

std::string MCPMessageTemplates::error_message(std::string_view tool_name) {
    return tool_state_line(ERROR_INDICATOR, tool_name, FAILED_INDICATOR);
}

// `risk_info` is inserted as given, so a raw level such as "high" is not translated here.
std::string MCPMessageTemplates::waiting_start_message(std::string_view tool_name, std::string_view risk_info,
                                                       std::string_view reason) {
    std::string text = "\n";
    text += WAITING_START_INDICATOR;
    text += "\n\n";
    text += MCPEmojis::INIT;
    text += " 工具名称: ";
    text += BACKQUOTE;
    text += tool_name;
    text += BACKQUOTE;
    text += ' ';
    text += risk_info;
    text += "\n\n";
    text += MCPEmojis::THOUGHT;
    text += " 说明: ";
    text += reason;
    text += '\n';
    return text;
}

std::string MCPMessageTemplates::waiting_param_message(std::string_view tool_name, std::string_view message_content) {
    std::string text = "\n";
    text += WAITING_PARAM_INDICATOR;
    text += "\n\n";
    text += MCPEmojis::INIT;
    text += " 工具名称: ";
    text += BACKQUOTE;
    text += tool_name;
    text += BACKQUOTE;
    text += "\n\n";
    text += MCPEmojis::THOUGHT;
    text += " 说明: ";
    text += message_content;
    text += '\n';
    return text;
}

bool MCPEventTypes::is_step_event(std::string_view event_type) { return is_one_of(event_type, ALL_STEP_EVENTS); }

bool MCPEventTypes::is_final_state_event(std::string_view event_type) {
    return is_one_of(event_type, FINAL_STATE_EVENTS);
}

std::string_view get_risk_display(std::string_view risk_level) {
    for (const auto& [level, display] : MCPRiskLevels::RISK_DISPLAY_MAP) {
        if (level == risk_level) {
            return display;
        }
    }
    // The fallback is the last map entry, so "unknown" must stay last in RISK_DISPLAY_MAP.
    return MCPRiskLevels::RISK_DISPLAY_MAP.back().second;
}

// A bare prefix is enough here, even without "]", so true does not promise that extract_mcp_tag
// finds a name.
bool is_mcp_message(std::string_view content) {
    return content.find(MCPTags::MCP_PREFIX) != std::string_view::npos ||
           content.find(MCPTags::REPLACE_PREFIX) != std::string_view::npos ||
           contains_any(content, MCPIndicators::ALL_INDICATORS);
}

bool is_final_mcp_message(std::string_view content) { return contains_any(content, MCPIndicators::FINAL_INDICATORS); }

// The name is not escaped. To be read back whole it must be non-empty and free of "]": "a]b" would
// come back as "a".
std::string create_mcp_tag(std::string_view tool_name, bool is_replace) {
    std::string tag(is_replace ? MCPTags::REPLACE_PREFIX : MCPTags::MCP_PREFIX);
    tag += tool_name;
    tag += MCPTags::TAG_SUFFIX;
    return tag;
}

std::pair<std::optional<std::string>, std::string> extract_mcp_tag(std::string_view content) {
    // "[MCP:a][REPLACE:b] done" gives "b" and "[MCP:a] done".
    if (auto result = extract_with(content, MCPTags::REPLACE_PREFIX)) {
        return std::move(*result);
    }
    if (auto result = extract_with(content, MCPTags::MCP_PREFIX)) {
        return std::move(*result);
    }
    return {std::nullopt, std::string(content)};
}

// Unlike the templates, this adds no line feeds around the text.
std::string format_error_message(std::string_view error_text) {
    std::string text(MCPEmojis::ERROR);
    text += ' ';
    text += error_text;
    return text;
}

}  // namespace mrn::backend::varnel
