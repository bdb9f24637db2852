#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace mrn::log {
class Logger;
}

namespace mrn::backend::varnel {

class VarnelHttpManager;

// Holds the conversation the chat client uses, finds or creates one when
// there is none (reusing the newest conversation while it is still empty),
// and sends the stop request for a running answer. Failures that end an
// operation are thrown as VarnelAPIError.
class VarnelConversationManager {
public:
    explicit VarnelConversationManager(VarnelHttpManager& http_manager);

    // Forgets the conversation id; the next ensure_conversation() looks again.
    void reset_conversation();
    [[nodiscard]] const std::optional<std::string>& conversation_id() const { return _conversation_id; }

    // The held conversation id; else the newest conversation when it has no
    // records; else a new one. Only a failed creation throws.
    asio::awaitable<std::string> ensure_conversation(std::string llm_id = "");

    // POST /api/stop (query taskId only for a non-empty id). Does nothing
    // when the shared client has never been opened or is closed.
    asio::awaitable<void> stop_conversation(std::string task_id = "");

    // Conversation ids, newest first.
    asio::awaitable<std::vector<std::string>> _get_conversation_list();
    asio::awaitable<bool> _is_conversation_empty(std::string conversation_id);
    asio::awaitable<std::string> _create_conversation(std::string llm_id = "");

private:
    VarnelHttpManager& http_manager_;
    std::optional<std::string> _conversation_id;
    log::Logger* logger_;
};

}  // namespace mrn::backend::varnel
