#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <string>
#include <string_view>

#include "backend/base.h"
#include "tool/line_kind.h"

namespace mrn::tool {

inline constexpr std::array<std::string_view, 5> BLACKLIST{"rm", "sudo", "shutdown", "reboot", "mkfs"};

// False when any blacklisted word occurs anywhere in the line.
bool is_command_safe(std::string_view command);

// Runs a submitted line as the first kind of line_kinds() that takes it
// says: a command (first word names a program) through the shell with its
// output streamed, standard error marked, and failures explained by the
// LLM; a program that needs the terminal (see needs_terminal()), or any
// line after a "!", on the terminal through `on_terminal`; or a question
// for the LLM. Cancelling the caller stops the child process group
// (SIGTERM, then SIGKILL after 5 s). LLM failures are passed on.
asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal = {});

}  // namespace mrn::tool
