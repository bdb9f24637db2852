#include "deploy/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/async.h"
#include "core/fs.h"
#include "core/process.h"
#include "core/text.h"

namespace mrn::deploy {

namespace {

constexpr size_t MAX_OUTPUT = size_t{1} << 20;

}  // namespace

namespace {

std::string octal(mode_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(mode & 07777));
    return buf;
}

}  // namespace

CommandOptions install_text_as_root(const std::filesystem::path& to, std::string text, mode_t mode) {
    return with_input(as_root(cmd("install", "-T", "-m", octal(mode), "--", "/dev/stdin", to.string())),
                      std::move(text));
}

CommandOptions copy_file_as_root(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
    return as_root(cmd("install", "-T", "-m", octal(mode), "--", from.string(), to.string()));
}

mode_t framework_file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "无法读取文件信息 " + path.string());
    }
    if (S_ISLNK(st.st_mode)) {
        throw core::UnsuitableFile("是符号链接，拒绝写入: " + path.string());
    }
    if (!S_ISREG(st.st_mode)) {
        throw core::UnsuitableFile("不是普通文件，拒绝写入: " + path.string());
    }
    return st.st_mode & 07777;
}

std::string command_text(std::string_view bytes) {
    return std::string(core::strip_white_space(core::drop_invalid_utf8(bytes)));
}

asio::awaitable<void> stop_child(core::ChildProcess& child) {
    const core::StopResult stopped = co_await core::stop_process_group(child);
    (void)stopped;
}

asio::awaitable<CommandResult> run_command(CommandOptions options) {
    core::ProcessOptions process;
    process.argv = std::move(options.argv);
    process.stdin_data = std::move(options.input);
    process.merge_stderr = options.merge_error;
    process.working_directory = std::move(options.working_directory);
    process.new_process_group = true;
    auto child = core::ChildProcess::spawn(co_await asio::this_coro::executor, std::move(process));
    auto ran = co_await core::capture([](core::ChildProcess& c) -> asio::awaitable<CommandResult> {
        CommandResult result;
        while (auto piece = co_await c.read_line()) {
            result.output += *piece;
            // A chatty command keeps its newest output only.
            if (result.output.size() > MAX_OUTPUT) {
                // Drops the oldest bytes: at 1048586 bytes the first 10 go and 1048576 stay. The
                // cut can split a UTF-8 character, whose remains command_text drops.
                result.output.erase(0, result.output.size() - MAX_OUTPUT);
            }
        }
        result.exit_code = co_await c.wait();
        result.error = co_await c.read_stderr();
        co_return result;
    }(*child));
    if (!ran.ok()) {
        // A cancelled coroutine throws again at its next co_await, so without this line stop_child
        // could not wait for the child.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await stop_child(*child);
        std::rethrow_exception(ran.error);
    }
    co_return std::move(*ran.value);
}

SleepFn real_sleep() {
    return [](std::chrono::milliseconds duration) { return core::sleep_for(duration); };
}

}  // namespace mrn::deploy
