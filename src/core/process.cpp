#include "core/process.h"

#include <atomic>
#include <functional>

#include "core/async.h"
#include "core/text.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <system_error>

extern char** environ;

namespace mrn::core {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

// pidfd_open through syscall(): glibc 2.36's wrapper header is not usable
// from C++.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

struct Pipe {
    int read = -1;
    int write = -1;
    void open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw_errno(errno, "无法创建管道");
        }
        read = fds[0];
        write = fds[1];
    }
    void close_all() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

}  // namespace

namespace {

// The process groups of running children, for a program that is dying of a
// signal: it ends them without touching the heap or any lock.
constexpr size_t kMaxGroups = 64;
std::atomic<pid_t> g_groups[kMaxGroups];

void register_group(pid_t pid) {
    for (auto& slot : g_groups) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) {
            return;
        }
    }
}

void unregister_group(pid_t pid) {
    for (auto& slot : g_groups) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

}  // namespace

void terminate_child_groups_now() noexcept {
    for (auto& slot : g_groups) {
        const pid_t pid = slot.load();
        if (pid > 0) {
            ::kill(-pid, SIGTERM);
        }
    }
}

struct ChildProcess::Impl : std::enable_shared_from_this<ChildProcess::Impl> {
    Impl(const asio::any_io_executor& ex, size_t limit)
        : executor(ex), out(ex), err(ex), in(ex), exit_watch(ex), poll_timer(ex), exit_event(ex), stderr_event(ex),
          stderr_limit(limit) {}

    ~Impl() {
        if (group && pid > 0) {
            unregister_group(pid);
        }
        if (!reaped && pid > 0) {
            // Never leave a zombie: reap it if it is already gone.
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
        }
    }

    void start_stderr_reader();
    void start_stdin_writer(std::string data);
    void start_exit_watch();
    bool try_reap();
    // After the child's exit: takes what its output pipe holds now; what
    // processes it left behind (background jobs) write later is read and
    // dropped, so that they never block on a full pipe.
    void drain_after_exit();

    asio::any_io_executor executor;
    pid_t pid = -1;
    bool group = false;
    asio::posix::stream_descriptor out;
    asio::posix::stream_descriptor err;
    asio::posix::stream_descriptor in;
    asio::posix::stream_descriptor exit_watch;
    asio::steady_timer poll_timer;
    Event exit_event;
    Event stderr_event;

    std::string out_buffer;
    size_t out_pos = 0;
    std::array<char, 65536> out_chunk{};
    bool out_eof = false;
    bool out_reading = false;  // a read of the output waits
    bool discarding = false;   // output after the exit is read and dropped

    std::string stderr_text;
    size_t stderr_limit;
    bool stderr_done = true;
    std::array<char, 16384> err_chunk{};

    bool reaped = false;
    int code = 0;
};

bool ChildProcess::Impl::try_reap() {
    if (reaped) {
        return true;
    }
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) {
        return false;
    }
    reaped = true;
    if (r < 0) {
        code = -1;  // already reaped elsewhere: nothing more to learn
    } else if (WIFEXITED(status)) {
        code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        code = -WTERMSIG(status);
    }
    exit_event.notify();
    if (out_reading) {
        // A job the child left running may hold the pipe open for days:
        // the reader stops waiting for it.
        std::error_code ignored;
        out.cancel(ignored);
    }
    return true;
}

void ChildProcess::Impl::drain_after_exit() {
    std::error_code ec;
    out.non_blocking(true, ec);
    while (!ec) {
        const size_t n = out.read_some(asio::buffer(out_chunk), ec);
        out_buffer.append(out_chunk.data(), n);
    }
    out_eof = true;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        discarding = true;
        out.non_blocking(false, ec);
        auto self = shared_from_this();
        auto discard = std::make_shared<std::function<void()>>();
        *discard = [self, discard] {
            self->out.async_read_some(asio::buffer(self->out_chunk), [self, discard](const std::error_code& e, size_t) {
                if (!e) {
                    (*discard)();
                    return;
                }
                std::error_code ignored;
                self->out.close(ignored);
                self->discarding = false;
                *discard = nullptr;  // ends the cycle that keeps this alive
            });
        };
        (*discard)();
    }
}

void ChildProcess::Impl::start_exit_watch() {
    std::weak_ptr<Impl> weak = shared_from_this();
    if (exit_watch.is_open()) {
        exit_watch.async_wait(asio::posix::stream_descriptor::wait_read, [weak](const std::error_code& ec) {
            if (auto self = weak.lock(); self && !ec) {
                if (!self->try_reap()) {
                    self->start_exit_watch();
                }
            }
        });
        return;
    }
    // No pidfd on this kernel: look again every 20 ms.
    poll_timer.expires_after(std::chrono::milliseconds(20));
    poll_timer.async_wait([weak](const std::error_code& ec) {
        if (auto self = weak.lock(); self && !ec && !self->try_reap()) {
            self->start_exit_watch();
        }
    });
}

