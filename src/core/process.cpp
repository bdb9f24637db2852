#include "core/process.h"

#include <functional>

#include "core/async.h"
#include "core/spawn.h"
#include "core/text.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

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

// A pipe whose ends are closed with it, unless they were handed over.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() = default;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() {
        close_end(read);
        close_end(write);
    }
    void open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw_errno(errno, "无法创建管道");
        }
        read = fds[0];
        write = fds[1];
    }
    static void close_end(int& fd) {
        if (fd >= 0) {
            ::close(fd);
        }
        fd = -1;
    }
    // Hands an end over: it is no longer closed here.
    static int take(int& fd) {
        const int taken = fd;
        fd = -1;
        return taken;
    }
};

// The pipes of a child's standard streams, as its options ask for them.
struct ChildPipes {
    explicit ChildPipes(const ProcessOptions& options) {
        out.open();
        if (!options.merge_stderr) {
            err.open();
        }
        if (options.stdin_data) {
            in.open();
        }
    }
    // After the spawn: our copies of the child's ends.
    void close_child_ends() {
        Pipe::close_end(out.write);
        Pipe::close_end(err.write);
        Pipe::close_end(in.read);
    }
    Pipe out;
    Pipe err;
    Pipe in;
};

}  // namespace

struct ChildProcess::Impl : std::enable_shared_from_this<ChildProcess::Impl> {
    Impl(const asio::any_io_executor& ex, size_t limit)
        : executor(ex),
          out(ex),
          err(ex),
          in(ex),
          exit_watch(ex),
          poll_timer(ex),
          exit_event(ex),
          stderr_event(ex),
          stderr_limit(limit) {}

    ~Impl() {
        if (group && pid > 0) {
            unregister_child_group(pid);
        }
        if (!reaped && pid > 0) {
            // Never leave a zombie: reap it if it is already gone.
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
        }
    }

    void start_stderr_reader();
    void collect_stderr(const char* data, size_t n);
    void start_stdin_writer(std::string data);
    void start_exit_watch();
    bool try_reap();
    // After the child's exit: takes what its output pipe holds now; what
    // processes it left behind (background jobs) write later is read and
    // dropped, so that they never block on a full pipe.
    void drain_after_exit();
    // Reads and drops what arrives on the output pipe until it ends.
    void start_discarding();
    // The same for standard error, once nobody reads it any more: its
    // reader (which holds this weakly) stops, and this lives on until the
    // pipe ends.
    void start_discarding_stderr();
    // Reads and drops what arrives on `pipe` until it ends, then closes it;
    // `active` is set meanwhile.
    void discard_until_end(asio::posix::stream_descriptor& pipe, bool& active);

    // Interleaved reading (ProcessOptions::interleave_stderr).
    void start_out_reader();
    void push_arrival(bool is_err, const char* data, size_t n);
    // No more pieces come from this stream.
    void end_arrivals(bool is_err);
    // Readers that stopped at the queue's limit read again.
    void resume_readers(bool always);
    // After the exit: takes what both pipes hold now and ends the pieces
    // (see drain_after_exit()). False, with nothing done, while a read is
    // still under way: it is cancelled, and its bytes, which come first,
    // must be handled before.
    bool finish_arrivals_after_exit();
    std::optional<OutputPiece> take_piece(size_t max_piece);
    // Whether an arrival of the stream is queued behind the first one.
    [[nodiscard]] bool more_queued(bool is_err) const;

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
    bool discarding_err = false;

    std::string stderr_text;
    size_t stderr_limit;
    bool stderr_done = true;
    bool err_reading = false;  // a read of standard error waits
    std::array<char, 16384> err_chunk{};

    bool reaped = false;
    int code = 0;

    // What both pipes delivered, in the order the reads completed; a read
    // that continues the last arrival of its stream is added to it.
    struct Arrival {
        bool is_err = false;
        std::string data;
        size_t pos = 0;  // taken so far
    };
    // Unread bytes past which the pipes are read no further until pieces
    // are taken (the child then waits, as it does for read_line()).
    static constexpr size_t kQueueLimit = size_t{256} << 10;
    bool interleave = false;
    std::deque<Arrival> arrivals;
    size_t queued = 0;
    bool stream_ended[2] = {false, false};  // [0] standard output, [1] standard error
    bool reader_paused[2] = {false, false};
    // The start of a character (or a CR) whose rest has not come yet, held
    // back when the other stream's piece went out first.
    std::string carry[2];
    bool drained = false;
    Event arrival_event{executor};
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
    if (interleave) {
        arrival_event.notify();
    }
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
        start_discarding();
    }
}

