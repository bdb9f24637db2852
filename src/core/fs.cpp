#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include "core/text.h"

namespace mrn::core {

namespace {

// Reads errno, so call it before anything else that may change it.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// write() may take fewer bytes than asked or be interrupted by a signal, so the loop drops what
// was taken and goes on with the rest.
void write_all(int fd, std::string_view data, const std::string& what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno(what);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

namespace {

// The owner to give a replacement file; a null pointer to it leaves the file with the owner it was
// created with.
struct Owner {
    uid_t uid;
    gid_t gid;
};

void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode, const Owner* owner) {
    const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file with mode 0600, so a secret is never readable
    // by others, not even for an instant.
    FdGuard fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno("无法在 " + dir.string() + " 中创建临时文件");
    }
    try {
        if (owner && (owner->uid != ::geteuid() || owner->gid != ::getegid()) &&
            ::fchown(fd.get(), owner->uid, owner->gid) != 0) {
            throw_errno("无法设置文件所有者 " + tmpl);
        }
        if ((mode & 07777) != 0600 && ::fchmod(fd.get(), mode) != 0) {
            throw_errno("无法设置文件权限 " + tmpl);
        }
        write_all(fd.get(), content, "无法写入 " + tmpl);
        if (::fsync(fd.get()) != 0) {
            throw_errno("无法同步到磁盘 " + tmpl);
        }
        if (::close(fd.release()) != 0) {
            throw_errno("无法关闭 " + tmpl);
        }
        if (::rename(tmpl.c_str(), path.c_str()) != 0) {
            throw_errno("无法替换 " + path.string());
        }
    } catch (...) {
        ::unlink(tmpl.c_str());
        throw;
    }
    // Make the rename itself durable; failing here loses nothing already written.
    FdGuard dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) {
        ::fsync(dfd.get());
    }
}

}  // namespace

void write_file_atomic(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    replace_file(path, content, mode, nullptr);
}

void rewrite_file_atomic(const std::filesystem::path& path, std::string_view content) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw_errno("无法读取文件信息 " + path.string());
    }
    // The owner and the mode are taken from the old file before it is replaced, set-ID and sticky
    // bits included (07777).
    const Owner owner{st.st_uid, st.st_gid};
    replace_file(path, content, st.st_mode & 07777, &owner);
}