void ChildProcess::Impl::start_stderr_reader() {
    std::weak_ptr<Impl> weak = shared_from_this();
    err.async_read_some(asio::buffer(err_chunk), [weak](const std::error_code& ec, size_t n) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (n > 0) {
            self->stderr_text.append(self->err_chunk.data(), n);
            if (self->stderr_text.size() > self->stderr_limit) {
                self->stderr_text.erase(0, self->stderr_text.size() - self->stderr_limit);
            }
        }
        if (ec) {
            self->stderr_done = true;
            self->stderr_event.notify();
            return;
        }
        self->start_stderr_reader();
    });
}

void ChildProcess::Impl::start_stdin_writer(std::string data) {
    auto buffer = std::make_shared<std::string>(std::move(data));
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::async_write(in, asio::buffer(*buffer), [weak, buffer](const std::error_code&, size_t) {
        if (auto self = weak.lock()) {
            std::error_code ignored;
            self->in.close(ignored);
        }
    });
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor, ProcessOptions options) {
    if (options.argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "没有要启动的程序");
    }
    auto impl = std::make_shared<Impl>(executor, options.stderr_limit);
    Pipe out_pipe, err_pipe, in_pipe;
    try {
        out_pipe.open();
        if (!options.merge_stderr) {
            err_pipe.open();
        }
        if (options.stdin_data) {
            in_pipe.open();
        }
    } catch (...) {
        out_pipe.close_all();
        err_pipe.close_all();
        in_pipe.close_all();
        throw;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.stdin_data) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe.read, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write, 1);
    posix_spawn_file_actions_adddup2(&actions, options.merge_stderr ? out_pipe.write : err_pipe.write, 2);
    if (options.working_directory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
    }

    // The child starts with no blocked and no ignored signals, whatever this
    // process has set up for itself (SIGPIPE, SIGINT ...).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> argv;
    for (auto& arg : options.argv) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);

    // Our copies of the child's ends.
    if (out_pipe.write >= 0) ::close(out_pipe.write);
    if (err_pipe.write >= 0) ::close(err_pipe.write);
    if (in_pipe.read >= 0) ::close(in_pipe.read);
    if (rc != 0) {
        if (out_pipe.read >= 0) ::close(out_pipe.read);
        if (err_pipe.read >= 0) ::close(err_pipe.read);
        if (in_pipe.write >= 0) ::close(in_pipe.write);
        throw_errno(rc, "无法启动 " + options.argv.front());
    }

    impl->pid = pid;
    impl->group = options.new_process_group;
    if (impl->group) {
        register_group(pid);
    }
    impl->out.assign(out_pipe.read);
    if (err_pipe.read >= 0) {
        impl->err.assign(err_pipe.read);
        impl->stderr_done = false;
        impl->start_stderr_reader();
    }
    if (in_pipe.write >= 0) {
        ::fcntl(in_pipe.write, F_SETFL, ::fcntl(in_pipe.write, F_GETFL) | O_NONBLOCK);
        impl->in.assign(in_pipe.write);
        impl->start_stdin_writer(std::move(*options.stdin_data));
    }
    if (const int pidfd = open_pidfd(pid); pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        impl->exit_watch.assign(pidfd);
    }
    impl->start_exit_watch();
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Whether setpriv (util-linux) can give a program a parent-death signal;
// asked once, since an old one does not know the option.
bool setpriv_has_pdeathsig() {
    static const bool known = [] {
        if (::access(kSetpriv, X_OK) != 0) {
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {kSetpriv, "--pdeathsig", "TERM", "--", "/bin/true", nullptr};
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, kSetpriv, &actions, nullptr, const_cast<char* const*>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return false;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return known;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn_shell(const asio::any_io_executor& executor,
                                                        const std::string& line) {
    ProcessOptions options;
    // The shell gets SIGTERM when the program dies, even of SIGKILL.
    if (setpriv_has_pdeathsig()) {
        options.argv = {kSetpriv, "--pdeathsig", "TERM", "--", "/bin/sh", "-c", line};
    } else {
        options.argv = {"/bin/sh", "-c", line};
    }
    options.new_process_group = true;
    return spawn(executor, std::move(options));
}

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    std::error_code ignored;
    // A job the child left behind keeps writing into pipes that are read
    // (and dropped) until it ends: closing them would kill it with SIGPIPE.
    if (!impl_->discarding) {
        impl_->out.close(ignored);
        impl_->err.close(ignored);
    }
    impl_->in.close(ignored);
    impl_->exit_watch.close(ignored);
    impl_->poll_timer.cancel();
}

pid_t ChildProcess::pid() const { return impl_->pid; }

asio::awaitable<std::optional<std::string>> ChildProcess::read_line(size_t max_piece) {
    Impl& p = *impl_;
    // Unread output is out_buffer[out_pos...]; taking a line only moves
    // out_pos, so a chunk holding thousands of short lines costs no copying.
    auto take = [&p](size_t length) {
        std::string piece = p.out_buffer.substr(p.out_pos, length);
        p.out_pos += length;
        return piece;
    };
    size_t scanned = p.out_pos;
    for (;;) {
        const size_t nl = p.out_buffer.find('\n', scanned);
        const size_t pending = p.out_buffer.size() - p.out_pos;
        if (nl != std::string::npos && nl - p.out_pos < max_piece) {
            co_return take(nl + 1 - p.out_pos);
        }
        if (pending >= max_piece) {
            // A very long line goes out in parts, never split inside a
            // character or between CR and LF.
            const std::string_view head = std::string_view(p.out_buffer).substr(p.out_pos, max_piece);
            size_t cut = utf8_complete_prefix(head);
            if (cut > 1 && head[cut - 1] == '\r') {
                --cut;
            }
            co_return take(cut == 0 ? max_piece : cut);
        }
        if (p.out_eof) {
            if (pending == 0) {
                co_return std::nullopt;
            }
            co_return take(pending);
        }
        // Drop what was taken before reading more.
        p.out_buffer.erase(0, p.out_pos);
        p.out_pos = 0;
        scanned = p.out_buffer.size();
        if (p.reaped) {
            p.drain_after_exit();
            continue;
        }
        p.out_reading = true;
        auto [ec, n] = co_await p.out.async_read_some(asio::buffer(p.out_chunk),
                                                      asio::experimental::as_tuple(asio::use_awaitable));
        p.out_reading = false;
        co_await throw_if_cancelled();
        p.out_buffer.append(p.out_chunk.data(), n);
        // Cut short by the exit: the next round drains the pipe.
        if (ec && !(ec == asio::error::operation_aborted && p.reaped)) {
            p.out_eof = true;
        }
    }
}

const std::string& ChildProcess::stderr_text() const { return impl_->stderr_text; }

asio::awaitable<std::string> ChildProcess::read_stderr(std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!impl_->stderr_done) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            break;
        }
        co_await impl_->stderr_event.wait_for(left);
    }
    co_return impl_->stderr_text;
}

