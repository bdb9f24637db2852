/*
 * Turns the lines of a server event stream into typed events, and events into text for the chat.
 * from_line() cuts out the payload, maps the fixed markers and parses the rest as JSON, which the
 * getters then read. The processor takes such events: handle_special_events() tells whether the
 * stream ends, and format_mcp_status() words the progress of a tool step. Its changing state is
 * _current_tool_progress, keyed by step name, which decides whether a message is tagged as new or
 * as a replacement; reset_status_tracking() clears it.
 */
#include "backend/varnel/stream.h"
#include "core/json_text.h"

#include "backend/varnel/mcp_helpers.h"
#include "backend/varnel/wire/exceptions.h"
#include "core/text.h"
#include "log/manager.h"

#include <algorithm>
#include <array>

namespace mrn::backend::varnel {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view DATA_PREFIX = "data: ";
constexpr std::string_view HEARTBEAT_PAYLOAD = R"({"event": "heartbeat"})";
constexpr std::array<std::string_view, 5> FLOW_EVENTS = {"flow.start", "flow.stop", "flow.cancel", "flow.failed",
                                                         "flow.success"};

// A text value of `object`: default when missing or null, a string as it is,
// the JSON text of anything else.
std::string text_of(const Json& object, std::string_view key, std::string_view fallback) {
    if (!object.is_object()) {
        return std::string(fallback);
    }
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return std::string(fallback);
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    return core::json_dump(*it);
}

// Why a step failed, as the server says it in the content of a "step.error"
// event ("message", "error" (a text or an object with a "message"),
// "reason" or "detail"): one line of at most 200 characters, without
// control characters, and without a progress tag in it. Empty when it says
// nothing.
std::string step_error_reason(const Json& content) {
    if (!content.is_object()) {
        return {};
    }
    std::string reason;
    // The first key with non-blank text wins. For {"message": " ", "error": {"message":
    // "timeout"}} the blank is cleared, then the object under "error" gives "timeout".
    for (const char* key : {"message", "error", "reason", "detail"}) {
        const auto it = content.find(key);
        if (it == content.end()) continue;
        if (it->is_string()) {
            reason = it->get<std::string>();
        } else if (it->is_object() && it->contains("message") && (*it)["message"].is_string()) {
            reason = (*it)["message"].get<std::string>();
        }
        if (!core::strip(reason).empty()) break;
        reason.clear();
    }
    std::string line = core::drop_controls(core::decode_utf8_lossy(reason));
    // Line breaks and tabs become blanks, as the reason has to stay on one line; stripping comes
    // afterwards to remove those that end up at the edges.
    for (char& c : line) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    line = std::string(core::strip(line));
    // Counted in characters, not bytes, so a multi-byte character is not cut in half. A reason of
    // 250 characters becomes its first 200 and an ellipsis.
    if (core::count_chars(line) > 200) {
        line = std::string(core::first_chars(line, 200)) + "…";
    }
    // A tag inside would send the line to another tool's progress line.
    for (const std::string_view tag : {std::string_view("[MCP:"), std::string_view("[REPLACE:")}) {
        // The search may resume at the same position because the changed bracket no longer
        // matches: "[MCP:x]" turns into "(MCP:x]".
        for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at)) {
            line[at] = '(';
        }
    }
    return line;
}

const Json& empty_object() {
    // Static, because object_of() returns references and a local object would be gone by then.
    static const Json empty = Json::object();
    return empty;
}

// The object under `key`: empty when missing, the object when it is one, and a
// format error for anything else (null included). No copy: an event may be
// megabytes.
const Json& object_of(const Json& data, std::string_view key) {
    if (!data.is_object()) {
        return empty_object();
    }
    const auto it = data.find(key);
    if (it == data.end()) {
        return empty_object();
    }
    if (!it->is_object()) {
        throw VarnelStreamFormatError("事件字段 \"" + std::string(key) + "\" 不是 JSON 对象: " +
                                      std::string(core::first_chars(core::json_dump(*it), 100)));
    }
    return *it;
}

}  // namespace

VarnelStreamEvent::VarnelStreamEvent(std::string type, nlohmann::ordered_json payload)
    : event_type(std::move(type)), data(std::move(payload)) {}

