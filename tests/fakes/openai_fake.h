#pragma once

#include "fakes/fake_http_server.h"

#include <memory>
#include <string>
#include <vector>

namespace mrn::fakes {

// Bodies an OpenAI-compatible service answers with.
namespace openai {
FakeResponse chat_completion(const std::string& content);
FakeResponse chat_tool_call(const std::string& function_name);
FakeResponse chat_without_choices();
// A streamed answer: one SSE chunk per delta, then "data: [DONE]".
FakeResponse chat_stream(const std::vector<std::string>& deltas,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(0));
FakeResponse error(int status, const std::string& message);
FakeResponse models(const std::vector<std::string>& ids);
FakeResponse embeddings(int dimension);
// A Sorvat-style "/embed" answer: one vector of `dimension` numbers.
FakeResponse sorvat_embed(int dimension);
}  // namespace openai

// An OpenAI-compatible service on loopback whose API lives below /v1.
class FakeOpenAIServer : public FakeHttpServer {
public:
    [[nodiscard]] std::string base_url() const { return url("/v1"); }
    void on_chat(Handler handler) { route("POST", "/v1/chat/completions", std::move(handler)); }
    // A model for the endpoint checks: it calls a tool when the request
    // offers tools and `*tools` holds (always, without a flag), answers in
    // plain text otherwise, and embeds in 8 dimensions.
    void serve_checkable_model(std::shared_ptr<bool> tools = nullptr);
    [[nodiscard]] std::vector<RecordedRequest> chat_requests() const { return requests_to("/v1/chat/completions"); }
};

}  // namespace mrn::fakes
