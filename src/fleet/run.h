#pragma once

// Running Ansible for a fleet line: resolving the pattern, listing the
// inventory, and the run itself with its events read from a pipe as they
// come, its vars file (0600, removed afterwards) and its stop ladder.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/fleet.h"

namespace mrn::fleet {

inline constexpr std::string_view NO_ANSIBLE_TEXT = "批量执行需要 Ansible（ansible-core）";
inline constexpr std::string_view INSTALL_HINT_TEXT =
    "安装方法：Kestova 上运行 `sudo dnf install ansible-core`，Debian 上运行 `sudo apt install ansible-core`。";
inline constexpr std::string_view NO_HOSTS_TEXT = "主机模式没有匹配到任何主机";
inline constexpr std::string_view CANCELLED_TEXT = "已取消（可能仍在运行）";

// A failure of a step of a fleet line, with the user's text.
class FleetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the program `ansible` is on the search path.
bool ansible_installed();

// Where the callback plugin is: MRN_FLEET_PLUGIN_DIR when set (tests and
// benchmarks), else ansible/callback_plugins of the data directory.
std::filesystem::path plugin_dir();

// The hosts `pattern` names, in Ansible's order. Throws FleetError when
// Ansible fails (its own error text) or no host matches (NO_HOSTS_TEXT).
asio::awaitable<std::vector<std::string>> resolve(const Settings& settings, std::string pattern);

// The inventory's tree (ansible-inventory --graph) cut down to `hosts`.
asio::awaitable<std::string> graph(const Settings& settings, std::vector<std::string> hosts);

// How a run ended.
struct RunEnd {
    // Ansible's exit status (0 all ok, 2 a host failed, 4 a host
    // unreachable, 99 interrupted, 143 terminated; minus the signal number
    // when a signal ended it).
    int exit_code = 0;
    // The run was interrupted (the caller was cancelled).
    bool interrupted = false;
    // What Ansible itself printed (warnings, errors), its end.
    std::string ansible_output;
};

// Runs `line` on the hosts of `board` (resolved from `pattern`), updating
// the board as the events come and calling `changed` after each (and once a
// second, for the elapsed times). Cancelling it stops the run: SIGINT to
// Ansible's process group, SIGTERM 3 s later, SIGKILL 3 s after that; the
// hosts without a result become cancelled. It then returns (interrupted),
// and the caller passes the cancellation on. Throws FleetError when Ansible
// cannot be started.
asio::awaitable<RunEnd> run(const Settings& settings, std::string pattern, std::string line, Board& board,
                            std::function<asio::awaitable<void>()> changed);

}  // namespace mrn::fleet