std::optional<VarnelStreamEvent> VarnelStreamEvent::from_line(std::string_view line) {
    const auto trimmed = core::strip_white_space(line);
    if (!trimmed.starts_with(DATA_PREFIX)) {
        return std::nullopt;
    }
    const auto payload = trimmed.substr(DATA_PREFIX.size());
    // The bracketed markers are not valid JSON; left to the parser they would come back as
    // nothing, and the end of the stream would go unnoticed.
    if (payload == "[DONE]") {
        return VarnelStreamEvent("done", Json::object());
    }
    if (payload == "[ERROR]") {
        return VarnelStreamEvent("error", Json{{"error", "Backend error occurred"}});
    }
    if (payload == "[SENSITIVE]") {
        return VarnelStreamEvent("sensitive", Json{{"message", "Content contains sensitive information"}});
    }
    // Matches this exact spelling only. With other spacing the payload is parsed below and still
    // gets the type "heartbeat", but its data then holds the "event" field.
    if (payload == HEARTBEAT_PAYLOAD) {
        return VarnelStreamEvent("heartbeat", Json::object());
    }
    // Broken JSON is ignored without an exception, whereas valid JSON of another kind, such as
    // [1], is a format error.
    Json data = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) {
        return std::nullopt;
    }
    if (!data.is_object()) {
        throw VarnelStreamFormatError("事件数据不是 JSON 对象: " + std::string(core::first_chars(payload, 100)));
    }
    std::string type = text_of(data, "event", "unknown");
    return VarnelStreamEvent(std::move(type), std::move(data));
}

std::optional<std::string> VarnelStreamEvent::get_text_content() const {
    if (event_type != "text.add") {
        return std::nullopt;
    }
    // Gives "" for a text event without text, which differs from the nullopt of other event types.
    return text_of(get_content(), "text", "");
}

std::optional<std::string> VarnelStreamEvent::take_text_content() {
    if (event_type != "text.add") {
        return std::nullopt;
    }
    if (data.is_object()) {
        const auto content = data.find("content");
        if (content != data.end() && content->is_object()) {
            const auto text = content->find("text");
            if (text != content->end() && text->is_string()) {
                // Moves the text out rather than copying it, so take it once and don't read it
                // from this event afterwards.
                return std::move(text->get_ref<std::string&>());
            }
        }
    }
    // Reached when the text is no string: 5 gives "5", a missing one gives "", and a "content"
    // that is no object throws.
    return get_text_content();
}

// The reference points into this event or to the shared empty object, so it must not outlive the
// event. A "flow" of another type makes the step getters throw too.
const nlohmann::ordered_json& VarnelStreamEvent::get_flow_info() const { return object_of(data, "flow"); }

std::string VarnelStreamEvent::get_step_name() const { return text_of(get_flow_info(), "stepName", ""); }

std::string VarnelStreamEvent::get_step_id() const { return text_of(get_flow_info(), "stepId", ""); }

std::string VarnelStreamEvent::get_conversation_id() const { return text_of(data, "conversationId", ""); }

std::string VarnelStreamEvent::get_task_id() const { return text_of(data, "taskId", ""); }

const nlohmann::ordered_json& VarnelStreamEvent::get_content() const { return object_of(data, "content"); }

bool VarnelStreamEvent::is_mcp_step_event() const { return MCPEventTypes::is_step_event(event_type); }

bool VarnelStreamEvent::is_flow_event() const {
    return std::ranges::find(FLOW_EVENTS, event_type) != FLOW_EVENTS.end();
}

VarnelStreamProcessor::VarnelStreamProcessor() : logger_(&log::get_logger("backend.varnel.stream")) {}

void VarnelStreamProcessor::reset_status_tracking() {
    // Afterwards the next message of a tool counts as its first and gets the new-message tag
    // instead of a replacement tag.
    _current_tool_progress.clear();
    logger_->debug("状态跟踪已重置");
}

// The first value tells the caller to stop, the second is the text to show, if any. The server's
// own wording goes to the log; the user gets a fixed message.
std::pair<bool, std::optional<std::string>> VarnelStreamProcessor::handle_special_events(
    const VarnelStreamEvent& event) {
    if (event.event_type == "done") {
        logger_->debug("收到完成事件，结束流式响应");
        return {true, std::nullopt};
    }
    if (event.event_type == "error") {
        logger_->error("收到后端错误事件: %s", text_of(event.data, "error", "Unknown error"));
        return {true, std::string(ERROR_EVENT_MESSAGE)};
    }
    if (event.event_type == "sensitive") {
        logger_->warning("收到敏感内容事件: %s", text_of(event.data, "message", "Sensitive content detected"));
        return {true, std::string(SENSITIVE_EVENT_MESSAGE)};
    }
    return {false, std::nullopt};
}

