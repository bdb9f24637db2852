#include "tool/shell_session.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace mrn::tool {

namespace {

// What the shell runs after a tracked line: the line's status is kept, the
// directory and the exported environment go to descriptor 3 (the directory,
// a NUL, then `env -0`), and the shell exits with the line's status. The
// variable's name is unlikely to meet one of the user's.
constexpr std::string_view kReport =
    "\n__mrn_line_status=$?\n"
    "{ pwd; printf '\\0'; env -0; } >&3 2>/dev/null\n"
    "exit $__mrn_line_status\n";

// A report of more than this is not read (an environment is far smaller).
constexpr size_t kMaxReport = size_t{8} << 20;

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string current_directory() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    return ec ? std::string("/") : dir.string();
}

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        out.emplace_back(*e);
    }
    return out;
}

// Reads all of `fd` from its start; nothing when it cannot be read.
std::optional<std::string> read_all(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxReport) return std::nullopt;
    }
    return data;
}

}  // namespace

ShellSession::ShellSession() : ShellSession(current_directory(), current_environment()) {}

ShellSession::ShellSession(std::string directory, std::vector<std::string> environment)
    : directory_(std::move(directory)), environment_(std::move(environment)) {}

std::optional<std::string> ShellSession::variable(std::string_view name) const {
    for (const auto& entry : environment_) {
        if (name_of(entry) == name && entry.size() > name.size()) {
            return entry.substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::optional<std::string> ShellSession::find_program(std::string_view word) const {
    const auto path = variable("PATH");
    return core::find_program(word, path ? path->c_str() : nullptr, directory_);
}

void ShellSession::set(std::string_view name, const std::string& value) {
    std::string entry = std::string(name) + "=" + value;
    for (auto& e : environment_) {
        if (name_of(e) == name) {
            e = std::move(entry);
            return;
        }
    }
    environment_.push_back(std::move(entry));
}

ShellSession::Run::Run(Run&& other) noexcept
    : script_(std::move(other.script_)),
      directory_(std::move(other.directory_)),
      environment_(std::move(other.environment_)),
      report_(std::exchange(other.report_, -1)) {}

ShellSession::Run::~Run() {
    if (report_ >= 0) {
        ::close(report_);
    }
}

core::ShellContext ShellSession::Run::context() const {
    core::ShellContext context;
    context.working_directory = directory_;
    context.environment = environment_;
    context.descriptor_3 = report_;
    return context;
}

ShellSession::Run ShellSession::prepare(const std::string& line, bool track) const {
    Run run;
    run.directory_ = directory_;
    run.environment_ = environment_;
    if (!track) {
        run.script_ = line;
        return run;
    }
    // An anonymous file: nothing is left on disk, and a large report never
    // blocks the shell as a pipe would.
    run.report_ = ::memfd_create("mrn-shell-state", MFD_CLOEXEC);
    if (run.report_ < 0) {
        throw std::system_error(errno, std::generic_category(), "无法准备命令的工作目录记录");
    }
    run.script_ = line + std::string(kReport);
    return run;
}

std::string_view ShellSession::user_line(std::string_view script) {
    if (script.ends_with(kReport)) {
        script.remove_suffix(kReport.size());
    }
    return script;
}

bool ShellSession::finish(const Run& run) {
    if (run.report_ < 0) {
        return false;
    }
    const auto report = read_all(run.report_);
    const size_t end_of_directory = report ? report->find('\0') : std::string::npos;
    if (!report || end_of_directory == std::string::npos || end_of_directory < 2) {
        return false;
    }
    std::string directory = report->substr(0, end_of_directory);
    if (directory.back() != '\n' || directory.front() != '/') {
        return false;
    }
    directory.pop_back();
    std::vector<std::string> environment;
    for (size_t start = end_of_directory + 1; start < report->size();) {
        size_t end = report->find('\0', start);
        if (end == std::string::npos) end = report->size();
        std::string entry = report->substr(start, end - start);
        // `_` is the shell's own (the last command run).
        if (entry.find('=') != std::string::npos && name_of(entry) != "_") {
            environment.push_back(std::move(entry));
        }
        start = end + 1;
    }
    const bool moved = directory != directory_;
    const std::string before = directory_;
    directory_ = std::move(directory);
    environment_ = std::move(environment);
    // `cd -` on a later line goes back to where this line started, and
    // PWD says where the next one starts, whatever the shell exported.
    if (moved) {
        set("OLDPWD", before);
    }
    set("PWD", directory_);
    return moved;
}

}  // namespace mrn::tool
