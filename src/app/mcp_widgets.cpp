/*
 * Shows the agent framework's confirmation and parameter requests as widgets and turns the user's
 * input into result messages. Each widget holds an event and reads its content through helpers
 * that put defaults in place of missing or malformed values, so a bad request can still be
 * answered. Composing builds the children and hooks up the buttons; answering by key or button
 * then posts a message with the event's task id. The widgets neither send the answer nor remove
 * themselves: that is left to the receiver, which may get more than one message for a request.
 */
#include "app/mcp_widgets.h"

#include <algorithm>
#include <exception>

#include "core/text.h"
#include "log/manager.h"
#include "tui/app.h"
#include "tui/button.h"
#include "tui/containers.h"
#include "tui/input.h"
#include "tui/static.h"

namespace mrn::app {

namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("app.mcp_widgets"); }

// Number of bytes of the UTF-8 sequence starting at text[i]: 1 for an
// invalid or cut sequence, so that no byte is ever skipped or split.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    // The lead byte gives the length: C3 A9 is 2 bytes, E4 BD A0 is 3. C0, C1 and F5 to FF never
    // start a valid sequence and, like a stray continuation byte, count as 1.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
    }
    // Checked before the loop, which would otherwise read past the end. A text ending in E4 BD
    // counts these as two single characters.
    if (i + n > text.size()) {
        return 1;
    }
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return n;
}

// Byte offsets where each of the first `limit` characters end.
std::vector<std::size_t> char_ends(std::string_view text, std::size_t limit) {
    // For "a你" the ends are 1 and 4. Stopping at the limit saves scanning a very long text to its
    // end.
    std::vector<std::size_t> ends;
    std::size_t i = 0;
    while (i < text.size() && ends.size() < limit) {
        i += sequence_length(text, i);
        ends.push_back(i);
    }
    return ends;
}

// The message containers and buttons are as high as their content.
void auto_height(tui::Widget& w) { w.set_style("height", "auto"); }

bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void apply_identity(tui::Widget& w, const std::string& widget_id, const std::vector<std::string>& classes) {
    if (!widget_id.empty()) {
        w.set_id(widget_id);
    }
    for (const auto& c : classes) {
        w.add_class(c);
    }
}

// Moves the focus among `targets` by `step`, cyclically; from anything else
// to the first (forward) or the last (backward).
void cycle_focus(tui::App* app, const std::vector<tui::Widget*>& targets, int step) {
    if (!app || targets.empty()) {
        return;
    }
    tui::Widget* current = app->focused();
    const auto n = static_cast<long>(targets.size());
    const auto it = std::find(targets.begin(), targets.end(), current);
    long next = 0;
    if (it == targets.end()) {
        next = step > 0 ? 0 : n - 1;
    } else {
        // A C++ remainder keeps the sign, hence the added n: with 4 targets, going back from index
        // 0 gives -1 and then 3, and going forward from 3 gives 0.
        next = ((it - targets.begin() + step) % n + n) % n;
    }
    targets[static_cast<std::size_t>(next)]->focus();
}

}  // namespace

std::string truncate_for_display(std::string_view text) {
    // Measuring one character more than allowed is enough to know that the text is too long. 30
    // characters pass unchanged; of 31 the first 27 are kept, up to offset ends[26], and the dots
    // bring the result to 30.
    const auto ends = char_ends(text, MAX_DISPLAY_LENGTH + 1);
    if (ends.size() <= MAX_DISPLAY_LENGTH) {
        return std::string(text);
    }
    return std::string(text.substr(0, ends[TRUNCATE_LENGTH - 1])) + "...";
}

Json mcp_event_content(const backend::varnel::VarnelStreamEvent& event) {
    // Callers can search the result without checking its type: an exception and a value of another
    // type both lead to the empty object.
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
    // The number 5 gives "5", and an empty object gives "{}", which counts as text. Invalid UTF-8
    // is replaced, because the default handler would throw while the widget is being composed.
    std::string text = it->is_string() ? it->get<std::string>() : it->dump(-1, ' ', false, Json::error_handler_t::replace);
    return text.empty() ? std::string(fallback) : text;
}

