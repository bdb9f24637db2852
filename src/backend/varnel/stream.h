#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mrn::log {
class Logger;
}

namespace mrn::backend::varnel {

// What of one event (or of a text made of it) a log line holds at most: an
// event may be megabytes.
inline constexpr size_t kLoggedEventBytes = 2048;

// One event of the framework's answer stream (one "data: " line).
//
// Text fields are read leniently: a missing key or a JSON null gives the
// default, a string is taken as it is, and any other value gives its compact
// JSON text (a "taskId" of 42 reads as "42"). Objects are read strictly: a
// "content" or "flow" that is present but no object throws
// VarnelStreamFormatError from the accessor that reads it.
struct VarnelStreamEvent {
    std::string event_type;
    // The decoded JSON object of the line (keys in the server's order), or a
    // small fixed object for the special lines.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();

    VarnelStreamEvent() = default;
    VarnelStreamEvent(std::string type, nlohmann::ordered_json payload);

    // Parses one line. The line is stripped of white space and must then start
    // with "data: "; any other line ("event:", "id:", comments), an empty
    // payload and malformed JSON give nothing. "[DONE]", "[ERROR]",
    // "[SENSITIVE]" and the exact text {"event": "heartbeat"} are the special
    // payloads. Any other JSON payload must be an object: its "event" is the
    // type ("unknown" when missing or null). Throws VarnelStreamFormatError for
    // valid JSON that is no object.
    static std::optional<VarnelStreamEvent> from_line(std::string_view line);

    // content.text for "text.add" (default ""); nothing for any other type.
    [[nodiscard]] std::optional<std::string> get_text_content() const;
    // The same, moved out of the event (whose text is then gone): an answer
    // of megabytes is not copied.
    [[nodiscard]] std::optional<std::string> take_text_content();
    // The "flow" object (default empty), not copied.
    [[nodiscard]] const nlohmann::ordered_json& get_flow_info() const;
    // flow.stepName and flow.stepId (default "").
    [[nodiscard]] std::string get_step_name() const;
    [[nodiscard]] std::string get_step_id() const;
    // Top-level "conversationId" and "taskId" (default "").
    [[nodiscard]] std::string get_conversation_id() const;
    [[nodiscard]] std::string get_task_id() const;
    // The "content" object (default empty), not copied.
    [[nodiscard]] const nlohmann::ordered_json& get_content() const;

    // One of the seven step types.
    [[nodiscard]] bool is_mcp_step_event() const;
    // One of "flow.start", "flow.stop", "flow.cancel", "flow.failed", "flow.success".
    [[nodiscard]] bool is_flow_event() const;
};

// Turns step events into tagged status texts and tracks, per step name, the
// last non-final status sent, so that later statuses of the same tool are
// tagged to replace the earlier line. Belongs to one chat client.
class VarnelStreamProcessor {
public:
    static constexpr std::string_view ERROR_EVENT_MESSAGE = "后端服务出现错误，请稍后重试。";
    static constexpr std::string_view SENSITIVE_EVENT_MESSAGE = "响应内容包含敏感信息，已被系统屏蔽。";
    static constexpr std::string_view NO_CONTENT_MESSAGE = "服务暂时无法响应，请稍后重试。";
    static constexpr std::string_view DEFAULT_CONFIRM_REASON = "需要用户确认是否执行此工具";
    static constexpr std::string_view DEFAULT_PARAM_MESSAGE = "需要补充参数";

    // One entry of the progress table.
    struct ToolProgress {
        std::string text;     // the last non-final status text (untagged)
        std::string step_id;  // the step id of that status
        bool operator==(const ToolProgress&) const = default;
    };

    VarnelStreamProcessor();

    // Empties the progress table.
    void reset_status_tracking();

    // (stop, message): (true, nothing) for "done", (true, fixed text) for
    // "error" and "sensitive", (false, nothing) for every other type.
    std::pair<bool, std::optional<std::string>> handle_special_events(const VarnelStreamEvent& event);

    // The tagged status text of a step event, or nothing for any other event.
    // Throws VarnelStreamFormatError when the event's "flow" or "content" is
    // present but no object.
    std::optional<std::string> format_mcp_status(const VarnelStreamEvent& event);

    // Tags `base_text` for step `step_name`: "[MCP:" when the step has no
    // entry yet, else "[REPLACE:". A non-final type stores the text as the
    // step's entry; a final type removes it.
    std::string _handle_progress_message(std::string_view event_type, const std::string& step_name,
                                         const std::string& step_id, std::string base_text);

    // Debug log of the first 100 characters of an answer text.
    void log_text_content(std::string_view text);

    // Logs that the answer showed nothing and gives the text to show instead.
    std::string get_no_content_message(int event_count);

    [[nodiscard]] const std::map<std::string, ToolProgress>& current_tool_progress() const {
        return _current_tool_progress;
    }

private:
    log::Logger* logger_;
    std::map<std::string, ToolProgress> _current_tool_progress;
};

}  // namespace mrn::backend::varnel