void create_private_file(const std::filesystem::path& path, std::string_view content) {
    // O_EXCL makes an existing name fail here, before the try block, so the unlink below can
    // remove only a file this call created.
    FdGuard fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        throw_errno("无法创建 " + path.string());
    }
    try {
        // The umask may have taken the owner's write bit; the mode is exact.
        if (::fchmod(fd.get(), 0600) != 0) {
            throw_errno("无法设置文件权限 " + path.string());
        }
        write_all(fd.get(), content, "无法写入 " + path.string());
        if (::fsync(fd.get()) != 0) {
            throw_errno("无法同步到磁盘 " + path.string());
        }
        if (::close(fd.release()) != 0) {
            throw_errno("无法关闭 " + path.string());
        }
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

std::vector<std::string> read_last_lines(const std::filesystem::path& path, size_t max_lines, size_t max_line_bytes) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno("无法打开 " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno("无法读取文件信息 " + path.string());
    }
    std::vector<std::string> newest_first;
    // The line being read, backwards: the first max_line_bytes bytes of
    // what of it has been read so far (its start is read last).
    std::string line;
    bool line_cut = false;
    bool line_ended = false;   // it has a line feed
    bool line_exists = false;  // a byte of it or its line feed was read
    const auto finish_line = [&] {
        if (!line_exists) {
            return;
        }
        std::string text = std::move(line);
        if (line_cut) {
            text.resize(utf8_complete_prefix(text));
            text += "…";
        }
        if (line_ended) {
            text += '\n';
        }
        newest_first.push_back(std::move(text));
        line.clear();
        line_cut = false;
    };
    // `bytes` come before what of the line was read so far.
    const auto prepend = [&](const char* bytes, size_t n) {
        if (n == 0) {
            return;
        }
        line_exists = true;
        if (n >= max_line_bytes) {
            line_cut = line_cut || n > max_line_bytes || !line.empty();
            line.assign(bytes, max_line_bytes);
            return;
        }
        line.insert(0, bytes, n);
        if (line.size() > max_line_bytes) {
            line.resize(max_line_bytes);
            line_cut = true;
        }
    };
    constexpr size_t kChunk = size_t{1} << 20;
    std::string chunk(kChunk, '\0');
    const auto size = static_cast<size_t>(st.st_size);
    size_t from = size;  // what is before it is still to be read
    while (from > 0 && newest_first.size() < max_lines) {
        const size_t n = std::min(kChunk, from);
        size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd.get(), chunk.data() + got, n - got, static_cast<off_t>(from - n + got));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                throw_errno("无法读取 " + path.string());
            }
            got += static_cast<size_t>(r);
        }
        from -= n;
        // Line feeds from the end backwards: each ends the line before it
        // and begins the one after (the file's final one begins none).
        size_t end = n;
        while (newest_first.size() < max_lines) {
            const void* feed = end > 0 ? ::memrchr(chunk.data(), '\n', end) : nullptr;
            if (feed == nullptr) {
                prepend(chunk.data(), end);
                break;
            }
            const auto at = static_cast<size_t>(static_cast<const char*>(feed) - chunk.data());
            prepend(chunk.data() + at + 1, end - at - 1);
            finish_line();
            line_ended = true;
            line_exists = true;
            end = at;
        }
    }
    if (from == 0 && newest_first.size() < max_lines) {
        finish_line();  // the file's first line
    }
    if (max_lines == 0) {
        newest_first.clear();
    }
    return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
}

std::string read_file(const std::filesystem::path& path) {
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        throw_errno("无法打开 " + path.string());
    }
    std::string out;
    char buf[65536];
    // Reads until end of file rather than trusting a size, so files that report size 0 but have
    // content, as in /proc, work too.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("无法读取 " + path.string());
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string read_regular_file(const std::filesystem::path& path, size_t max_bytes, bool follow_links) {
    // O_NONBLOCK: opening a FIFO would wait for a writer.
    FdGuard fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
    if (fd.get() < 0) {
        if (errno == ELOOP && !follow_links) {
            throw UnsuitableFile("是符号链接: " + path.string());
        }
        throw_errno("无法打开 " + path.string());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw_errno("无法读取文件信息 " + path.string());
    }
    if (!S_ISREG(st.st_mode)) {
        throw UnsuitableFile("不是普通文件: " + path.string());
    }
    const auto too_large = [&] {
        const size_t mib = max_bytes / (1024 * 1024);
        return UnsuitableFile("大小超过 " +
                              (mib > 0 && max_bytes % (1024 * 1024) == 0 ? std::to_string(mib) + " MiB"
                                                                         : std::to_string(max_bytes) + " 字节") +
                              ": " + path.string());
    };
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
        throw too_large();
    }
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_errno("无法读取 " + path.string());
        }
        if (n == 0) {
            break;
        }
        // It may grow while it is read.
        if (out.size() + static_cast<size_t>(n) > max_bytes) {
            throw too_large();
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void create_private_directories(const std::filesystem::path& dir) {
    if (dir.empty() || std::filesystem::is_directory(dir)) {
        return;
    }
    create_private_directories(dir.parent_path());
    if (::mkdir(dir.c_str(), 0700) != 0) {
        // Something is there already: a directory made meanwhile is used as
        // it is; anything else (a file, a link to one) is left alone.
        const int error = errno;
        if (error != EEXIST || !std::filesystem::is_directory(dir)) {
            throw std::system_error(error == EEXIST ? ENOTDIR : error, std::generic_category(),
                                    "mkdir " + dir.string());
        }
        return;
    }
    // The umask may have taken bits away, never added them; be exact anyway.
    ::chmod(dir.c_str(), 0700);
}

}  // namespace mrn::core
