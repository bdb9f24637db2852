#pragma once

#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mrn::backend {

// One piece of what a submitted line produces: Markdown (`is_llm_output`:
// answers and our own notices) or plain text (command output, status lines,
// tool progress). The producer decides; consumers never look at the text to
// find out. `is_stderr` marks a command's standard error, shown apart from
// its standard output.
struct StreamChunk {
    std::string content;
    bool is_llm_output = false;
    bool is_stderr = false;
    // A tool's status text from the agent framework: a tag in it names the
    // progress line it goes to. In any other text (command output, another
    // backend's answer) a tag is only text.
    bool tool_status = false;
    // A row of a table that is rewritten in place (a fleet line's host):
    // the chunk replaces the row of its stream with the same key, styled by
    // `row_class`.
    std::string row;
    std::string row_class;
    bool operator==(const StreamChunk&) const = default;
};

// Receives an answer piece by piece. The producer awaits it, so a slow
// consumer holds the stream back and cancellation travels through it.
using TextSink = std::function<asio::awaitable<void>(StreamChunk chunk)>;

// Thrown by a sink to end its stream early after it has shown why (a time
// limit, say). It is no failure: whoever started the stream catches it.
struct StopStream {};

// True when `error` holds a StopStream.
bool is_stop_stream(const std::exception_ptr& error);

// The capabilities of clients that talk to an agent framework (agents, tool
// requests, automatic tool execution); see backend/varnel/agent_framework.h.
class AgentFramework;

// What the terminal and the command processor know of an LLM backend.
class LLMClientBase {
public:
    virtual ~LLMClientBase() = default;

    // Sends `prompt` as the next user message of the current conversation
    // and hands the answer to `sink` as it arrives, in order. Failures of the
    // chat path are passed on to the caller.
    virtual asio::awaitable<void> get_llm_response(std::string prompt, TextSink sink) = 0;
    // Stops the request in progress, if any.
    virtual asio::awaitable<void> interrupt() = 0;
    // Model names the service offers; empty when it cannot tell.
    virtual asio::awaitable<std::vector<std::string>> get_available_models() = 0;
    // Forgets the conversation; the next prompt starts a new one.
    virtual void reset_conversation() = 0;
    // Releases connections; the client is not used afterwards.
    virtual asio::awaitable<void> close() = 0;

    // The agent-framework capabilities of this client, or null when it has
    // none.
    virtual AgentFramework* agent_framework() noexcept { return nullptr; }

    // The keys of the configuration that this client sends (its API key,
    // its token): masked in every text that goes to a model.
    [[nodiscard]] virtual std::vector<std::string> credentials() const { return {}; }
};

// Scoped use: runs `body` with the client and awaits close() however `body`
// ends, then passes on what `body` threw.
asio::awaitable<void> use_client(LLMClientBase& client, std::function<asio::awaitable<void>(LLMClientBase&)> body);

}  // namespace mrn::backend