void ChildProcess::Impl::start_discarding() { discard_until_end(out, discarding); }

void ChildProcess::Impl::start_discarding_stderr() {
    std::error_code ignored;
    err.cancel(ignored);
    discard_until_end(err, discarding_err);
}

namespace {

// The handler of one read of a pipe whose bytes are dropped: it reads again
// until the pipe ends. It holds the process's state, so that lives as long
// as a read waits (and no longer: a loop that ends drops the handler).
struct Discarder {
    std::shared_ptr<void> owner;
    asio::posix::stream_descriptor* pipe;
    bool* active;
    std::shared_ptr<std::array<char, 16384>> buffer;

    void operator()(const std::error_code& e, size_t) {
        if (!e) {
            asio::posix::stream_descriptor& p = *pipe;
            auto& b = *buffer;
            p.async_read_some(asio::buffer(b), std::move(*this));
            return;
        }
        std::error_code ignored;
        pipe->close(ignored);
        *active = false;
    }
};

}  // namespace

void ChildProcess::Impl::discard_until_end(asio::posix::stream_descriptor& pipe, bool& active) {
    active = true;
    std::error_code ec;
    pipe.non_blocking(false, ec);
    auto buffer = std::make_shared<std::array<char, 16384>>();
    auto& b = *buffer;
    pipe.async_read_some(asio::buffer(b), Discarder{shared_from_this(), &pipe, &active, std::move(buffer)});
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
    err_reading = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    err.async_read_some(asio::buffer(err_chunk), [weak](const std::error_code& ec, size_t n) {
        auto self = weak.lock();
        if (!self || self->discarding_err) {
            return;  // (a read that had ended as the pipe was handed to the discarder)
        }
        self->err_reading = false;
        if (n > 0) {
            self->collect_stderr(self->err_chunk.data(), n);
        }
        if (ec == asio::error::operation_aborted && self->interleave && !self->drained) {
            self->arrival_event.notify();  // cancelled by the exit: the pipe is drained next
            return;
        }
        if (ec) {
            self->stderr_done = true;
            self->stderr_event.notify();
            if (self->interleave) {
                self->end_arrivals(true);
            }
            return;
        }
        if (self->interleave && !self->stream_ended[1] && self->queued >= kQueueLimit) {
            self->reader_paused[1] = true;
            return;
        }
        if (self->interleave && self->reaped && !self->drained) {
            self->arrival_event.notify();  // the pipe is drained next
            return;
        }
        self->start_stderr_reader();
    });
}

void ChildProcess::Impl::collect_stderr(const char* data, size_t n) {
    stderr_text.append(data, n);
    if (stderr_text.size() > stderr_limit) {
        stderr_text.erase(0, stderr_text.size() - stderr_limit);
    }
    if (interleave && !stream_ended[1]) {
        push_arrival(true, data, n);
    }
}

void ChildProcess::Impl::start_out_reader() {
    out_reading = true;
    std::weak_ptr<Impl> weak = shared_from_this();
    out.async_read_some(asio::buffer(out_chunk), [weak](const std::error_code& ec, size_t n) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->out_reading = false;
        if (self->stream_ended[0]) {
            return;  // the pipe was drained after the exit
        }
        if (n > 0) {
            self->push_arrival(false, self->out_chunk.data(), n);
        }
        if (ec == asio::error::operation_aborted) {
            self->arrival_event.notify();  // the exit cancelled it: the pipe is drained next
            return;
        }
        if (ec) {
            self->end_arrivals(false);
            return;
        }
        if (self->queued >= kQueueLimit) {
            self->reader_paused[0] = true;
            return;
        }
        if (self->reaped && !self->drained) {
            self->arrival_event.notify();  // the pipe is drained next
            return;
        }
        self->start_out_reader();
    });
}

