// SPDX-License-Identifier: Apache-2.0
// Runs a real full-screen program on a pseudo-terminal and checks that the
// terminal comes back as it was on every way out.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace {

constexpr const char* kEnter = "\x1b[?1049h";
constexpr const char* kLeave = "\x1b[?1049l";

struct PtyChild {
    pid_t pid = -1;
    int master = -1;
    std::string output;

    PtyChild() {
        struct winsize ws {};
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
            struct pollfd p {
                master, POLLIN, 0
            };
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

    // Sends `sig` and waits until the child has stopped.
    void stop_with(int sig) const {
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(status));
    }

    bool canonical() const {
        struct termios t {};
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
        {"stack overflow", "\x0f", 0, 1000 + SIGSEGV},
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
        EXPECT_NE(child.output.find("\x1b[?25h", enter), std::string::npos);    // cursor shown
        EXPECT_NE(child.output.find("\x1b[?2004l", enter), std::string::npos);  // paste mode off
        // Focus reports on while it runs and off again, and the title it
        // pushed popped.
        EXPECT_NE(child.output.find("\x1b[?1004h"), std::string::npos);
        EXPECT_LT(child.output.find("\x1b[22;0t"), enter);
        EXPECT_NE(child.output.find("\x1b[?1004l", enter), std::string::npos);
        EXPECT_NE(child.output.find("\x1b[23;0t", enter), std::string::npos);
        EXPECT_TRUE(child.canonical());
    }
}

TEST(TerminalRestore, StoppedAndContinuedItTakesTheTerminalAgain) {
    // SIGTSTP (ctrl+z) it handles itself: it gives the terminal back, then
    // stops. SIGSTOP cannot be caught; the shell then puts its own modes
    // back, and keeps them when the program goes on.
    for (const int sig : {SIGTSTP, SIGSTOP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        PtyChild child;
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(child.read_until("robe"));
        child.stop_with(sig);
        ASSERT_FALSE(HasFatalFailure());
        if (sig == SIGTSTP) {
            ASSERT_TRUE(child.read_until(kLeave));
            EXPECT_TRUE(child.canonical());
        } else {
            struct termios cooked {};
            ASSERT_EQ(tcgetattr(child.master, &cooked), 0);
            cooked.c_lflag |= ICANON | ECHO | ISIG;
            cooked.c_iflag |= ICRNL;
            ASSERT_EQ(tcsetattr(child.master, TCSANOW, &cooked), 0);
        }
        const size_t mark = child.output.size();
        kill(child.pid, SIGCONT);
        ASSERT_TRUE(child.read_until(kEnter, mark));
        ASSERT_TRUE(child.read_until("robe", mark));  // painted again in full
        EXPECT_FALSE(child.canonical());
        ASSERT_EQ(write(child.master, "\x11", 1), 1);
        EXPECT_EQ(child.wait_exit(), 0);
        EXPECT_TRUE(child.canonical());
    }
}

TEST(TerminalRestore, AHangUpWhileStoppedEndsTheProgram) {
    PtyChild child;
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(child.read_until("robe"));
    child.stop_with(SIGTSTP);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(child.read_until(kLeave));
    // The window closes: the program gets SIGHUP and SIGCONT, and finds no
    // terminal to go on with.
    close(child.master);
    child.master = -1;
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(WEXITSTATUS(status) == 1 || WEXITSTATUS(status) == 128 + SIGHUP) << WEXITSTATUS(status);
}

}  // namespace