std::pair<std::string_view, std::string_view> mcp_risk_icon_and_text(std::string_view risk) {
    // The comparison is exact, so "High" counts as unknown.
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

// --- confirmation ----------------------------------------------------------------

MCPConfirmWidget::MCPConfirmWidget(backend::varnel::VarnelStreamEvent event_in, std::string name_in,
                                   std::string widget_id, std::vector<std::string> classes)
    : event(std::move(event_in)), name(std::move(name_in)) {
    add_type("MCPConfirmWidget");
    set_focusable(true);
    auto_height(*this);
    apply_identity(*this, widget_id, classes);
    // Reads the member, since the parameter has been moved from. The risk is settled once here,
    // and compose uses it for the icon, the label and the style class, such as risk-high.
    const Json content = mcp_event_content(event);
    risk_ = mcp_content_text(content, "risk", "unknown");
}

void MCPConfirmWidget::compose() {
    const Json content = mcp_event_content(event);
    const auto [icon, risk_text] = mcp_risk_icon_and_text(risk_);
    const std::string reason = mcp_content_text(content, "reason", DEFAULT_REASON);

    auto body = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"mcp-content"}));
    auto_height(*body);
    const std::string info = "🔧 " + event.get_step_name() + " " + std::string(icon) + " " + std::string(risk_text);
    body->mount(tui::with(std::make_shared<tui::Static>(info, false), "", {"confirm-info", "risk-" + risk_}));
    body->mount(tui::with(std::make_shared<tui::Static>("💭 " + truncate_for_display(reason), false), "",
                          {"confirm-reason"}));
    auto row = body->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"confirm-buttons"}));
    auto yes = row->mount(tui::with(std::make_shared<tui::Button>("✓ 确认", tui::ButtonVariant::Success),
                                    "mcp-confirm-yes"));
    auto no = row->mount(
        tui::with(std::make_shared<tui::Button>("✗ 取消", tui::ButtonVariant::Error), "mcp-confirm-no"));
    // These pointers do not own the buttons, which live in the row. Their order is the Tab order.
    buttons_ = {yes.get(), no.get()};

    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        if (m.button->id() == "mcp-confirm-yes") {
            m.stop();
            answer(true);
        } else if (m.button->id() == "mcp-confirm-no") {
            m.stop();
            answer(false);
        }
    });
}

void MCPConfirmWidget::on_mount() {
    // The focus goes to the widget and not to a button, so the first Tab counts as coming from
    // outside the targets and picks the confirm button.
    set_timer(FOCUS_DELAY, [this] {
        try {
            focus();
        } catch (const std::exception& e) {
            logger().debug("确认组件获取焦点失败: %s", e.what());
        }
    });
}

bool MCPConfirmWidget::on_key(const tui::KeyEvent& k) {
    if (k.key == "y" || k.key == "enter") {
        answer(true);
        return true;
    }
    if (k.key == "n" || k.key == "escape") {
        answer(false);
        return true;
    }
    // Tab is consumed even if moving the focus fails. Backward movement with shift+tab is not
    // handled here and returns false.
    if (k.key == "tab") {
        try {
            cycle_focus(app(), buttons_, 1);
        } catch (const std::exception& e) {
            logger().debug("确认组件切换焦点失败: %s", e.what());
        }
        return true;
    }
    return false;
}

void MCPConfirmWidget::answer(bool confirmed) {
    // Posting changes nothing in the widget, so pressing y twice can post two messages with the
    // same task id; the receiver must act on only one.
    auto m = std::make_shared<MCPConfirmResult>();
    m->confirmed = confirmed;
    m->task_id = event.get_task_id();
    post_message(m);
}

