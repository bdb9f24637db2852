#pragma once

// The two widgets that take the place of the command input while the agent
// framework waits for the user: the tool-run confirmation and the parameter
// form, and the messages they post to the application.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/varnel/stream.h"
#include "tui/widget.h"

namespace mrn::tui {
class Button;
class Input;
}  // namespace mrn::tui

namespace mrn::app {

// The user's answer to a confirmation request.
struct MCPConfirmResult : tui::Message {
    bool confirmed = false;
    std::string task_id;
};

// The user's answer to a parameter request: {"content": {...},
// "description": "..."} with the server's parameter names, or nothing when
// the entry was cancelled.
struct MCPParameterResult : tui::Message {
    std::optional<nlohmann::ordered_json> params;
    std::string task_id;
};

// Texts longer than MAX_DISPLAY_LENGTH code points are cut to their first
// TRUNCATE_LENGTH code points followed by "..."; a UTF-8 sequence is never
// split (invalid bytes count as one character each).
inline constexpr std::size_t MAX_DISPLAY_LENGTH = 30;
inline constexpr std::size_t TRUNCATE_LENGTH = 27;
std::string truncate_for_display(std::string_view text);

// The event's "content" object; empty (and logged) when the server sent
// something else.
nlohmann::ordered_json mcp_event_content(const backend::varnel::VarnelStreamEvent& event);

// content[key] as display text: a non-empty string as it is, any other JSON
// value except null as its compact JSON text, `fallback` when missing, null
// or empty.
std::string mcp_content_text(const nlohmann::ordered_json& content, std::string_view key, std::string_view fallback);

// Icon and text of a risk value ("low", "medium", "high"; anything else is
// "⚪" "未知风险").
std::pair<std::string_view, std::string_view> mcp_risk_icon_and_text(std::string_view risk);

// "Tool wants to run: confirm?" Keys that reach it (also from its buttons):
// y or Enter confirm, n or Escape refuse, Tab moves between the two buttons;
// each is consumed. 0.1 s after mounting the widget itself takes the focus.
class MCPConfirmWidget : public tui::Widget {
public:
    static constexpr std::string_view DEFAULT_REASON = "需要用户确认是否执行此工具";
    static constexpr std::chrono::milliseconds FOCUS_DELAY{100};

    explicit MCPConfirmWidget(backend::varnel::VarnelStreamEvent event, std::string name = {},
                              std::string widget_id = {}, std::vector<std::string> classes = {});

    void compose() override;
    void on_mount() override;
    bool on_key(const tui::KeyEvent& k) override;

    // Posts MCPConfirmResult with the event's task id.
    void answer(bool confirmed);
    // The raw risk value ("unknown" when missing).
    [[nodiscard]] const std::string& risk() const { return risk_; }

    backend::varnel::VarnelStreamEvent event;
    std::string name;

private:
    std::string risk_;
    std::vector<tui::Widget*> buttons_;
};

// "Tool needs parameters": one field per parameter without a value, an
// optional note, submit and cancel. Inside it, Tab and shift+Tab move
// through its fields and buttons (cyclically) and Enter on a button presses
// it; Enter in a field does not submit.
class MCPParameterWidget : public tui::Widget {
public:
    static constexpr std::string_view DEFAULT_MESSAGE = "需要补充参数";
    static constexpr std::string_view NOTE_ID = "param_description";
    static constexpr std::string_view NOTE_PLACEHOLDER = "补充说明（可选）";
    static constexpr std::string_view INVALID_PARAMS_TEXT = "⚠️ 服务器发送的参数格式无效，无法显示输入项";
    // Longest parameter name used in an element id as it is.
    static constexpr std::size_t MAX_ID_NAME_LENGTH = 64;

    explicit MCPParameterWidget(backend::varnel::VarnelStreamEvent event, std::string name = {},
                                std::string widget_id = {}, std::vector<std::string> classes = {});

    void compose() override;
    bool on_key(const tui::KeyEvent& k) override;

    // The answer object of the fields as they are now.
    [[nodiscard]] nlohmann::ordered_json collect_params() const;
    void submit();
    void cancel();

    // The element id of a parameter's field, or "" when it has none.
    [[nodiscard]] std::string field_id(const std::string& param_name) const;

    backend::varnel::VarnelStreamEvent event;
    std::string name;
    // Parameter name (the server's, unchanged) and its field, in the server's
    // order. The note field is kept apart, even for a parameter that is
    // itself called "description".
    std::vector<std::pair<std::string, std::shared_ptr<tui::Input>>> param_inputs;
    std::shared_ptr<tui::Input> description_input;

private:
    // Fields and buttons in focus order.
    [[nodiscard]] std::vector<tui::Widget*> focus_targets() const;
};

// The element id for a parameter name: "param_" + name when the name is a
// short run of ASCII letters, digits, "_" and "-" and the id is free, else a
// numbered id; `used` collects the ids given out.
std::string mcp_param_field_id(const std::string& param_name, std::size_t index, std::vector<std::string>& used);

}  // namespace mrn::app
