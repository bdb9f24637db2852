#pragma once

#include <filesystem>

namespace mrn::core {

// Home directory of the running user: $HOME, or the password database entry
// when HOME is unset or empty.
std::filesystem::path home_dir();

// The user's state directory (history and other data that outlives a run
// but is no configuration): $XDG_STATE_HOME when it is an absolute path,
// otherwise ~/.local/state. A relative or empty value is ignored, as the
// XDG base directory rules require.
std::filesystem::path state_home();

// The user's configuration and cache directories, by the same rule:
// $XDG_CONFIG_HOME or ~/.config, $XDG_CACHE_HOME or ~/.cache.
std::filesystem::path config_home();
std::filesystem::path cache_home();

// Prefix for system-wide paths such as /etc/... . Always "/" in a normal
// build; programs linked with test_hooks.cpp (the tests, and mrn in a build
// with MRN_TEST_HOOKS) honour MRN_TEST_SYSTEM_ROOT so that tests can point
// the program at a temporary tree without touching the real system.
std::filesystem::path system_path(const std::filesystem::path& absolute);

// Whether the test-only overrides above are honoured: true only where
// test_hooks.cpp is linked in.
bool test_hooks_enabled();

// Directory holding the running executable.
std::filesystem::path executable_dir();

// Directory of the installed data files (stylesheets, themes): share/mrn
// next to the bin/ directory that holds the executable.
std::filesystem::path data_dir();

}  // namespace mrn::core
