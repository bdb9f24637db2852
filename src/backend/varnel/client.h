#pragma once

#include "backend/base.h"
#include "backend/varnel/agent_framework.h"
#include "backend/varnel/wire/models.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mrn::log {
class Logger;
}

namespace mrn::core {
class HttpStream;
}

namespace mrn::backend::varnel {

class VarnelHttpManager;
class VarnelConversationManager;
class VarnelUserManager;
class VarnelModelManager;
class VarnelAgentManager;
class VarnelStreamProcessor;
struct VarnelStreamEvent;
class MCPEventHandler;

// The chat backend for the agent framework. Besides the LLM client
// interface it offers the chosen agent, tool requests handed to an MCP event
// handler, the answer to such a request, the auto-execute setting and the
// agent and model lists. It owns one pooled HTTP client and keeps the id of
// the server task that is running, which it stops before each new question,
// on interrupt, on close, and when a running answer is cancelled.
class VarnelChatClient : public LLMClientBase, public AgentFramework {
public:
    // Opens nothing; the HTTP client is made by the first request.
    VarnelChatClient(asio::any_io_executor executor, std::string base_url, std::string auth_token = "");
    ~VarnelChatClient() override;
    VarnelChatClient(const VarnelChatClient&) = delete;
    VarnelChatClient& operator=(const VarnelChatClient&) = delete;

    // One question: stop the previous task (not before the first question),
    // find or create the conversation, post the chat request and hand every
    // text of the answer to `sink`. Failures arrive as VarnelAPIError
    // ("Network error: ...", "Data parsing error: ...", or the server's
    // status and body). When the caller cancels, the transfer is dropped and
    // the framework is asked to stop the task before the cancellation passes
    // on. Exceptions thrown by `sink` pass on unchanged.
    asio::awaitable<void> get_llm_response(std::string prompt, TextSink sink) override;
    // Logs and stops the running task.
    asio::awaitable<void> interrupt() override;
    asio::awaitable<std::vector<std::string>> get_available_models() override;
    // Forgets the conversation (nothing to forget before the first question).
    void reset_conversation() override;
    // Stops the running task, then closes the HTTP client. The HTTP client is
    // closed even when the stop fails; that failure is then passed on.
    asio::awaitable<void> close() override;
    AgentFramework* agent_framework() noexcept override { return this; }
    [[nodiscard]] std::vector<std::string> credentials() const override { return {auth_token_}; }

    // --- AgentFramework --------------------------------------------------
    void set_mcp_handler(std::shared_ptr<MCPEventHandler> handler) override;
    [[nodiscard]] std::shared_ptr<MCPEventHandler> mcp_handler() const override { return mcp_handler_; }
    void set_current_agent(std::string agent_id) override;
    [[nodiscard]] const std::string& current_agent_id() const override { return current_agent_id_; }
    void reset_status_tracking() override;
    [[nodiscard]] const std::string& current_task_id() const { return current_task_id_; }

    // How long a cancelled answer waits for the framework to take its stop
    // request before it gives up on it (default 5 s), so that a server that
    // does not answer cannot hold the cancelled task.
    void set_stop_timeout_after_cancel(std::chrono::milliseconds timeout) { stop_timeout_after_cancel_ = timeout; }

    // Answers the tool request of the paused task `task_id`: `params` is true
    // (run), false (do not run, or parameter entry cancelled) or the
    // parameter object {"content": {...}, "description": "..."}. The resumed
    // answer streams to `sink` like a question's. No stop request precedes
    // it. Transport failures pass on as core::HttpError, not VarnelAPIError.
    asio::awaitable<void> send_mcp_response(std::string task_id, nlohmann::ordered_json params, TextSink sink) override;

    // The published agents; empty when the list cannot be fetched.
    asio::awaitable<std::vector<VarnelAgent>> get_available_agents();
    // The same, but nothing when the list could not be fetched, so that a
    // failure can be told from an empty list.
    asio::awaitable<std::optional<std::vector<VarnelAgent>>> fetch_available_agents() override;

    // The user's auto_execute (false when the user info cannot be read).
    asio::awaitable<bool> get_auto_execute_status() override;
    // The same, but nothing when the user info cannot be read.
    asio::awaitable<std::optional<bool>> fetch_auto_execute_status() override;
    asio::awaitable<void> enable_auto_execute() override;
    asio::awaitable<void> disable_auto_execute() override;

    // Each made on first use and kept.
    VarnelStreamProcessor& stream_processor();
    VarnelConversationManager& conversation_manager();
    VarnelUserManager& user_manager();
    VarnelModelManager& model_manager();
    VarnelAgentManager& agent_manager();
    VarnelHttpManager& http_manager() { return *http_manager_; }

private:
    asio::awaitable<void> _stop();
    // Sends the stop request after the caller cancelled an answer.
    asio::awaitable<void> _stop_after_cancellation(std::string fallback_task_id);
    asio::awaitable<void> _chat_stream(std::string body, std::string conversation_id, TextSink& sink);
    asio::awaitable<std::unique_ptr<core::HttpStream>> _open_chat(std::string body, const char* prepare_message,
                                                                  const std::string& id, const char* status_message);
    // Opens the chat request, checks its status and hands on its events.
    asio::awaitable<void> _answer(std::string body, const char* prepare_message, const std::string& id,
                                  const char* status_message, TextSink& sink);
    asio::awaitable<void> _validate_chat_response(core::HttpStream& stream);
    // Reads the events; a failure of the reading's own is logged.
    asio::awaitable<void> _process_stream_events(core::HttpStream& stream, TextSink& sink);
    asio::awaitable<void> _read_stream_events(core::HttpStream& stream, TextSink& sink);
    // (An answer's text is moved out of the event.)
    asio::awaitable<bool> _handle_event_content(VarnelStreamEvent& event, TextSink& sink);
    void _clear_task_id(const char* context);

    std::unique_ptr<VarnelHttpManager> http_manager_;
    std::unique_ptr<VarnelConversationManager> conversation_manager_;
    std::unique_ptr<VarnelUserManager> user_manager_;
    std::unique_ptr<VarnelModelManager> model_manager_;
    std::unique_ptr<VarnelAgentManager> agent_manager_;
    std::unique_ptr<VarnelStreamProcessor> stream_processor_;
    std::shared_ptr<MCPEventHandler> mcp_handler_;
    std::string auth_token_;
    std::string current_agent_id_;
    std::string current_task_id_;
    std::chrono::milliseconds stop_timeout_after_cancel_{5000};
    log::Logger* logger_;
};

}  // namespace mrn::backend::varnel
