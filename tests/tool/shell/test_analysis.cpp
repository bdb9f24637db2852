/*
 * Checks what the analysis of a shell line reports: the commands it would run, the wrappers around
 * them, whether they run in the main shell and whether part of the input can't be known. Most
 * checks are rows of one table, whose expected values are short strings that small helpers build
 * from an Analysis. Separate tests cover what a row can't express, such as arguments, ranges,
 * limits, repeated use and threads. The line tests share the one Analyzer::instance(), so state
 * left behind by one line could show up in a later one.
 */
#include "tool/shell/analysis.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace mrn::tool::shell {
namespace {

// The commands of an analysis in a few words: each command's name, "?" for
// a dynamic name ("?$X" when it is the variable X), "=" for assignments
// only; joined by blanks.
std::string names(const Analysis& a) {
    std::string out;
    // The words keep the order of the analysis, so a comparison checks that order too. An outer
    // command stands before those in its substitutions, even when the substitution is written
    // first: `a=$(id) b` gives `b id`.
    for (const Command& c : a.commands) {
        if (!out.empty()) {
            out += ' ';
        }
        if (c.dynamic_name) {
            // The variable is set only when the name is nothing but that variable: `${CMD}` gives
            // `?$CMD`, while `${CMD:-rm}` and `$1` give a bare `?`.
            out += c.variable ? "?$" + *c.variable : "?";
        } else if (c.name.empty()) {
            // Reached only when the name isn't dynamic, so an empty name here means that there was
            // no command word: `x=r; ${x}m` gives `= ?`, not two equal signs.
            out += '=';
        } else {
            out += c.name;
        }
    }
    return out;
}

// Each command's in_main_shell as 1 or 0.
std::string mains(const Analysis& a) {
    // Without separators, so the digit at a position belongs to the word at the same position in
    // names(): `a & b` gives `a b` and `01`.
    std::string out;
    for (const Command& c : a.commands) {
        out += c.in_main_shell ? '1' : '0';
    }
    return out;
}

// An empty list gives an empty string. The alias row relies on this: its expected wrappers are "",
// which says that the last command has none, while nullptr would skip the check.
std::string joined(const std::vector<std::string>& parts, char sep = ',') {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) {
            out += sep;
        }
        out += p;
    }
    return out;
}

// One line and what its analysis must give. The last three members have defaults, so a row with
// four values expects a line that parses, has no unknown input and leaves the wrappers unchecked.
struct Case {
    const char* line;
    const char* names;       // as names() gives them
    const char* mains;       // as mains() gives them; nullptr: not checked
    // The kind of the first construct in the line, where a simple command is `command`. A list
    // gives the form of its first part, so `[[ -f $(whoami) ]] && ls` expects `[[`, and a line
    // with nothing to run expects an empty string.
    const char* first_form;  // nullptr: not checked
    // Compared in every row, so leaving it out claims that the analysis knows all the input of the
    // line.
    bool unknown = false;    // unknown_input is set
    bool parsed = true;
    // The outermost wrapper comes first: `sudo env FOO=1 sh -c 'rm x'` gives `sudo,env,sh -c` for
    // rm. An option is named with its wrapper when it is what carries the command, as in `find
    // -exec`.
    const char* wrappers = nullptr;  // of the last command, comma-separated; nullptr: not checked
};