void ChildProcess::Impl::push_arrival(bool is_err, const char* data, size_t n) {
    std::string& held = carry[is_err];
    if (!arrivals.empty() && arrivals.back().is_err == is_err && held.empty()) {
        arrivals.back().data.append(data, n);
        queued += n;
    } else {
        Arrival a;
        a.is_err = is_err;
        a.data = std::move(held);
        held.clear();
        a.data.append(data, n);
        queued += a.data.size();
        arrivals.push_back(std::move(a));
    }
    arrival_event.notify();
}

void ChildProcess::Impl::end_arrivals(bool is_err) {
    if (stream_ended[is_err]) {
        return;
    }
    stream_ended[is_err] = true;
    if (!carry[is_err].empty()) {
        Arrival a;
        a.is_err = is_err;
        a.data = std::move(carry[is_err]);
        carry[is_err].clear();
        queued += a.data.size();
        arrivals.push_back(std::move(a));
    }
    arrival_event.notify();
}

void ChildProcess::Impl::resume_readers(bool always) {
    if (!always && queued >= kQueueLimit) {
        return;
    }
    if (reader_paused[0] && !stream_ended[0]) {
        reader_paused[0] = false;
        start_out_reader();
    }
    if (reader_paused[1] && !stream_ended[1]) {
        reader_paused[1] = false;
        start_stderr_reader();
    }
}

bool ChildProcess::Impl::finish_arrivals_after_exit() {
    if (out_reading || err_reading) {
        std::error_code ignored;
        if (out_reading) {
            out.cancel(ignored);
        }
        if (err_reading) {
            err.cancel(ignored);
        }
        return false;
    }
    drained = true;
    // A job the child left running may keep writing: take at most this
    // much of each pipe now.
    constexpr size_t kDrainLimit = size_t{4} << 20;
    if (!stream_ended[0]) {
        std::error_code ec;
        out.cancel(ec);
        out.non_blocking(true, ec);
        ec.clear();
        size_t taken = 0;
        while (!ec && taken < kDrainLimit) {
            const size_t n = out.read_some(asio::buffer(out_chunk), ec);
            push_arrival(false, out_chunk.data(), n);
            taken += n;
        }
        const bool open = !ec || ec == asio::error::would_block || ec == asio::error::try_again;
        end_arrivals(false);
        if (open) {
            start_discarding();
        }
    }
    if (!stream_ended[1]) {
        std::error_code ec;
        err.non_blocking(true, ec);
        ec.clear();
        size_t taken = 0;
        while (!ec && taken < kDrainLimit) {
            const size_t n = err.read_some(asio::buffer(err_chunk), ec);
            collect_stderr(err_chunk.data(), n);
            taken += n;
        }
        const bool open = !ec || ec == asio::error::would_block || ec == asio::error::try_again;
        std::error_code ignored;
        err.non_blocking(false, ignored);
        end_arrivals(true);
        if (!open) {
            stderr_done = true;
            stderr_event.notify();
        } else {
            // Standard error is still collected for read_stderr().
            reader_paused[1] = false;
            start_stderr_reader();
        }
    }
    return true;
}

bool ChildProcess::Impl::more_queued(bool is_err) const {
    return std::any_of(arrivals.begin() + 1, arrivals.end(), [is_err](const Arrival& b) { return b.is_err == is_err; });
}

