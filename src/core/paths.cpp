/*
 * Works out per-user, system and installed-data directories anew on each call, from environment
 * variables, the password database and /proc. The XDG lookups share one helper that falls back to
 * the home directory, while the data directory follows from where the executable lies. Nothing
 * here creates a directory or checks that it exists.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#ifndef MRN_DATA_SUBDIR
#define MRN_DATA_SUBDIR "share/mrn"
#endif

namespace mrn::core {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
        return pw->pw_dir;
    }
    return "/";
}

namespace {

// An XDG base directory: the variable when it holds an absolute path, else
// the default below the home directory.
std::filesystem::path xdg_dir(const char* variable, const std::filesystem::path& below_home) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        return value;
    }
    return home_dir() / below_home;
}

}  // namespace

std::filesystem::path state_home() { return xdg_dir("XDG_STATE_HOME", ".local/state"); }

std::filesystem::path config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }

std::filesystem::path cache_home() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

// Replaced by the definition in test_hooks.cpp where that is linked in.
[[gnu::weak]] bool test_hooks_enabled() { return false; }

std::filesystem::path system_path(const std::filesystem::path& absolute) {
    if (!test_hooks_enabled()) {
        return absolute;
    }
    if (const char* root = std::getenv("MRN_TEST_SYSTEM_ROOT"); root != nullptr && *root != '\0') {
        // The leading slash must go, since joining an absolute path would discard the root: /etc/x
        // under /tmp/r gives /tmp/r/etc/x.
        return std::filesystem::path(root) / absolute.relative_path();
    }
    return absolute;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        // If this fails too, the result is an empty path.
        return std::filesystem::current_path(ec);
    }
    return exe.parent_path();
}

// An executable at /usr/bin/mrn gives /usr/share/mrn with the default subdirectory.
std::filesystem::path data_dir() { return executable_dir().parent_path() / MRN_DATA_SUBDIR; }

}  // namespace mrn::core
