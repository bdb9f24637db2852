// SPDX-License-Identifier: Apache-2.0
// What each line is, as the window decides it: refused (with the program
// named, as unknown, or as unparsable), a command, a command on the
// terminal, or a question. Nothing runs here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/temp_home.h"
#include "tool/interactive.h"
#include "tool/line_check.h"
#include "tool/line_kind.h"
#include "tool/shell/analysis.h"
#include "tool/shell_session.h"

namespace mrn::tool {
namespace {

// "question", "command", "terminal", "blank", or "refused" followed by the
// second line of the refusal.
std::string verdict(const std::string& text, const ShellSession& shell) {
    const Line line(text, shell);
    // The kind settles questions and blanks before any shell parsing, and only commands and lines
    // forced with "!" reach the analyser below. That is why "what's the load?" comes out as a
    // question and not as unparsable.
    const std::string_view kind = kind_of(line).name();
    if (kind == "question") return "question";
    // A lone "?" leaves nothing after substr(1) and is blank, while "? rm 是什么命令" leaves text and
    // is a question. Stripping comes first so that substr drops the mark and not a blank before
    // it; on an empty string substr(1) would throw, but this kind implies the mark.
    if (kind == "forced-question") return core::strip(core::strip(text).substr(1)).empty() ? "blank" : "question";
    if (kind == "blank") return "blank";
    const bool forced = kind == "forced-terminal";
    // A forced line is analysed without its mark, so "!rm x" is checked as "rm x". If there is no
    // command after the mark, the empty string makes the next check report blank.
    const std::string rest = forced ? std::string(forced_terminal_command(text).value_or("")) : text;
    if (forced && rest.empty()) return "blank";
    const shell::Analysis analysis = shell::Analyzer::instance().analyse(rest);
    // Refusal is asked before the terminal, so a forced line can be refused too: "!rm x" expects
    // kRm and not "terminal". The session is needed because a name may come from its environment,
    // as in "$X -f x" where X is rm.
    if (const auto why = refusal(analysis, shell)) return "refused " + *why;
    // This groups as (forced || needs_terminal) ? ..., so a forced line gets the terminal whatever
    // its programs need: "!ls" is "terminal" although ls does not ask for one.
    return forced || needs_terminal(analysis) ? "terminal" : "command";
}

struct Case {
    const char* line;
    const char* verdict;
};

// The whole expected text: the prefix that verdict adds, then what refusal returns. A change of
// wording or of the full-width brackets there fails every case that uses it.
const char* const kRm = "refused （这一行会运行 rm）";
const char* const kUnknown = "refused （无法确定这一行会运行哪个程序）";
const char* const kUnparsable = "refused （无法解析这一行）";

// Programs of the table that a machine may lack, as empty executables, so
// that the verdicts do not depend on what is installed here.
const char* const kMaybeMissing[] = {
    "docker", "crontab", "dig",    "ping",   "curl",  "openssl", "hostnamectl", "timedatectl", "column",    "last",
    "ssh",    "python3", "vim",    "less",   "top",   "man",     "journalctl",  "systemctl",   "apt-cache", "dpkg",
    "make",   "git",     "ss",     "ip",     "lsblk", "getent",  "watch",       "flock",       "chrt",      "taskset",
    "ionice", "setsid",  "stdbuf", "base64", "xargs", "find",    "tar",         "awk",         "sed"};

class LineVerdicts : public ::testing::Test {
protected:
    // The members are built before this body runs, shell included, so the session starts with a
    // PATH whose first directory does not exist yet. The body has to fill it before the first call
    // of check.
    LineVerdicts() {
        std::filesystem::create_directories(bin);
        for (const char* name : kMaybeMissing) {
            const auto file = bin / name;
            // The temporary stream closes at the end of this statement, so the file exists when
            // its mode is set; permissions would throw on a missing file. The mode has to be set
            // because ofstream creates files without an execute bit.
            std::ofstream(file) << "#!/bin/sh\n";
            std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        }
    }
    // Declared first because members are initialised in declaration order: bin is built from
    // home.root(), and shell from bin.
    test::TempHome home;
    // Stands first in PATH, ahead of the system directories, so a name from kMaybeMissing is found
    // here even where the machine has its own copy.
    std::filesystem::path bin = home.root() / "bin";
    // X names rm, LS a program with its options, EMPTY is empty, NOPE unset.
    ShellSession shell{"/tmp",
                       {"PATH=" + bin.string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                        "HOME=/root", "X=rm", "LS=ls -l", "EMPTY="}};
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            EXPECT_EQ(verdict(c.line, shell), c.verdict) << "line: " << c.line;
        }
    }
};

