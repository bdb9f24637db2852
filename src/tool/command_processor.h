#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "backend/base.h"

namespace mrn::tool {

using backend::StreamChunk;
using ChunkSink = backend::TextSink;

inline constexpr std::array<std::string_view, 5> BLACKLIST{"rm", "sudo", "shutdown", "reboot", "mkfs"};

// False when any blacklisted word occurs anywhere in the line.
bool is_command_safe(std::string_view command);

// Runs a command line on the user's real terminal, the window stepped aside
// meanwhile, and gives its exit status (minus the signal number when a
// signal ended it). Throws std::runtime_error with the user's text when the
// terminal cannot be had.
using TerminalRunner = std::function<asio::awaitable<int>(std::string command)>;

// Runs a submitted line: a command (first word names a program) through the
// shell with its output streamed, standard error marked, and failures
// explained by the LLM; a program that needs the terminal (see
// needs_terminal()), or any line after a "!", on the terminal through
// `on_terminal`; or a question for the LLM. Cancelling the caller stops the
// child process group (SIGTERM, then SIGKILL after 5 s). LLM failures are
// passed on.
asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal = {});

}  // namespace mrn::tool
