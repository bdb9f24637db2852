// Runs a real full-screen program on a pseudo-terminal and checks that the
// terminal comes back as it was on every way out.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <string>

namespace {

constexpr const char* kEnter = "\x1b[?1049h";
constexpr const char* kLeave = "\x1b[?1049l";

struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    std::string output;

    PtyChild() {
        struct winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            setenv("TERM", "xterm-256color", 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            execl(MRN_RESTORE_PROBE, MRN_RESTORE_PROBE, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~PtyChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0) close(master);
    }

    // Reads until `needle` appears after `from` (a guard of 20 s against a
    // hung child, not a speed check).
    bool read_until(const std::string& needle, size_t from = 0) {
        for (int i = 0; i < 2000; ++i) {
            if (output.find(needle, from) != std::string::npos) return true;
            struct pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) return output.find(needle, from) != std::string::npos;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        return false;
    }

    int wait_exit() {
        read_until("\x01never\x01");  // drain until the child closes the terminal
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    bool canonical() const {
        struct termios t{};
        tcgetattr(master, &t);
        return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }
};

TEST(TerminalRestore, EveryWayOutGivesTheTerminalBack) {
    struct Case {
        const char* what;
        std::string keys;
        int signal;
        int status;
    } cases[] = {
        {"normal exit", "\x11", 0, 0},
        {"exception", "\x18", 0, 3},
        {"SIGTERM", "", SIGTERM, 128 + SIGTERM},
        {"SIGHUP", "", SIGHUP, 128 + SIGHUP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PtyChild child;
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(child.read_until(kEnter));
        ASSERT_TRUE(child.read_until("robe"));  // first frame painted
        EXPECT_FALSE(child.canonical());
        if (!c.keys.empty()) {
            ASSERT_EQ(write(child.master, c.keys.data(), c.keys.size()), static_cast<ssize_t>(c.keys.size()));
        }
        if (c.signal) kill(child.pid, c.signal);
        EXPECT_EQ(child.wait_exit(), c.status);
        size_t enter = child.output.rfind(kEnter);
        size_t leave = child.output.rfind(kLeave);
        ASSERT_NE(leave, std::string::npos);
        EXPECT_GT(leave, enter);
        EXPECT_NE(child.output.find("\x1b[?25h", enter), std::string::npos);  // cursor shown
        EXPECT_NE(child.output.find("\x1b[?2004l", enter), std::string::npos);  // paste mode off
        EXPECT_TRUE(child.canonical());
    }
}

TEST(TerminalRestore, SuspendAndResume) {
    PtyChild child;
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.read_until("robe"));
    kill(child.pid, SIGTSTP);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_TRUE(child.read_until(kLeave));
    EXPECT_TRUE(child.canonical());
    size_t mark = child.output.size();
    kill(child.pid, SIGCONT);
    ASSERT_TRUE(child.read_until(kEnter, mark));
    ASSERT_TRUE(child.read_until("robe", mark));  // painted again in full
    EXPECT_FALSE(child.canonical());
    ASSERT_EQ(write(child.master, "\x11", 1), 1);
    EXPECT_EQ(child.wait_exit(), 0);
    EXPECT_TRUE(child.canonical());
}

}  // namespace