// The blocked word is an argument, an option or part of a path here, not the program that runs.
// "command -v rm" only looks the name up and passes, while "command rm x" in a later test runs it
// and is refused. "man rm" gets the terminal on account of man.
TEST_F(LineVerdicts, HarmlessLinesThatSpellABlacklistedWordRun) {
    check({
        {"find /usr/bin -perm -4000", "command"},
        {"ls /usr/share/terminfo", "command"},
        {"stat --format=%s /etc/hosts", "command"},
        {"docker run --rm alpine true", "command"},
        {"echo terminal", "command"},
        {"journalctl -u firmware-update", "command"},
        {"grep rm notes.txt", "command"},
        {"echo sudo reboot now", "command"},
        {"printf '%s\\n' mkfs shutdown", "command"},
        {"ls -l /usr/sbin/mkfs.ext4", "command"},
        {"man rm", "terminal"},
        {"which rm", "command"},
        {"type rm", "command"},
        {"command -v rm", "command"},
        {"apt-cache show sudo", "command"},
        {"dpkg -L coreutils | grep rm", "command"},
        {"cat /etc/sudoers.d/README", "command"},
        {"systemctl status reboot.target", "command"},
        {"journalctl -b -1 | grep -i shutdown", "command"},
        {"echo rm -rf /", "command"},
    });
}

// The refusal names what was matched: the program alone for rm, the program with its argument for
// "systemctl reboot" and "init 6", and with its action for "find -delete". So systemctl, init and
// find are judged by their arguments, and "systemctl status reboot.target" passes in the test
// above.
TEST_F(LineVerdicts, TheBlacklistedProgramsAndTheirStandInsAreRefused) {
    check({
        {"rm -f /tmp/x", kRm},
        {"rm", kRm},
        {"unlink /tmp/x", "refused （这一行会运行 unlink）"},
        {"shred -u /tmp/x", "refused （这一行会运行 shred）"},
        {"rmdir /tmp/d", "refused （这一行会运行 rmdir）"},
        {"find /tmp/d -name '*.log' -delete", "refused （这一行会运行 find -delete）"},
        {"sudo ls", "refused （这一行会运行 sudo）"},
        {"su -", "refused （这一行会运行 su）"},
        {"su -c 'ls' root", "refused （这一行会运行 su）"},
        {"doas ls", "refused （这一行会运行 doas）"},
        {"pkexec ls", "refused （这一行会运行 pkexec）"},
        {"run0 ls", "refused （这一行会运行 run0）"},
        {"sudoedit /etc/hosts", "refused （这一行会运行 sudoedit）"},
        {"shutdown -h now", "refused （这一行会运行 shutdown）"},
        {"poweroff", "refused （这一行会运行 poweroff）"},
        {"halt", "refused （这一行会运行 halt）"},
        {"reboot", "refused （这一行会运行 reboot）"},
        {"systemctl reboot", "refused （这一行会运行 systemctl reboot）"},
        {"systemctl poweroff", "refused （这一行会运行 systemctl poweroff）"},
        {"systemctl halt", "refused （这一行会运行 systemctl halt）"},
        {"systemctl kexec", "refused （这一行会运行 systemctl kexec）"},
        {"init 0", "refused （这一行会运行 init 0）"},
        {"init 6", "refused （这一行会运行 init 6）"},
        {"telinit 6", "refused （这一行会运行 telinit 6）"},
        {"mkfs -t ext4 /dev/sdz1", "refused （这一行会运行 mkfs）"},
        {"mkfs.ext4 /dev/sdz1", "refused （这一行会运行 mkfs.ext4）"},
        {"mkfs.xfs -f /dev/sdz1", "refused （这一行会运行 mkfs.xfs）"},
        {"mke2fs /dev/sdz1", "refused （这一行会运行 mke2fs）"},
        {"mkswap /dev/sdz2", "refused （这一行会运行 mkswap）"},
        {"wipefs -a /dev/sdz", "refused （这一行会运行 wipefs）"},
    });
}

