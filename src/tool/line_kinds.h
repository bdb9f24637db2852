#pragma once

// The kinds of line of the table in line_kinds.cpp (one file each,
// kind_NAME.cpp), and what several of them share.

#include <string>
#include <string_view>

#include "tool/line_kind.h"

namespace mrn::tool::kinds {

// "?" before a line: a question, whatever follows.
const LineKind& forced_question();
// "!" before a line: whatever follows runs on the terminal.
const LineKind& forced_terminal();
// A line with no words.
const LineKind& blank();
// A line the shell reads as a command: a program on the search path, a
// builtin or keyword, a function definition, an assignment.
const LineKind& command();
// Everything else: a question for the model.
const LineKind& question();

// Shared by the kinds that run a command.

// An exit code as admins read it: the status itself, or for a child ended
// by signal N (a negative code, -N) the shell's 128+N and the signal's
// name: "130（SIGINT）".
std::string exit_code_text(int code);

// Refuses the line when the shell parser's reading of `command` says so;
// true when it was refused (the refusal has been shown).
asio::awaitable<bool> refuse_unsafe(const LineContext& context, std::string_view command,
                                    const shell::Analysis& analysis);
// Runs `command` on the real terminal; its output went there, so a failure
// gets its status line and no advice. With `track`, the directory and
// environment it leaves are kept for the next line.
asio::awaitable<void> run_on_terminal(const LineContext& context, const std::string& command, bool track);
// Runs `command` through the shell with its output streamed, standard error
// marked, and a failure explained by the model (`track` as above).
asio::awaitable<void> run_streamed(const LineContext& context, const std::string& command, bool track);
// Passes `prompt`, which holds what a program printed, to the model with
// every secret masked (core/secrets.h); the window is told how many were.
asio::awaitable<void> ask_about_output(const LineContext& context, std::string prompt);
// Passes the user's own question to the model as typed, but for the keys of
// the configuration (always masked); when a rule takes something in it for
// a secret, the window says so before it goes.
asio::awaitable<void> ask_typed(const LineContext& context, std::string question);
// The user's question to the model (as ask_typed()), logged as such (an
// interrupt too).
asio::awaitable<void> ask_question(const LineContext& context, std::string question);

}  // namespace mrn::tool::kinds
