#pragma once

// What a submitted line is, as one ordered table: each kind of line says
// whether it takes a line (`matches`) and how it runs one (`run`); the first
// kind that matches runs the line. The table is line_kinds() in
// line_kinds.cpp; each kind lives in a file of its own, kind_NAME.cpp.

#include <asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backend/base.h"
#include "core/process.h"

namespace mrn::tool {

namespace shell {
struct Analysis;
}

class ShellSession;

using backend::StreamChunk;
using ChunkSink = backend::TextSink;

// Runs a shell script on the user's real terminal in `context`, the window
// stepped aside meanwhile, and gives its exit status (minus the signal
// number when a signal ended it). Throws std::runtime_error with the user's
// text when the terminal cannot be had.
using TerminalRunner = std::function<asio::awaitable<int>(std::string script, core::ShellContext context)>;

// Asks the user to confirm `question` in place of the input line; true for
// yes. Cancelling it takes the question away.
using Confirmer = std::function<asio::awaitable<bool>(std::string question)>;

// A submitted line as the kinds look at it: its text, the shell session it
// would run in, and what a shell parser reads in it (made on first use).
class Line {
public:
    Line(std::string_view text, const ShellSession& shell);
    ~Line();
    [[nodiscard]] std::string_view text() const { return text_; }
    [[nodiscard]] const ShellSession& shell() const { return shell_; }
    [[nodiscard]] const shell::Analysis& analysis() const;

private:
    std::string_view text_;
    const ShellSession& shell_;
    mutable std::unique_ptr<shell::Analysis> analysis_;
};

// Everything a kind of line works with while it runs one line.
struct LineContext {
    // The line as submitted.
    std::string line;
    // The client that answers questions and explains failures.
    backend::LLMClientBase& llm;
    // Where every chunk of the line's output and answer goes.
    ChunkSink sink;
    // Hands the terminal to a program that needs it; may be empty (there is
    // no terminal then).
    TerminalRunner on_terminal;
    // The working directory and environment the lines share.
    ShellSession& shell;
    // The line as the kinds looked at it (its shell parser's reading).
    const Line& view;
    // Asks the user before a line that needs a yes (a fleet line); may be
    // empty (nobody can be asked: such a line does not run then).
    Confirmer confirm = {};

    // Sends one chunk to the sink.
    asio::awaitable<void> show(std::string text, bool is_llm_output = false) const;
};

class LineKind {
public:
    virtual ~LineKind() = default;
    // A short name for the logs and the tests ("question", "command", ...).
    [[nodiscard]] virtual std::string_view name() const = 0;
    // Whether this kind takes `line`.
    [[nodiscard]] virtual bool matches(const Line& line) const = 0;
    // Runs the line. Cancelling it stops whatever it started; failures of
    // the model pass on.
    virtual asio::awaitable<void> run(LineContext& context) const = 0;
};

// The kinds, in the order in which they are asked; the last one takes
// every line.
[[nodiscard]] std::span<const LineKind* const> line_kinds();

// The first kind of the table that matches `line`.
[[nodiscard]] const LineKind& kind_of(const Line& line);

}  // namespace mrn::tool
