#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The text vocabulary of tool-call (MCP) progress inside the answer stream:
// tags, emojis, fragments, templates, indicators, step event types and risk
// levels, plus the pure functions that write and recognise such texts.
namespace mrn::backend::varnel {

// A tag is prefix + tool (step) name + suffix at the very start of a chunk.
// "[MCP:" marks a tool's first progress line, "[REPLACE:" a line that
// replaces that tool's previous one.
struct MCPTags {
    static constexpr std::string_view MCP_PREFIX = "[MCP:";
    static constexpr std::string_view REPLACE_PREFIX = "[REPLACE:";
    static constexpr std::string_view TAG_SUFFIX = "]";
};

struct MCPEmojis {
    static constexpr std::string_view INIT = "\U0001F527";             // wrench
    static constexpr std::string_view INPUT = "\U0001F4E5";            // inbox tray
    static constexpr std::string_view OUTPUT = "\u2705";               // check mark button
    static constexpr std::string_view CANCEL = "\u274C";               // cross mark
    static constexpr std::string_view ERROR = "\u26A0\uFE0F";          // warning + VS16
    static constexpr std::string_view WAITING_START = "\u23F8\uFE0F";  // pause + VS16
    static constexpr std::string_view WAITING_PARAM = "\U0001F4DD";    // memo
    static constexpr std::string_view THOUGHT = "\U0001F4AD";          // thought balloon
};

struct MCPTextFragments {
    static constexpr std::string_view INIT_TOOL = "正在初始化工具";
    static constexpr std::string_view TOOL_WORD = "工具";
    static constexpr std::string_view EXECUTING = "正在执行...";
    static constexpr std::string_view COMPLETED = "执行完成";
    static constexpr std::string_view CANCELLED = "已取消";
    static constexpr std::string_view FAILED = "执行失败";
    static constexpr std::string_view WAITING_CONFIRM = "**等待用户确认执行工具**";
    static constexpr std::string_view WAITING_PARAM = "**等待用户输入参数**";
};

// Indicators (emoji + blank + fragment, or a bare fragment) and the seven
// status templates. Every template starts and ends with a line feed; the tool
// name stands between backquotes so that it renders as inline code.
struct MCPMessageTemplates {
    static constexpr std::string_view INIT_INDICATOR = "\U0001F527 正在初始化工具";
    static constexpr std::string_view INPUT_INDICATOR = "\U0001F4E5 工具";
    static constexpr std::string_view EXECUTING_INDICATOR = "正在执行...";
    static constexpr std::string_view OUTPUT_INDICATOR = "\u2705 工具";
    static constexpr std::string_view COMPLETED_INDICATOR = "执行完成";
    static constexpr std::string_view CANCEL_INDICATOR = "\u274C 工具";
    static constexpr std::string_view CANCELLED_INDICATOR = "已取消";
    static constexpr std::string_view ERROR_INDICATOR = "\u26A0\uFE0F 工具";
    static constexpr std::string_view FAILED_INDICATOR = "执行失败";
    static constexpr std::string_view WAITING_START_INDICATOR = "\u23F8\uFE0F **等待用户确认执行工具**";
    static constexpr std::string_view WAITING_PARAM_INDICATOR = "\U0001F4DD **等待用户输入参数**";

