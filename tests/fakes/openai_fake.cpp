/*
 * Builds canned JSON and SSE replies in the shape of an OpenAI-compatible API, and scripts a
 * server that answers with them. The builders depend only on their arguments and use fixed ids, so
 * tests can compare whole bodies. The server method picks between two of these builders for each
 * chat request and adds a fixed embeddings route.
 */
#include "fakes/openai_fake.h"

namespace mrn::fakes::openai {

FakeResponse chat_completion(const std::string& content) {
    return FakeResponse::json({{"id", "chatcmpl-1"},
                               {"object", "chat.completion"},
                               {"choices", Json::array({{{"index", 0},
                                                         {"message", {{"role", "assistant"}, {"content", content}}},
                                                         {"finish_reason", "stop"}}})}});
}

FakeResponse chat_tool_call(const std::string& function_name) {
    // "arguments" is the string "{}" rather than an object, because this API carries the arguments
    // as encoded JSON text that the client parses itself.
    const Json call = {
        {"id", "call_1"}, {"type", "function"}, {"function", {{"name", function_name}, {"arguments", "{}"}}}};
    return FakeResponse::json(
        {{"id", "chatcmpl-2"},
         {"object", "chat.completion"},
         {"choices",
          Json::array({{{"index", 0},
                        {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}},
                        {"finish_reason", "tool_calls"}}})}});
}

FakeResponse chat_without_choices() {
    return FakeResponse::json({{"id", "chatcmpl-3"}, {"object", "chat.completion"}, {"choices", Json::array()}});
}

FakeResponse chat_stream(const std::vector<std::string>& deltas, std::chrono::milliseconds pause) {
    std::vector<FakeResponse::Piece> pieces;
    for (const auto& delta : deltas) {
        const Json chunk = {{"id", "chatcmpl-s"},
                            {"object", "chat.completion.chunk"},
                            {"choices", Json::array({{{"index", 0}, {"delta", {{"content", delta}}}}})}};
        // dump() without indentation yields no raw line breaks, so the chunk stays on one data
        // line and the blank line ends the event. The pause comes before each piece, [DONE]
        // included: two deltas with 10 ms take at least 30 ms.
        pieces.push_back({pause, "data: " + chunk.dump() + "\n\n", {}});
    }
    pieces.push_back({pause, "data: [DONE]\n\n", {}});
    return FakeResponse::stream(std::move(pieces));
}

FakeResponse error(int status, const std::string& message) {
    return FakeResponse::json({{"error", {{"message", message}, {"type", "invalid_request_error"}}}}, status);
}

FakeResponse models(const std::vector<std::string>& ids) {
    Json data = Json::array();
    for (const auto& id : ids) {
        data.push_back({{"id", id}, {"object", "model"}});
    }
    return FakeResponse::json({{"object", "list"}, {"data", data}});
}

FakeResponse embeddings(int dimension) {
    Json vec = Json::array();
    for (int i = 0; i < dimension; ++i) {
        // The values differ by position: dimension 3 gives 0, 0.01, 0.02. A dimension of 0 or less
        // gives an empty vector.
        vec.push_back(0.01 * i);
    }
    return FakeResponse::json(
        {{"object", "list"}, {"data", Json::array({{{"object", "embedding"}, {"index", 0}, {"embedding", vec}}})}});
}

FakeResponse sorvat_embed(int dimension) {
    Json vec = Json::array();
    for (int i = 0; i < dimension; ++i) {
        vec.push_back(0.5);
    }
    // The vector is wrapped in an outer list without an envelope, so dimension 2 gives [[0.5,
    // 0.5]].
    return FakeResponse::json(Json::array({vec}));
}

}  // namespace mrn::fakes::openai

namespace mrn::fakes {

void FakeOpenAIServer::serve_checkable_model(std::shared_ptr<bool> tools) {
    // The shared flag is captured by value, which keeps it alive as long as the handler, and it is
    // read anew on each request. A null pointer counts as true.
    on_chat([tools](const RecordedRequest& r) {
        if ((!tools || *tools) && r.json().contains("tools")) {
            return openai::chat_tool_call("get_current_time");
        }
        return openai::chat_completion("好的");
    });
    route("POST", "/v1/embeddings", [](const RecordedRequest&) { return openai::embeddings(8); });
}

}  // namespace mrn::fakes
