#include "app/terminal/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/fs.h"
#include "core/paths.h"
#include "core/text.h"
#include "log/manager.h"

namespace mrn::app {

namespace {

log::Logger& logger() { return log::get_logger("app.history"); }

// The messages name the file once, around the reason these give.
[[noreturn]] void throw_errno() { throw std::system_error(errno, std::generic_category()); }

// Waits for the flock. It is held only for one write or one rewrite of the
// file, and the kernel drops it when its holder ends.
void lock(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) {
            throw_errno();
        }
    }
}

// Thrown for a history file that is not safe to use: a link, no regular
// file, or one that another user owns or could have put there.
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opens the history file `path` with `flags`, never through a link and
// never waiting on a FIFO, and only when it is a regular file of this user
// in a directory of this user that nobody else may write to. Returns -1
// with errno ENOENT when the file or its directory is missing; throws
// Refused for what must not be used and std::system_error on other errors.
int open_history(const std::filesystem::path& path, int flags) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    core::FdGuard dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) {
        if (errno == ENOENT) {
            return -1;
        }
        throw_errno();
    }
    struct stat st {};
    if (::fstat(dfd.get(), &st) != 0) {
        throw_errno();
    }
    if (st.st_uid != ::geteuid()) {
        throw Refused("所在目录不属于当前用户");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        throw Refused("所在目录可被其他用户写入");
    }
    core::FdGuard fd(
        ::openat(dfd.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode_t{0600}));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ELOOP) {
            throw Refused("是符号链接");
        }
        if (error == ENXIO) {
            throw Refused("不是普通文件");  // a FIFO that nobody reads
        }
        if (error == ENOENT) {
            errno = error;
            return -1;
        }
        throw std::system_error(error, std::generic_category());
    }
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno();
    }
    if (!S_ISREG(st.st_mode)) {
        throw Refused("不是普通文件");
    }
    if (st.st_uid != ::geteuid()) {
        throw Refused("不属于当前用户");
    }
    // Reads and writes of a regular file never wait anyway; the flag goes.
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
        throw_errno();
    }
    return fd.release();
}

// True while `path` names the file open at `fd` (another program may have
// replaced it since it was opened, with a link too).
bool names_open_file(const std::filesystem::path& path, int fd) {
    struct stat by_name {};
    struct stat by_fd {};
    if (::lstat(path.c_str(), &by_name) != 0 || ::fstat(fd, &by_fd) != 0) {
        return false;
    }
    return by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

struct Tail {
    std::string text;
    // The read began inside the file: its first, partial line is gone.
    bool cut = false;
};

// The file's last History::MAX_READ_BYTES, starting at a line's beginning.
Tail read_tail(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw_errno();
    }
    if (!S_ISREG(st.st_mode)) {
        throw std::runtime_error("不是普通文件");
    }
    const auto size = static_cast<size_t>(st.st_size);
    const size_t from = size > History::MAX_READ_BYTES ? size - History::MAX_READ_BYTES : 0;
    Tail tail;
    tail.text.resize(size - from);
    size_t got = 0;
    while (got < tail.text.size()) {
        const ssize_t n = ::pread(fd, tail.text.data() + got, tail.text.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_errno();
        }
        if (n == 0) {
            break;  // it shrank meanwhile
        }
        got += static_cast<size_t>(n);
    }
    tail.text.resize(got);
    if (from > 0) {
        tail.cut = true;
        const size_t feed = tail.text.find('\n');
        tail.text.erase(0, feed == std::string::npos ? tail.text.size() : feed + 1);
    }
    return tail;
}

struct Parsed {
    std::vector<std::string> entries;
    size_t lines = 0;  // all lines, the skipped ones too
};

// The good lines of `text`, a repeated one once, at most `max_entries` of
// the newest.
Parsed parse(std::string_view text, size_t max_entries) {
    Parsed out;
    size_t skipped = 0;
    while (!text.empty()) {
        const size_t feed = text.find('\n');
        const std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        ++out.lines;
        if (!History::recordable(line)) {
            if (!line.empty()) {
                ++skipped;
            }
            continue;
        }
        if (out.entries.empty() || out.entries.back() != line) {
            out.entries.emplace_back(line);
        }
    }
    if (skipped > 0) {
        logger().warning("输入历史文件中有 %d 行无法使用，已跳过", static_cast<int>(skipped));
    }
    if (out.entries.size() > max_entries) {
        out.entries.erase(out.entries.begin(),
                          out.entries.begin() + static_cast<std::ptrdiff_t>(out.entries.size() - max_entries));
    }
    return out;
}

}  // namespace

std::filesystem::path History::default_path() { return core::state_home() / "mirrane" / "history"; }

bool History::recordable(std::string_view line) {
    if (line.empty() || line.size() > MAX_LINE_BYTES || core::utf8_error_offset(line)) {
        return false;
    }
    // Leading white space (a blank, a tab, an ideographic space ...).
    if (core::strip_white_space(line).data() != line.data()) {
        return false;
    }
    for (size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
        const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        const auto third = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            return false;  // C1 controls
        }
        if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) {
            return false;  // line and paragraph separators
        }
    }
    return true;
}

History::History(std::filesystem::path file, size_t max_entries)
    : path_(std::move(file)), max_entries_(std::max<size_t>(max_entries, 1)) {}

