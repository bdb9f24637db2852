#include "core/child_groups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <new>

namespace mrn::core {

namespace {

// The table of live groups. Once the reaper runs it lives in a page shared
// with it, so that the reaper reads what the program had registered when it
// died; before that (and in a test without a reaper), in our own memory.
constexpr size_t kMaxGroups = 256;

struct Table {
    std::atomic<pid_t> groups[kMaxGroups];
    // SIGTERM went out to the groups already (stop_child_groups_now()).
    std::atomic<int> terminated;
    // The reaper's process id, once it runs.
    std::atomic<pid_t> reaper;
};

static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the table is shared with another process and read in signal handlers");

Table g_local{};
std::atomic<Table*> g_table{&g_local};
std::atomic<long> g_grace_ms{kDyingGrace.count()};

constexpr long kKillWaitMs = 2000;
constexpr long kPollMs = 50;

long now_ms() noexcept {
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pause_ms(long ms) noexcept {
    struct timespec ts {
        ms / 1000, (ms % 1000) * 1000000
    };
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
}

// Reads the decimal number at `p` (up to `end`); p moves past it.
long read_number(const char*& p, const char* end) noexcept {
    bool negative = false;
    if (p < end && *p == '-') {
        negative = true;
        ++p;
    }
    long value = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        ++p;
    }
    return negative ? -value : value;
}

// Whether the process /proc/<name> is alive (not a zombie) and in `pgid`.
// Its stat line: "pid (comm) state ppid pgrp ..."; comm may hold blanks and
// parentheses, so the fields are read from the last ')'.
bool member_of(int proc, const char* name, pid_t pgid) noexcept {
    char path[64];
    size_t n = 0;
    for (; name[n] != '\0' && n < 32; ++n) {
        path[n] = name[n];
    }
    for (const char* s = "/stat"; *s != '\0'; ++s) {
        path[n++] = *s;
    }
    path[n] = '\0';
    const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char stat[256];
    ssize_t got = 0;
    while ((got = ::read(fd, stat, sizeof stat)) < 0 && errno == EINTR) {}
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    const char* end = stat + got;
    const char* close = nullptr;
    for (const char* p = stat; p < end; ++p) {
        if (*p == ')') {
            close = p;
        }
    }
    // ") S ppid pgrp"
    if (close == nullptr || end - close < 5) {
        return false;
    }
    const char state = close[2];
    const char* p = close + 3;
    if (p < end && *p == ' ') {
        ++p;
    }
    (void)read_number(p, end);  // the parent
    if (p < end && *p == ' ') {
        ++p;
    }
    const long group = read_number(p, end);
    return group == pgid && state != 'Z' && state != 'X';
}

struct Dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Signals `sig` to every group of the table that still runs.
void signal_groups(const Table& table, int sig) noexcept {
    for (const auto& slot : table.groups) {
        const pid_t pgid = slot.load();
        if (pgid > 0 && child_group_alive(pgid)) {
            ::kill(-pgid, sig);
            if (sig == SIGTERM) {
                ::kill(-pgid, SIGCONT);  // a stopped process would not act on it
            }
        }
    }
}

bool any_group_alive(const Table& table) noexcept {
    for (const auto& slot : table.groups) {
        const pid_t pgid = slot.load();
        if (pgid > 0 && child_group_alive(pgid)) {
            return true;
        }
    }
    return false;
}

// Waits until no group of the table runs, at most `limit_ms`; whether so.
bool wait_until_gone(const Table& table, long limit_ms) noexcept {
    const long deadline = now_ms() + limit_ms;
    while (any_group_alive(table)) {
        const long left = deadline - now_ms();
        if (left <= 0) {
            return false;
        }
        pause_ms(left < kPollMs ? left : kPollMs);
    }
    return true;
}

// The stop ladder for every group of the table, all at once.
void stop_all(const Table& table, bool send_term, long grace_ms) noexcept {
    if (send_term) {
        signal_groups(table, SIGTERM);
    }
    if (!wait_until_gone(table, grace_ms)) {
        signal_groups(table, SIGKILL);
        (void)wait_until_gone(table, kKillWaitMs);
    }
}

// The reaper's life: away from the program's terminal, session and
// descriptors, it waits for the end of `pipe_fd` (the program holds the
// other end and never writes), then ends what the table still holds.
[[noreturn]] void run_reaper(Table& table, int pipe_fd, long grace_ms) noexcept {
    ::setsid();
    ::prctl(PR_SET_NAME, "mrn-reaper", 0, 0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            ::signal(sig, SIG_DFL);
        }
    }
    // What reaches the program's terminal, its group or a closed reader
    // does not end the reaper.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
        ::signal(sig, SIG_IGN);
    }
    (void)::chdir("/");
    // Our end of the pipe first goes above the standard descriptors.
    const int end = ::fcntl(pipe_fd, F_DUPFD_CLOEXEC, 10);
    if (end < 0) {
        ::_exit(1);
    }
    ::close(pipe_fd);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0) {
            ::dup2(null, fd);
        } else {
            ::close(fd);
        }
    }
    if (::syscall(SYS_close_range, 3U, static_cast<unsigned>(end - 1), 0U) != 0 ||
        ::syscall(SYS_close_range, static_cast<unsigned>(end + 1), ~0U, 0U) != 0) {
        // A kernel without close_range (before 5.9).
        const long most = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 65536); ++fd) {
            if (fd != end) {
                ::close(fd);
            }
        }
    }
    char byte = 0;
    for (;;) {
        const ssize_t r = ::read(end, &byte, 1);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
    }
    stop_all(table, table.terminated.load() == 0, grace_ms);
    ::_exit(0);
}

