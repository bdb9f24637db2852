/*
 * Gives the tool-request widgets their display texts and their shared id, style and focus
 * handling. Event data passes through mcp_event_content(), which puts an empty object in place of
 * unusable content, and then through mcp_content_text(), which picks one key or a fallback.
 */
#include "app/tool_requests/widget_support.h"

#include <algorithm>
#include <exception>

#include "core/json_text.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"

namespace mrn::app {

namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("app.mcp_widgets"); }

}  // namespace

void auto_height(tui::Widget& w) { w.set_style("height", "auto"); }

void apply_identity(tui::Widget& w, const std::string& widget_id, const std::vector<std::string>& classes) {
    if (!widget_id.empty()) {
        w.set_id(widget_id);
    }
    for (const auto& c : classes) {
        w.add_class(c);
    }
}

void cycle_focus(tui::App* app, const std::vector<tui::Widget*>& targets, int step) {
    if (!app || targets.empty()) {
        return;
    }
    tui::Widget* current = app->focused();
    // Signed, so that a backward step can go below zero before it is wrapped.
    const auto n = static_cast<long>(targets.size());
    const auto it = std::find(targets.begin(), targets.end(), current);
    long next = 0;
    if (it == targets.end()) {
        next = step > 0 ? 0 : n - 1;
    } else {
        // The remainder of a negative number is negative in C++, hence the added n: with 4
        // targets, a step of -1 from index 0 gives (-1 + 4) % 4 = 3.
        next = ((it - targets.begin() + step) % n + n) % n;
    }
    targets[static_cast<std::size_t>(next)]->focus();
}

std::string truncate_for_display(std::string_view text) {
    // Equal byte sizes mean that nothing was cut off. A text of 30 code points stays whole; one of
    // 31 becomes 27 plus the three dots, again 30.
    if (core::first_chars(text, MAX_DISPLAY_LENGTH).size() == text.size()) {
        return std::string(text);
    }
    return std::string(core::first_chars(text, TRUNCATE_LENGTH)) + "...";
}

Json mcp_event_content(const backend::varnel::VarnelStreamEvent& event) {
    try {
        Json content = event.get_content();
        if (content.is_object()) {
            return content;
        }
    } catch (const std::exception& e) {
        logger().warning("工具请求的 content 不是对象，按空内容处理: %s", e.what());
    }
    return Json::object();
}

std::string mcp_content_text(const Json& content, std::string_view key, std::string_view fallback) {
    if (!content.is_object()) {
        return std::string(fallback);
    }
    const auto it = content.find(std::string(key));
    if (it == content.end() || it->is_null()) {
        return std::string(fallback);
    }
    // A value of 0 or false becomes text and does not trigger the fallback; an empty string does.
    std::string text = core::json_text(*it);
    return text.empty() ? std::string(fallback) : text;
}

std::pair<std::string_view, std::string_view> mcp_risk_icon_and_text(std::string_view risk) {
    if (risk == "low") {
        return {"🟢", "低风险"};
    }
    if (risk == "medium") {
        return {"🟡", "中等风险"};
    }
    if (risk == "high") {
        return {"🔴", "高风险"};
    }
    return {"⚪", "未知风险"};
}

}  // namespace mrn::app
