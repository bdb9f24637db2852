#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mrn::test {

// A throw-away home directory and system root for one test. HOME and
// MRN_TEST_SYSTEM_ROOT point into it while it lives (the XDG directory
// variables are unset, so those directories are below it too), and the
// process-wide log
// manager starts afresh, so every test sees a brand-new account.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }
    [[nodiscard]] std::filesystem::path system_root() const { return root_ / "sys"; }
    [[nodiscard]] std::filesystem::path log_dir() const { return home() / ".cache/Mirrane/logs"; }
    [[nodiscard]] std::filesystem::path user_config() const { return home() / ".config/mirrane/tolvane.json"; }
    [[nodiscard]] std::filesystem::path global_template() const {
        return system_root() / "etc/Mirrane/tolvane-template.json";
    }

private:
    std::filesystem::path root_;
    std::string old_home_;
    bool had_home_ = false;
    // The XDG variables as they were, in the order of kXdgVariables.
    std::vector<std::optional<std::string>> old_xdg_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);
// Permission bits of a file (e.g. 0600).
unsigned file_mode(const std::filesystem::path& path);

}  // namespace mrn::test
