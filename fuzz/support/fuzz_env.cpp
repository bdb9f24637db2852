#include "support/fuzz_env.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "log/manager.h"

namespace mrn::fuzz {

namespace {

// $MRN_FUZZ_SCRATCH when set (scripts/fuzz.sh removes it afterwards: the
// fuzzer ends the process without running destructors); else memory-backed
// when the machine has /dev/shm, since the targets that save files sync
// them, and a disk would make those syncs the whole cost.
std::filesystem::path scratch_dir() {
    if (const char* dir = std::getenv("MRN_FUZZ_SCRATCH"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::error_code ec;
    if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
        return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
}

std::filesystem::path make_home() {
    std::string pattern = (scratch_dir() / "mrn-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    const std::filesystem::path dir(pattern);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "root");
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("MRN_TEST_SYSTEM_ROOT", (dir / "root").c_str(), 1);
    ::setenv("NO_COLOR", "1", 1);
    return dir;
}

struct Home {
    std::filesystem::path dir = make_home();
    ~Home() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace

const std::filesystem::path& private_home() {
    static Home home;
    static const bool logging = [] {
        log::setup_logging(log::LogLevel::WARNING);
        return true;
    }();
    (void)logging;
    return home.dir;
}

}  // namespace mrn::fuzz