bool reaper_running(const Table& table) noexcept {
    const pid_t reaper = table.reaper.load();
    return reaper > 0 && ::kill(reaper, 0) == 0;
}

}  // namespace

bool register_child_group(pid_t pgid) noexcept {
    if (pgid <= 0) {
        return false;
    }
    for (auto& slot : g_table.load()->groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pgid)) {
            return true;
        }
    }
    return false;
}

void unregister_child_group(pid_t pgid) noexcept {
    if (pgid <= 0) {
        return;
    }
    for (auto& slot : g_table.load()->groups) {
        pid_t expected = pgid;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

RegisteredGroup::RegisteredGroup(pid_t pgid) noexcept {
    if (register_child_group(pgid)) {
        pgid_ = pgid;
    }
}

RegisteredGroup::~RegisteredGroup() { unregister_child_group(pgid_); }

RegisteredGroup::RegisteredGroup(RegisteredGroup&& other) noexcept : pgid_(other.pgid_) { other.pgid_ = -1; }

RegisteredGroup& RegisteredGroup::operator=(RegisteredGroup&& other) noexcept {
    if (this != &other) {
        unregister_child_group(pgid_);
        pgid_ = other.pgid_;
        other.pgid_ = -1;
    }
    return *this;
}

bool child_group_alive(pid_t pgid) noexcept {
    if (pgid <= 0) {
        return false;
    }
    const int saved_errno = errno;
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) {
        // No /proc to tell zombies apart: whether anything of it exists.
        const bool exists = ::kill(-pgid, 0) == 0 || errno == EPERM;
        errno = saved_errno;
        return exists;
    }
    alignas(8) char entries[8192];
    bool alive = false;
    while (!alive) {
        const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
        if (n <= 0) {
            break;
        }
        for (long offset = 0; offset < n && !alive;) {
            const auto* entry = reinterpret_cast<const Dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            bool numeric = name[0] != '\0';
            for (const char* c = name; *c != '\0'; ++c) {
                numeric = numeric && *c >= '0' && *c <= '9';
            }
            alive = numeric && member_of(proc, name, pgid);
        }
    }
    ::close(proc);
    errno = saved_errno;
    return alive;
}

bool start_child_group_reaper(std::chrono::milliseconds grace) noexcept {
    Table* current = g_table.load();
    if (current->reaper.load() > 0) {
        return true;
    }
    void* memory = ::mmap(nullptr, sizeof(Table), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return false;
    }
    auto* shared = new (memory) Table{};
    for (size_t i = 0; i < kMaxGroups; ++i) {
        shared->groups[i].store(current->groups[i].load());
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ::munmap(memory, sizeof(Table));
        return false;
    }
    const long grace_ms = static_cast<long>(grace.count());
    // Forked twice, so that the reaper is no child of ours: nothing here
    // waits for it, and its end leaves no zombie behind.
    const pid_t first = ::fork();
    if (first == 0) {
        ::close(fds[1]);
        const pid_t second = ::fork();
        if (second == 0) {
            run_reaper(*shared, fds[0], grace_ms);
        }
        if (second > 0) {
            shared->reaper.store(second);
        }
        ::_exit(second > 0 ? 0 : 1);
    }
    ::close(fds[0]);
    int status = 0;
    pid_t waited = -1;
    if (first > 0) {
        while ((waited = ::waitpid(first, &status, 0)) < 0 && errno == EINTR) {}
    }
    if (waited != first || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ::close(fds[1]);
        ::munmap(memory, sizeof(Table));
        return false;
    }
    // Our end of the pipe stays open, unused, until this program ends in
    // whatever way: its closing is what the reaper waits for.
    g_grace_ms.store(grace_ms);
    g_table.store(shared);
    return true;
}

void stop_child_groups_now() noexcept {
    const int saved_errno = errno;
    Table& table = *g_table.load();
    if (table.terminated.exchange(1) == 0) {
        if (reaper_running(table)) {
            // The reaper waits and sends SIGKILL once we are gone.
            signal_groups(table, SIGTERM);
        } else {
            stop_all(table, true, g_grace_ms.load());
        }
    }
    errno = saved_errno;
}

}  // namespace mrn::core