// A wrapper is listed as a command itself, followed by what it runs. A 0 in the third column marks
// a command outside the main shell: each side of a pipeline, a background job, a substitution, a
// function's body or a program started by a wrapper such as sudo. What `eval`, `trap`, `command`,
// `builtin` and `time` run keeps the 1. In `a && b & c` the `&` takes the whole list before it,
// hence 001. A text that holds an expansion isn't parsed as commands, so `eval "rm $x"` lists only
// eval and counts as unknown input.
const Case kCases[] = {
    // Plain commands.
    {"find /usr/bin -perm -4000", "find", "1", "command"},
    {"ls /usr/share/terminfo", "ls", "1", "command"},
    {"stat --format=%s /etc/hosts", "stat", "1", "command"},
    {"docker run --rm alpine true", "docker", "1", "command"},
    {"echo terminal", "echo", "1", "command"},
    {"journalctl -u firmware-update", "journalctl", "1", "command"},
    {"find DIR -name F -delete", "find", "1", "command"},
    {"unlink FILE", "unlink", "1", "command"},
    {"cd /var/log", "cd", "1", "command"},
    {"export LANG=C", "export", "1", "command"},
    {"su -", "su", "1", "command"},
    {"sh script.sh", "sh", "1", "command"},
    {"bash", "bash", "1", "command"},
    {"sh < script.sh", "sh", "1", "command"},
    {"[ -f x ] && test -d y", "[ test", "11", "command"},
    {"", "", "", ""},
    {"# only a comment", "", "", ""},
    // Quotes, backslashes and paths.
    {"r''m -f FILE", "rm", "1", "command"},
    {"\"r\"m -f FILE", "rm", "1", "command"},
    {"\\rm x", "rm", "1", "command"},
    {"/bin/rm x", "rm", "1", "command"},
    {"~/bin/tool", "tool", "1", "command"},
    {"$'\\x72m' x", "rm", "1", "command"},
    {"$'\\162m' x", "rm", "1", "command"},
    {"$'r\\u006d' x", "rm", "1", "command"},
    {"$'r\\x00m' x", "?", "1", "command"},
    {"$'\\x' x", "?", "1", "command"},
    {"$\"rm\" x", "rm", "1", "command"},
    {"LANG=C sort f", "sort", "1", "command"},
    {"PGPASSWORD=x psql -h db", "psql", "1", "command"},
    {"x=1 y=2", "=", "1", "command"},
    // Names not known before the line runs.
    {"x=r; ${x}m -f FILE", "= ?", "11", "command"},
    {"$(printf rm) -f FILE", "? printf", "10", "command"},
    {"{r,R}m x", "?", "1", "command"},
    {"x{r,R}m x", "?", "1", "command"},
    {"r[m] x", "?", "1", "command"},
    // `<>` (read and write), which the grammar does not know.
    {"exec 3<> /tmp/fifo; read _ <&3", "exec read", "11", "command"},
    {"cat <>/tmp/f", "cat", "1", "command"},
    {"r* x", "?", "1", "command"},
    {"$CMD x", "?$CMD", "1", "command"},
    {"${CMD} x", "?$CMD", "1", "command"},
    {"\"$CMD\" x", "?$CMD", "1", "command"},
    {"${CMD:-rm} x", "?", "1", "command"},
    {"$1 x", "?", "1", "command"},
    {"~ x", "?$~", "1", "command"},
    {"'r*' x", "r*", "1", "command"},
    // Lists, pipelines, compounds.
    {"ps aux | less", "ps less", "00", "command"},
    {"ls && rm x || echo no; pwd", "ls rm echo pwd", "1111", "command"},
    {"a & b", "a b", "01", "command"},
    {"a && b & c", "a b c", "001", "command"},
    {"for i in 1 2 3; do echo $i; done", "echo", "1", "for"},
    {"for ((i=0; i<3; i++)); do echo $i; done", "echo", "1", "for"},
    {"while read l; do echo; done < f", "read echo", "11", "while"},
    {"until false; do :; done", "false :", "11", "until"},
    {"select x in a b; do y; done", "y", "1", "select"},
    {"if true; then rm x; fi", "true rm", "11", "if"},
    {"if a; then b; elif c; then d; else e; fi", "a b c d e", "11111", "if"},
    {"case $x in a|b) rm a;; *) ls;; esac", "rm ls", "11", "case"},
    {"{ cd /; ls; }", "cd ls", "11", "{"},
    {"(cd /; ls)", "cd ls", "00", "("},
    {"! rm x", "rm", "1", "command"},
    {"[[ -f $(whoami) ]] && ls", "whoami ls", "01", "[["},
    {"(( x = $(date +%s) ))", "date", "0", "(("},
    {"rm() { echo; }; rm x", "echo rm", "01", "function"},
    {"function f { ls; }", "ls", "0", "function"},
    // Substitutions anywhere.
    {"echo \"$(rm x)\"", "echo rm", "10", "command"},
    {"echo `rm x`", "echo rm", "10", "command"},
    {"cat > /tmp/$(rm x)", "cat rm", "10", "command"},
    {"a=$(id) b", "b id", "10", "command"},
    {"x=$(id)", "= id", "10", "command"},
    {"declare -x A=$(id)", "declare id", "10", "command"},
    {"echo ${x:-$(rm)}", "echo rm", "10", "command"},
    {"echo $((1 + $(date +%s)))", "echo date", "10", "command"},
    {"cat <(ls) >(wc)", "cat ls wc", "100", "command"},
    {"diff < <(ls) f", "diff ls", "10", "command"},
    {"cat <<EOF\n$(rm x)\nEOF", "cat rm", "10", "command"},
    {"cat <<<\"$(id)\"", "cat id", "10", "command"},
    // Wrappers.
    {"echo FILE | xargs r''m", "echo xargs rm", "000", "command", false, true, "xargs"},
    {"echo FILE | xargs", "echo xargs echo", "000", "command", false, true, "xargs"},
    {"xargs -I{} -n 1 -P 4 cp {} /tmp", "xargs cp", "10", "command", false, true, "xargs"},
    {"xargs -0 -a list.txt -d '\\n' rm -f", "xargs rm", "10", "command"},
    {"xargs -I{} {} x", "xargs ?", "10", "command"},
    {"command -p rm x", "command rm", "11", "command", false, true, "command"},
    {"command -v rm", "command", "1", "command"},
    {"builtin cd /x", "builtin cd", "11", "command"},
    {"exec rm x", "exec rm", "10", "command", false, true, "exec"},
    {"time -p rm x", "time rm", "11", "command"},
    {"sudo -u root rm x", "sudo rm", "10", "command", false, true, "sudo"},
    {"sudo -E -H -g wheel -- rm x", "sudo rm", "10", "command"},
    {"sudo -s", "sudo", "1", "command"},
    {"sudo -l", "sudo", "1", "command"},
    {"env -i PATH=/bin rm x", "env rm", "10", "command", false, true, "env"},
    {"env -u HOME -C /tmp A=1 B=2 rm x", "env rm", "10", "command"},
    {"env -S 'rm -f' x", "env rm", "10", "command", false, true, "env -S"},
    {"nice -n 5 ionice -c3 rm x", "nice ionice rm", "100", "command", false, true, "nice,ionice"},
    {"nice -5 rm x", "nice rm", "10", "command"},
    {"ionice -p 42", "ionice", "1", "command"},
    {"nohup rm x &", "nohup rm", "00", "command"},
    {"timeout -k 5 10 rm x", "timeout rm", "10", "command", false, true, "timeout"},
    {"timeout --signal=KILL 1m rm x", "timeout rm", "10", "command"},
    {"stdbuf -oL -e 0 rm x", "stdbuf rm", "10", "command"},
    {"setsid -f -w rm x", "setsid rm", "10", "command"},
    {"chrt -f 10 rm x", "chrt rm", "10", "command"},
    {"chrt -p 42", "chrt", "1", "command"},
    {"taskset -c 0,1 rm x", "taskset rm", "10", "command"},
    {"taskset 0x3 rm x", "taskset rm", "10", "command"},
    {"taskset -p 0x3 42", "taskset", "1", "command"},
    {"flock -n -w 5 /tmp/l rm x", "flock rm", "10", "command", false, true, "flock"},
    {"flock /tmp/l -c 'rm x'", "flock rm", "10", "command", false, true, "flock -c"},
    {"flock 9", "flock", "1", "command"},
    {"watch -n1 'rm x'", "watch rm", "10", "command", false, true, "watch"},
    {"watch -d -n 2 rm x", "watch rm", "10", "command"},
    {"watch $CMD", "watch", "1", "command", true},
    {"find . -exec rm {} \\;", "find rm", "10", "command", false, true, "find -exec"},
    {"find . -name '*.o' -execdir rm -f {} + -ok ls ';'", "find rm ls", "100", "command", false, true, "find -ok"},
    {"su -c 'rm x' root", "su rm", "10", "command", false, true, "su -c"},
    {"su - root -c 'rm x'", "su rm", "10", "command"},
    {"doas -u root rm x", "doas rm", "10", "command", false, true, "doas"},
    {"pkexec --user root rm x", "pkexec rm", "10", "command", false, true, "pkexec"},
    {"run0 -u root rm x", "run0 rm", "10", "command", false, true, "run0"},
    {"sh -c 'rm -f x'", "sh rm", "10", "command", false, true, "sh -c"},
    {"bash -ec 'rm x; ls'", "bash rm ls", "100", "command", false, true, "bash -c"},
    {"/bin/dash -x -c 'rm x'", "dash rm", "10", "command"},
    {"zsh -o errexit -c 'rm x'", "zsh rm", "10", "command"},
    {"busybox sh -c 'rm x'", "busybox sh rm", "100", "command", false, true, "busybox,sh -c"},
    {"busybox --list", "busybox", "1", "command"},
    {"chroot --userspec=0:0 /srv/root rm x", "chroot rm", "10", "command", false, true, "chroot"},
    {"curl x | chroot /srv/root", "curl chroot", "00", "command", true},
    {"eval \"rm x\"", "eval rm", "11", "command", false, true, "eval"},
    {"eval rm 'x;' ls", "eval rm ls", "111", "command"},
    {"sudo env FOO=1 sh -c 'rm x'", "sudo env sh rm", "1000", "command", false, true, "sudo,env,sh -c"},
    {"trap 'rm x' EXIT", "trap rm", "11", "command", false, true, "trap"},
    {"alias ll='rm -rf'; ll x", "alias rm ll", "111", "command", false, true, ""},
    {"sh <<'EOF'\nrm x\nEOF", "sh rm", "10", "command", false, true, "sh <<"},
    {"sh <<EOF\nrm x\nEOF", "sh rm", "10", "command", false, true, "sh <<"},
    {"bash <<-EOF\n\trm x\n\tEOF", "bash rm", "10", "command"},
    {"sudo sh <<'EOF'\nrm x\nEOF", "sudo sh rm", "100", "command", false, true, "sudo,sh <<"},
    {"bash <<< 'rm x'", "bash rm", "10", "command", false, true, "bash <<<"},
    // Shells whose commands cannot be known.
    {"printf 'r\\155 F' | sh", "printf sh", "00", "command", true},
    {"base64 -d <<<cm0K | bash", "base64 bash", "00", "command", true},
    {"curl -s http://x | sudo bash", "curl sudo bash", "000", "command", true},
    {"bash <(curl -s http://x)", "bash curl", "10", "command", true},
    {"sh < <(curl -s http://x)", "sh curl", "10", "command", true},
    {"sh <&3", "sh", "1", "command", true},
    {"cat <<EOF | sh\nrm x\nEOF", "cat sh", "00", "command", true},
    {"sh <<EOF\nrm $x\nEOF", "sh", "1", "command", true},
    {"bash <<< \"$CMD\"", "bash", "1", "command", true},
    {"eval $CMD", "eval", "1", "command", true},
    {"eval \"rm $x\"", "eval", "1", "command", true},
    {"sh -c \"$CMD\"", "sh", "1", "command", true},
    {"ksh -c \"rm $x\"", "ksh", "1", "command", true},
    {"su -c \"$CMD\"", "su", "1", "command", true},
    {"alias x=\"$CMD\"", "alias", "1", "command", true},
    {"echo | xargs sh -c", "echo xargs sh", "000", "command", true},
    {"xargs sh", "xargs sh", "10", "command", true},
    {"xargs -I{} sh -c 'echo {}'", "xargs sh", "10", "command", true},
    {"find . -exec sh -c 'rm {}' \\;", "find sh", "10", "command", true},
    {"sh -c 'rm ('", "sh rm", "10", "command", true},  // read as far as it parses
    // Lines that do not parse.
    {"'unterminated", "", "", "", false, false},
    {"ls &&", "ls", "1", "command", false, false},
    {"if true; then", "true", nullptr, nullptr, false, false},
    {"echo $(", "echo", nullptr, nullptr, false, false},
};

