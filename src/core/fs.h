#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::core {

// Owns a file descriptor: closes it when it goes, unless released.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Replaces `path` with `content` atomically: the bytes go to a temporary file
// in the same directory that is created with `mode` from its first byte,
// flushed to disk and renamed over the target. Readers see either the old or
// the new file, never a truncated one. Throws std::system_error on failure
// and leaves the old file untouched.
void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Replaces the existing file `path` like write_file_atomic, keeping its
// permission bits and its owner and group. Throws std::system_error when the
// file is missing or cannot be replaced; the old file is then untouched.
void rewrite_file_atomic(const std::filesystem::path& path, std::string_view content);

// Creates the new file `path` (it must not exist yet; a symlink there is
// not followed) with `content`, mode 0600 from its first byte, flushed to
// disk. Throws std::system_error (EEXIST when the name is taken); a file
// that could not be written whole is removed again.
void create_private_file(const std::filesystem::path& path, std::string_view content);

// The last `max_lines` lines of a file (all of them when it has fewer),
// oldest first, each with its line feed (the last one may have none), read
// from the end in one pass. A line longer than `max_line_bytes` keeps its
// first bytes up to that bound (never half a UTF-8 character) followed by
// "…": memory follows what is returned, not the size of the file or of its
// lines (a file of one 1 GB line costs one cut line). Throws
// std::system_error when it cannot be read.
std::vector<std::string> read_last_lines(const std::filesystem::path& path, size_t max_lines, size_t max_line_bytes);

// Creates `dir` and its missing parents, each one it creates with mode 0700
// whatever the umask (private data of the user: logs, configuration).
// Throws std::system_error on failure.
void create_private_directories(const std::filesystem::path& dir);

// Reads a whole file. Throws std::system_error when it cannot be opened or read.
std::string read_file(const std::filesystem::path& path);

// A file refused before it was read; the message says why and names it.
class UnsuitableFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the regular file `path` whole, and refuses at once (UnsuitableFile)
// anything else: a device, a FIFO or a socket (opened without waiting on
// it), a directory, a file of more than `max_bytes`, and a symbolic link
// unless `follow_links`. Throws std::system_error when it cannot be opened
// or read (ENOENT when it is missing).
std::string read_regular_file(const std::filesystem::path& path, size_t max_bytes, bool follow_links = true);

}  // namespace mrn::core
