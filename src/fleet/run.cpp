#include "fleet/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <cstdlib>
#include <memory>

#include "core/async.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "log/manager.h"

extern char** environ;

namespace mrn::fleet {

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

log::Logger& logger() { return log::get_logger("fleet"); }

// How much of Ansible's own output is kept.
constexpr size_t kMaxAnsibleOutput = 64 * 1024;

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        env.emplace_back(*e);
    }
    return env;
}

// A private directory, removed with what it holds.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mrn-fleet-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            throw FleetError("无法创建临时目录: " + std::string(std::strerror(errno)));
        }
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Captured {
    int code = 0;
    std::string out;
    std::string err;
};

// Runs a short Ansible command and gives its exit status and output.
asio::awaitable<Captured> capture_command(std::vector<std::string> argv) {
    core::ProcessOptions options;
    options.argv = std::move(argv);
    options.new_process_group = true;
    options.without_terminal = true;
    std::vector<std::string> env = current_environment();
    env.emplace_back("ANSIBLE_NOCOLOR=1");
    options.environment = std::move(env);
    std::unique_ptr<core::ChildProcess> child;
    try {
        child = core::ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
    } catch (const std::system_error& e) {
        throw FleetError(std::string(NO_ANSIBLE_TEXT) + "：" + e.what());
    }
    Captured captured;
    auto read = co_await core::capture([](core::ChildProcess& c, Captured& into) -> asio::awaitable<void> {
        while (auto line = co_await c.read_line()) {
            if (into.out.size() < (size_t{4} << 20)) {
                into.out += *line;
            }
        }
        into.code = co_await c.wait();
        into.err = co_await c.read_stderr();
    }(*child, captured));
    if (!read.ok()) {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await core::stop_process_group(*child, 3s);
        read.rethrow_if_failed();
    }
    co_return captured;
}

// The lines of Ansible's error output that say something, without its
// warnings about patterns (which a fleet line reports itself).
std::string ansible_error_text(const std::string& err) {
    std::string out;
    for (std::string_view rest = err; !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = core::strip(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.starts_with("[WARNING]: Could not match supplied host pattern") ||
            line.starts_with("[WARNING]: No hosts matched")) {
            continue;
        }
        out += std::string(line) + "\n";
    }
    return core::clip_text_tail(core::drop_invalid_utf8(out), 4096);
}

// Whatever ended the run's output: collected, and a wake-up when it ended.
struct Collected {
    explicit Collected(const asio::any_io_executor& executor) : ended(executor) {}
    std::string text;
    bool done = false;
    core::Event ended;
};

asio::awaitable<void> collect(std::shared_ptr<core::ChildProcess> child, std::shared_ptr<Collected> into) {
    auto read = co_await core::capture([](core::ChildProcess& c, Collected& out) -> asio::awaitable<void> {
        while (auto line = co_await c.read_line(64 * 1024)) {
            out.text += *line;
            if (out.text.size() > 2 * kMaxAnsibleOutput) {
                out.text = core::clip_text_tail(out.text, kMaxAnsibleOutput);
            }
        }
    }(*child, *into));
    into->done = true;
    into->ended.notify();
}

// Takes the complete lines of `buffer` as events.
bool take_events(std::string& buffer, Board& board) {
    bool any = false;
    size_t start = 0;
    for (size_t end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
        const std::string_view line(buffer.data() + start, end - start);
        if (auto event = parse_event(line)) {
            any = board.apply(*event, std::chrono::steady_clock::now()) || any;
        } else if (!core::strip(line).empty()) {
            logger().warning("回调插件的输出无法识别: %s", std::string(core::first_chars(line, 200)));
        }
        start = end + 1;
    }
    buffer.erase(0, start);
    return any;
}

asio::awaitable<void> read_events(asio::posix::stream_descriptor& events, Board& board,
                                  const std::function<asio::awaitable<void>()>& changed) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer tick(executor);
    std::string buffer;
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        tick.expires_after(1s);
        auto got =
            co_await (events.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable)) ||
                      tick.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
        co_await core::throw_if_cancelled();
        if (got.index() == 1) {
            co_await changed();
            continue;
        }
        const auto [ec, n] = std::get<0>(got);
        if (ec) {
            break;  // the end: Ansible has closed its descriptor
        }
        buffer.append(chunk.data(), n);
        if (buffer.size() > (size_t{8} << 20) && buffer.find('\n') == std::string::npos) {
            logger().warning("回调插件的一行过长，已丢弃");
            buffer.clear();
        }
        if (take_events(buffer, board)) {
            co_await changed();
        }
    }
}

