#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <functional>
#include <string>
#include <string_view>

namespace mrn::backend {
class LLMClientBase;
}

namespace mrn::tool {

// One piece of what a submitted line produces: Markdown (LLM answers and our
// own notices) or plain text (command output, status lines, tool progress).
struct StreamChunk {
    std::string content;
    bool is_llm_output = false;
    bool operator==(const StreamChunk&) const = default;
};

using ChunkSink = std::function<asio::awaitable<void>(StreamChunk)>;

inline constexpr std::array<std::string_view, 5> BLACKLIST{"rm", "sudo", "shutdown", "reboot", "mkfs"};

// False when any blacklisted word occurs anywhere in the line.
bool is_command_safe(std::string_view command);

// Runs a submitted line: a command (first word names a program) through the
// shell with its output streamed and failures explained by the LLM, or a
// question for the LLM. Cancelling the caller stops the child process group
// (SIGTERM, then SIGKILL after 5 s). LLM failures are passed on.
asio::awaitable<void> process_command(std::string command, backend::LLMClientBase& llm_client, ChunkSink sink);

}  // namespace mrn::tool
