#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace mrn::core {

// How a child is started: posix_spawn's file actions (applied in the order
// they were added) and attributes, owned here. Every child starts with every
// signal at its default disposition and nothing blocked, whatever this
// process has set up for itself (SIGPIPE, SIGINT ...). Each step checks what
// the C library says and throws std::system_error naming the call that
// failed.
class SpawnPlan {
public:
    SpawnPlan();
    ~SpawnPlan();
    SpawnPlan(const SpawnPlan&) = delete;
    SpawnPlan& operator=(const SpawnPlan&) = delete;

    // The child's descriptor `target` becomes a copy of our `fd`.
    SpawnPlan& dup_to(int fd, int target);
    // The child's descriptor `target` is `path` opened with `flags`.
    SpawnPlan& open_to(int target, const char* path, int flags, mode_t mode = 0);
    // The child's working directory (the string must outlive the spawn).
    SpawnPlan& change_directory(const std::string& directory);
    // Closes every descriptor from `lowest` on, so that nothing else of ours
    // (a log file, a connection) leaks into the child.
    SpawnPlan& close_from(int lowest);
    // The child makes its process group the foreground group of the
    // terminal `fd` (a descriptor of the child's) before the program starts.
    SpawnPlan& take_terminal(int fd);

    // The child leads a new process group. Register it (core/child_groups.h)
    // for as long as it may run, so that it ends with this program.
    SpawnPlan& new_process_group();
    // The child leads a new session, away from our terminal (and a group of
    // its own: it may not be given one besides).
    SpawnPlan& new_session();

    // Starts the program argv[0], looked up on PATH when it holds no "/",
    // with `environment` ("NAME=value" each; ours when null). Throws
    // std::system_error with "无法启动 " and the program when that fails.
    [[nodiscard]] pid_t spawn(const std::vector<std::string>& argv,
                              const std::vector<std::string>* environment = nullptr) const;

private:
    void set_flag(short flag);

    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    short flags_ = 0;
};

}  // namespace mrn::core