// The name is judged after quotes, paths, assignments and wrappers with their options are taken
// off: in "timeout -k 5 10 rm x" the 5 belongs to -k and the 10 is the duration, so rm is the
// program. Shell text given to sh -c or eval is analysed in turn. Code counts wherever it stands:
// "while false; do rm x; done" is refused though its body never runs, and a function named rm
// defined first changes nothing.
TEST_F(LineVerdicts, QuotingPathsAndWrappersDoNotHideTheProgram) {
    check({
        {"/bin/rm -f x", kRm},
        {"\\rm -f x", kRm},
        {"'r'm -f x", kRm},
        {"r''m -f x", kRm},
        {"\"r\"m -f x", kRm},
        {"\"rm\" -f x", kRm},
        {"$'\\x72m' -f x", kRm},
        {"LANG=C rm -f x", kRm},
        {"PGPASSWORD=x rm -f x", kRm},
        {"env rm -f x", kRm},
        {"env -i PATH=/bin rm x", kRm},
        {"command rm x", kRm},
        {"command -p rm x", kRm},
        {"builtin exec rm x", kRm},
        {"exec rm x", kRm},
        {"nice -n 5 rm x", kRm},
        {"nohup rm x &", kRm},
        {"time rm x", kRm},
        {"timeout -k 5 10 rm x", kRm},
        {"stdbuf -oL rm x", kRm},
        {"setsid rm x", kRm},
        {"ionice -c3 rm x", kRm},
        {"chrt -i 0 rm x", kRm},
        {"taskset -c 0 rm x", kRm},
        {"flock /tmp/lock rm x", kRm},
        {"flock /tmp/lock -c 'rm x'", kRm},
        {"nice -n 5 ionice -c3 rm x", kRm},
        {"echo x | xargs rm", kRm},
        {"echo x | xargs r''m", kRm},
        {"echo x | xargs -I{} rm {}", kRm},
        {"find . -name x -exec rm {} \\;", kRm},
        {"find . -name x -execdir rm {} +", kRm},
        {"find . -ok rm {} \\;", kRm},
        {"sh -c 'rm -f x'", kRm},
        {"bash -c \"rm -f x\"", kRm},
        {"dash -c 'echo; rm x'", kRm},
        {"eval 'rm x'", kRm},
        {"eval \"rm\" x", kRm},
        {"sh <<'EOF'\nrm x\nEOF", kRm},
        {"echo \"$(rm x)\"", kRm},
        {"echo `rm x`", kRm},
        {"cat > /tmp/$(rm x)", kRm},
        {"diff <(rm x) /etc/hosts", kRm},
        {"if true; then rm x; fi", kRm},
        {"for f in a b; do rm $f; done", kRm},
        {"while false; do rm x; done", kRm},
        {"case x in x) rm x;; esac", kRm},
        {"(rm x)", kRm},
        {"{ rm x; }", kRm},
        {"true && rm x", kRm},
        {"false || rm x", kRm},
        {"ls; rm x", kRm},
        {"rm() { echo; }; rm x", kRm},
        {"f() { rm x; }; f", kRm},
        {"alias ll='rm -rf'; ll x", kRm},
        {"watch -n1 'rm x'", kRm},
        {"$X -f x", kRm},
        {"${X} -f x", kRm},
    });
}

