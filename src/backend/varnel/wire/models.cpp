#include "backend/varnel/wire/models.h"
#include "core/json_text.h"

#include <stdexcept>

namespace mrn::backend::varnel {

nlohmann::ordered_json VarnelApp::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["appId"] = app_id;
    j["auth"] = nlohmann::ordered_json::object();
    j["flowId"] = flow_id;
    j["params"] = nlohmann::ordered_json::object();
    return j;
}

nlohmann::ordered_json VarnelFeatures::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["max_tokens"] = max_tokens;
    j["context_num"] = context_num;
    return j;
}

nlohmann::ordered_json VarnelChatRequest::to_json() const {
    // ordered_json keeps insertion order, so the order of these assignments is the key order of
    // the body; the struct declares its members in a different order.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["app"] = app.to_json();
    j["conversationId"] = conversation_id;
    j["features"] = features.to_json();
    j["language"] = language;
    j["question"] = question;
    return j;
}

std::string VarnelChatRequest::dump() const { return core::json_dump(to_json()); }

namespace {

template <class Json>
std::string text_field(const Json& element, const char* key) {
    const auto it = element.find(key);
    if (it == element.end() || it->is_null()) {
        return {};
    }
    if (it->is_string()) {
        return it->template get<std::string>();
    }
    if (it->is_structured()) {
        throw std::invalid_argument(std::string("智能体字段 ") + key + " 不是文本: " + core::json_dump(*it));
    }
    return it->dump();  // number or boolean
}

template <class Json>
bool flag_field(const Json& element, const char* key, bool missing) {
    // A null that is present does not count as missing: it fails is_boolean() and gives false,
    // even for "published", where an absent key gives true.
    const auto it = element.find(key);
    if (it == element.end()) {
        return missing;
    }
    return it->is_boolean() && it->template get<bool>();
}

template <class Json>
VarnelAgent agent_from(const Json& element) {
    if (!element.is_object()) {
        throw std::invalid_argument("智能体信息不是 JSON 对象");
    }
    VarnelAgent agent;
    agent.app_id = text_field(element, "appId");
    agent.name = text_field(element, "name");
    agent.author = text_field(element, "author");
    agent.description = text_field(element, "description");
    agent.icon = text_field(element, "icon");
    agent.favorited = flag_field(element, "favorited", false);
    agent.published = flag_field(element, "published", true);
    return agent;
}

}  // namespace

VarnelAgent VarnelAgent::from_json(const nlohmann::json& element) { return agent_from(element); }
VarnelAgent VarnelAgent::from_json(const nlohmann::ordered_json& element) { return agent_from(element); }

}  // namespace mrn::backend::varnel
