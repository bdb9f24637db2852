#pragma once

// What the shell parser's reading of a line says about it: whether it is a
// command at all, why it must not run, whether it needs the terminal and
// whether it changes what the next line starts from.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace mrn::tool {

namespace shell {
struct Analysis;
}

class ShellSession;

// The five programs a line may not run.
inline constexpr std::array<std::string_view, 5> BLACKLIST{"rm", "sudo", "shutdown", "reboot", "mkfs"};

// Programs that do what one of the five does, and the one they stand for.
// `mkfs.` stands for every `mkfs.TYPE`; `find` counts with `-delete` only,
// `systemctl` with poweroff, reboot, halt or kexec, `init` and `telinit`
// with 0 or 6 (see refusal()).
struct DeniedProgram {
    std::string_view program;
    std::string_view stands_for;
};
inline constexpr std::array<DeniedProgram, 23> DENIED_PROGRAMS{{
    {"rm", "rm"},         {"unlink", "rm"},          {"shred", "rm"},          {"rmdir", "rm"},
    {"find", "rm"},       {"sudo", "sudo"},          {"su", "sudo"},           {"doas", "sudo"},
    {"pkexec", "sudo"},   {"run0", "sudo"},          {"shutdown", "shutdown"}, {"poweroff", "shutdown"},
    {"halt", "shutdown"}, {"systemctl", "shutdown"}, {"init", "shutdown"},     {"telinit", "shutdown"},
    {"reboot", "reboot"}, {"mkfs", "mkfs"},          {"mkfs.", "mkfs"},        {"mke2fs", "mkfs"},
    {"mkswap", "mkfs"},   {"wipefs", "mkfs"},        {"sudoedit", "sudo"},
}};

// The first line of a refusal.
inline constexpr std::string_view REFUSED_TEXT = "检测到不安全命令，已阻止执行。";
inline constexpr std::string_view UNKNOWN_PROGRAM_TEXT = "（无法确定这一行会运行哪个程序）";
inline constexpr std::string_view UNPARSABLE_TEXT = "（无法解析这一行）";

// Shell builtins and keywords that make a line a command (besides
// programs on the search path).
bool is_builtin_or_keyword(std::string_view word);

// Whether `analysis` (of a line run in `shell`) reads as a command: its
// first command is a program on the search path, a builtin or keyword, a
// function definition, an assignment, or a name that cannot be known before
// it runs. A line that does not parse is a command when its first word is a
// program, a builtin or a keyword.
bool is_command(std::string_view line, const shell::Analysis& analysis, const ShellSession& shell);

// Why the line must not run: the second line of the refusal ("（这一行会运行
// rm）", UNKNOWN_PROGRAM_TEXT or UNPARSABLE_TEXT); nothing when it may run.
std::optional<std::string> refusal(const shell::Analysis& analysis, const ShellSession& shell);

// Whether any command of the line needs the real terminal.
bool needs_terminal(const shell::Analysis& analysis);

// Whether the line's main shell changes its working directory or exported
// environment (cd, export, unset, source ...), so that the next line must
// start from what it leaves.
bool changes_shell_state(const shell::Analysis& analysis);

}  // namespace mrn::tool
