#pragma once

// The kinds of line of the table in line_kinds.cpp (one file each,
// kind_NAME.cpp), and what several of them share.

#include <string_view>

#include "tool/line_kind.h"

namespace mrn::tool::kinds {

// "!" before a line: whatever follows runs on the terminal.
const LineKind& forced_terminal();
// A line with no words.
const LineKind& blank();
// A line whose first word names a program on the search path.
const LineKind& program();
// Everything else: a question for the model.
const LineKind& question();

// Shared by the kinds that run a command.

// Refuses the line when the safety check says so; true when it was refused
// (the refusal has been shown).
asio::awaitable<bool> refuse_unsafe(const LineContext& context, std::string_view command);
// Runs `command` on the real terminal; its output went there, so a failure
// gets its status line and no advice.
asio::awaitable<void> run_on_terminal(const LineContext& context, const std::string& command);
// Runs `command` through the shell with its output streamed, standard error
// marked, and a failure explained by the model.
asio::awaitable<void> run_streamed(const LineContext& context, const std::string& command);
// Passes `prompt` to the model, its answer to the sink.
asio::awaitable<void> ask(const LineContext& context, std::string prompt);

}  // namespace mrn::tool::kinds
