#include "tool/line_check.h"

#include <algorithm>
#include <span>

#include "core/text.h"
#include "tool/interactive.h"
#include "tool/shell/analysis.h"
#include "tool/shell_session.h"

namespace mrn::tool {

namespace {

constexpr std::string_view kBuiltinsAndKeywords[] = {
    // keywords and compound forms
    "!", "{", "}", "(", "((", "[[", "case", "coproc", "do", "done", "elif", "else", "esac", "fi", "for", "function",
    "if", "in", "select", "then", "time", "until", "while",
    // builtins (POSIX and bash)
    ".", ":", "[", "alias", "bg", "bind", "break", "builtin", "caller", "cd", "command", "compgen", "complete",
    "compopt", "continue", "declare", "dirs", "disown", "echo", "enable", "eval", "exec", "exit", "export", "false",
    "fc", "fg", "getopts", "hash", "help", "history", "jobs", "kill", "let", "local", "logout", "mapfile", "popd",
    "printf", "pushd", "pwd", "read", "readarray", "readonly", "return", "set", "shift", "shopt", "source", "suspend",
    "test", "times", "trap", "true", "type", "typeset", "ulimit", "umask", "unalias", "unset", "wait"};

// What the main shell keeps for the next line when one of these runs there.
constexpr std::string_view kStateChanging[] = {"cd", "pushd", "popd",    "export",  "unset",    "source",
                                               ".",  "set",   "declare", "typeset", "readonly", "eval"};

bool listed(std::span<const std::string_view> list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

bool has_arg(const shell::Command& c, std::initializer_list<std::string_view> words) {
    return std::any_of(c.args.begin(), c.args.end(),
                       [&](const std::string& a) { return std::find(words.begin(), words.end(), a) != words.end(); });
}

std::string_view base_name(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The program `name` stands for among the five, and how to name it; nothing
// when it is none of them.
std::optional<std::string> denied(const shell::Command& c, std::string_view name) {
    if (name.starts_with("mkfs.")) {
        return std::string(name);
    }
    const auto it = std::find_if(DENIED_PROGRAMS.begin(), DENIED_PROGRAMS.end(),
                                 [&](const DeniedProgram& d) { return d.program == name; });
    if (it == DENIED_PROGRAMS.end() || name == "mkfs.") {
        return std::nullopt;
    }
    if (name == "find") {
        return has_arg(c, {"-delete"}) ? std::optional<std::string>("find -delete") : std::nullopt;
    }
    if (name == "systemctl") {
        for (const auto& a : c.args) {
            if (a == "poweroff" || a == "reboot" || a == "halt" || a == "kexec") return "systemctl " + a;
        }
        return std::nullopt;
    }
    if (name == "init" || name == "telinit") {
        for (const auto& a : c.args) {
            if (a == "0" || a == "6") return std::string(name) + " " + a;
        }
        return std::nullopt;
    }
    return std::string(name);
}

// The first word of a value the shell splits into words.
std::string first_word(const std::string& value) {
    const auto words = core::split_words(value);
    return words.empty() ? std::string() : std::string(words.front());
}

// The name a plain `$NAME`, `${NAME}` or `~` stands for in `shell`; nothing
// when it is not set there.
std::optional<std::string> resolved(const shell::Command& c, const ShellSession& shell) {
    if (!c.variable) {
        return std::nullopt;
    }
    const auto value = *c.variable == "~" ? shell.variable("HOME") : shell.variable(*c.variable);
    if (!value) {
        return std::nullopt;
    }
    std::string word = first_word(*value);
    if (word.empty()) {
        return std::nullopt;
    }
    return word;
}

// The unquoted program word of a static name as written (`'/usr/bin/x'`,
// `~/bin/x`, `\rm`), for the search: the analysis gives the base name.
std::string program_word(const shell::Command& c, const ShellSession& shell) {
    std::string out;
    const std::string& w = c.written;
    for (size_t i = 0; i < w.size(); ++i) {
        const char ch = w[i];
        if (ch == '\'' || ch == '"') continue;
        if (ch == '\\' && i + 1 < w.size()) {
            out += w[++i];
            continue;
        }
        out += ch;
    }
    if (out.find('/') == std::string::npos || out.find('$') != std::string::npos) {
        return c.name;
    }
    if (out.starts_with("~/")) {
        if (auto home = shell.variable("HOME")) return *home + out.substr(1);
    }
    return out;
}

}  // namespace

bool is_builtin_or_keyword(std::string_view word) { return listed(kBuiltinsAndKeywords, word); }

bool is_command(std::string_view line, const shell::Analysis& analysis, const ShellSession& shell) {
    if (!analysis.parsed) {
        // As a shell would read the first word: a program, a builtin or a
        // keyword makes it a command that cannot be read.
        // (No program word: assignments only, as blank lines are another
        // kind.) A blacklisted program counts where it is not installed too.
        const auto words = program_words(line);
        if (words.empty()) {
            return true;
        }
        const std::string word(words.front());
        const std::string_view base = base_name(word);
        const bool blacklisted =
            base.starts_with("mkfs.") || std::any_of(DENIED_PROGRAMS.begin(), DENIED_PROGRAMS.end(),
                                                     [&](const DeniedProgram& d) { return d.program == base; });
        return blacklisted || is_builtin_or_keyword(word) || shell.find_program(word).has_value();
    }
    if (!analysis.first_form.empty() && analysis.first_form != "command") {
        return true;
    }
    if (analysis.commands.empty()) {
        return false;
    }
    const shell::Command& first = analysis.commands.front();
    if (first.dynamic_name) {
        // Unknown before it runs: a command (refused), unless it is a
        // variable whose value names no program (`$HOME 是什么`).
        if (const auto name = resolved(first, shell)) {
            return shell.find_program(*name).has_value() || is_builtin_or_keyword(*name);
        }
        return true;
    }
    if (first.name.empty()) {
        return true;  // assignments only
    }
    // A blacklisted program is refused even where it is not installed: a
    // line that names one is never sent as a question.
    return is_builtin_or_keyword(first.name) || denied(first, first.name).has_value() ||
           shell.find_program(program_word(first, shell)).has_value();
}

std::optional<std::string> refusal(const shell::Analysis& analysis, const ShellSession& shell) {
    if (!analysis.parsed) {
        return std::string(UNPARSABLE_TEXT);
    }
    // A program the line names is refused before one it cannot know: the
    // message then says which.
    bool unknown = !analysis.unknown_input.empty();
    for (const auto& c : analysis.commands) {
        std::string name = c.name;
        if (c.dynamic_name) {
            const auto value = resolved(c, shell);
            if (!value) {
                unknown = true;
                continue;
            }
            name = std::string(base_name(*value));
        }
        if (const auto program = denied(c, name)) {
            return "（这一行会运行 " + *program + "）";
        }
    }
    if (unknown) {
        return std::string(UNKNOWN_PROGRAM_TEXT);
    }
    return std::nullopt;
}

bool needs_terminal(const shell::Analysis& analysis) {
    return std::any_of(analysis.commands.begin(), analysis.commands.end(), [](const shell::Command& c) {
        if (c.name.empty()) return false;
        std::vector<std::string_view> words{c.name};
        words.insert(words.end(), c.args.begin(), c.args.end());
        return tool::needs_terminal(words);
    });
}

bool changes_shell_state(const shell::Analysis& analysis) {
    return std::any_of(analysis.commands.begin(), analysis.commands.end(),
                       [](const shell::Command& c) { return c.in_main_shell && listed(kStateChanging, c.name); });
}

}  // namespace mrn::tool