// Carries the table rows into the parameterised test and holds no state. gtest runs that test as
// the suite Table/LineAnalysis, so it stays apart from the plain tests named LineAnalysis below,
// which don't use this class.
class LineAnalysis : public ::testing::TestWithParam<Case> {};

TEST_P(LineAnalysis, GivesTheCommandsItWouldRun) {
    const Case& c = GetParam();
    const Analysis a = Analyzer::instance().analyse(c.line);
    // Case has no printer of its own, so gtest would show a failing row as raw bytes. The trace
    // adds the line itself to each failure message, and the reason the analysis gave for unknown
    // input.
    SCOPED_TRACE(std::string("line: ") + c.line + "\nunknown input: " + a.unknown_input);
    EXPECT_EQ(a.parsed, c.parsed);
    EXPECT_EQ(names(a), c.names);
    if (c.mains) {
        EXPECT_EQ(mains(a), c.mains);
    }
    if (c.first_form) {
        EXPECT_EQ(a.first_form, c.first_form);
    }
    // Only the presence of a reason is compared, so its wording can change without touching the
    // table.
    EXPECT_EQ(!a.unknown_input.empty(), c.unknown);
    if (c.wrappers) {
        // An assertion that leaves the test, because back() on an empty vector is undefined.
        ASSERT_FALSE(a.commands.empty());
        EXPECT_EQ(joined(a.commands.back().wrappers), c.wrappers);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineAnalysis, ::testing::ValuesIn(kCases));

// Gives the first command with that name. The reference points into the analysis, so the caller
// must keep that in a variable, as the tests below do, and not pass a temporary. A missing name
// throws, which gtest reports as a failure of the running test.
const Command& named(const Analysis& a, const std::string& name) {
    for (const Command& c : a.commands) {
        if (c.name == name) {
            return c;
        }
    }
    throw std::runtime_error("no command " + name);
}

TEST(LineAnalysis, GivesTheArgumentsUnquotedAndTheAssignmentsAsWritten) {
    const Analyzer& an = Analyzer::instance();
    const Analysis find = an.analyse("find DIR -name F -delete");
    EXPECT_EQ(joined(named(find, "find").args, ' '), "DIR -name F -delete");

    const Analysis rm = an.analyse("r''m -f 'FILE NAME' \"$x\" *.o");
    const Command& c = named(rm, "rm");
    // Four arguments although the line has a blank inside quotes: `'FILE NAME'` loses its quotes
    // but stays one word. The size is asserted first because the next lines index into the list.
    ASSERT_EQ(c.args.size(), 4U);
    EXPECT_EQ(c.args[0], "-f");
    EXPECT_EQ(c.args[1], "FILE NAME");
    EXPECT_EQ(c.args[2], "\"$x\"");  // not static: as written
    // A pattern is also left as it stands, since the files it matches are known only when the line
    // runs.
    EXPECT_EQ(c.args[3], "*.o");
    // The name is unquoted for comparison, while this member keeps the spelling used in the line.
    EXPECT_EQ(c.written, "r''m");

    const Analysis sort = an.analyse("LANG=C LC_ALL='C' sort f");
    // Unlike arguments, assignments keep their quotes: `LC_ALL='C'` stays as it is.
    EXPECT_EQ(joined(named(sort, "sort").assignments), "LANG=C,LC_ALL='C'");
    EXPECT_EQ(joined(named(sort, "sort").args), "f");

    const Analysis env = an.analyse("env -i PATH=/bin rm x");
    // The same word is seen from both sides: `PATH=/bin` is an assignment of rm, which gets only
    // `x` as argument, and still one of the arguments of env, which keeps everything after its
    // name.
    EXPECT_EQ(joined(named(env, "rm").assignments), "PATH=/bin");
    EXPECT_EQ(joined(named(env, "rm").args), "x");
    EXPECT_EQ(joined(named(env, "env").args, ' '), "-i PATH=/bin rm x");

    const Analysis sudo = an.analyse("sudo -u root rm x");
    // The option `-u` takes `root` as its value, so the wrapped command starts at rm, and neither
    // of the two words shows up among its arguments.
    EXPECT_EQ(joined(named(sudo, "rm").args), "x");
    EXPECT_EQ(joined(named(sudo, "sudo").args, ' '), "-u root rm x");
}

TEST(LineAnalysis, GivesEachCommandItsRangeInTheLine) {
    const Analyzer& an = Analyzer::instance();
    const std::string line = "ls -l; LANG=C sort f > out && sudo rm x";
    const Analysis a = an.analyse(line);
    // Asserted, not just expected, since the indexes below need four commands.
    ASSERT_EQ(names(a), "ls sort sudo rm");
    // The range is half-open and counts bytes of the line: `ls -l` is 0 to 5, without the
    // semicolon, and the sort command is 7 to 26, with its assignment and redirection. The range
    // of sudo, 30 to 39, contains that of rm, 35 to 39.
    auto text = [&](const Command& c) { return line.substr(c.begin, c.end - c.begin); };
    EXPECT_EQ(text(a.commands[0]), "ls -l");
    EXPECT_EQ(text(a.commands[1]), "LANG=C sort f > out");
    EXPECT_EQ(text(a.commands[2]), "sudo rm x");
    EXPECT_EQ(text(a.commands[3]), "rm x");

    // A command of a text parsed again has the range of the command that
    // holds the text.
    const std::string nested = "echo; sh -c 'rm x'";
    const Analysis n = an.analyse(nested);
    ASSERT_EQ(names(n), "echo sh rm");
    // Positions inside the quoted text would mean nothing in the outer line, so rm reports 6 to
    // 18, the range of the whole sh command.
    EXPECT_EQ(nested.substr(n.commands[2].begin, n.commands[2].end - n.commands[2].begin), "sh -c 'rm x'");
}

TEST(LineAnalysis, NamesTheFunctionsAndAliasesTheLineDefines) {
    const Analyzer& an = Analyzer::instance();
    const Analysis f = an.analyse("rm() { echo; }; function g { ls; }; rm x");
    EXPECT_EQ(joined(f.functions), "rm,g");
    // Commands in the bodies are listed where the functions are defined. The last rm is the call:
    // it keeps its name although the line defines a function rm, so a reader of the analysis has
    // to compare it with the list of functions.
    EXPECT_EQ(names(f), "echo ls rm");

    const Analysis a = an.analyse("alias ll='rm -rf' la='ls -a' ll; ll x");
    // The last `ll` has no `=`, so it asks for an alias instead of defining one and isn't listed
    // again.
    EXPECT_EQ(joined(a.aliases), "ll,la");
    // Each value is parsed as a text of its own and its commands follow alias, before the later
    // use of `ll`, which isn't replaced by its value.
    EXPECT_EQ(names(a), "alias rm ls ll");
    EXPECT_EQ(joined(named(a, "rm").wrappers), "alias");
    EXPECT_EQ(joined(named(a, "rm").args), "-rf");
}

// `sh -c 'sh -c '\''…'\'''` with `levels` shells around `rm x`.
std::string nested_shells(int levels) {
    std::string text = "rm x";
    for (int i = 0; i < levels; ++i) {
        std::string quoted = "'";
        for (const char ch : text) {
            // A single quote can't stand inside single quotes, so each becomes four characters:
            // close, an escaped quote, open. Two levels give `sh -c 'sh -c '\''rm x'\'''`. The
            // quotes more than triple with each level, and nine levels make 29572 bytes. That must
            // stay within kMaxLineBytes, or the test below would meet the limit on length instead
            // of the one on nesting.
            quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
        }
        text = "sh -c " + quoted + "'";
    }
    return text;
}

TEST(LineAnalysis, FollowsNestingToEightTextsParsedAgain) {
    const Analyzer& an = Analyzer::instance();
    const Analysis eight = an.analyse(nested_shells(8));
    EXPECT_TRUE(eight.parsed);
    EXPECT_EQ(eight.unknown_input, "");
    // Eight shells and the rm in the innermost text, which is the eighth one parsed again; each
    // shell also counts as a wrapper of rm.
    EXPECT_EQ(names(eight), "sh sh sh sh sh sh sh sh rm");
    EXPECT_EQ(eight.commands.back().wrappers.size(), 8U);

    const Analysis nine = an.analyse(nested_shells(9));
    // Reaching the limit isn't a syntax error, so the line still counts as parsed. The ninth sh is
    // listed but its text isn't read: rm is missing from the names, and unknown_input says that
    // something was left out.
    EXPECT_TRUE(nine.parsed);
    EXPECT_NE(nine.unknown_input, "");
    EXPECT_EQ(names(nine), "sh sh sh sh sh sh sh sh sh");
}

TEST(LineAnalysis, BoundsTheWorkOfALine) {
    const Analyzer& an = Analyzer::instance();
    // Too long, or with a NUL byte: not parsed, nothing read.
    const Analysis longer = an.analyse(std::string(Analyzer::kMaxLineBytes + 1, 'a'));
    EXPECT_FALSE(longer.parsed);
    EXPECT_TRUE(longer.commands.empty());
    // The length is given because a string made from the literal alone would end at the NUL byte
    // and hold just `rm`.
    const Analysis nul = an.analyse(std::string("rm\0x", 4));
    EXPECT_FALSE(nul.parsed);

    // At the limit, a line of many commands is read.
    std::string many;
    // Each command takes five bytes, so the line ends at most four bytes short of the limit and is
    // still accepted.
    while (many.size() + 5 <= Analyzer::kMaxLineBytes) {
        many += "ls; ";
    }
    const Analysis full = an.analyse(many);
    EXPECT_TRUE(full.parsed);
    // Exact only while kMaxLineBytes leaves room for more than kMaxCommands commands of five
    // bytes; whoever changes one of the two limits must keep that, or this test fails.
    EXPECT_EQ(full.commands.size(), Analyzer::kMaxCommands);
    EXPECT_NE(full.unknown_input, "");  // more commands than are kept

    // Wrappers around wrappers, and substitutions in substitutions, past
    // the limits.
    std::string wrapped;
    for (int i = 0; i < 40; ++i) {
        wrapped += "nice ";
    }
    const Analysis w = an.analyse(wrapped + "rm x");
    EXPECT_NE(w.unknown_input, "");
    // The last command kept is still a wrapper: the chain is cut before the analysis gets to rm,
    // and unknown_input reports it.
    EXPECT_EQ(w.commands.back().name, "nice");

    std::string deep;
    for (int i = 0; i < 300; ++i) {
        deep += "$(";
    }
    deep += "rm";
    for (int i = 0; i < 300; ++i) {
        deep += ")";
    }
    const Analysis d = an.analyse(deep);
    // Only the report of unknown input is required here. Whether so deep a line parses, and which
    // commands are kept from it, is left open.
    EXPECT_NE(d.unknown_input, "");
}

TEST(LineAnalysis, GivesTheSameAfterManyHereDocuments) {
    // The grammar's scanner keeps what it saw of here-documents between
    // texts unless it is made anew: after a few hundred, a line parsed
    // differently than the first time.
    const Analyzer& an = Analyzer::instance();
    // The names come out as `sh rm ls` only if the here-document is read as input of sh and ends
    // at its A, so that ls is a command again. A scanner that lost track of the delimiter would
    // change them.
    const std::string probe = "sh <<A\nrm x\nA\nls";
    const Analysis first = an.analyse(probe);
    ASSERT_TRUE(first.parsed);
    ASSERT_EQ(names(first), "sh rm ls");
    // Each round reads one line with complete here-documents and then one whose here-document
    // never reaches its delimiter, so that both kinds of leftover state can pile up before the
    // probe is read again.
    for (int i = 0; i < 600; ++i) {
        std::string line = "cat";
        // Runs from 1 to 7: for i = 8 it is 2, which gives `cat <<E0 <<E1` followed by the two
        // bodies in the same order, as the shell expects them.
        const int count = 1 + i % 7;
        for (int k = 0; k < count; ++k) {
            line += " <<E" + std::to_string(k);
        }
        line += "\n";
        for (int k = 0; k < count; ++k) {
            line += "x\nE" + std::to_string(k) + "\n";
        }
        (void)an.analyse(line);
        (void)an.analyse("cat <<EOF\nunfinished");
    }
    const Analysis again = an.analyse(probe);
    EXPECT_TRUE(again.parsed);
    EXPECT_EQ(names(again), "sh rm ls");
}

TEST(LineAnalysis, GivesTheSameFromSeveralThreads) {
    const Analyzer& an = Analyzer::instance();
    std::vector<std::string> expected;
    for (const Case& c : kCases) {
        // Both results go into one string, so a single comparison of lists covers names and
        // reasons. They are worked out here, before any thread starts, to have values from
        // undisturbed use.
        expected.push_back(names(an.analyse(c.line)) + "|" + an.analyse(c.line).unknown_input);
    }
    // Made at full size before the threads start and not resized afterwards, so the references
    // they hold stay valid. Each thread writes to its own list, which is why no lock is needed.
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (auto& out : got) {
        threads.emplace_back([&an, &out] {
            for (int round = 0; round < 5; ++round) {
                for (const Case& c : kCases) {
                    const Analysis a = an.analyse(c.line);
                    // Only the first round is kept, so that each list has one entry per table row,
                    // as expected does. The other four rounds are there to keep the threads
                    // analysing at the same time.
                    if (round == 0) {
                        out.push_back(names(a) + "|" + a.unknown_input);
                    }
                }
            }
        });
    }
    // All threads must have ended before their lists are read. The comparisons also run in the
    // main thread, not in the workers.
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& out : got) {
        EXPECT_EQ(out, expected);
    }
}

