#pragma once

// Child processes of the deployment: system commands run from argument
// vectors (never through a shell), found on PATH by their bare names.

#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mrn::core {
class ChildProcess;
}

namespace mrn::deploy {

// How one command ended: its exit status (minus the signal number when a
// signal ended it) and what it wrote.
struct CommandResult {
    int exit_code = -1;
    std::string output;  // the newest 1 MiB
    std::string error;   // empty when merged into `output`
};

struct CommandOptions {
    std::vector<std::string> argv;
    // Written to standard input, which is then closed; /dev/null without it.
    std::optional<std::string> input;
    bool merge_error = false;
    std::optional<std::string> working_directory;
};

// A command from its words, for example cmd("systemctl", "is-active", name).
// (Plain calls: g++ 12 mishandles braced temporaries inside co_await.)
template <class... Words>
CommandOptions cmd(Words&&... words) {
    CommandOptions options;
    (options.argv.emplace_back(std::forward<Words>(words)), ...);
    return options;
}
// `options` run as root: by sudo, told to fail at once ("a password is
// required") where it would ask for a password. Our children run in the
// background of the user's terminal, where sudo's prompt would stop them
// for good; a ticket that was valid at the check may have run out since.
inline CommandOptions as_root(CommandOptions options) {
    options.argv.insert(options.argv.begin(), {"sudo", "-n"});
    return options;
}
inline CommandOptions with_input(CommandOptions options, std::string input) {
    options.input = std::move(input);
    return options;
}
inline CommandOptions merged(CommandOptions options) {
    options.merge_error = true;
    return options;
}

// The framework's files are written as root the one way that never writes
// through a link: `install -T` removes whatever is at `to` (a planted link
// too) and creates a new file there with `mode` (never going into a
// directory a link points at). install_text_as_root() writes `text`, which
// comes on standard input (a key never on a command line);
// copy_file_as_root() copies the file `from`.
CommandOptions install_text_as_root(const std::filesystem::path& to, std::string text, mode_t mode);
CommandOptions copy_file_as_root(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode);

// The permission bits of the framework file `path`, which is about to be
// replaced; throws core::UnsuitableFile when it is a link or no regular
// file (an installer's template must be one), std::system_error when it
// cannot be looked at.
mode_t framework_file_mode(const std::filesystem::path& path);

// Runs a command to its end. Throws std::system_error when it cannot start.
// Cancelling the caller stops the command (SIGTERM, then SIGKILL) before the
// cancellation passes on.
asio::awaitable<CommandResult> run_command(CommandOptions options);

// A command's output as text: undecodable bytes dropped, white space trimmed.
std::string command_text(std::string_view bytes);

// Ends a child whose reader went away: SIGTERM to its group, SIGKILL when it
// is still there after 5 s. Run with cancellation switched off.
asio::awaitable<void> stop_child(core::ChildProcess& child);

// The deployment's one way to wait: replaceable so that tests of the long
// waits (30 API checks, 150 installation checks) run in no time.
using SleepFn = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
SleepFn real_sleep();

}  // namespace mrn::deploy
