#pragma once

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>

namespace mrn::log {
class Logger;
}

namespace mrn::backend::varnel {

class VarnelHttpManager;

// What the framework knows about the user: the info record and the
// auto-execute setting. Never throws for a failed request or a malformed
// answer: it logs and gives an absent result.
class VarnelUserManager {
public:
    explicit VarnelUserManager(VarnelHttpManager& http_manager);

    // The "result" of GET /api/auth/user as the server sent it (with
    // "user_sub" and "auto_execute"), or nothing.
    asio::awaitable<std::optional<nlohmann::ordered_json>> get_user_info();

    // POST /api/user {"autoExecute": auto_execute}. The outcome is only
    // logged; read the info again to learn it.
    asio::awaitable<void> update_auto_execute(bool auto_execute);

private:
    VarnelHttpManager& http_manager_;
    log::Logger* logger_;
};

}  // namespace mrn::backend::varnel
