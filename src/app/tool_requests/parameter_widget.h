#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/varnel/stream.h"
#include "tui/tree/widget.h"

namespace mrn::tui {
class Input;
}

namespace mrn::app {

// "Tool needs parameters": one field per parameter without a value, an
// optional note, submit and cancel. Inside it, Tab and shift+Tab move
// through its fields and buttons (cyclically) and Enter on a button presses
// it; Enter in a field does not submit.
class MCPParameterWidget : public tui::Widget {
public:
    static constexpr std::string_view DEFAULT_MESSAGE = "需要补充参数";
    static constexpr std::string_view NOTE_ID = "param_description";
    static constexpr std::string_view NOTE_PLACEHOLDER = "补充说明（可选）";
    static constexpr std::string_view NOTE_LABEL = "说明";
    static constexpr std::string_view INVALID_PARAMS_TEXT =
        "⚠️ 服务器发送的参数格式无效，无法显示输入项";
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