// --- parameters ------------------------------------------------------------------

std::string mcp_param_field_id(const std::string& param_name, std::size_t index, std::vector<std::string>& used) {
    const bool plain = !param_name.empty() && param_name.size() <= MCPParameterWidget::MAX_ID_NAME_LENGTH &&
                       std::all_of(param_name.begin(), param_name.end(), is_id_char);
    auto taken = [&used](const std::string& id) { return std::find(used.begin(), used.end(), id) != used.end(); };
    // For example, "city" gives param_city, while "城市" in second place gives param-2.
    std::string id = plain ? "param_" + param_name : "param-" + std::to_string(index);
    // A parameter called "description" gets here, because compose reserves param_description for
    // the note; in third place it becomes param-3-x.
    if (taken(id)) {
        // A numbered id has a hyphen where a plain one has "_": start there,
        // and count on until a free one turns up.
        std::size_t n = index;
        do {
            id = "param-" + std::to_string(n++) + "-x";
        } while (taken(id));
    }
    used.push_back(id);
    return id;
}

MCPParameterWidget::MCPParameterWidget(backend::varnel::VarnelStreamEvent event_in, std::string name_in,
                                       std::string widget_id, std::vector<std::string> classes)
    : event(std::move(event_in)), name(std::move(name_in)) {
    add_type("MCPParameterWidget");
    // The widget can hold the focus before a field is chosen. The first Tab then goes to the first
    // target, and shift+tab to the last.
    set_focusable(true);
    auto_height(*this);
    apply_identity(*this, widget_id, classes);
}

void MCPParameterWidget::compose() {
    const Json content = mcp_event_content(event);
    const std::string message = mcp_content_text(content, "message", DEFAULT_MESSAGE);

    auto body = mount(tui::with(std::make_shared<tui::Vertical>(), "", {"mcp-content"}));
    auto_height(*body);
    body->mount(tui::with(std::make_shared<tui::Static>("📝 参数输入", false), "", {"param-header"}));
    body->mount(tui::with(std::make_shared<tui::Static>("🔧 " + event.get_step_name(), false), "", {"param-tool"}));
    body->mount(tui::with(std::make_shared<tui::Static>("💭 " + truncate_for_display(message), false), "",
                          {"param-message"}));

    // Missing or null params simply give a form without fields. Any other non-object adds an error
    // line, and the buttons remain so that the user can still answer.
    Json params = Json::object();
    if (const auto it = content.find("params"); it != content.end() && !it->is_null()) {
        if (it->is_object()) {
            params = *it;
        } else {
            logger().warning("工具参数请求的 params 不是对象 (类型 %s)，不显示输入项", it->type_name());
            body->mount(tui::with(std::make_shared<tui::Static>(std::string(INVALID_PARAMS_TEXT), false), "",
                                  {"param-error"}));
        }
    }

    std::vector<std::string> used{std::string(NOTE_ID)};
    std::size_t index = 0;
    for (const auto& [param_name, value] : params.items()) {
        // Parameters that already have a value are counted too, so the number in an id is the
        // position in the server's object: with {"a": 1, "城市": ""} the only field is param-2.
        ++index;
        // Only null and the empty string ask for input; 0, false, an empty list and a string of
        // blanks count as given.
        const bool missing = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        if (!missing) {
            continue;
        }
        // Control characters of a name would break the one-line field.
        std::string shown_name = param_name;
        // Where char is signed, bytes from 0x80 up would compare below 0x20 without the cast, and
        // multi-byte characters would be blanked. Only the placeholder is altered; param_inputs
        // keeps the original name as the key of the answer.
        std::replace_if(shown_name.begin(), shown_name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
        auto input = std::make_shared<tui::Input>("", "请输入 " + shown_name);
        input->set_id(mcp_param_field_id(param_name, index, used));
        input->add_class("param-input-compact");
        body->mount(input);
        param_inputs.emplace_back(param_name, input);
    }
    // The note is offered even if every parameter has a value and no field was made.
    if (!params.empty()) {
        description_input = std::make_shared<tui::Input>("", std::string(NOTE_PLACEHOLDER));
        description_input->set_id(std::string(NOTE_ID));
        description_input->add_class("param-input-compact");
        body->mount(description_input);
    }

    auto row = body->mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"param-buttons"}));
    row->mount(tui::with(std::make_shared<tui::Button>("✓ 提交", tui::ButtonVariant::Success), "mcp-param-submit"));
    row->mount(tui::with(std::make_shared<tui::Button>("✗ 取消", tui::ButtonVariant::Error), "mcp-param-cancel"));

    on<tui::Button::Pressed>([this](tui::Button::Pressed& m) {
        if (!m.button) {
            return;
        }
        if (m.button->id() == "mcp-param-submit") {
            m.stop();
            submit();
        } else if (m.button->id() == "mcp-param-cancel") {
            m.stop();
            cancel();
        }
    });
    // Enter in a field submits nothing, and the field's submission goes no
    // further than this widget.
    on<tui::Input::Submitted>([](tui::Input::Submitted& m) { m.stop(); });
}

