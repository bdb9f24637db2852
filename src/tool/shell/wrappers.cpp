// SPDX-License-Identifier: Apache-2.0
// The commands that run another command: what they run, found past their
// own options (the options that take a value are listed, so that their
// values are not taken for the command).

#include "tool/shell/walker.h"

#include <algorithm>
#include <initializer_list>

namespace mrn::tool::shell::detail {

namespace {

// What scan_options must know of one command to step over its options. An option that is not
// listed counts as a flag without a value.
struct Spec {
    // Short options that take a value (attached, `-n5`, or the next word).
    std::string_view short_values;
    // Long options (without `--`) that take the next word as their value
    // when not written `--name=value`.
    std::initializer_list<std::string_view> long_values;
};

struct Option {
    std::string name;  // a letter, or a long name
    std::string value;
};

// The result of scan_options. Options stay in the order written, with repeats kept and clustered
// letters split into one entry each.
struct Scan {
    size_t next = 0;  // the first word past the options
    std::vector<Option> options;

    bool has(std::string_view name) const {
        return std::any_of(options.begin(), options.end(), [&](const Option& o) { return o.name == name; });
    }
    const std::string* value(std::string_view name) const {
        // Searches from the end, so the last of a repeated option wins. The pointer refers into
        // `options` and is good only as long as this Scan is.
        for (auto it = options.rbegin(); it != options.rend(); ++it) {
            if (it->name == name) {
                return &it->value;
            }
        }
        return nullptr;
    }
};

// The options from `words[from]` on, up to the first word that is no option
// (or past `--`). A word that is not known before the line runs ends them.
Scan scan_options(Words words, size_t from, const Spec& spec) {
    Scan s;
    size_t j = from;
    while (j < words.size()) {
        const Word& w = words[j];
        if (!w.known()) {
            break;
        }
        const std::string& t = w.text();
        if (t == "--") {
            ++j;
            break;
        }
        if (t.size() > 2 && t.compare(0, 2, "--") == 0) {
            const size_t eq = t.find('=');
            // With `=` the value is taken whether or not the name is listed: `--signal=KILL` gives
            // `signal` and `KILL`.
            if (eq != std::string::npos) {
                s.options.push_back({t.substr(2, eq - 2), t.substr(eq + 1)});
                ++j;
                continue;
            }
            const std::string name = t.substr(2);
            const bool takes =
                std::find(spec.long_values.begin(), spec.long_values.end(), name) != spec.long_values.end();
            if (takes && j + 1 < words.size()) {
                // The value is consumed without asking whether it is known, so a value such as
                // `$N` does not end the scan. A listed option that is the last word gets an empty
                // value instead.
                s.options.push_back({name, words[j + 1].arg()});
                j += 2;
            } else {
                s.options.push_back({name, {}});
                ++j;
            }
            continue;
        }
        // A lone `-` is no option and ends the scan; env, which gives it a meaning, handles it
        // after the scan.
        if (t.size() > 1 && t[0] == '-') {
            size_t consumed = 1;
            // Walks a cluster of letters until one takes a value; the rest of the word, or else
            // the next word, is that value. With `n` listed, `-vn5` gives `v` and then `n` with
            // `5`, and `-n 5` consumes two words.
            for (size_t i = 1; i < t.size(); ++i) {
                const char c = t[i];
                if (spec.short_values.find(c) != std::string_view::npos) {
                    if (i + 1 < t.size()) {
                        s.options.push_back({std::string(1, c), t.substr(i + 1)});
                    } else if (j + 1 < words.size()) {
                        s.options.push_back({std::string(1, c), words[j + 1].arg()});
                        consumed = 2;
                    } else {
                        s.options.push_back({std::string(1, c), {}});
                    }
                    break;
                }
                s.options.push_back({std::string(1, c), {}});
            }
            j += consumed;
            continue;
        }
        break;
    }
    s.next = std::min(j, words.size());
    return s;
}

bool is_shell(const std::string& name) {
    return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh" || name == "ash" ||
           name == "mksh" || name == "rbash";
}

// The words' texts joined by blanks when every word is known.
std::optional<std::string> joined(Words words, size_t from) {
    // An empty range gives an empty text, not nullopt; callers that must tell the two cases apart
    // check the word count first.
    std::string text;
    for (size_t i = from; i < words.size(); ++i) {
        if (!words[i].known()) {
            return std::nullopt;
        }
        if (i > from) {
            text.push_back(' ');
        }
        text += words[i].text();
    }
    return text;
}

bool is_assignment_word(const Word& w) {
    if (!w.known()) {
        return false;
    }
    const std::string& t = w.text();
    const size_t eq = t.find('=');
    // A position above 0 demands a name before the `=`, and also means the text is not empty, so
    // `quoted[0]` exists.
    return eq != std::string::npos && eq > 0 && w.value.quoted[0] == '0';
}

}  // namespace

// The common step from a wrapper to the command it runs: the remaining words go to simple() as a
// command of their own, in a copy of the context that records the wrapper's label. The caller's
// context is left unchanged, so find can use it again for its next command.
void Session::inner(Words words, std::vector<std::string> assignments, const Context& ctx, const std::string& label,
                    bool keeps_main, Range range, int chain) {
    if (words.empty()) {
        return;
    }
    // `chain` grows by one with each wrapper, which bounds the recursion for a line such as `nice
    // nice nice …`.
    if (chain >= kMaxChain) {
        unknown("包装命令过多");
        return;
    }
    Context sub = ctx;
    sub.wrappers.push_back(label);
    // Once one wrapper does not keep this, no wrapper further in can set it again.
    sub.main = ctx.main && keeps_main;
    Range r = range;
    // Without an outer range the command is placed by its own words; otherwise the range handed in
    // goes on as it is. The max keeps the end from falling before the end of the first word.
    if (!ctx.has_outer) {
        r = {words.front().begin, std::max(words.back().end, words.front().end)};
    }
    simple(words, std::move(assignments), sub, r, chain + 1);
}

// Picks the rule for one wrapper by its exact name; a name with no branch does nothing. `words[0]`
// is the wrapper itself, so scans start at 1. Wrappers with plain options are handled here through
// scan_options and inner, while those with a syntax of their own have a method. Only command,
// builtin and time pass true for keeps_main.
void Session::unwrap(const std::string& name, Words words, const Context& ctx, Range range, int chain) {
    const size_t n = words.size();
    // An index at or past the end gives an empty list, which inner ignores, so a branch may pass
    // `s.next + 1` without checking that the word exists.
    auto rest = [&](size_t from) { return from < n ? words.subspan(from) : Words{}; };

    if (is_shell(name)) {
        shell(name, words, ctx, range);
    } else if (name == "env") {
        env(words, ctx, range, chain);
    } else if (name == "command") {
        const Scan s = scan_options(words, 1, {});
        // `command -v NAME` and `-V` describe the name and do not run it.
        if (!s.has("v") && !s.has("V")) {
            inner(rest(s.next), {}, ctx, name, true, range, chain);
        }
    } else if (name == "builtin") {
        size_t from = 1;
        if (from < n && words[from].known() && words[from].text() == "--") {
            ++from;
        }
        inner(rest(from), {}, ctx, name, true, range, chain);
    } else if (name == "exec") {
        const Scan s = scan_options(words, 1, {"a", {}});
        inner(rest(s.next), {}, ctx, name, false, range, chain);
    } else if (name == "nice") {
        const Scan s = scan_options(words, 1, {"n", {"adjustment"}});
        inner(rest(s.next), {}, ctx, name, false, range, chain);
    } else if (name == "nohup" || name == "run-one") {
        const Scan s = scan_options(words, 1, {});
        inner(rest(s.next), {}, ctx, name, false, range, chain);
    } else if (name == "time") {
        // The keyword (-p) and GNU time (-f FORMAT, -o FILE).
        const Scan s = scan_options(words, 1, {"fo", {"format", "output"}});
        inner(rest(s.next), {}, ctx, name, true, range, chain);
    } else if (name == "timeout") {
        const Scan s = scan_options(words, 1, {"ks", {"kill-after", "signal"}});
        // The first operand is the duration. In `timeout -k 5 10 make` the scan takes `-k 5` and
        // stops at `10`, so the command starts one word later, at `make`.
        inner(rest(s.next + 1), {}, ctx, name, false, range, chain);
    } else if (name == "stdbuf") {
        const Scan s = scan_options(words, 1, {"ioe", {"input", "output", "error"}});
        inner(rest(s.next), {}, ctx, name, false, range, chain);
    } else if (name == "setsid") {
        const Scan s = scan_options(words, 1, {});
        inner(rest(s.next), {}, ctx, name, false, range, chain);
    } else if (name == "ionice") {
        const Scan s = scan_options(words, 1, {"cnpPu", {"class", "classdata", "pid", "pgid", "uid"}});
        // With these options ionice acts on processes that already run, so the operands are ids
        // and not a command.
        if (!s.has("p") && !s.has("P") && !s.has("u") && !s.has("pid") && !s.has("pgid") && !s.has("uid")) {
            inner(rest(s.next), {}, ctx, name, false, range, chain);
        }
    } else if (name == "chrt") {
        const Scan s = scan_options(words, 1, {"TPD", {"sched-runtime", "sched-period", "sched-deadline"}});
        if (!s.has("p") && !s.has("pid") && !s.has("m") && !s.has("max")) {
            // The extra word skipped is the priority, as in `chrt -f 10 make`.
            inner(rest(s.next + 1), {}, ctx, name, false, range, chain);
        }
    } else if (name == "taskset") {
        const Scan s = scan_options(words, 1, {});
        // With a pid the operands name a running process. Otherwise the first operand is the mask
        // or CPU list: in `taskset -c 0,3 make`, `-c` counts as a flag, `0,3` is skipped and
        // `make` is the command.
        if (!s.has("p") && !s.has("pid")) {
            inner(rest(s.next + 1), {}, ctx, name, false, range, chain);
        }
    } else if (name == "coproc") {
        inner(rest(1), {}, ctx, name, false, range, chain);
    } else if (name == "busybox") {
        // `busybox APPLET ARG…`; `busybox --list` and the like run nothing.
        if (n > 1 && !(words[1].known() && !words[1].text().empty() && words[1].text()[0] == '-')) {
            inner(rest(1), {}, ctx, name, false, range, chain);
        }
    } else if (name == "chroot") {
        const Scan s = scan_options(words, 1, {"", {"userspec", "groups"}});
        if (s.has("help") || s.has("version") || s.next >= n) {
            return;
        }
        // The word at `s.next` is the new root directory; a command is what follows it.
        if (s.next + 1 < n) {
            inner(rest(s.next + 1), {}, ctx, name, false, range, chain);
        } else {
            shell_stdin(name, ctx, range);  // runs the user's shell
        }
    } else if (name == "flock") {
        flock(words, ctx, range, chain);
    } else if (name == "watch") {
        watch(words, ctx, range, chain);
    } else if (name == "xargs") {
        xargs(words, ctx, range, chain);
    } else if (name == "find") {
        find(words, ctx, range, chain);
    } else if (name == "sudo") {
        sudo(words, ctx, range, chain);
    } else if (name == "su") {
        su(words, ctx, range);
    } else if (name == "doas") {
        const Scan s = scan_options(words, 1, {"uC", {}});
        // `-C` checks a configuration file and runs no command.
        if (s.has("C")) {
            return;
        }
        if (s.next < n) {
            inner(rest(s.next), {}, ctx, name, false, range, chain);
        } else {
            shell_stdin(name, ctx, range);
        }
    } else if (name == "pkexec" || name == "run0") {
        // One option list serves both commands. Without a command either one starts a shell, which
        // is then judged by its standard input.
        const Scan s = scan_options(words, 1,
                                    {"ugD",
                                     {"user", "group", "nice", "chdir", "setenv", "unit", "property", "description",
                                      "slice", "machine", "background", "shell-prompt-prefix"}});
        if (s.has("help") || s.has("version")) {
            return;
        }
        if (s.next < n) {
            inner(rest(s.next), {}, ctx, name, false, range, chain);
        } else {
            shell_stdin(name, ctx, range);
        }
    } else if (name == "eval") {
        eval(words, ctx, range);
    } else if (name == "alias") {
        alias(words, ctx, range);
    } else if (name == "trap") {
        trap(words, ctx, range);
    }
}

// Finds where a shell takes its commands from, in this order: the text of `-c`, a script file,
// standard input. Text that is known is parsed again as shell code; text that only exists when the
// line runs is reported through unknown().
void Session::shell(const std::string& name, Words words, const Context& ctx, Range range) {
    const size_t n = words.size();
    bool has_c = false;
    bool reads_stdin = false;
    size_t j = 1;
    while (j < n) {
        const Word& w = words[j];
        if (!w.known()) {
            break;
        }
        const std::string& t = w.text();
        if (t == "--" || t == "-") {
            ++j;
            break;
        }
        if (t.size() > 2 && t.compare(0, 2, "--") == 0) {
            if (t == "--help" || t == "--version") {
                return;
            }
            // These two take a file name as the next word, which must not be taken for the script.
            j += (t == "--rcfile" || t == "--init-file") ? 2 : 1;
            continue;
        }
        if (t.size() > 1 && (t[0] == '-' || t[0] == '+')) {
            size_t consumed = 1;
            // `-c` is a flag here, not an option with an attached value: its text is the first
            // word after all the options. In `bash -c -o pipefail 'ls'`, `-o` consumes `pipefail`
            // and the text is `ls`.
            for (size_t i = 1; i < t.size(); ++i) {
                if (t[i] == 'c') {
                    has_c = true;
                } else if (t[i] == 's') {
                    reads_stdin = true;
                } else if (t[i] == 'o' || t[i] == 'O') {
                    consumed = 2;
                }
            }
            j += consumed;
            continue;
        }
        break;
    }
    if (has_c) {
        if (j >= n) {
            // xargs adds its input at the end of the command, so the missing text will come from
            // there. Without xargs there is nothing to run.
            if (ctx.appended) {
                unknown("xargs 给出 " + name + " -c 的文本");
            }
            return;
        }
        const Word& text = words[j];
        if (!text.known()) {
            unknown(name + " -c 的文本不是字面量");
            return;
        }
        // A text with the placeholder, as in `find -exec sh -c 'rm {}'`, is changed before the
        // shell reads it, so what stands here is not what runs. The empty check comes first
        // because an empty string would be found in every text.
        if (!ctx.placeholder.empty() && text.text().find(ctx.placeholder) != std::string::npos) {
            unknown(name + " -c 的文本含有替换进来的输入");
            return;
        }
        reparse(text.text(), ctx, name + " -c", false, range);
        return;
    }
    // With `-s` the remaining words are arguments, and the commands still come from standard
    // input.
    if (j < n && !reads_stdin) {
        const Word& script = words[j];
        if (script.process_substitution) {
            unknown(name + " 运行进程替换的输出");
            return;
        }
        // The three names for standard input fall through to shell_stdin, as if no script had been
        // given.
        if (!script.known() ||
            (script.text() != "/dev/stdin" && script.text() != "/dev/fd/0" && script.text() != "/proc/self/fd/0")) {
            return;  // a script file the line names
        }
    } else if (ctx.appended && !reads_stdin) {
        unknown("xargs 给出 " + name + " 运行的脚本");
        return;
    }
    shell_stdin(name, ctx, range);
}

// Judges a shell that reads its commands from standard input, by what the context says that input
// is. The wrappers that start a shell when given no command, such as su and chroot, end here too.
void Session::shell_stdin(const std::string& name, const Context& ctx, Range range) {
    switch (ctx.input) {
        // None of these inputs carries commands that are written in the line or produced by it, so
        // nothing is reported.
        case Input::terminal:
        case Input::file:
        case Input::none:
            return;
        case Input::pipe:
            unknown(name + " 从管道读取命令");
            return;
        case Input::process:
            unknown(name + " 从进程替换读取命令");
            return;
        case Input::fd:
            unknown(name + " 从文件描述符读取命令");
            return;
        case Input::heredoc:
        case Input::herestring: {
            const bool heredoc = ctx.input == Input::heredoc;
            if (!ctx.input_text) {
                unknown(name + (heredoc ? " 读取含有展开的 here-document" : " 读取不是字面量的 here-string"));
                return;
            }
            // The shell uses up this input as its commands. If the copy kept it, a plain `bash`
            // inside the here-document would be given the same text to parse again.
            Context sub = ctx;
            sub.input = Input::none;
            sub.input_text.reset();
            reparse(*ctx.input_text, sub, name + (heredoc ? " <<" : " <<<"), false, range);
            return;
        }
    }
}

void Session::env(Words words, const Context& ctx, Range range, int chain) {
    const Scan s = scan_options(words, 1, {"uCSa", {"unset", "chdir", "split-string", "argv0"}});
    size_t j = s.next;
    std::vector<std::string> assignments;
    // Assignments and a lone `-`, which env takes as `-i`, may be mixed in any order before the
    // command.
    while (j < words.size()) {
        if (words[j].known() && words[j].text() == "-") {
            ++j;
        } else if (is_assignment_word(words[j])) {
            assignments.push_back(words[j].text());
            ++j;
        } else {
            break;
        }
    }
    const std::string* split = s.value("S");
    if (!split) {
        split = s.value("split-string");
    }
    if (split) {
        // The split text comes before the remaining words.
        std::string text = *split;
        for (size_t i = j; i < words.size(); ++i) {
            text.push_back(' ');
            // Known words are quoted again so that each stays one word when parsed: `env -S 'bash
            // -c' 'ls -l'` becomes `bash -c 'ls -l'`. Unknown ones go in as written, so their
            // expansions are seen again.
            text += words[i].known() ? single_quoted(words[i].text()) : std::string(words[i].written);
        }
        reparse(text, ctx, "env -S", false, range);
        return;
    }
    // With no words left env only prints the environment.
    if (j < words.size()) {
        inner(words.subspan(j), std::move(assignments), ctx, "env", false, range, chain);
    }
}

void Session::sudo(Words words, const Context& ctx, Range range, int chain) {
    const Scan s = scan_options(words, 1,
                                {"ughpCDrtUTR",
                                 {"user", "group", "host", "prompt", "close-from", "chdir", "role", "type",
                                  "other-user", "command-timeout", "chroot"}});
    // Any one of these ends the work before a command is looked for; `-l` lists and `-e` edits
    // files, for example. `-h` is absent because the list above reads it as the host option, with
    // a value.
    for (const char* stop : {"l", "list", "v", "validate", "V", "version", "k", "K", "reset-timestamp",
                             "remove-timestamp", "e", "edit", "help"}) {
        if (s.has(stop)) {
            return;
        }
    }
    size_t j = s.next;
    std::vector<std::string> assignments;
    // sudo accepts assignments before the command, as in `sudo A=1 make`; they are handed on with
    // it.
    while (j < words.size() && is_assignment_word(words[j])) {
        assignments.push_back(words[j].text());
        ++j;
    }
    if (j < words.size()) {
        inner(words.subspan(j), std::move(assignments), ctx, "sudo", false, range, chain);
    } else if (s.has("s") || s.has("shell") || s.has("i") || s.has("login")) {
        shell_stdin("sudo", ctx, range);
    }
}

void Session::su(Words words, const Context& ctx, Range range) {
    // Options may come before and after the user name.
    const std::string* text = nullptr;
    // Remembered until all words are read; it then outweighs a known text from another `-c`.
    bool dynamic_text = false;
    size_t j = 1;
    while (j < words.size()) {
        const Word& w = words[j];
        // An unknown word may be the user name, so it is stepped over and does not end the options
        // as it does in scan_options.
        if (!w.known()) {
            ++j;
            continue;
        }
        const std::string& t = w.text();
        if (t == "-c" || t == "--command" || t == "--session-command") {
            if (j + 1 < words.size()) {
                if (words[j + 1].known()) {
                    // Points into `words`, and a later `-c` with a known text replaces it.
                    text = &words[j + 1].text();
                } else {
                    dynamic_text = true;
                }
            }
            j += 2;
        } else if (t.compare(0, 10, "--command=") == 0) {
            text = nullptr;
            const std::string value = t.substr(10);
            reparse(value, ctx, "su -c", false, range);
            return;
        } else if (t == "-s" || t == "--shell" || t == "-g" || t == "--group" || t == "-G" || t == "--supp-group" ||
                   t == "-w" || t == "--whitelist-environment") {
            // Skips the value as well, so that one spelled like an option is not read as one.
            j += 2;
        } else {
            ++j;
        }
    }
    if (dynamic_text) {
        unknown("su -c 的文本不是字面量");
    } else if (text) {
        reparse(*text, ctx, "su -c", false, range);
    } else {
        shell_stdin("su", ctx, range);
    }
}

void Session::xargs(Words words, const Context& ctx, Range range, int chain) {
    // -i, -e and -l take their value only attached; -I, -n, -P, -d, -a, -E,
    // -L and -s from the next word too.
    size_t j = 1;
    std::string placeholder;
    while (j < words.size()) {
        const Word& w = words[j];
        if (!w.known()) {
            break;
        }
        const std::string& t = w.text();
        if (t == "--") {
            ++j;
            break;
        }
        if (t.size() > 2 && t.compare(0, 2, "--") == 0) {
            const size_t eq = t.find('=');
            // Cuts the name off before any `=`: `--max-args=3` gives `max-args`. Without `=`, the
            // npos length takes the rest of the word.
            const std::string name = t.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            if (name == "replace") {
                // Without a value the placeholder is `{}`, the same as for a bare `-i` below.
                placeholder = eq == std::string::npos ? "{}" : t.substr(eq + 1);
            }
            static constexpr std::string_view kValues[] = {"arg-file",  "delimiter", "max-args",
                                                           "max-procs", "max-chars", "process-slot-var"};
            const bool takes = std::find(std::begin(kValues), std::end(kValues), name) != std::end(kValues);
            j += (takes && eq == std::string::npos) ? 2 : 1;
            continue;
        }
        if (t.size() > 1 && t[0] == '-') {
            size_t consumed = 1;
            for (size_t i = 1; i < t.size(); ++i) {
                const char c = t[i];
                if (std::string_view("InPdaELs").find(c) != std::string_view::npos) {
                    const std::string value = i + 1 < t.size()       ? t.substr(i + 1)
                                              : j + 1 < words.size() ? words[j + 1].arg()
                                                                     : std::string();
                    if (i + 1 >= t.size()) {
                        // Set even when no next word exists, so `j` can end up past the last word;
                        // the loop and the later `j < words.size()` tests allow for that.
                        consumed = 2;
                    }
                    if (c == 'I') {
                        placeholder = value;
                    }
                    break;
                }
                if (c == 'i' || c == 'e' || c == 'l') {
                    if (c == 'i') {
                        placeholder = i + 1 < t.size() ? t.substr(i + 1) : "{}";
                    }
                    break;
                }
            }
            j += consumed;
            continue;
        }
        break;
    }
    Context sub = ctx;
    // xargs itself reads the standard input and turns it into arguments, so the command it runs
    // must not be matched with that pipe or here-document.
    sub.input = Input::none;
    sub.input_text.reset();
    sub.placeholder = placeholder;
    // Input lines either replace the placeholder or are added at the end, never both. shell()
    // reads these two fields: for `xargs -I% sh -c 'echo %'` it finds `%` in the text and reports
    // it as unknown.
    sub.appended = placeholder.empty();
    if (j < words.size()) {
        inner(words.subspan(std::min(j, words.size())), {}, sub, "xargs", false, range, chain);
        return;
    }
    // Without a command, xargs runs echo.
    if (chain >= kMaxChain || out_.commands.size() >= kMaxCommands) {
        return;
    }
    Command echo;
    echo.name = "echo";
    echo.wrappers = ctx.wrappers;
    // Adds the label by hand, as inner does for a command that is written out.
    echo.wrappers.emplace_back("xargs");
    echo.begin = range.begin;
    echo.end = range.end;
    out_.commands.push_back(std::move(echo));
}

void Session::find(Words words, const Context& ctx, Range range, int chain) {
    Context sub = ctx;
    sub.placeholder = "{}";
    // One find may run several commands, as in `find . -exec a \; -exec b \;`, and each is handled
    // on its own.
    for (size_t i = 1; i < words.size(); ++i) {
        const Word& w = words[i];
        if (!w.known()) {
            continue;
        }
        const std::string& t = w.text();
        if (t != "-exec" && t != "-execdir" && t != "-ok" && t != "-okdir") {
            continue;
        }
        size_t end = i + 1;
        while (end < words.size()) {
            const Word& e = words[end];
            // A `+` ends the command only right after `{}`; elsewhere it is a plain argument, as
            // in `-exec echo + \;`. If no terminator is found, the command runs to the last word.
            if (e.known() && (e.text() == ";" || (e.text() == "+" && end > i + 1 && words[end - 1].known() &&
                                                  words[end - 1].text() == "{}"))) {
                break;
            }
            ++end;
        }
        if (end > i + 1) {
            inner(words.subspan(i + 1, end - i - 1), {}, sub, "find " + t, false, range, chain);
        }
        // Goes on from the terminator, so that an argument of the command that reads `-exec` does
        // not start another one.
        i = end;
    }
}

void Session::flock(Words words, const Context& ctx, Range range, int chain) {
    // `-c` is listed with a value for the form where it comes before the lock file. The scan stops
    // at the lock file, so the form after it is looked for separately below.
    const Scan s = scan_options(words, 1, {"wEc", {"timeout", "wait", "conflict-exit-code", "command"}});
    const std::string* text = s.value("c");
    if (!text) {
        text = s.value("command");
    }
    size_t j = s.next;  // the lock file (or a descriptor number)
    if (!text && j < words.size()) {
        ++j;
        // In `flock /tmp/l -c 'ls'` the scan ends at word 1, `j` moves to `-c` at word 2, and the
        // text is word 3.
        if (j + 1 < words.size() && words[j].known() && (words[j].text() == "-c" || words[j].text() == "--command")) {
            if (!words[j + 1].known()) {
                unknown("flock -c 的文本不是字面量");
                return;
            }
            reparse(words[j + 1].text(), ctx, "flock -c", false, range);
            return;
        }
    }
    if (text) {
        reparse(*text, ctx, "flock -c", false, range);
        return;
    }
    // `flock 9` only locks a descriptor; no word follows it, so there is no command.
    if (j < words.size()) {
        inner(words.subspan(j), {}, ctx, "flock", false, range, chain);
    }
}

void Session::watch(Words words, const Context& ctx, Range range, int chain) {
    const Scan s = scan_options(words, 1, {"nq", {"interval", "equexit"}});
    if (s.next >= words.size()) {
        return;
    }
    // With `-x` the words are run directly without a shell, so they stay separate and are not
    // parsed again.
    if (s.has("x") || s.has("exec")) {
        inner(words.subspan(s.next), {}, ctx, "watch", false, range, chain);
        return;
    }
    // watch joins its words and hands them to `sh -c`.
    const std::optional<std::string> text = joined(words, s.next);
    if (!text) {
        unknown("watch 的命令不是字面量");
        return;
    }
    Context sub = ctx;
    sub.input = Input::none;
    sub.input_text.reset();
    reparse(*text, sub, "watch", false, range);
}

void Session::eval(Words words, const Context& ctx, Range range) {
    if (words.size() < 2) {
        return;
    }
    // eval joins its words with blanks before parsing, so `eval 'a;' b` is read as `a; b`.
    const std::optional<std::string> text = joined(words, 1);
    if (!text) {
        unknown("eval 的文本不是字面量");
        return;
    }
    // The fourth argument is true for eval, alias and trap, whose text runs in the current shell,
    // and false for the wrappers that start another process.
    reparse(*text, ctx, "eval", true, range);
}

void Session::alias(Words words, const Context& ctx, Range range) {
    for (size_t i = 1; i < words.size(); ++i) {
        const Word& w = words[i];
        if (!w.known()) {
            unknown("alias 的值不是字面量");
            // Goes on with the next word, because one alias command can define several names.
            continue;
        }
        const std::string& t = w.text();
        const size_t eq = t.find('=');
        if (eq == std::string::npos || eq == 0) {
            continue;  // prints the alias, or an option
        }
        out_.aliases.push_back(t.substr(0, eq));
        // The value is parsed where it is defined: `alias ll='ls -l'` records the name `ll` and
        // then parses `ls -l`.
        reparse(t.substr(eq + 1), ctx, "alias", true, range);
    }
}

void Session::trap(Words words, const Context& ctx, Range range) {
    // `trap TEXT SIGNAL…` runs TEXT later, in this shell.
    if (words.size() < 3) {
        return;
    }
    const Word& action = words[1];
    if (!action.known()) {
        unknown("trap 的命令不是字面量");
        return;
    }
    const std::string& t = action.text();
    // An empty text makes the shell ignore the signal and `-` restores the default, so neither
    // holds commands to parse.
    if (t.empty() || t == "-" || (t[0] == '-' && t.size() > 1)) {
        return;
    }
    reparse(t, ctx, "trap", true, range);
}

}  // namespace mrn::tool::shell::detail
