#pragma once

#include <nlohmann/json.hpp>

#include <string>

// Wire records of a chat turn and the agent record of the agent list.
namespace mrn::backend::varnel {

// The agent a chat turn goes to; an empty app_id means plain question
// answering. Serialised as {"appId", "auth": {}, "flowId", "params": {}}.
struct VarnelApp {
    std::string app_id;
    std::string flow_id;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Passed to the server as they are. Serialised as {"max_tokens", "context_num"}.
struct VarnelFeatures {
    int max_tokens = 8192;
    int context_num = 10;

    [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// The body of POST /api/chat, keys in the order "app", "conversationId",
// "features", "language", "question".
struct VarnelChatRequest {
    VarnelApp app;
    std::string conversation_id;
    std::string question;
    VarnelFeatures features;
    std::string language = "zh_cn";

    [[nodiscard]] nlohmann::ordered_json to_json() const;
    // The compact JSON text of to_json(). Bytes that are not valid UTF-8 (a
    // question pasted from a binary file, say) become U+FFFD instead of
    // failing the request.
    [[nodiscard]] std::string dump() const;
};

// One agent (application) of the server.
struct VarnelAgent {
    std::string app_id;
    std::string name;
    std::string author;
    std::string description;
    std::string icon;
    bool favorited = false;
    bool published = true;

    // Reads one element of the server's application list by key: "appId",
    // "name", "author", "description", "icon", "favorited", "published".
    // Values are read as they come, without coercion into a type they are not:
    //  - a text field: a string as it is; missing or null gives ""; a number
    //    or boolean gives its JSON text (an "appId" of 42 gives "42");
    //  - "favorited" and "published": true only for the JSON boolean true,
    //    false for any other present value (null, 1, "true" ...); a missing
    //    key gives the default (false and true respectively).
    // Throws std::invalid_argument (Chinese message) when the element is no
    // object or a text field holds an array or object.
    static VarnelAgent from_json(const nlohmann::json& element);
    static VarnelAgent from_json(const nlohmann::ordered_json& element);

    bool operator==(const VarnelAgent&) const = default;
};

}  // namespace mrn::backend::varnel
