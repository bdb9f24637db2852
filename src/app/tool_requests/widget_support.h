#pragma once

// Texts the tool-request widgets show, and small helpers both widgets use.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/varnel/stream.h"

namespace mrn::tui {
class App;
class Widget;
}  // namespace mrn::tui

namespace mrn::app {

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

// The message containers and buttons are as high as their content.
void auto_height(tui::Widget& w);

// Sets the id (when not empty) and adds the classes.
void apply_identity(tui::Widget& w, const std::string& widget_id, const std::vector<std::string>& classes);

// Moves the focus among `targets` by `step`, cyclically; from anything else
// to the first (forward) or the last (backward).
void cycle_focus(tui::App* app, const std::vector<tui::Widget*>& targets, int step);

}  // namespace mrn::app
