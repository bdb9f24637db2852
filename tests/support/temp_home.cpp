/*
 * Gives a test its own home and system root in a fresh temporary directory, along with helpers
 * that handle whole files and throw on failure. The constructor makes the directories and saves
 * HOME and the XDG variables before changing them; the destructor puts those back and deletes the
 * tree. The environment and the log manager belong to the whole process, so only one such home can
 * be in effect at a time.
 */
#include "support/temp_home.h"

#include "core/known_secrets.h"
#include "log/manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mrn::test {

namespace {
constexpr const char* kXdgVariables[] = {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"};
}  // namespace

TempHome::TempHome() {
    // Tests put paths below the root into command lines, which the window
    // refuses when they hold a word of its blacklist; of those, only "rm" is
    // short enough to come up in the random part of the name.
    for (;;) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mrn-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        // mkdtemp fills in the last six characters, so only those are searched: a name ending in
        // aXrm3Q is removed and another one drawn.
        if (tmpl.find("rm", tmpl.size() - 6) == std::string::npos) {
            root_ = tmpl;
            break;
        }
        std::filesystem::remove(tmpl);
    }
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(system_root());
    if (const char* h = std::getenv("HOME")) {
        had_home_ = true;
        old_home_ = h;
    }
    ::setenv("HOME", home().c_str(), 1);
    for (const char* variable : kXdgVariables) {
        const char* value = std::getenv(variable);
        // nullopt stands for a variable that wasn't set, which the destructor unsets again; one
        // that was set but empty comes back empty.
        old_xdg_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        ::unsetenv(variable);
    }
    ::setenv("MRN_TEST_SYSTEM_ROOT", system_root().c_str(), 1);
    log::testing::reset_log_manager();
    core::forget_secrets();  // a brand-new account knows none
}

TempHome::~TempHome() {
    log::testing::reset_log_manager();
    if (had_home_) {
        ::setenv("HOME", old_home_.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ::unsetenv("MRN_TEST_SYSTEM_ROOT");
    for (size_t i = 0; i < old_xdg_.size(); ++i) {
        if (old_xdg_[i]) {
            ::setenv(kXdgVariables[i], old_xdg_[i]->c_str(), 1);
        } else {
            ::unsetenv(kXdgVariables[i]);
        }
    }
    std::error_code ec;
    // The error-code form doesn't throw when a removal fails, which in a destructor would end the
    // whole test program.
    std::filesystem::remove_all(root_, ec);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

unsigned file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path.string());
    }
    // Drops the file type but keeps the set-user-ID, set-group-ID and sticky bits: a regular
    // file's 0100600 gives 0600.
    return st.st_mode & 07777;
}

}  // namespace mrn::test
