#pragma once

// What the lines of one window share as a shell would: the working
// directory and the exported environment. A line that changes them in its
// main shell (`cd /srv && make`, `export LANG=C`, `unset X`) runs followed by
// a step that reports the final directory and environment over the shell's
// descriptor 3, and the next line starts from there. The user's own output
// and exit code stay as they are.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace mrn::tool {

class ShellSession {
public:
    // From this process: its working directory and environment.
    ShellSession();
    ShellSession(std::string directory, std::vector<std::string> environment);

    [[nodiscard]] const std::string& directory() const { return directory_; }
    // "NAME=value" each, as the next shell gets it.
    [[nodiscard]] const std::vector<std::string>& environment() const { return environment_; }
    // The value of `name` in that environment.
    [[nodiscard]] std::optional<std::string> variable(std::string_view name) const;
    // The program `word` names for the next shell (its PATH, its directory).
    [[nodiscard]] std::optional<std::string> find_program(std::string_view word) const;

    // One run of a line in this session.
    class Run {
    public:
        Run(Run&& other) noexcept;
        Run& operator=(Run&&) = delete;
        ~Run();
        // The text the shell runs.
        [[nodiscard]] const std::string& script() const { return script_; }
        // Where it runs (the report's descriptor among it when tracked).
        [[nodiscard]] core::ShellContext context() const;

    private:
        friend class ShellSession;
        Run() = default;
        std::string script_;
        std::string directory_;
        std::vector<std::string> environment_;
        int report_ = -1;
    };

    // Prepares a run of `line`. With `track`, the shell reports the directory
    // and environment it ends with, which finish() keeps.
    [[nodiscard]] Run prepare(const std::string& line, bool track) const;
    // After the shell has ended: keeps what a tracked run reported (nothing
    // when the line ended the shell before the report, or reported nothing
    // that can be read). Gives whether the directory changed.
    bool finish(const Run& run);
    // The user's line in the text a prepared run gives the shell.
    static std::string_view user_line(std::string_view script);

private:
    void set(std::string_view name, const std::string& value);

    std::string directory_;
    std::vector<std::string> environment_;
};

}  // namespace mrn::tool
