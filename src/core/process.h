#pragma once

#include "core/child_groups.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::core {

struct ProcessOptions {
    // Program and arguments; argv[0] is looked up on PATH when it holds no "/".
    std::vector<std::string> argv;
    // Bytes written to the child's standard input, which is then closed.
    // Without it the child reads /dev/null: the terminal belongs to us.
    std::optional<std::string> stdin_data;
    // Standard error goes into the standard output pipe.
    bool merge_stderr = false;
    // The child's working directory; ours when unset.
    std::optional<std::string> working_directory;
    // The child leads a new process group, and signals go to the whole
    // group, so that everything it started stops with it. The group is
    // registered (core/child_groups.h) while the child may run: it ends with
    // this program, however that ends.
    bool new_process_group = false;
    // With new_process_group: the group is a new session, away from our
    // terminal. A program that opens /dev/tty then fails at once (ENXIO)
    // instead of being stopped for good by SIGTTIN or SIGTTOU as a
    // background job of our terminal, and its prompts stay off our screen.
    bool without_terminal = false;
    // Keep at most this many bytes of standard error (the newest ones); the
    // rest is read and dropped so that the child never blocks on the pipe.
    size_t stderr_limit = size_t{1} << 20;
    // Standard error is also handed out piece by piece, in the order of
    // arrival with standard output, through read_piece() (which then takes
    // the place of read_line()). It is still collected for read_stderr().
    bool interleave_stderr = false;
    // The child's environment ("NAME=value" each); ours when unset.
    std::optional<std::vector<std::string>> environment;
    // A descriptor of ours that the child gets as its descriptor 3 (the
    // caller keeps and closes it); none when negative.
    int descriptor_3 = -1;
};

// Where a shell runs the user's line: its working directory and environment
// (ours when unset), and a descriptor of ours it gets as its descriptor 3
// (none when negative), through which it can tell what the line left.
struct ShellContext {
    std::optional<std::string> working_directory;
    std::optional<std::vector<std::string>> environment;
    int descriptor_3 = -1;
};

// A piece of a child's output and the stream it came from.
struct OutputPiece {
    std::string text;
    bool is_stderr = false;
    bool operator==(const OutputPiece&) const = default;
};

// A running child process whose pipes are read on the event loop.
class ChildProcess {
public:
    // Starts the child. Throws std::system_error when it cannot be created.
    static std::unique_ptr<ChildProcess> spawn(const asio::any_io_executor& executor, ProcessOptions options);
    // The user's own command line, run by /bin/sh -c in its own session and
    // process group, without our terminal; the shell gets SIGTERM should
    // this program die (through util-linux's setpriv, where it offers
    // --pdeathsig). With `interleave_stderr`, see ProcessOptions.
    static std::unique_ptr<ChildProcess> spawn_shell(const asio::any_io_executor& executor, const std::string& line,
                                                     bool interleave_stderr = false, ShellContext context = {});

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const;

    // The next piece of standard output: a whole line with its "\n", or, for
    // a line longer than `max_piece` bytes, the next part of it (cut between
    // UTF-8 characters). Nothing once the output has ended, or once the
    // child has exited and what it wrote has been read: a background job it
    // left running does not hold the reader (its later output is dropped).
    asio::awaitable<std::optional<std::string>> read_line(size_t max_piece = size_t{1} << 20);

    // With interleave_stderr: the next piece of either stream, in the order
    // the pieces arrived. Each stream is cut as read_line() cuts standard
    // output, except that a line one stream has only begun goes out as far
    // as it came when the other stream writes meanwhile (never inside a
    // UTF-8 character or between CR and LF). Nothing once both have ended,
    // or once the child has exited and what they held has been read.
    asio::awaitable<std::optional<OutputPiece>> read_piece(size_t max_piece = size_t{1} << 20);

    // Standard error collected so far (the newest stderr_limit bytes) and
    // whether its pipe has ended.
    [[nodiscard]] const std::string& stderr_text() const;
    // Waits until standard error has ended (at most `limit`: a background
    // process may hold it open), then returns what was collected.
    asio::awaitable<std::string> read_stderr(std::chrono::steady_clock::duration limit = std::chrono::seconds(2));

    // Waits for the exit and returns the exit status, or minus the signal
    // number when a signal ended the child.
    asio::awaitable<int> wait();
    // As wait(), but gives up after `timeout`.
    asio::awaitable<std::optional<int>> wait_for(std::chrono::steady_clock::duration timeout);
    [[nodiscard]] bool exited() const;
    [[nodiscard]] std::optional<int> exit_code() const;

    // SIGTERM / SIGKILL to the child (or its group). No-op once reaped,
    // unless the child leads a group.
    void terminate();
    void kill();
    // Whether anything is still running: the child, or for a group leader
    // any live (not zombie) member of its group.
    [[nodiscard]] bool running() const;

    struct Impl;

private:
    explicit ChildProcess(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// How stop_process_group() went.
enum class StopResult {
    not_running,  // nothing ran any more: no signal was sent
    terminated,   // it ended within the grace after SIGTERM
    killed,       // it did not; SIGKILL ended it within 2 s
    survived,     // something still ran 2 s after SIGKILL
};

// Stops `child` and, when it leads a process group, everything of its group,
// so that nothing it started keeps running: SIGTERM, then, when something
// still runs after `grace`, `before_kill` is called, SIGKILL follows and it
// waits 2 s more. Returns at once when nothing runs. Run it with
// cancellation switched off: it must not stop half-way.
asio::awaitable<StopResult> stop_process_group(ChildProcess& child,
                                               std::chrono::steady_clock::duration grace = std::chrono::seconds(5),
                                               std::function<void()> before_kill = {});

// Runs the user's command line through /bin/sh -c in the foreground of
// `terminal_fd`, this program's controlling terminal: the shell leads a new
// process group that becomes the terminal's foreground group (set by the
// child before it runs and by us after), with the terminal as standard
// input, output and error and default signal dispositions, so that its keys,
// ctrl+c and ctrl+z reach it and not us. This program has no job control: a
// child stopped by ctrl+z is continued at once (`on_stop` is told first).
// When the shell has ended, the terminal goes back to our process group and
// to the modes it had before. Returns the exit status, or minus the signal
// number. Throws std::runtime_error with the user's text when the terminal
// cannot be handed over or the shell cannot be started. Cancelling ends the
// child's group (SIGTERM, SIGKILL after 2 s: the ladder of stop_process_group)
// and takes the terminal back.
// `context` says where the shell runs.
asio::awaitable<int> run_in_foreground(std::string line, int terminal_fd, std::function<void()> on_stop = {},
                                       ShellContext context = {});

// Whether any process of group `pgid` is alive (zombies do not count).
bool process_group_alive(pid_t pgid);

// The executable file `word` names: a path when it holds a "/" (it must be
// an existing file, not a directory, that we may execute), else the first
// such file in the PATH directories (the system default when PATH is unset).
std::optional<std::string> find_program(std::string_view word);
// The same with the search path `path` (the system default when null), a
// relative path read from `directory` (ours when empty).
std::optional<std::string> find_program(std::string_view word, const char* path, const std::string& directory);

}  // namespace mrn::core
