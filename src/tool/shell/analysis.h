#pragma once

// What a shell line would run, read by a real shell parser (tree-sitter
// with the bash grammar): every simple command at any depth, each after
// canonicalisation, and whatever makes that unknowable before the line
// runs. No UI, no policy: the caller decides what to refuse.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrn::tool::shell {

// One simple command that the line would run.
struct Command {
    // The program's name as the shell looks it up: quotes and backslashes
    // removed (`'r'm`, `"rm"`, `\rm`), ANSI-C strings decoded (`$'\x72m'`),
    // a path reduced to its base name (`/bin/rm`, `~/bin/rm`), the
    // assignments before it stripped, a wrapper unwrapped to the command it
    // runs (the wrapper itself is a Command of its own too). `[ … ]` is the
    // command "[". Empty when the name is not static (see `dynamic_name`).
    std::string name;
    // The words after the name, unquoted where they are static; a word that
    // is not static is given as written.
    std::vector<std::string> args;
    // The name as written in the line.
    std::string written;
    // The variable assignments before it, as written ("LANG=C"); for a
    // command of `env` or `sudo`, their NAME=value words.
    std::vector<std::string> assignments;
    // The name cannot be known before the line runs: an expansion, a glob
    // (`r[m]`, `r*`), a brace expansion (`{r,R}m`), a command or process
    // substitution in it, an ANSI-C string that cannot be decoded, `~` or
    // `~user` alone, or the input that xargs -I / find -exec put in it.
    bool dynamic_name = false;
    // With `dynamic_name`: the name is exactly one plain `$NAME`, `${NAME}`
    // or `~` (`~` given as "~"), which the caller may resolve from the
    // environment the shell will get.
    std::optional<std::string> variable;
    // The wrappers it was found inside, outermost first ("sudo", "env",
    // "xargs", "find -exec", "sh -c", "bash <<", "eval", "alias", "trap" ...).
    std::vector<std::string> wrappers;
    // It runs in the main shell of the line (not in a subshell, a pipeline
    // of more than one command, a command or process substitution, a
    // function body, a job in the background or a wrapper that starts
    // another program): where `cd` and `export` take effect. `{ …; }` and
    // the bodies of if/for/while/case are in the main shell, and so are the
    // commands run by `command`, `builtin`, `time`, `eval`, `alias` values
    // and `trap` texts where these are.
    bool in_main_shell = false;
    // Its byte range in the line: the command as written, from its first
    // assignment or its name (for an unwrapped command, from its name) to
    // its last word or redirection; for a command found in a text parsed
    // again (`sh -c '…'`, `eval`, a here-document), the outermost command
    // of the line that holds the text.
    size_t begin = 0;
    size_t end = 0;
};

struct Analysis {
    // The line parses (no error or missing node anywhere), holds no NUL byte
    // and is at most Analyzer::kMaxLineBytes long. When it does not parse,
    // the other fields hold what could be read anyway. The grammar refuses
    // a few lines that bash runs (`f=x >$f`, `cat <<EOF; ls` with the body
    // below), and a line ending in a backslash is unfinished: all these are
    // not parsed. (It takes `{` and `[` inside words for syntax, which the
    // analysis works around: `{r,R}m` and `r[m]` parse.)
    bool parsed = false;
    // Every simple command the line would run, in the order of the text, at
    // any depth: pipelines, lists (`;`, `&&`, `||`, `&`), subshells, groups,
    // function bodies, `if`/`for`/`while`/`until`/`case`, command and
    // process substitutions, here-document shells, the texts of `sh -c`,
    // `bash -c`, `eval` with literal strings and the commands of wrappers.
    // A line of assignments only gives a Command with an empty name and no
    // `dynamic_name`. `xargs` without a command gives the command "echo".
    std::vector<Command> commands;
    // What the line starts with at its top level: "command" (a simple
    // command, `commands` has it first), or the keyword or form of a
    // compound ("for", "while", "until", "if", "case", "(", "{", "[[",
    // "((", "function", "select"); a pipeline or a list starts with the
    // form of its first part, `! cmd` with that of cmd; empty for an empty
    // line.
    std::string first_form;
    // A shell reads commands that cannot be known before the line runs: from
    // a pipe (`… | sh`), a process substitution (`bash <(curl …)`, `sh <
    // <(…)`), a here-string or a here-document with expansions, a file
    // descriptor, or `eval`/`sh -c`/`su -c`/`watch` of a text that is not
    // literal, or a shell whose text xargs or find put together from their
    // input; or a text parsed again does not parse, or the nesting goes
    // deeper than the limits. A shell reading a literal here-document or
    // here-string has it parsed again instead; `sh script.sh` and `sh <
    // file` run a file that the line names; `bash` reading the terminal is
    // just the command. Empty when there is none; else a short reason for
    // the log (the first one found).
    std::string unknown_input;
    // Functions the line defines (`f() { … }`, `function f { … }`).
    std::vector<std::string> functions;
    // Aliases the line defines (`alias ll='…'`): their names. The commands
    // of their values are in `commands` (as if run where defined).
    std::vector<std::string> aliases;
};

// Throws std::runtime_error with a clear message when the grammar's ABI
// version `grammar` is outside what the tree-sitter library reads
// (`min_supported` to `max_supported`). The check of Analyzer::make().
void check_language_version(uint32_t grammar, uint32_t min_supported, uint32_t max_supported);

// The parser, made once. make() fails with std::runtime_error and a clear
// message when the grammar's ABI is not one the tree-sitter library reads.
// analyse() may be called from several threads at once.
class Analyzer {
public:
    // The one analyzer of the program (made on first use; throws as make()).
    static const Analyzer& instance();
    static std::unique_ptr<Analyzer> make();
    ~Analyzer();
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    // Never throws for any input; a line longer than `kMaxLineBytes` is
    // reported as not parsed. Nesting (`sh -c` inside `eval` inside …) is
    // followed to 8 texts parsed again; deeper is reported as unknown input,
    // and so is a line whose texts parsed again add up to more than four
    // times kMaxLineBytes.
    [[nodiscard]] Analysis analyse(std::string_view line) const;

    static constexpr size_t kMaxLineBytes = 64 * 1024;
    // At most this many commands are given; a line with more has
    // `unknown_input` set.
    static constexpr size_t kMaxCommands = 4096;

private:
    Analyzer();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mrn::tool::shell