std::optional<OutputPiece> ChildProcess::Impl::take_piece(size_t max_piece) {
    while (!arrivals.empty()) {
        Arrival& a = arrivals.front();
        std::string_view rest = std::string_view(a.data).substr(a.pos);
        if (rest.empty()) {
            arrivals.pop_front();
            continue;
        }
        const size_t nl = rest.find('\n');
        size_t take = 0;
        if (nl != std::string_view::npos && nl < max_piece) {
            take = nl + 1;
        } else if (rest.size() >= max_piece) {
            // As read_line(): never inside a character or between CR and LF.
            const std::string_view head = rest.substr(0, max_piece);
            size_t cut = utf8_complete_prefix(head);
            if (cut > 1 && head[cut - 1] == '\r') {
                --cut;
            }
            take = cut == 0 ? max_piece : cut;
        } else if (stream_ended[a.is_err] && !more_queued(a.is_err)) {
            take = rest.size();
        } else if (arrivals.size() > 1) {
            // The other stream wrote while this line was under way: what
            // came of it goes first, but not half a character or a CR
            // whose LF may follow.
            size_t cut = utf8_complete_prefix(rest);
            if (cut > 0 && rest[cut - 1] == '\r') {
                --cut;
            }
            if (cut < rest.size()) {
                std::string tail(rest.substr(cut));
                a.data.resize(a.pos + cut);
                // The tail goes in front of the stream's next bytes: those
                // already queued, or else those of its next read.
                const auto later = std::find_if(arrivals.begin() + 1, arrivals.end(),
                                                [&a](const Arrival& b) { return b.is_err == a.is_err; });
                if (later != arrivals.end()) {
                    later->data.insert(later->pos, tail);
                } else {
                    queued -= tail.size();
                    carry[a.is_err] = std::move(tail);
                }
            }
            if (cut == 0) {
                arrivals.pop_front();
                continue;
            }
            take = cut;
        } else {
            return std::nullopt;  // the rest of the line is still to come
        }
        OutputPiece piece{a.data.substr(a.pos, take), a.is_err};
        a.pos += take;
        queued -= take;
        if (a.pos == a.data.size()) {
            arrivals.pop_front();
        } else if (a.pos >= 65536 && a.pos * 2 >= a.data.size()) {
            a.data.erase(0, a.pos);
            a.pos = 0;
        }
        return piece;
    }
    return std::nullopt;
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

namespace {

// Starts the child of `options` on `pipes`.
pid_t start_child(const ProcessOptions& options, const ChildPipes& pipes) {
    SpawnPlan plan;
    if (options.stdin_data) {
        plan.dup_to(pipes.in.read, 0);
    } else {
        plan.open_to(0, "/dev/null", O_RDONLY);
    }
    plan.dup_to(pipes.out.write, 1);
    plan.dup_to(options.merge_stderr ? pipes.out.write : pipes.err.write, 2);
    if (options.descriptor_3 >= 0) {
        plan.dup_to(options.descriptor_3, 3);
    }
    if (options.working_directory) {
        plan.change_directory(*options.working_directory);
    }
    plan.close_from(options.descriptor_3 >= 0 ? 4 : 3);
    if (options.new_process_group && options.without_terminal) {
        plan.new_session();
    } else if (options.new_process_group) {
        plan.new_process_group();
    }
    return plan.spawn(options.argv, options.environment ? &*options.environment : nullptr);
}

// The running child `pid` becomes `impl`'s, with our ends of its pipes.
void adopt(ChildProcess::Impl& impl, pid_t pid, ChildPipes& pipes, ProcessOptions& options) {
    impl.pid = pid;
    impl.group = options.new_process_group;
    if (impl.group) {
        register_child_group(pid);
    }
    impl.out.assign(Pipe::take(pipes.out.read));
    impl.interleave = options.interleave_stderr && pipes.err.read >= 0;
    if (pipes.err.read >= 0) {
        impl.err.assign(Pipe::take(pipes.err.read));
        impl.stderr_done = false;
        impl.start_stderr_reader();
    }
    if (impl.interleave) {
        impl.start_out_reader();
    }
    if (pipes.in.write >= 0) {
        const int fd = Pipe::take(pipes.in.write);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        impl.in.assign(fd);
        impl.start_stdin_writer(std::move(*options.stdin_data));
    }
    if (const int pidfd = open_pidfd(pid); pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        impl.exit_watch.assign(pidfd);
    }
    impl.start_exit_watch();
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(const asio::any_io_executor& executor, ProcessOptions options) {
    if (options.argv.empty()) {
        throw std::system_error(EINVAL, std::generic_category(), "没有要启动的程序");
    }
    auto impl = std::make_shared<Impl>(executor, options.stderr_limit);
    ChildPipes pipes(options);
    const pid_t pid = start_child(options, pipes);
    pipes.close_child_ends();
    adopt(*impl, pid, pipes, options);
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
        SpawnPlan plan;
        plan.open_to(0, "/dev/null", O_RDONLY).open_to(1, "/dev/null", O_WRONLY).open_to(2, "/dev/null", O_WRONLY);
        pid_t pid = -1;
        try {
            pid = plan.spawn({kSetpriv, "--pdeathsig", "TERM", "--", "/bin/true"});
        } catch (const std::system_error&) {
            return false;
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return known;
}

}  // namespace

namespace {

// The argument vector of the shell that runs the user's line; it gets
// SIGTERM should this program die, where setpriv can arrange that.
std::vector<std::string> shell_argv(const std::string& line) {
    if (setpriv_has_pdeathsig()) {
        return {kSetpriv, "--pdeathsig", "TERM", "--", "/bin/sh", "-c", line};
    }
    return {"/bin/sh", "-c", line};
}

// Calls `fn` with SIGTTOU blocked: a process outside the terminal's
// foreground group may then change the foreground group and the modes
// instead of being stopped.
template <class Fn>
int without_sigttou(Fn fn) {
    sigset_t block;
    sigset_t old;
    sigemptyset(&block);
    sigaddset(&block, SIGTTOU);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    const int rc = fn();
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return rc;
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status); }

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn_shell(const asio::any_io_executor& executor, const std::string& line,
                                                        bool interleave_stderr, ShellContext context) {
    ProcessOptions options;
    options.interleave_stderr = interleave_stderr;
    options.working_directory = std::move(context.working_directory);
    options.environment = std::move(context.environment);
    options.descriptor_3 = context.descriptor_3;
    // The shell gets SIGTERM when the program dies, even of SIGKILL.
    options.argv = shell_argv(line);
    options.new_process_group = true;
    options.without_terminal = true;
    return spawn(executor, std::move(options));
}

ChildProcess::ChildProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    std::error_code ignored;
    // A job the child left behind keeps writing into pipes that are read
    // (and dropped) until it ends: closing them would kill it with SIGPIPE,
    // each pipe on its own (a job whose output goes to a file still writes
    // its errors here).
    if (!impl_->discarding) {
        impl_->out.close(ignored);
    }
    if (!impl_->stderr_done && impl_->err.is_open()) {
        impl_->start_discarding_stderr();
    } else {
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

asio::awaitable<std::optional<OutputPiece>> ChildProcess::read_piece(size_t max_piece) {
    Impl& p = *impl_;
    if (!p.interleave) {
        // Standard error is not handed out: the pieces are standard output.
        auto line = co_await read_line(max_piece);
        if (!line) {
            co_return std::nullopt;
        }
        co_return OutputPiece{std::move(*line), false};
    }
    for (;;) {
        if (auto piece = p.take_piece(max_piece)) {
            p.resume_readers(false);
            co_return piece;
        }
        if (p.stream_ended[0] && p.stream_ended[1] && p.arrivals.empty()) {
            co_return std::nullopt;
        }
        if (p.reaped && !p.drained) {
            if (!p.finish_arrivals_after_exit()) {
                co_await p.arrival_event.wait();  // the cancelled reads end first
            }
            continue;
        }
        // Nothing whole to hand out: more must be read, limit or not.
        p.resume_readers(true);
        co_await p.arrival_event.wait();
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

namespace {

using Duration = std::chrono::steady_clock::duration;

// How long the ladder waits after SIGKILL, and how often it looks.
constexpr Duration kKillWait = std::chrono::seconds(2);
constexpr Duration kStopPoll = std::chrono::milliseconds(50);

// The stop ladder works on a Target with:
//   bool gone()              nothing of it runs any more
//   void signal(int)         SIGTERM or SIGKILL to all of it
//   awaitable pause(step)    waits at most `step`, less when it ends

// Waits until nothing of `target` runs any more, at most `limit`; whether so.
template <class Target>
asio::awaitable<bool> wait_until_gone(Target& target, Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!target.gone()) {
        const Duration left = deadline - std::chrono::steady_clock::now();
        if (left <= Duration::zero()) {
            co_return false;
        }
        co_await target.pause(std::min(left, kStopPoll));
    }
    co_return true;
}

// SIGTERM, at most `grace` for it to end, then `before_kill`, SIGKILL and
// at most kKillWait.
template <class Target>
asio::awaitable<StopResult> stop_ladder(Target& target, Duration grace, const std::function<void()>& before_kill) {
    if (target.gone()) {
        co_return StopResult::not_running;
    }
    target.signal(SIGTERM);
    // Results go to named locals: g++ 12 miscompiles co_await inside an if
    // condition.
    const bool terminated = co_await wait_until_gone(target, grace);
    if (terminated) {
        co_return StopResult::terminated;
    }
    if (before_kill) {
        before_kill();
    }
    target.signal(SIGKILL);
    const bool killed = co_await wait_until_gone(target, kKillWait);
    co_return killed ? StopResult::killed : StopResult::survived;
}

// A ChildProcess, with its group when it leads one.
struct ChildTarget {
    ChildProcess& child;

    [[nodiscard]] bool gone() const { return !child.running(); }
    void signal(int sig) const {
        if (sig == SIGKILL) {
            child.kill();
        } else {
            child.terminate();
        }
    }
    asio::awaitable<void> pause(Duration step) const {
        // The child's own exit wakes us at once; the rest of its group is
        // looked at every 50 ms. Once the child is gone, waiting for its exit
        // returns at once, so this sleeps instead (else the ladder would hold
        // the event loop, and the window, until the deadline).
        if (child.exited()) {
            co_await sleep_for(step);
        } else {
            const auto exited = co_await child.wait_for(step);
            (void)exited;
        }
    }
};

}  // namespace

asio::awaitable<StopResult> stop_process_group(ChildProcess& child, std::chrono::steady_clock::duration grace,
                                               std::function<void()> before_kill) {
    ChildTarget target{child};
    co_return co_await stop_ladder(target, grace, before_kill);
}

namespace {

// How long a command on the terminal has to end after SIGTERM.
constexpr Duration kForegroundGrace = std::chrono::seconds(2);

// Throws the user's text unless `terminal_fd` is our controlling terminal
// and we are in its foreground.
void check_terminal(int terminal_fd) {
    if (!::isatty(terminal_fd)) {
        throw std::runtime_error("没有可用的终端");
    }
    const pid_t foreground = ::tcgetpgrp(terminal_fd);
    if (foreground < 0) {
        throw std::runtime_error("终端不是本程序的控制终端，无法交给命令");
    }
    if (foreground != ::getpgrp()) {
        throw std::runtime_error("本程序不在终端的前台，无法把终端交给命令");
    }
}

// The terminal lent to a command: take_back() gives it back to our process
// group with the modes and status flags it had when lent.
class TerminalLoan {
public:
    explicit TerminalLoan(int fd) : fd_(fd), own_group_(::getpgrp()) {
        have_modes_ = ::tcgetattr(fd_, &modes_) == 0;
        // Our reader made the terminal non-blocking, and the child shares that
        // state: a shell's `read` would fail at once.
        status_flags_ = ::fcntl(fd_, F_GETFL);
        if (status_flags_ >= 0 && (status_flags_ & O_NONBLOCK) != 0) {
            ::fcntl(fd_, F_SETFL, status_flags_ & ~O_NONBLOCK);
        }
    }
    void hand_to(pid_t group) const {
        without_sigttou([&] { return ::tcsetpgrp(fd_, group); });
    }
    void take_back() const {
        without_sigttou([&] {
            ::tcsetpgrp(fd_, own_group_);
            // What the program left (raw mode, no echo) does not stay.
            return have_modes_ ? ::tcsetattr(fd_, TCSADRAIN, &modes_) : 0;
        });
        if (status_flags_ >= 0) {
            ::fcntl(fd_, F_SETFL, status_flags_);
        }
    }

private:
    int fd_;
    pid_t own_group_;
    struct termios modes_ {};
    bool have_modes_ = false;
    int status_flags_ = -1;
};

// Starts the shell for `line` on the terminal, leading a new process group.
pid_t start_on_terminal(const std::string& line, int terminal_fd, const ShellContext& context) {
    const std::vector<std::string> argv = shell_argv(line);
    SpawnPlan plan;
    for (int fd : {0, 1, 2}) {
        plan.dup_to(terminal_fd, fd);
    }
    if (context.descriptor_3 >= 0) {
        plan.dup_to(context.descriptor_3, 3);
    }
    if (context.working_directory) {
        plan.change_directory(*context.working_directory);
    }
    plan.close_from(context.descriptor_3 >= 0 ? 4 : 3);
    // The child takes the terminal for its new group before the program
    // starts (every signal is blocked while glibc prepares the child, so
    // SIGTTOU cannot stop it); we do the same, whichever runs first.
    plan.take_terminal(0);
    plan.new_process_group();
    try {
        return plan.spawn(argv, context.environment ? &*context.environment : nullptr);
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("无法在终端上启动命令: ") + std::strerror(e.code().value()));
    }
}

// Waits for the shell's exit and returns its status; a ctrl+z that stops it
// is told to `on_stop` and the shell goes on. `pid` becomes -1 once reaped.
asio::awaitable<int> wait_in_foreground(pid_t& pid, asio::signal_set& child_signals,
                                        const std::function<void()>& on_stop) {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
        if (r == pid && WIFSTOPPED(status)) {
            // ctrl+z: nobody here could bring it back, so it goes on.
            if (on_stop) {
                on_stop();
            }
            ::kill(-pid, SIGCONT);
            continue;
        }
        if (r == pid) {
            pid = -1;
            co_return exit_status(status);
        }
        if (r < 0 && errno != EINTR) {
            pid = -1;  // reaped elsewhere: nothing more to learn
            co_return -1;
        }
        co_await child_signals.async_wait(asio::use_awaitable);
    }
}

// The group of a command on the terminal, for the stop ladder; `leader` is
// reaped here (it becomes -1).
struct ForegroundTarget {
    pid_t group;
    pid_t& leader;

    [[nodiscard]] bool gone() const {
        if (leader > 0) {
            int status = 0;
            const pid_t r = ::waitpid(leader, &status, WNOHANG);
            if (r == leader || (r < 0 && errno != EINTR)) {
                leader = -1;
            }
        }
        return leader <= 0 && !process_group_alive(group);
    }
    void signal(int sig) const {
        ::kill(-group, sig);
        if (sig == SIGTERM) {
            ::kill(-group, SIGCONT);  // a stopped process would not act on it
        }
    }
    static asio::awaitable<void> pause(Duration step) { co_await sleep_for(step); }
};

}  // namespace

asio::awaitable<int> run_in_foreground(std::string line, int terminal_fd, std::function<void()> on_stop,
                                       ShellContext context) {
    const auto executor = co_await asio::this_coro::executor;
    check_terminal(terminal_fd);
    const TerminalLoan loan(terminal_fd);
    // Before the child exists, so that no stop or exit goes unnoticed.
    asio::signal_set child_signals(executor, SIGCHLD);
    pid_t pid = -1;
    try {
        pid = start_on_terminal(line, terminal_fd, context);
    } catch (...) {
        loan.take_back();
        throw;
    }
    loan.hand_to(pid);
    const pid_t group = pid;
    register_child_group(group);

    auto waited = co_await capture(wait_in_foreground(pid, child_signals, on_stop));
    if (!waited.ok()) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        ForegroundTarget target{group, pid};
        const StopResult stopped = co_await stop_ladder(target, kForegroundGrace, {});
        (void)stopped;
    }
    unregister_child_group(group);
    loan.take_back();
    waited.rethrow_if_failed();
    co_return *waited.value;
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

std::optional<std::string> find_program(std::string_view word) { return find_program(word, std::getenv("PATH"), {}); }

std::optional<std::string> find_program(std::string_view word, const char* path, const std::string& directory) {
    auto executable = [](const std::string& file) {
        struct stat st {};
        return ::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
    };
    // A relative name is read from `directory`, as the shell there reads it;
    // the found path is given as it was found.
    auto from_directory = [&directory](const std::string& file) {
        return directory.empty() || file.starts_with('/') ? file : directory + "/" + file;
    };
    if (word.empty()) {
        return std::nullopt;
    }
    if (word.find('/') != std::string_view::npos) {
        std::string file(word);
        return executable(from_directory(file)) ? std::optional<std::string>(file) : std::nullopt;
    }
    std::string search;
    if (path) {
        search = path;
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
        if (executable(from_directory(candidate))) {
            return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace mrn::core
