#pragma once

#include "backend/base.h"

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mrn::backend::openai {

class OpenAIApiClient;

// LLM backend for any service that speaks the OpenAI chat-completions API.
// Keeps the whole conversation and sends all of it with every question.
class OpenAIClient : public LLMClientBase {
public:
    struct Message {
        std::string role;
        std::string content;
        bool operator==(const Message&) const = default;
    };

    OpenAIClient(asio::any_io_executor executor, std::string base_url, std::string model, std::string api_key = "",
                 std::optional<bool> verify_ssl = std::nullopt);
    ~OpenAIClient() override;

    asio::awaitable<void> get_llm_response(std::string prompt, TextSink sink) override;
    asio::awaitable<void> interrupt() override;
    asio::awaitable<std::vector<std::string>> get_available_models() override;
    void reset_conversation() override;
    asio::awaitable<void> close() override;
    [[nodiscard]] std::vector<std::string> credentials() const override { return {api_key_}; }

    [[nodiscard]] const std::vector<Message>& history() const { return _conversation_history; }
    [[nodiscard]] bool verify_ssl() const { return verify_ssl_; }

    std::string model;
    std::string base_url;

private:
    struct Request;

    std::string api_key_;
    bool verify_ssl_;
    std::unique_ptr<OpenAIApiClient> client_;
    std::vector<Message> _conversation_history;
    // Counts the resets of the conversation: a request that was running
    // when it was reset neither adds its answer to the new conversation nor
    // takes a turn out of it (which would leave it starting with an
    // assistant turn that strict chat templates refuse).
    uint64_t _conversation_generation = 0;
    // The request in progress, or null.
    std::shared_ptr<Request> _current_task;
};

}  // namespace mrn::backend::openai
