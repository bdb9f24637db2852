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

// Runs a submitted line: a command (first word names a program) through the
// shell with its output streamed and failures explained by the LLM, or a
// question for the LLM. Cancelling the caller stops the child process group
// (SIGTERM, then SIGKILL after 5 s). LLM failures are passed on.
asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink);

}  // namespace mrn::tool
