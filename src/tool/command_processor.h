#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <string>
#include <string_view>

#include "backend/base.h"
#include "tool/line_kind.h"
#include "tool/shell_session.h"

namespace mrn::tool {

// Runs a submitted line as the first kind of line_kinds() that takes it
// says: a command (as a shell parser reads it) through the shell in
// `shell` with its output streamed, standard error marked, and failures
// explained by the LLM, unless it would run a blacklisted program
// (line_check.h); a line of which any command needs the terminal (see
// needs_terminal()), or any line after a "!", on the terminal through
// `on_terminal`; or a question for the LLM (any line after a "?").
// Cancelling the caller stops the child process group (SIGTERM, then
// SIGKILL after 5 s). LLM failures are passed on.
asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal, ShellSession& shell, Confirmer confirm = {});
// The same in a session of its own, from this process's directory and
// environment.
asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink,
                                      TerminalRunner on_terminal = {});

}  // namespace mrn::tool