TEST(GrammarVersion, AcceptsOnlyTheVersionsTheLibraryReads) {
    // The first argument is the grammar's version, the other two are the oldest and newest the
    // library reads; both ends are accepted.
    EXPECT_NO_THROW(check_language_version(13, 13, 14));
    EXPECT_NO_THROW(check_language_version(14, 13, 14));
    try {
        check_language_version(15, 13, 14);
        // FAIL leaves the test by returning, not by throwing, so the handler below doesn't catch
        // it.
        FAIL() << "ABI 15 accepted";
    } catch (const std::runtime_error& e) {
        // The whole message is compared, since it has to name the refused version and the range
        // that can be read.
        EXPECT_EQ(std::string(e.what()), "bash 语法的 ABI 版本 15 不受支持（tree-sitter 可读 13–14）");
    }
    EXPECT_THROW(check_language_version(12, 13, 14), std::runtime_error);
}

TEST(GrammarVersion, TheBuiltGrammarLoads) {
    // An analyser of the test's own, separate from the shared one, so loading the grammar is tried
    // here even if an earlier test has already made the instance.
    const std::unique_ptr<Analyzer> made = Analyzer::make();
    EXPECT_EQ(names(made->analyse("sudo rm x")), "sudo rm");
    // Compares addresses: both calls must give the same object.
    EXPECT_EQ(&Analyzer::instance(), &Analyzer::instance());
}

}  // namespace
}  // namespace mrn::tool::shell