    static std::string init_message(std::string_view tool_name);
    static std::string input_message(std::string_view tool_name);
    static std::string output_message(std::string_view tool_name);
    static std::string cancel_message(std::string_view tool_name);
    static std::string error_message(std::string_view tool_name);
    static std::string waiting_start_message(std::string_view tool_name, std::string_view risk_info,
                                             std::string_view reason);
    static std::string waiting_param_message(std::string_view tool_name, std::string_view message_content);
};

struct MCPIndicators {
    static constexpr std::array<std::string_view, 11> ALL_INDICATORS = {
        MCPMessageTemplates::INIT_INDICATOR,          MCPMessageTemplates::INPUT_INDICATOR,
        MCPMessageTemplates::EXECUTING_INDICATOR,     MCPMessageTemplates::WAITING_START_INDICATOR,
        MCPMessageTemplates::WAITING_PARAM_INDICATOR, MCPMessageTemplates::OUTPUT_INDICATOR,
        MCPMessageTemplates::COMPLETED_INDICATOR,     MCPMessageTemplates::CANCEL_INDICATOR,
        MCPMessageTemplates::CANCELLED_INDICATOR,     MCPMessageTemplates::ERROR_INDICATOR,
        MCPMessageTemplates::FAILED_INDICATOR,
    };
    static constexpr std::array<std::string_view, 6> FINAL_INDICATORS = {
        MCPMessageTemplates::OUTPUT_INDICATOR, MCPMessageTemplates::COMPLETED_INDICATOR,
        MCPMessageTemplates::CANCEL_INDICATOR, MCPMessageTemplates::CANCELLED_INDICATOR,
        MCPMessageTemplates::ERROR_INDICATOR,  MCPMessageTemplates::FAILED_INDICATOR,
    };
};

// Step event types of the framework's answer stream.
struct MCPEventTypes {
    static constexpr std::string_view STEP_INIT = "step.init";
    static constexpr std::string_view STEP_INPUT = "step.input";
    static constexpr std::string_view STEP_OUTPUT = "step.output";
    static constexpr std::string_view STEP_CANCEL = "step.cancel";
    static constexpr std::string_view STEP_ERROR = "step.error";
    static constexpr std::string_view STEP_WAITING_FOR_START = "step.waiting_for_start";
    static constexpr std::string_view STEP_WAITING_FOR_PARAM = "step.waiting_for_param";

    static constexpr std::array<std::string_view, 7> ALL_STEP_EVENTS = {
        STEP_INIT, STEP_INPUT, STEP_OUTPUT, STEP_CANCEL, STEP_ERROR, STEP_WAITING_FOR_START, STEP_WAITING_FOR_PARAM,
    };
    static constexpr std::array<std::string_view, 3> FINAL_STATE_EVENTS = {STEP_OUTPUT, STEP_CANCEL, STEP_ERROR};
    static constexpr std::array<std::string_view, 7> PROGRESS_MESSAGE_EVENTS = ALL_STEP_EVENTS;

    // Membership tests for the sets above (exact, case-sensitive).
    static bool is_step_event(std::string_view event_type);
    static bool is_final_state_event(std::string_view event_type);
};

struct MCPRiskLevels {
    static constexpr std::string_view LOW = "low";
    static constexpr std::string_view MEDIUM = "medium";
    static constexpr std::string_view HIGH = "high";
    static constexpr std::string_view UNKNOWN = "unknown";

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> RISK_DISPLAY_MAP = {{
        {LOW, "\U0001F7E2 低风险"},
        {MEDIUM, "\U0001F7E1 中等风险"},
        {HIGH, "\U0001F534 高风险"},
        {UNKNOWN, "\u26AA 风险等级未知"},
    }};
};

// The display text of a risk level; any other value (empty, or another case)
// gives the text of "unknown".
std::string_view get_risk_display(std::string_view risk_level);

// True when `content` contains "[MCP:" or "[REPLACE:" or any indicator text.
bool is_mcp_message(std::string_view content);

// True when `content` contains any of the final indicators.
bool is_final_mcp_message(std::string_view content);

// "[REPLACE:" + tool_name + "]" when `is_replace`, else "[MCP:" + tool_name + "]".
std::string create_mcp_tag(std::string_view tool_name, bool is_replace = false);

// The tool name of the first well-formed tag and the content without its tags.
// A well-formed tag is a prefix, one or more characters other than "]", and
// "]". REPLACE tags are looked for first: when one exists, all REPLACE tags
// are removed (MCP tags stay) and the rest is stripped of white space; else
// the same with MCP tags; with no well-formed tag at all the result is
// (nothing, content unchanged and not stripped).
std::pair<std::optional<std::string>, std::string> extract_mcp_tag(std::string_view content);

// "⚠️ " + error_text.
std::string format_error_message(std::string_view error_text);

}  // namespace mrn::backend::varnel