History::~History() { close_file(); }

void History::close_file() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void History::note_problem(std::string message) {
    logger().warning("%s", message);
    if (!problem_.empty()) {
        return;
    }
    problem_ = std::move(message);
    if (report) {
        report(problem_);
    }
}

void History::load() {
    entries_.clear();
    file_lines_ = 0;
    bool cut = false;
    try {
        core::FdGuard fd(open_history(path_, O_RDONLY));
        if (fd.get() < 0) {
            return;  // no file yet
        }
        lock(fd.get(), LOCK_SH);
        Tail tail = read_tail(fd.get());
        Parsed parsed = parse(tail.text, max_entries_);
        entries_ = std::move(parsed.entries);
        file_lines_ = parsed.lines;
        cut = tail.cut;
    } catch (const Refused& e) {
        writable_ = false;
        note_problem(std::string("无法读取输入历史文件 ") + path_.string() + ": " + e.what() +
                     "，本次运行的输入历史只保存在内存中");
        return;
    } catch (const std::exception& e) {
        note_problem(std::string("无法读取输入历史文件 ") + path_.string() + ": " + e.what() +
                     "，以前的输入历史本次不可用");
        return;
    }
    if (cut || file_lines_ > file_limit()) {
        try {
            compact_file();
        } catch (const std::exception& e) {
            writable_ = false;
            note_problem(std::string("无法整理输入历史文件 ") + path_.string() + ": " + e.what() +
                         "，本次运行的输入历史只保存在内存中");
        }
    }
}

bool History::add(std::string_view line) {
    draft_.clear();
    if (!recordable(line) || (!entries_.empty() && entries_.back() == line)) {
        return false;
    }
    entries_.emplace_back(line);
    if (entries_.size() > max_entries_) {
        entries_.erase(entries_.begin());
    }
    if (!writable_) {
        return true;
    }
    try {
        append_to_file(line);
        if (file_lines_ > file_limit()) {
            compact_file();
        }
    } catch (const std::exception& e) {
        writable_ = false;
        close_file();
        note_problem(std::string("无法写入输入历史文件 ") + path_.string() + ": " + e.what() +
                     "，本次运行的输入历史只保存在内存中");
    }
    return true;
}

void History::append_to_file(std::string_view line) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (fd_ < 0) {
            core::create_private_directories(path_.parent_path());
            // 0600 from the first byte: the lines may hold what others must
            // not read.
            fd_ = open_history(path_, O_RDWR | O_APPEND | O_CREAT);
            if (fd_ < 0) {
                throw_errno();
            }
            struct stat st {};
            if (::fstat(fd_, &st) == 0 && (st.st_mode & 07777) != 0600 && ::fchmod(fd_, 0600) != 0) {
                throw_errno();
            }
        }
        // Exclusive, so that the check for a line left without its end
        // below and the cleanup after a short write see no other append.
        lock(fd_, LOCK_EX);
        if (!names_open_file(path_, fd_)) {
            // Replaced (cut down) by another program since it was opened.
            close_file();
            continue;
        }
        std::string record;
        record.reserve(line.size() + 2);
        // A line left without its line feed by a failed write must not
        // swallow this one.
        struct stat st {};
        char last = '\n';
        if (::fstat(fd_, &st) == 0 && st.st_size > 0 && ::pread(fd_, &last, 1, st.st_size - 1) != 1) {
            last = '\n';
        }
        if (last != '\n') {
            record += '\n';
        }
        record.append(line);
        record += '\n';
        // One write: appends of other programs never land inside it.
        const ssize_t n = ::write(fd_, record.data(), record.size());
        if (n < 0) {
            throw_errno();
        }
        if (static_cast<size_t>(n) != record.size()) {
            remove_cut_record(static_cast<size_t>(n));
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        }
        ::flock(fd_, LOCK_UN);
        ++file_lines_;
        return;
    }
    throw std::runtime_error("不断被其他程序替换");
}

void History::remove_cut_record(size_t written) {
    // The descriptor's offset is the end of what was written; the lock is
    // still held, so the file is cut back to where the record began and no
    // half line stays behind.
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    struct stat st {};
    if (end < 0 || ::fstat(fd_, &st) != 0 || st.st_size != end) {
        return;
    }
    if (::ftruncate(fd_, end - static_cast<off_t>(written)) != 0) {
        logger().warning("无法去掉输入历史文件中写了一半的行: %s", std::strerror(errno));
    }
}

void History::compact_file() {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        core::FdGuard fd(open_history(path_, O_RDONLY));
        if (fd.get() < 0) {
            file_lines_ = 0;
            return;
        }
        lock(fd.get(), LOCK_EX);
        if (!names_open_file(path_, fd.get())) {
            continue;  // replaced meanwhile: cut the new one
        }
        Parsed parsed = parse(read_tail(fd.get()).text, max_entries_);
        std::string content;
        for (const auto& entry : parsed.entries) {
            content += entry;
            content += '\n';
        }
        // Appenders wait for the lock; once they have it they find the new
        // file under the name and write there.
        core::write_file_atomic(path_, content, 0600);
        file_lines_ = parsed.entries.size();
        close_file();
        return;
    }
    throw std::runtime_error("不断被其他程序替换");
}

}  // namespace mrn::app