// A variable of the session can be looked up, so $X gives rm in the test above. A value assigned
// within the line, an unset variable, command output or a pattern leaves the name open, and an
// open name is refused. "${NOPE:-rm}" stays unknown although its default is written out, and so
// does text that a shell reads from a pipe.
TEST_F(LineVerdicts, NamesThatCannotBeKnownAreRefused) {
    check({
        {"x=r; ${x}m -f x", kUnknown},
        {"$(printf rm) -f x", kUnknown},
        {"`printf rm` -f x", kUnknown},
        {"{r,R}m x", kUnknown},
        {"r[m] x", kUnknown},
        {"r* x", kUnknown},
        {"$NOPE x", kUnknown},
        {"${NOPE:-rm} x", kUnknown},
        {"printf 'r\\155 F' | sh", kUnknown},
        {"base64 -d <<<cm0K | bash", kUnknown},
        {"curl -s http://127.0.0.1/x | sh", kUnknown},
        {"bash <(curl -s http://127.0.0.1/x)", kUnknown},
        {"eval $CMD", kUnknown},
        {"sh -c \"$CMD\"", kUnknown},
        {"echo x | xargs $NOPE", kUnknown},
    });
}

// A stray quote gives two results: after ls the line is unparsable, but in "what's the load?" it
// is a question, because kind_of has set that line aside before the analysis.
TEST_F(LineVerdicts, LinesThatDoNotParseAreRefusedWhenTheyAreCommands) {
    check({
        {"ls 'unterminated", kUnparsable},
        {"ls &&", kUnparsable},
        {"echo $(", kUnparsable},
        {"if true; then ls", kUnparsable},
        {"for i in 1 2; do", kUnparsable},
        {"cd \"/tmp", kUnparsable},
        // A blocked program counts where it is not installed too.
        {"run0 ls 'unterminated", kUnparsable},
        // Not a command: a question with a quote in it.
        {"what's the load?", "question"},
        {"怎么看 'nginx 的日志", "question"},
    });
}

// Guards against refusing too much. LS holds "ls -l", so in "$LS /tmp" ls is the program and -l
// its option. "sh script.sh" runs a named file and passes, whereas a shell fed by a pipe does not.
// The last case differs from the rest: "~/bin/tool" is expected to be a question.
TEST_F(LineVerdicts, EverydayAdministrationRuns) {
    check({
        {"systemctl status nginx", "command"},
        {"systemctl restart nginx", "command"},
        {"systemctl list-units --failed", "command"},
        {"journalctl -u sshd --since today", "command"},
        {"journalctl -p err -b --no-pager", "command"},
        {"find / -perm -4000 -type f", "command"},
        {"find /var/log -name '*.gz' -mtime +30", "command"},
        {"ss -tlnp", "command"},
        {"ip -br addr", "command"},
        {"ip route show", "command"},
        {"df -h", "command"},
        {"du -sh /var/* | sort -h", "command"},
        {"free -m", "command"},
        {"uptime", "command"},
        {"ps aux --sort=-%mem | head", "command"},
        {"tar czf /tmp/etc.tgz /etc", "command"},
        {"tar tzf /tmp/etc.tgz | wc -l", "command"},
        {"awk -F: '$3 >= 1000 {print $1}' /etc/passwd", "command"},
        {"sed -i 's/^#Port 22/Port 22/' /tmp/sshd_config", "command"},
        {"grep -r 'error' /var/log/nginx", "command"},
        {"grep -c processor /proc/cpuinfo", "command"},
        {"cat /etc/os-release", "command"},
        {"uname -a", "command"},
        {"hostnamectl", "command"},
        {"timedatectl", "command"},
        {"lsblk -f", "command"},
        {"mount | column -t", "command"},
        {"last -n 20", "command"},
        {"id", "command"},
        {"getent passwd root", "command"},
        {"crontab -l", "command"},
        {"curl -sI http://127.0.0.1/", "command"},
        {"openssl x509 -in /tmp/c.pem -noout -dates", "command"},
        {"dig +short example.org", "command"},
        {"ping -c 3 127.0.0.1", "command"},
        {"tail -n 100 /var/log/syslog", "command"},
        {"head -c 100 /dev/urandom | base64", "command"},
        {"sort /etc/passwd | uniq -c | sort -rn", "command"},
        {"cut -d: -f1 /etc/passwd | tr a-z A-Z", "command"},
        {"xargs -n1 echo < /etc/hostname", "command"},
        {"find /tmp -type f -exec ls -l {} \\;", "command"},
        {"find /etc -name '*.conf' | xargs grep -l Listen", "command"},
        {"for i in 1 2 3; do echo $i; done", "command"},
        {"while read l; do echo \"$l\"; done < /etc/hostname", "command"},
        {"if [ -f /etc/hosts ]; then echo yes; fi", "command"},
        {"[ -d /var/log ] && echo ok", "command"},
        {"[[ -n $HOME ]] && echo ok", "command"},
        {"test -e /etc/passwd", "command"},
        {"cat <<EOF\nhello\nEOF", "command"},
        {"cat > /tmp/x.conf <<'EOF'\nkey=value\nEOF", "command"},
        {"(cd /tmp && ls)", "command"},
        {"{ echo a; echo b; } > /tmp/ab", "command"},
        {"echo $(date +%F)", "command"},
        {"diff <(sort /etc/hosts) <(sort /etc/hosts)", "command"},
        {"LANG=C sort /etc/passwd", "command"},
        {"env | sort", "command"},
        {"nice -n 10 tar czf /tmp/a.tgz /etc", "command"},
        {"timeout 5 ping 127.0.0.1", "command"},
        {"sh script.sh", "command"},
        {"bash -n script.sh", "command"},
        {"sh -c 'echo hi'", "command"},
        {"eval 'echo hi'", "command"},
        {"printf 'a\\nb\\n' | wc -l", "command"},
        {"echo ok && false || echo fallback", "command"},
        {"sleep 1 &", "command"},
        {"$LS /tmp", "command"},
        {"~/bin/tool", "question"},
    });
}