asio::awaitable<int> ChildProcess::wait() {
    while (!impl_->try_reap()) {
        co_await impl_->exit_event.wait();
    }
    co_return impl_->code;
}

asio::awaitable<std::optional<int>> ChildProcess::wait_for(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->try_reap()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            co_return std::nullopt;
        }
        co_await impl_->exit_event.wait_for(left);
    }
    co_return impl_->code;
}

bool ChildProcess::exited() const { return impl_->try_reap(); }

std::optional<int> ChildProcess::exit_code() const {
    return impl_->try_reap() ? std::optional<int>(impl_->code) : std::nullopt;
}

void ChildProcess::terminate() {
    if (impl_->reaped && !impl_->group) {
        return;
    }
    ::kill(impl_->group ? -impl_->pid : impl_->pid, SIGTERM);
}

void ChildProcess::kill() {
    if (impl_->reaped && !impl_->group) {
        return;
    }
    ::kill(impl_->group ? -impl_->pid : impl_->pid, SIGKILL);
}

bool ChildProcess::running() const {
    if (impl_->group) {
        return process_group_alive(impl_->pid);
    }
    return !impl_->try_reap();
}

bool process_group_alive(pid_t pgid) {
    // /proc/<pid>/stat: "pid (comm) state ppid pgrp ..."; comm may hold
    // blanks and parentheses, so parse from the last ')'.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(it->path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) {
            continue;
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z' && state != 'X') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> find_program(std::string_view word) {
    auto executable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (word.empty()) {
        return std::nullopt;
    }
    if (word.find('/') != std::string_view::npos) {
        std::string path(word);
        return executable(path) ? std::optional<std::string>(path) : std::nullopt;
    }
    std::string search;
    if (const char* env = std::getenv("PATH")) {
        search = env;
    } else {
        const size_t n = ::confstr(_CS_PATH, nullptr, 0);
        search.resize(n > 0 ? n - 1 : 0);
        if (n > 0) {
            ::confstr(_CS_PATH, search.data(), n);
        }
    }
    size_t start = 0;
    while (start <= search.size()) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) {
            end = search.size();
        }
        std::string dir = search.substr(start, end - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(word);
        if (executable(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace mrn::core
