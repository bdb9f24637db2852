#pragma once

// Which command lines need the user's real terminal instead of pipes.

#include <optional>
#include <string_view>
#include <vector>

namespace mrn::tool {

// Whether `command` starts a program that works only on a terminal: an
// editor, pager, monitor, remote or database shell, terminal multiplexer and
// the like (named by its first word, a path counting by its last part);
// `crontab -e`, `systemctl edit`, `sudo -i`, `docker exec -it` and similar
// forms of otherwise ordinary programs; or a shell or language interpreter
// started without arguments (`python3`, `bash -l`).
bool needs_terminal(std::string_view command);
// The same for one command given as its words (program first).
bool needs_terminal(const std::vector<std::string_view>& words);

// The words of `command` from its program on: the variable assignments that
// the shell reads before the program ("LANG=C sort f") are passed over.
// Empty for a line of assignments only.
std::vector<std::string_view> program_words(std::string_view command);

// For a line starting with "!" (blanks before it allowed): what follows the
// "!" and the blanks after it, to be run on the terminal whatever it is
// (empty for a bare "!"). Nothing for any other line.
std::optional<std::string_view> forced_terminal_command(std::string_view line);

}  // namespace mrn::tool