std::optional<std::string> VarnelStreamProcessor::format_mcp_status(const VarnelStreamEvent& event) {
    if (event.is_flow_event() || !event.is_mcp_step_event()) {
        return std::nullopt;
    }
    const auto& flow = event.get_flow_info();
    const std::string step_name = text_of(flow, "stepName", "");
    const std::string step_id = text_of(flow, "stepId", "");
    // Read for each step event, so a malformed "content" throws even where the message doesn't use
    // it.
    const auto& content = event.get_content();
    const std::string_view type = event.event_type;

    if (!step_name.empty()) {
        if (const auto it = _current_tool_progress.find(step_name); it != _current_tool_progress.end()) {
            logger_->debug("工具 %s 的进度消息将被替换: %s -> %s", step_name,
                           std::string(core::first_chars(core::strip_white_space(it->second.text), 50)),
                           event.event_type);
        }
    }

    // The two waiting states return from their own branches and so are tagged and tracked even
    // without a step id, unlike the states below.
    if (type == MCPEventTypes::STEP_WAITING_FOR_START) {
        const auto risk = text_of(content, "risk", MCPRiskLevels::UNKNOWN);
        const auto reason = text_of(content, "reason", DEFAULT_CONFIRM_REASON);
        auto base = MCPMessageTemplates::waiting_start_message(step_name, get_risk_display(risk), reason);
        return _handle_progress_message(type, step_name, step_id, std::move(base));
    }
    if (type == MCPEventTypes::STEP_WAITING_FOR_PARAM) {
        const auto message = text_of(content, "message", DEFAULT_PARAM_MESSAGE);
        auto base = MCPMessageTemplates::waiting_param_message(step_name, message);
        return _handle_progress_message(type, step_name, step_id, std::move(base));
    }

    std::string base;
    if (type == MCPEventTypes::STEP_INIT) {
        base = MCPMessageTemplates::init_message(step_name);
    } else if (type == MCPEventTypes::STEP_INPUT) {
        base = MCPMessageTemplates::input_message(step_name);
    } else if (type == MCPEventTypes::STEP_OUTPUT) {
        base = MCPMessageTemplates::output_message(step_name);
    } else if (type == MCPEventTypes::STEP_CANCEL) {
        base = MCPMessageTemplates::cancel_message(step_name);
    } else {
        // Takes any step type not named above, not just one error type.
        base = MCPMessageTemplates::error_message(step_name);
        // The reason the server gave, on the same line.
        if (const std::string reason = step_error_reason(content); !reason.empty()) {
            // Removes the closing newline so that the reason joins the same line; this relies on
            // error_message() ending in one. With the reason "timeout" the text ends in "：timeout"
            // and a newline.
            base.pop_back();
            base += "：" + reason + "\n";
        }
    }
    // Without an id the text goes out untagged and the tracking is left alone.
    if (step_id.empty()) {
        return base;
    }
    return _handle_progress_message(type, step_name, step_id, std::move(base));
}

std::string VarnelStreamProcessor::_handle_progress_message(std::string_view event_type, const std::string& step_name,
                                                            const std::string& step_id, std::string base_text) {
    const bool is_final = MCPEventTypes::is_final_state_event(event_type);
    const auto it = _current_tool_progress.find(step_name);
    const bool was_tracked = it != _current_tool_progress.end();

    // Traced for one tool: the first message gets the new tag and is stored, a later one gets the
    // replace tag and overwrites the entry, a final one gets the replace tag and removes it, so
    // the next starts anew. A final message that comes first is not stored.
    if (!was_tracked) {
        std::string result = create_mcp_tag(step_name) + base_text;
        if (!is_final) {
            _current_tool_progress.emplace(step_name, ToolProgress{std::move(base_text), step_id});
        }
        logger_->debug("添加MCP标记给首次进度消息，工具 %s: %s", step_name, core::clip_text(result, kLoggedEventBytes));
        return result;
    }

    std::string result = create_mcp_tag(step_name, /*is_replace=*/true) + base_text;
    if (is_final) {
        _current_tool_progress.erase(it);
        logger_->debug("添加替换标记给最终状态消息，工具 %s: %s", step_name,
                       core::clip_text(result, kLoggedEventBytes));
    } else {
        it->second = ToolProgress{std::move(base_text), step_id};
        logger_->debug("添加替换标记给工具 %s: %s", step_name, core::clip_text(result, kLoggedEventBytes));
    }
    return result;
}

void VarnelStreamProcessor::log_text_content(std::string_view text) {
    const auto head = core::first_chars(text, 100);
    std::string shown(head);
    if (head.size() < text.size()) {
        shown += "...";
    }
    logger_->debug("产生文本内容: %s", shown);
}

std::string VarnelStreamProcessor::get_no_content_message(int event_count) {
    // Doesn't check that the stream was empty; the caller has to know that.
    logger_->warning("流式响应完成但未产生任何文本内容 - 事件总数: %d", event_count);
    return std::string(NO_CONTENT_MESSAGE);
}

}  // namespace mrn::backend::varnel
