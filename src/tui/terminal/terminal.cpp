#include "tui/terminal/terminal.h"

#include "core/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace mrn::tui {
namespace {

// The alternate screen, then what a program that had the terminal may
// have left set put back as a full-screen program relies on it (the
// terminal's soft reset where it has one, and each mode on its own for
// those that lack it: tmux): insert mode off (else every character pushes
// the row along), new-line mode off, origin mode off, no left-right
// margins, the whole screen as scroll region, autowrap on, normal video,
// cursor and keypad keys in their normal mode, the ASCII character sets,
// plain attributes. Then our modes (focus reports among them: the window
// tells when it gains or loses the focus) and a clear screen.
constexpr char kEnter[] =
    "\x1b[?1049h"
    "\x1b[!p"
    "\x1b[4l\x1b[20l\x1b[?6l\x1b[?69l\x1b[r\x1b[?7h\x1b[?5l\x1b[?1l\x1b>\x1b(B\x1b)B\x0f\x1b[0m"
    "\x1b[?25l\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[H\x1b[2J";
// The window's title is pushed on the terminal's title stack when it is
// entered (XTWINOPS 22) and popped when it is left (23), so that a title the
// program set is gone afterwards.
constexpr char kPushTitle[] = "\x1b[22;0t";
constexpr char kLeave[] =
    "\x1b[?1004l\x1b[?1000l\x1b[?1006l\x1b[?2004l\x1b]8;;\x1b\\\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";
// Without the end of a hyperlink, for terminals that print OSC 8 as text
// (the Linux console).
constexpr char kLeaveNoLinks[] = "\x1b[?1004l\x1b[?1000l\x1b[?1006l\x1b[?2004l\x1b[0m\x1b[?25h\x1b[?1049l\x1b[23;0t";

// State for the emergency path; plain globals so that a signal handler may
// read them.
struct termios g_saved;
volatile sig_atomic_t g_active = 0;
int g_out_fd = -1;
const char* volatile g_leave = kLeave;
volatile size_t g_leave_size = sizeof(kLeave) - 1;
int g_in_fd = -1;
std::terminate_handler g_prev_terminate = nullptr;
bool g_hooks_installed = false;

void raw_write(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                struct pollfd p {
                    fd, POLLOUT, 0
                };
                ::poll(&p, 1, 100);
                continue;
            }
            return;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
}

void on_terminate() {
    restore_terminal_now();
    core::stop_child_groups_now();
    if (g_prev_terminate) g_prev_terminate();
    std::abort();
}

void on_fatal_signal(int sig) {
    restore_terminal_now();
    // A running command must not outlive the program: SIGTERM now, SIGKILL
    // after the grace (from the reaper once we are gone).
    core::stop_child_groups_now();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// The stack the fault handlers run on: a stack overflow leaves none of the
// thread's own for them.
alignas(16) char g_fault_stack[128 * 1024];

void install_hooks() {
    if (g_hooks_installed) return;
    g_hooks_installed = true;
    g_prev_terminate = std::set_terminate(on_terminate);
    std::atexit(restore_terminal_now);
    stack_t stack{};
    stack.ss_sp = g_fault_stack;
    stack.ss_size = sizeof g_fault_stack;
    const bool own_stack = ::sigaltstack(&stack, nullptr) == 0;
    // The signals of a fault, which cannot wait for the event loop (the
    // others that would end the program go through the window's own exit:
    // tui/tree/app_run.cpp).
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP}) {
        struct sigaction sa {};
        sa.sa_handler = on_fatal_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND | (own_stack ? SA_ONSTACK : 0);
        ::sigaction(sig, &sa, nullptr);
    }
}

}  // namespace

void restore_terminal_now() {
    if (!g_active) return;
    g_active = 0;
    raw_write(g_out_fd, g_leave, g_leave_size);
    ::tcsetattr(g_in_fd, TCSAFLUSH, &g_saved);
}

Terminal::Terminal() {
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        in_fd_ = fd;
        out_fd_ = fd;
        own_fd_ = true;
    } else if (::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO)) {
        in_fd_ = STDIN_FILENO;
        out_fd_ = STDOUT_FILENO;
    } else {
        throw std::runtime_error("没有可用的终端");
    }
    caps_ = detect_caps([](const char* name) { return std::getenv(name); });
    if (caps_.dumb) {
        if (own_fd_) ::close(in_fd_);
        throw std::runtime_error(
            "终端类型 TERM=dumb 无法显示全屏窗口，请在真正的终端中运行（例如 TERM=xterm-256color）");
    }
}

Terminal::~Terminal() {
    leave();
    // An owned descriptor serves both input and output, so it is closed once.
    if (own_fd_) ::close(in_fd_);
}

namespace {

// Without ICRNL, Enter stays 0x0d and distinct from ctrl+j; without ISIG, ctrl+c arrives as a byte
// instead of a signal. VMIN 1 with VTIME 0 makes a blocking read return as soon as one byte is
// there.
struct termios raw_modes(struct termios raw) {
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

}  // namespace

void Terminal::enter() {
    if (active_) return;
    install_hooks();
    if (::tcgetattr(in_fd_, &g_saved) != 0) throw std::runtime_error("无法读取终端设置");
    const struct termios raw = raw_modes(g_saved);
    g_in_fd = in_fd_;
    g_out_fd = out_fd_;
    g_leave = caps_.hyperlinks ? kLeave : kLeaveNoLinks;
    g_leave_size = caps_.hyperlinks ? sizeof(kLeave) - 1 : sizeof(kLeaveNoLinks) - 1;
    ::tcsetattr(in_fd_, TCSAFLUSH, &raw);
    g_active = 1;
    active_ = true;
    write(kPushTitle);
    write(kEnter);
}

void Terminal::reassert() {
    if (!active_) {
        enter();
        return;
    }
    // Built from the settings saved by enter(), not from the current ones, which may be the
    // shell's. TCSANOW keeps input already typed, which TCSAFLUSH would discard.
    const struct termios raw = raw_modes(g_saved);
    if (::tcsetattr(in_fd_, TCSANOW, &raw) != 0) throw std::runtime_error("无法设置终端");
    write(kEnter);
}

void Terminal::leave() {
    if (!active_) return;
    active_ = false;
    restore_terminal_now();
}

Size Terminal::size() const {
    struct winsize ws {};
    if (::ioctl(out_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
    return {80, 24};
}

void Terminal::write(std::string_view bytes) const { raw_write(out_fd_, bytes.data(), bytes.size()); }

}  // namespace mrn::tui
