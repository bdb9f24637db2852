#pragma once

// The session record that ctrl+o saves: what was typed, what commands
// printed, the answers as Markdown and the tool requests with the user's
// answers, each with its time, as one Markdown file.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::app {

struct TranscriptEntry {
    enum class Kind {
        input,   // a line the user submitted
        output,  // plain text: command output, status and error lines
        error,   // a command's standard error
        answer,  // Markdown from the model or the agent
        tool,    // a tool's status, a tool request or the user's answer to it
    };
    std::chrono::system_clock::time_point time;
    Kind kind = Kind::output;
    std::string text;
};

// The Markdown of a record saved at `saved`. Plain text goes into fences
// longer than any backtick run inside it, and an answer cut off inside a
// code block gets its fence closed, so nothing that follows is swallowed.
// Every text is taken as the screen shows it (core::drop_controls): the
// file holds no control character but line feed and tab.
std::string render_transcript(const std::vector<TranscriptEntry>& entries, std::chrono::system_clock::time_point saved);

// Secrets shorter than this are placeholders ("EMPTY", "none", "ollama"),
// not keys, and replacing them would garble the record.
inline constexpr size_t MIN_SECRET_LENGTH = 8;

// `text` with every secret of MIN_SECRET_LENGTH or more bytes replaced by
// "***" and the passwords of URLs masked.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// "mirrane-YYYYMMDD-HHMMSS.md" for the local time `at`.
std::string transcript_file_name(std::chrono::system_clock::time_point at);

// Writes `content` as a new file (mode 0600) named for `at` into the first
// of `directories` that takes it; a name already taken gets "-2", "-3", ...
// before ".md". Gives the path; throws std::system_error with the last
// directory's reason when none takes it.
std::filesystem::path save_transcript(std::string_view content, const std::vector<std::filesystem::path>& directories,
                                      std::chrono::system_clock::time_point at);

}  // namespace mrn::app
