#pragma once

// Faults of the file system for one stretch of a test, also when the tests
// run as root.

#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace mrn::test {

// A full disk: while it lives, no file of the process may grow beyond
// `bytes` (writes past it fail with EFBIG, as they fail with ENOSPC on a
// full disk; SIGXFSZ is ignored meanwhile).
class DiskFull {
public:
    explicit DiskFull(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) throw std::runtime_error("setrlimit");
    }
    ~DiskFull() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, old_handler_);
    }
    DiskFull(const DiskFull&) = delete;
    DiskFull& operator=(const DiskFull&) = delete;

private:
    rlimit saved_{};
    sighandler_t old_handler_{};
};

// `path` given `mode` (0555 for a read-only directory, 0 for a file nobody
// may read). Root ignores modes, so this thread also gives up the
// capabilities that let it (the rest of the process keeps them); both come
// back at the end.
class RestrictedMode {
public:
    RestrictedMode(std::filesystem::path path, mode_t mode) : dir_(std::move(path)) {
        struct stat st {};
        if (::stat(dir_.c_str(), &st) != 0) throw std::runtime_error("stat " + dir_.string());
        mode_ = st.st_mode & 07777;
        if (::chmod(dir_.c_str(), mode) != 0) throw std::runtime_error("chmod " + dir_.string());
        if (::geteuid() == 0) {
            if (::syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
            __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
                reduced[cap / 32].effective &= ~(1u << (cap % 32));
            }
            if (::syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset");
            dropped_ = true;
        }
    }
    ~RestrictedMode() {
        if (dropped_) ::syscall(SYS_capset, &header_, saved_);
        ::chmod(dir_.c_str(), mode_);
    }
    RestrictedMode(const RestrictedMode&) = delete;
    RestrictedMode& operator=(const RestrictedMode&) = delete;

private:
    std::filesystem::path dir_;
    mode_t mode_ = 0700;
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

class ReadOnlyDirectory : public RestrictedMode {
public:
    explicit ReadOnlyDirectory(std::filesystem::path dir) : RestrictedMode(std::move(dir), 0555) {}
};

}  // namespace mrn::test