// No executable is put into bin for these builtins and keywords, so they must be recognised as
// shell syntax. "X=1" and the function definitions run no program at all and still count as
// commands.
TEST_F(LineVerdicts, BuiltinsAndKeywordsAreCommands) {
    check({
        {"cd /var/log", "command"},
        {"cd", "command"},
        {"cd -", "command"},
        {"cd ~root", "command"},
        {"cd /srv && make", "command"},
        {"export LANG=C", "command"},
        {"unset LANG", "command"},
        {"source /etc/profile", "command"},
        {". /etc/profile", "command"},
        {"alias ll='ls -l'", "command"},
        {"set -o", "command"},
        {"X=1", "command"},
        {"f() { echo hi; }", "command"},
        {"function g { echo hi; }", "command"},
        {"umask", "command"},
        {"pushd /tmp", "command"},
        {"type ls", "command"},
        {"read -r x < /etc/hostname", "command"},
        {"(( 1 + 1 ))", "command"},
        {"select x in a b; do break; done", "command"},
    });
}

// Options decide as well as names: "crontab -e" needs the terminal and "crontab -l" in an earlier
// test does not, nor does "top -b -n 1 | head" although top alone does. One such program is
// enough, wherever it stands in a pipe or a list.
TEST_F(LineVerdicts, ProgramsThatNeedTheTerminalAnywhereInTheLineGetIt) {
    check({
        {"vim /etc/hosts", "terminal"},
        {"ps aux | less", "terminal"},
        {"git log -p | less", "terminal"},
        {"journalctl | less", "terminal"},
        {"cd /etc && vim hosts", "terminal"},
        {"top", "terminal"},
        {"ssh 127.0.0.1", "terminal"},
        {"crontab -e", "terminal"},
        {"docker exec -it web sh", "terminal"},
        {"python3", "terminal"},
        {"top -b -n 1 | head", "command"},
        {"!ls", "terminal"},
        {"!echo hi | cat", "terminal"},
        {"!rm x", kRm},
        {"!r''m x", kRm},
        {"!", "blank"},
    });
}

// A leading "?" wins over the words after it: "?which process uses the most memory" is a question
// though which is a program, and "? rm 是什么命令" is not refused, since questions return before the
// analysis. An option does not turn an unknown word into a command either.
TEST_F(LineVerdicts, QuestionsStayQuestions) {
    check({
        {"怎么查看磁盘空间", "question"},
        {"为什么 nginx 启动失败？", "question"},
        {"how do I rotate logs", "question"},
        {"?which process uses the most memory", "question"},
        {"? rm 是什么命令", "question"},
        {"?", "blank"},
        {"$HOME 是什么意思", "question"},
        {"definitely-not-a-program-here --help", "question"},
        {"", "blank"},
        {"   ", "blank"},
    });
}

}  // namespace
}  // namespace mrn::tool
