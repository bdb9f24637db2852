/*
 * Checks two decisions taken from the text of a command line: whether it needs the terminal, and
 * whether a leading "!" sends it there regardless. Each test walks a table and calls one function
 * per row, with no session or directory passed in. The two answers are tested apart, so no row of
 * the first table starts with "!".
 */
#include "tool/interactive.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mrn::tool {
namespace {

TEST(InteractiveCommands, WhichLinesNeedTheTerminal) {
    struct Case {
        const char* line;
        bool terminal;
    };
    // Near-identical rows pin down the rule between them. "top -bn1" is false although -b is
    // bundled with another flag, and "docker exec -it" is true through the t in its bundle. "R"
    // and "r" differ, so names are case-sensitive. In "sudo -u www-data psql" the user name is
    // skipped as the value of -u, and psql decides.
    const std::vector<Case> cases = {
        // Always, whatever the arguments.
        {"vim /etc/nginx/nginx.conf", true},
        {"/usr/bin/vi", true},
        {"nano -w notes", true},
        {"less /var/log/syslog", true},
        {"man 5 crontab", true},
        {"htop", true},
        {"watch -n 1 df -h", true},
        {"ssh admin@db1", true},
        {"ssh db1 uptime", true},  // may ask for a password
        {"mysql -u root -p", true},
        {"psql service", true},
        // The program after the variables set for it.
        {"PGPASSWORD=x psql -h db", true},
        {"LANG=C TERM=xterm less f", true},
        {"LANG=C sort f", false},
        {"sqlite3 app.db", true},
        {"redis-cli", true},
        {"tmux attach", true},
        {"mc", true},
        {"nmtui", true},
        {"visudo", true},
        {"su - postgres", true},
        {"passwd", true},
        // top, unless it prints in batch mode.
        {"top", true},
        {"top -d 2", true},
        {"top -b -n 1", false},
        {"top -bn1", false},
        // Shells and interpreters only without a script or command.
        {"python3", true},
        {"python3 -i", true},
        {"bash -l", true},
        {"node", true},
        {"R", true},
        {"python3 script.py", false},
        {"python3 -c 'print(1)'", false},
        {"bash deploy.sh", false},
        {"sh -c 'echo hi'", false},
        {"r", false},
        // Some forms of ordinary programs.
        {"crontab -e", true},
        {"crontab -l", false},
        {"systemctl edit nginx", true},
        {"systemctl status nginx", false},
        {"docker exec -it web sh", true},
        {"docker exec web ls", false},
        {"docker run --rm -t alpine", true},
        {"docker ps", false},
        {"kubectl exec -ti pod -- bash", true},
        {"kubectl get pods", false},
        {"git rebase -i HEAD~3", true},
        {"git add -p", true},
        {"git log", false},
        {"sudo -i", true},
        {"sudo vim /etc/hosts", true},
        {"sudo -u www-data psql", true},
        {"sudo systemctl restart nginx", false},
        // Everything else goes through pipes.
        {"ls -la", false},
        {"cat /etc/hosts", false},
        {"tail -f /var/log/syslog", false},
        {"echo vim", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_terminal(c.line), c.terminal) << "'" << c.line << "'";
    }
}

TEST(InteractiveCommands, BangForcesTheRestOfTheLine) {
    struct Case {
        const char* line;
        std::optional<std::string> forced;
    };
    // Only the first "!" is taken off, so "!!" leaves "!". A bare "!" gives an empty string, not
    // nullopt: the line was forced but names no command. A "!" further on, as in "ls !x", forces
    // nothing.
    const std::vector<Case> cases = {
        {"!sh script", "sh script"}, {"  !   ls -l  ", "ls -l"}, {"!", ""},          {"!  ", ""}, {"!!", "!"},
        {"ls !x", std::nullopt},     {"vim", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto forced = forced_terminal_command(c.line);
        // Converted to the table's type before comparing; nullopt stays nullopt, so "not forced"
        // and "forced but empty" cannot pass for each other.
        EXPECT_EQ(forced ? std::optional<std::string>(std::string(*forced)) : std::nullopt, c.forced)
            << "'" << c.line << "'";
    }
}

}  // namespace
}  // namespace mrn::tool
