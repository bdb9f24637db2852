/*
 * Builds a form from a tool request and turns what the user typed into one MCPParameterResult
 * message. compose() reads the event's params, mounts a field for each value that is null or an
 * empty string, and records the server's name with its field in param_inputs. field_id(),
 * focus_targets() and collect_params() work from that list, so they find no fields until compose()
 * has run. The two buttons lead to submit() and cancel(), which post the same message type with
 * the event's task id and differ in whether its params are set.
 */
#include "app/tool_requests/parameter_widget.h"

#include <algorithm>

#include "app/tool_requests/messages.h"
#include "app/tool_requests/widget_support.h"
#include "core/text.h"
#include "log/manager.h"
#include "tui/tree/app.h"
#include "tui/widgets/button.h"
#include "tui/widgets/containers.h"
#include "tui/widgets/input.h"
#include "tui/widgets/label.h"
#include "tui/widgets/static.h"

namespace mrn::app {

namespace {

using Json = nlohmann::ordered_json;

log::Logger& logger() { return log::get_logger("app.mcp_widgets"); }

// Spelled-out ranges rather than std::isalnum: a byte of UTF-8 text can be negative as a char,
// which isalnum does not accept, and a locale could let more letters through.
bool is_id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A row of `parent` with `label` on the left, for one field.
std::shared_ptr<tui::Horizontal> labelled_row(tui::Widget& parent, const std::string& label) {
    auto row = parent.mount(tui::with(std::make_shared<tui::Horizontal>(), "", {"param-row"}));
    row->mount(tui::with(std::make_shared<tui::Static>(label, false), "", {"param-label"}));
    return row;
}

}  // namespace

// With `used` holding "param_description", the name "city" at index 1 gives "param_city", "城市" at
// index 2 gives "param-2", and "description" at index 3 finds its plain id taken and gives
// "param-3-x".
std::string mcp_param_field_id(const std::string& param_name, std::size_t index, std::vector<std::string>& used) {
    // The empty name needs its own test because all_of is true for an empty range. The length
    // limit counts bytes.
    const bool plain = !param_name.empty() && param_name.size() <= MCPParameterWidget::MAX_ID_NAME_LENGTH &&
                       std::all_of(param_name.begin(), param_name.end(), is_id_char);
    auto taken = [&used](const std::string& id) { return std::find(used.begin(), used.end(), id) != used.end(); };
    std::string id = plain ? "param_" + param_name : "param-" + std::to_string(index);
    if (taken(id)) {
        // A numbered id has a hyphen where a plain one has "_": start there,
        // and count on until a free one turns up.
        std::size_t n = index;
        // Ends because `used` is finite and n grows with each try.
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
    // The widget itself is not among focus_targets(), so when it holds the focus Tab goes to the
    // first target and shift+tab to the last.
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
    body->mount(
        tui::with(std::make_shared<tui::Static>("💭 " + truncate_for_display(message), false), "", {"param-message"}));

    // Stays an empty object when params is missing, null or of another type. The loop below then
    // adds no field and the note is left out too, but the buttons are still mounted, so the
    // request can be answered.
    Json params = Json::object();
    if (const auto it = content.find("params"); it != content.end() && !it->is_null()) {
        if (it->is_object()) {
            params = *it;
        } else {
            logger().warning("工具参数请求的 params 不是对象 (类型 %s)，不显示输入项", it->type_name());
            body->mount(
                tui::with(std::make_shared<tui::Static>(std::string(INVALID_PARAMS_TEXT), false), "", {"param-error"}));
        }
    }

    // The note's id is reserved before the loop, so a parameter called "description" gets a
    // numbered id instead of sharing the note's.
    std::vector<std::string> used{std::string(NOTE_ID)};
    std::size_t index = 0;
    for (const auto& [param_name, value] : params.items()) {
        // Counts parameters that are skipped as well, so a numbered id follows the position in the
        // server's params, not the position on screen.
        ++index;
        // Values such as 0, false or [] count as given and get no field. The is_string() test must
        // come first, as get_ref() throws for another type.
        const bool missing = value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        if (!missing) {
            continue;
        }
        // Control characters of a name would break the one-line field.
        std::string shown_name = param_name;
        // Without the cast, bytes from 0x80 up are negative where char is signed; they would pass
        // the < 0x20 test and blank out non-ASCII names.
        std::replace_if(
            shown_name.begin(), shown_name.end(),
            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, ' ');
        auto input = std::make_shared<tui::Input>("", "请输入 " + shown_name);
        input->set_id(mcp_param_field_id(param_name, index, used));
        input->add_class("param-input-compact");
        // The name stays beside the field when typing hides the placeholder.
        labelled_row(*body, shown_name)->mount(input);
        // Stores the unaltered name, not shown_name, because the answer must use the server's own
        // key.
        param_inputs.emplace_back(param_name, input);
    }
    // Tests params rather than param_inputs: the note is offered even when each parameter already
    // has a value.
    if (!params.empty()) {
        description_input = std::make_shared<tui::Input>("", std::string(NOTE_PLACEHOLDER));
        description_input->set_id(std::string(NOTE_ID));
        description_input->add_class("param-input-compact");
        labelled_row(*body, std::string(NOTE_LABEL))->mount(description_input);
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
        if (w && w->can_focus()) {
            out.push_back(w);
        }
    };
    for (const auto& [param_name, input] : param_inputs) {
        add(input.get());
    }
    add(description_input.get());
    // The buttons are not kept as members, so they are looked up by the ids compose() gave them.
    auto* self = const_cast<MCPParameterWidget*>(this);
    add(self->find("mcp-param-submit"));
    add(self->find("mcp-param-cancel"));
    return out;
}

bool MCPParameterWidget::on_key(const tui::KeyEvent& k) {
    if (k.key == "tab" || k.key == "shift+tab") {
        try {
            cycle_focus(app(), focus_targets(), k.key == "tab" ? 1 : -1);
        } catch (const std::exception& e) {
            logger().debug("参数组件切换焦点失败: %s", e.what());
        }
        // Tab counts as handled even when moving the focus failed.
        return true;
    }
    return false;
}

// Reads the id from the field instead of computing it again, since a numbered id depends on the
// ids given out before it.
std::string MCPParameterWidget::field_id(const std::string& param_name) const {
    for (const auto& [n, input] : param_inputs) {
        if (n == param_name) {
            return input->id();
        }
    }
    return {};
}

// Fields "city" with " Paris " and "date" with blanks give {"content": {"city": "Paris"},
// "description": ""}. Values stay strings, so a typed 5 is sent as "5". Parameters that came with
// a value have no field and are not repeated here.
Json MCPParameterWidget::collect_params() const {
    Json content = Json::object();
    for (const auto& [param_name, input] : param_inputs) {
        const std::string value(core::strip(input->value()));
        if (!value.empty()) {
            content[param_name] = value;
        }
    }
    const std::string description = description_input ? std::string(core::strip(description_input->value())) : "";
    Json params = Json::object();
    params["content"] = std::move(content);
    params["description"] = description;
    return params;
}

void MCPParameterWidget::submit() {
    auto m = std::make_shared<MCPParameterResult>();
    m->params = collect_params();
    m->task_id = event.get_task_id();
    post_message(m);
}

// Leaves params unset, which tells a cancel apart from a submit with blank fields, where params
// holds an empty content object.
void MCPParameterWidget::cancel() {
    auto m = std::make_shared<MCPParameterResult>();
    m->task_id = event.get_task_id();
    post_message(m);
}

}  // namespace mrn::app
