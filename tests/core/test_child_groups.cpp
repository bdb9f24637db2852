#include "core/child_groups.h"

#include "core/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

namespace mrn::core {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads one line from `fd` (blocking); empty at the end.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

enum class Death {
    sigkill,             // killed outright: nothing of the program runs
    exit_without_stop,   // returns from main with the group still running
    stop_now_then_kill,  // a fatal signal's handler, then the end
};

struct Ending {
    const char* name;
    bool reaper;
    Death death;
};

// A program (a child of the test) that starts a process group whose shell
// and job both ignore SIGTERM, registers it, tells the test both process ids
// and dies as `ending` says. Its standard output stays with the test.
struct DyingProgram {
    explicit DyingProgram(const Ending& ending, std::chrono::milliseconds grace = 300ms) {
        int report[2];
        int output[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        program = ::fork();
        if (program == 0) {
            ::dup2(output[1], 1);
            if (ending.reaper && !start_child_group_reaper(grace)) {
                ::_exit(3);
            }
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0) {
                ::_exit(4);
            }
            pid_t leader = -1;
            try {
                SpawnPlan plan;
                plan.open_to(0, "/dev/null", O_RDONLY).dup_to(ready[1], 1).close_from(3).new_session();
                leader = plan.spawn({"/bin/sh", "-c", "trap '' TERM; sleep 600 & echo \"$$ $!\"; wait"});
            } catch (...) {
                ::_exit(5);
            }
            const RegisteredGroup registered(leader);
            ::close(ready[1]);
            const std::string pids = read_line(ready[0]) + "\n";
            if (::write(report[1], pids.data(), pids.size()) != static_cast<ssize_t>(pids.size())) {
                ::_exit(6);
            }
            switch (ending.death) {
                case Death::sigkill:
                    ::raise(SIGKILL);
                    break;
                case Death::exit_without_stop:
                    ::_exit(0);
                case Death::stop_now_then_kill:
                    stop_child_groups_now();
                    ::raise(SIGKILL);
                    break;
            }
            ::_exit(7);
        }
        ::close(report[1]);
        ::close(output[1]);
        out = output[0];
        std::istringstream pids(read_line(report[0]));
        ::close(report[0]);
        EXPECT_TRUE(pids >> shell >> job) << "the program did not start its command";
    }

    ~DyingProgram() {
        // Nothing is left behind by a failed run either.
        if (shell > 0 && child_group_alive(shell)) {
            ::kill(-shell, SIGKILL);
        }
        if (out >= 0) {
            ::close(out);
        }
        if (program > 0) {
            int status = 0;
            ::waitpid(program, &status, 0);
        }
    }

    // Waits for the program's end.
    int wait() {
        int status = 0;
        EXPECT_EQ(::waitpid(program, &status, 0), program);
        program = -1;
        return status;
    }

    pid_t program = -1;
    pid_t shell = -1;
    pid_t job = -1;
    int out = -1;
};

TEST(ChildGroupsTest, NothingRegisteredOutlivesTheProgram) {
    const Ending endings[] = {
        {"SIGKILL, the reaper ends it", true, Death::sigkill},
        {"an exit that stopped nothing, the reaper ends it", true, Death::exit_without_stop},
        {"a fatal signal's stop, then SIGKILL from the reaper", true, Death::stop_now_then_kill},
        {"a fatal signal's stop without a reaper waits itself", false, Death::stop_now_then_kill},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        DyingProgram program(ending);
        ASSERT_GT(program.shell, 0);
        ASSERT_TRUE(child_group_alive(program.shell));
        const int status = program.wait();
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
        if (!ending.reaper) {
            // The handler's ladder ran to its end before the program died.
            EXPECT_FALSE(child_group_alive(program.shell));
        }
        EXPECT_TRUE(eventually([&] { return !child_group_alive(program.shell); })) << "the command outlived it";
    }
}

TEST(ChildGroupsTest, TheReaperHoldsNoDescriptorOfTheProgram) {
    // The program's standard output ends with the program, while the reaper
    // still waits out its grace: it kept no copy.
    DyingProgram program({"SIGKILL", true, Death::sigkill}, 600s);
    ASSERT_GT(program.shell, 0);
    program.wait();
    struct pollfd p {
        program.out, POLLIN, 0
    };
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    char c = 0;
    EXPECT_EQ(::read(program.out, &c, 1), 0);
    EXPECT_TRUE(child_group_alive(program.shell)) << "the grace is not over";
}

TEST(ChildGroupsTest, AGroupIsAliveUntilItsLastLiveMemberEnds) {
    EXPECT_FALSE(child_group_alive(0));
    EXPECT_FALSE(child_group_alive(-1));
    EXPECT_TRUE(child_group_alive(::getpgrp()));
    // A zombie does not count.
    SpawnPlan plan;
    plan.new_process_group();
    const pid_t leader = plan.spawn({"/bin/true"});
    EXPECT_TRUE(eventually([&] { return !child_group_alive(leader); }));
    int status = 0;
    EXPECT_EQ(::waitpid(leader, &status, 0), leader);
}

}  // namespace
}  // namespace mrn::core