// What is left in the pipe once Ansible has ended, without waiting.
void drain_events(int fd, Board& board) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::string buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        take_events(buffer, board);
    }
}

}  // namespace

bool ansible_installed() { return core::find_program("ansible").has_value(); }

std::filesystem::path plugin_dir() {
    if (const char* dir = std::getenv("MRN_FLEET_PLUGIN_DIR"); dir && *dir) {
        return dir;
    }
    return core::data_dir() / "ansible" / "callback_plugins";
}

asio::awaitable<std::vector<std::string>> resolve(const Settings& settings, std::string pattern) {
    const Captured listed = co_await capture_command(list_hosts_argv(settings, pattern));
    if (listed.code != 0) {
        const std::string why = ansible_error_text(listed.err);
        throw FleetError("无法解析主机模式 " + pattern + "：" +
                         (why.empty() ? "ansible 退出码 " + std::to_string(listed.code) : why));
    }
    std::vector<std::string> hosts = parse_list_hosts(listed.out);
    if (hosts.empty()) {
        throw FleetError(std::string(NO_HOSTS_TEXT) + "：" + pattern);
    }
    co_return hosts;
}

asio::awaitable<std::string> graph(const Settings& settings, std::vector<std::string> hosts) {
    const Captured graphed = co_await capture_command(graph_argv(settings));
    if (graphed.code != 0) {
        co_return std::string();
    }
    co_return filter_graph(graphed.out, hosts);
}

asio::awaitable<RunEnd> run(const Settings& settings, std::string pattern, std::string line, Board& board,
                            std::function<asio::awaitable<void>()> changed) {
    auto executor = co_await asio::this_coro::executor;
    TempDir dir;
    const std::filesystem::path vars = dir.path() / "line.yml";
    core::create_private_file(vars, vars_file_text(remote_command(line, settings.host_timeout)));

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw FleetError("无法创建管道: " + std::string(std::strerror(errno)));
    }
    core::ProcessOptions options;
    options.argv = run_argv(settings, pattern, vars.string());
    options.merge_stderr = true;
    options.new_process_group = true;
    options.without_terminal = true;
    options.environment = run_environment(current_environment(), plugin_dir().string(), 3);
    options.descriptor_3 = fds[1];
    std::shared_ptr<core::ChildProcess> child;
    try {
        child = core::ChildProcess::spawn(executor, std::move(options));
    } catch (const std::system_error& e) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw FleetError(std::string(NO_ANSIBLE_TEXT) + "：" + e.what());
    }
    ::close(fds[1]);
    logger().info("批量执行: ansible %s (%d 台主机, 进程组 %d)", pattern, static_cast<int>(board.hosts().size()),
                  static_cast<int>(child->pid()));
    asio::posix::stream_descriptor events(executor, fds[0]);
    auto collected = std::make_shared<Collected>(executor);
    asio::co_spawn(executor, collect(child, collected), asio::detached);

    RunEnd end;
    auto reading = co_await core::capture(read_events(events, board, changed));
    if (!reading.ok()) {
        end.interrupted = reading.cancelled();
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        logger().info("批量执行被中断，正在停止 ansible (进程组 %d)", static_cast<int>(child->pid()));
        // The ladder: SIGINT (Ansible's own interrupt), SIGTERM, SIGKILL.
        ::kill(-child->pid(), SIGINT);
        const auto stopped = co_await child->wait_for(3s);
        if (!stopped || child->running()) {
            co_await core::stop_process_group(*child, 3s);
        }
    }
    end.exit_code = co_await child->wait();
    drain_events(events.native_handle(), board);
    if (!collected->done) {
        co_await collected->ended.wait_for(2s);
    }
    end.ansible_output = core::clip_text_tail(core::drop_invalid_utf8(collected->text), kMaxAnsibleOutput);
    if (end.interrupted) {
        board.finish_rest(State::cancelled, CANCELLED_TEXT);
    } else if (!reading.ok()) {
        board.finish_rest(State::failed, "批量执行出错");
        co_await changed();
        reading.rethrow_if_failed();
    } else {
        const std::string why = ansible_error_text(end.ansible_output);
        board.finish_rest(State::failed,
                          why.empty() ? "Ansible 没有给出结果（退出码 " + std::to_string(end.exit_code) + "）" : why);
    }
    logger().info("批量执行结束: ansible 退出码 %d", end.exit_code);
    co_await changed();
    co_return end;
}

}  // namespace mrn::fleet
