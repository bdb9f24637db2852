#pragma once

#include <sys/types.h>

#include <chrono>

namespace mrn::core {

// The process groups of the children that are running now, so that none of
// them outlives this program, however it ends. Every spawner that starts a
// child leading a process group (or a session) of its own keeps it here for
// as long as anything of the group may run: ChildProcess (with
// ProcessOptions::new_process_group) and run_in_foreground() do it
// themselves; a child started with SpawnPlan alone holds a RegisteredGroup.
//
// How the groups end:
// - a normal exit, or a signal the window handles: the stop ladder of each
//   owner (stop_process_group());
// - a fatal signal the program catches (SIGSEGV, SIGABRT ...): its handler
//   calls stop_child_groups_now();
// - SIGKILL, or any death at all: the reaper (start_child_group_reaper())
//   notices it and ends what is still registered with the same ladder.

// Adds the group `pgid` (its leader's process id); false when the table
// (room for a few hundred groups) is full. Removes it again. Both are
// async-signal-safe and take no lock.
bool register_child_group(pid_t pgid) noexcept;
void unregister_child_group(pid_t pgid) noexcept;

// A group kept in the table for as long as this lives.
class RegisteredGroup {
public:
    RegisteredGroup() = default;
    explicit RegisteredGroup(pid_t pgid) noexcept;
    ~RegisteredGroup();
    RegisteredGroup(RegisteredGroup&& other) noexcept;
    RegisteredGroup& operator=(RegisteredGroup&& other) noexcept;
    RegisteredGroup(const RegisteredGroup&) = delete;
    RegisteredGroup& operator=(const RegisteredGroup&) = delete;

    [[nodiscard]] pid_t pgid() const { return pgid_; }

private:
    pid_t pgid_ = -1;
};

// How long a group has after SIGTERM before SIGKILL follows, when the
// program is dying (the grace of a command's own stop ladder).
constexpr std::chrono::milliseconds kDyingGrace = std::chrono::seconds(5);

// Starts the reaper: a small process of its own (in a session of its own,
// not our child, holding no descriptor of ours but one end of a pipe) that
// waits for this program to end, in whatever way, SIGKILL included, and then
// ends every group still in the table with the stop ladder: SIGTERM (unless
// the dying program sent it already), at most `grace`, SIGKILL, at most
// 2 s more. Call it once at start-up, while the program has one thread and
// before it reads any secret. False when it could not be started (then
// stop_child_groups_now() does the waiting itself).
bool start_child_group_reaper(std::chrono::milliseconds grace = kDyingGrace) noexcept;

// For a program about to die (a fatal signal's handler, std::terminate):
// SIGTERM (and SIGCONT, for a stopped one) to every registered group now;
// the reaper sends SIGKILL after its grace to whatever is left. Without a
// reaper, this waits itself: at most the grace, SIGKILL, at most 2 s more.
// Only async-signal-safe calls; a second call sends nothing again.
void stop_child_groups_now() noexcept;

// Whether any process of group `pgid` is alive (zombies do not count);
// async-signal-safe.
bool child_group_alive(pid_t pgid) noexcept;

}  // namespace mrn::core