std::vector<tui::Widget*> MCPParameterWidget::focus_targets() const {
    std::vector<tui::Widget*> out;
    auto add = [&out](tui::Widget* w) {
        // A null pointer stands for a note field that was not made or a button that was not found.
        if (w && w->can_focus()) {
            out.push_back(w);
        }
    };
    for (const auto& [param_name, input] : param_inputs) {
        add(input.get());
    }
    add(description_input.get());
    auto* self = const_cast<MCPParameterWidget*>(this);
    add(self->find("mcp-param-submit"));
    add(self->find("mcp-param-cancel"));
    return out;
}

bool MCPParameterWidget::on_key(const tui::KeyEvent& k) {
    if (k.key == "tab" || k.key == "shift+tab") {
        try {
            // The targets are gathered anew on each press, so one that can no longer take the
            // focus is skipped.
            cycle_focus(app(), focus_targets(), k.key == "tab" ? 1 : -1);
        } catch (const std::exception& e) {
            logger().debug("参数组件切换焦点失败: %s", e.what());
        }
        return true;
    }
    return false;
}

std::string MCPParameterWidget::field_id(const std::string& param_name) const {
    // A parameter that came with a value has no entry here and yields the empty string.
    for (const auto& [n, input] : param_inputs) {
        if (n == param_name) {
            return input->id();
        }
    }
    return {};
}

Json MCPParameterWidget::collect_params() const {
    Json content = Json::object();
    for (const auto& [param_name, input] : param_inputs) {
        // Blank fields are left out of the answer. Typed values are sent as strings whatever they
        // look like, so 5 arrives as "5".
        const std::string value(core::strip(input->value()));
        if (!value.empty()) {
            content[param_name] = value;
        }
    }
    // Unlike a blank field, a blank or absent note is still sent. With " Oslo " typed for city and
    // no note, the result is {"content":{"city":"Oslo"},"description":""}.
    const std::string description = description_input ? std::string(core::strip(description_input->value())) : "";
    Json params = Json::object();
    params["content"] = std::move(content);
    params["description"] = description;
    return params;
}

void MCPParameterWidget::submit() {
    auto m = std::make_shared<MCPParameterResult>();
    // Blank fields do not block submission. The message holds its own values, so it does not
    // depend on the form still being there when it is handled.
    m->params = collect_params();
    m->task_id = event.get_task_id();
    post_message(m);
}

void MCPParameterWidget::cancel() {
    // The params member stays unset, which is what tells a cancelled form from one submitted
    // blank.
    auto m = std::make_shared<MCPParameterResult>();
    m->task_id = event.get_task_id();
    post_message(m);
}

}  // namespace mrn::app
