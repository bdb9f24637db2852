// SPDX-License-Identifier: Apache-2.0
// The fleet logic without hosts: reading fleet lines, the data that carries
// a line to the hosts, Ansible's outputs and events, the board, grouping,
// classifying and normalising; the remote wrapper run here by a real
// /bin/sh (its time limit and its hang-up leave nothing running).
#include "fleet/fleet.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/run_process.h"

namespace mrn::fleet {
namespace {

using namespace std::chrono_literals;

// A fleet line starts with @ after optional blanks, then a pattern up to the next blank, then the
// line itself. Anything else must read as nullopt, so that an ordinary line holding an @ further
// on is not sent to hosts.
TEST(FleetLine, ReadsPatternAndLine) {
    struct Case {
        std::string text;
        std::optional<FleetLine> expected;
    };
    // Quotes around the pattern are taken off, so '~db\d' gives ~db\d. Blanks between pattern and
    // line go, as do those at the end, but blanks inside the line stay: two blanks before echo
    // vanish while "a  b" keeps both. A pattern alone is valid and has an empty line; an empty
    // pattern or an unclosed quote is not.
    const std::vector<Case> cases{
        {"@web systemctl is-active nginx", FleetLine{"web", "systemctl is-active nginx"}},
        {"@web:!web3 uptime", FleetLine{"web:!web3", "uptime"}},
        {"@db[0:1] df -h", FleetLine{"db[0:1]", "df -h"}},
        {"@'~db\\d' id", FleetLine{"~db\\d", "id"}},
        {"@\"web:&prod\"  echo a  b", FleetLine{"web:&prod", "echo a  b"}},
        {"@all", FleetLine{"all", ""}},
        {"  @host1,host2\tls  ", FleetLine{"host1,host2", "ls"}},
        {"@", std::nullopt},
        {"@ ls", std::nullopt},
        {"@'unclosed ls", std::nullopt},
        {"echo @web", std::nullopt},
        {"email me@example.com", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_line(c.text), c.expected) << c.text;
    }
}

// What a /bin/sh prints for `script`.
std::string sh_output(const std::string& script) { return test::run_process({"/bin/sh", "-c", script}).out; }

// Each text goes through a real shell and must come back byte for byte. printf with '%s' adds no
// newline and does not interpret its argument, so a difference can only come from the quoting. The
// texts cover quotes, expansions, a trailing newline and something that looks like an option.
TEST(FleetData, ShellQuotingIsExactForAnyText) {
    for (const std::string text :
         {"plain", "it's", "'", "''", "a\\b", "$(id) `id` $HOME", "多字节 ✓", "x\ny\n", "{{ 7*7 }}", "-n"}) {
        EXPECT_EQ(sh_output("printf '%s' " + shell_quote(text)), text) << text;
    }
}

TEST(FleetData, VarsFileEscapesEverythingOutsidePrintableAscii) {
    // The !unsafe tag tells Ansible not to template the value, so the braces can stay as they are
    // and still reach the host unevaluated.
    EXPECT_EQ(vars_file_text("echo '{{ 7*7 }}'"), "mrn_cmd: !unsafe \"echo '{{ 7*7 }}'\"\n");
    // In a double-quoted YAML string a quote and a backslash each need one backslash before them;
    // without it the quote would end the string early.
    EXPECT_EQ(vars_file_text("a\"b\\c"), "mrn_cmd: !unsafe \"a\\\"b\\\\c\"\n");
    EXPECT_EQ(vars_file_text("a\nb\t\x7f"), "mrn_cmd: !unsafe \"a\\u000Ab\\u0009\\u007F\"\n");
    // CJK in \u, a character beyond the BMP in \U (no surrogate pairs), and
    // U+2028, which YAML would take for a line break.
    EXPECT_EQ(vars_file_text("中\xF0\x9F\x98\x80\xE2\x80\xA8"), "mrn_cmd: !unsafe \"\\u4E2D\\U0001F600\\u2028\"\n");
}

TEST(FleetData, RemoteCommandRunsTheLineThroughTheWrapper) {
    // The wrapper, run here, gives the line's output and status, and adds
    // nothing to its error output, however quickly the line ends (its timer
    // may not have set its trap yet).
    for (int i = 0; i < 20; ++i) {
        // The inner shell must do the expansion: $0 prints as /bin/sh while the single-quoted
        // braces stay. The limit of 30 seconds is far longer than the line takes, so status 3 has
        // to be the line's own.
        const auto run = test::run_process({"/bin/sh", "-c", remote_command("echo \"$0\" '{{x}}'; exit 3", 30)});
        EXPECT_EQ(run.out, "/bin/sh {{x}}\n");
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.exit_code, 3);
    }
}

TEST(FleetArgs, CommandLinesAndEnvironment) {
    Settings settings;
    // With default settings no inventory option is passed, which leaves the choice to Ansible's
    // own configuration. The -- ends the options, so the pattern after it cannot be read as one.
    EXPECT_EQ(list_hosts_argv(settings, "web:!web3"),
              (std::vector<std::string>{"ansible", "--list-hosts", "--", "web:!web3"}));
    settings.inventory = "/srv/hosts";
    settings.forks = 25;
    settings.connect_timeout = 4;
    EXPECT_EQ(graph_argv(settings), (std::vector<std::string>{"ansible-inventory", "-i", "/srv/hosts", "--graph"}));
    // A pattern that begins with a dash shows why -- must come last before it. The user's line is
    // not on this command line at all: only the path of the vars file is, with the @ that makes
    // Ansible read it as a file.
    EXPECT_EQ(run_argv(settings, "-web", "/tmp/v.yml"),
              (std::vector<std::string>{"ansible", "-i", "/srv/hosts", "-m", "shell", "-f", "25", "-T", "4", "-e",
                                        "@/tmp/v.yml", "-a", std::string(MODULE_ARGS), "--", "-web"}));
    // The user's own choices of callback and strategy are overridden.
    const auto env = run_environment({"PATH=/bin", "ANSIBLE_STDOUT_CALLBACK=yaml", "ANSIBLE_STRATEGY=free"},
                                     "/usr/share/mrn/ansible/callback_plugins", 3);
    // Collects every entry of that name, not just the first. Comparing with a one-element list
    // therefore also proves that an inherited setting was replaced, since an old entry left beside
    // the new one would give two values.
    auto value = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const auto& e : env) {
            if (e.starts_with(name + "=")) {
                // The added 1 skips the equals sign after the name.
                found.push_back(e.substr(name.size() + 1));
            }
        }
        return found;
    };
    EXPECT_EQ(value("PATH"), std::vector<std::string>{"/bin"});
    EXPECT_EQ(value("ANSIBLE_STDOUT_CALLBACK"), std::vector<std::string>{"mrn_fleet"});
    EXPECT_EQ(value("ANSIBLE_STRATEGY"), std::vector<std::string>{"linear"});
    EXPECT_EQ(value("ANSIBLE_LOAD_CALLBACK_PLUGINS"), std::vector<std::string>{"1"});
    EXPECT_EQ(value("ANSIBLE_CALLBACK_PLUGINS"), std::vector<std::string>{"/usr/share/mrn/ansible/callback_plugins"});
    // The last argument is a descriptor number, handed on as text for the callback to write its
    // events to.
    EXPECT_EQ(value("MRN_FLEET_EVENTS_FD"), std::vector<std::string>{"3"});
}

TEST(FleetInventory, ListHostsAndGraph) {
    // The heading with the count is dropped and the indentation taken off, leaving the names in
    // the order Ansible gave them.
    EXPECT_EQ(parse_list_hosts("  hosts (3):\n    web1\n    web2\n    db1\n"),
              (std::vector<std::string>{"web1", "web2", "db1"}));
    EXPECT_TRUE(parse_list_hosts("  hosts (0):\n").empty());
    // Output without the heading gives no hosts, so a warning line is not mistaken for a host
    // name.
    EXPECT_TRUE(parse_list_hosts("[WARNING]: No hosts matched\n").empty());
    const std::string graph =
        "@all:\n  |--@ungrouped:\n  |--@web:\n  |  |--web1\n  |  |--web2\n  |--@db:\n  |  |--db1\n  |  |--@dbx:\n"
        "  |  |  |--db9\n";
    // A group stays only if a wanted host is somewhere below it. Here @ungrouped goes because it
    // is empty, and @db stays although db1 is dropped, because db9 is two levels down in @dbx. The
    // drawing of the kept lines is unchanged.
    EXPECT_EQ(filter_graph(graph, {"web2", "db9"}),
              "@all:\n  |--@web:\n  |  |--web2\n  |--@db:\n  |  |--@dbx:\n  |  |  |--db9\n");
    // With no wanted host even the @all at the root goes, so the result is empty rather than a
    // bare heading.
    EXPECT_EQ(filter_graph(graph, {}), "");
}

TEST(FleetText, HostList) {
    EXPECT_EQ(host_list({"a", "b"}), "a, b");
    // The second argument limits how many names are shown. The number after the ellipsis is the
    // total, 4, not the 2 that were left out.
    EXPECT_EQ(host_list({"a", "b", "c", "d"}, 2), "a, b, … 共 4 台");
}

TEST(FleetEvents, ParsesTheCallbacksLines) {
    auto e = parse_event(R"({"event": "result", "host": "web1", "rc": 3, "stdout": "o", "stderr": "e",
                              "msg": "m", "failed": true})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Event::Kind::result);
    EXPECT_EQ(e->host, "web1");
    EXPECT_EQ(e->rc, 3);
    EXPECT_EQ(e->stdout_text, "o");
    EXPECT_EQ(e->stderr_text, "e");
    EXPECT_TRUE(e->failed);
    // In a stats event the hosts are the keys of an object, and only those names are read.
    e = parse_event(R"({"event": "stats", "hosts": {"a": {}, "b": {}}})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->hosts, (std::vector<std::string>{"a", "b"}));
    // What is no event of ours is none, whatever it holds.
    for (const char* bad :
         {"", "not json", "[1]", R"({"event": 3})", R"({"event": "start"})", R"({"event": "other", "host": "a"})",
          R"({"event": "result", "host": 5})", "{\"event\": \"start\", \"host\": \"a\""}) {
        // Unknown event names, a missing or mistyped host and a JSON text cut off in the middle
        // all give no event, so stray output cannot change a host's state.
        EXPECT_FALSE(parse_event(bad)) << bad;
    }
    // Wrong types read as defaults.
    e = parse_event(R"({"event": "result", "host": "a", "rc": "x", "stdout": 5})");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->rc, 0);
    EXPECT_EQ(e->stdout_text, "");
}

// Ansible's and ssh's own words, as the test bed gives them.
TEST(FleetClassify, ConnectionFaultsByKind) {
    struct Case {
        State state;
        std::string message;
        std::string stderr_text;
        ConnectionFault expected;
    };
    // Both host key cases end with the same "Host key verification failed.", so only the words
    // before it tell a changed key from an unknown one. A missing sudo password can show in
    // Ansible's message or in the error output, and both places count even though the host was
    // reached.
    const std::vector<Case> cases{
        {State::unreachable,
         "Failed to connect to the host via ssh: ssh: connect to host 127.0.1.200 port 2299: Connection refused", "",
         ConnectionFault::refused},
        {State::unreachable,
         "Failed to connect to the host via ssh: Connection timed out during banner exchange\r\nConnection to "
         "127.0.1.201 port 2299 timed out",
         "", ConnectionFault::timed_out},
        {State::unreachable,
         "Failed to connect to the host via ssh: @@@\r\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     "
         "@\r\nHost key verification failed.",
         "", ConnectionFault::host_key_changed},
        {State::unreachable,
         "Failed to connect to the host via ssh: No ED25519 host key is known for [127.0.1.9]:22 and you have "
         "requested strict checking.\r\nHost key verification failed.",
         "", ConnectionFault::host_key_unknown},
        {State::unreachable,
         "Failed to connect to the host via ssh: mrnfleet@127.0.1.1: Permission denied (publickey).", "",
         ConnectionFault::auth_failed},
        {State::failed, "Missing sudo password", "", ConnectionFault::sudo_password},
        {State::failed, "non-zero return code", "sudo: a password is required\n", ConnectionFault::sudo_password},
        {State::failed, "non-zero return code", "uptime: cannot read /var/run/utmp\n", ConnectionFault::none},
        // A line's own error that merely says "Connection refused" is the
        // line's failure, not ours.
        {State::failed, "non-zero return code", "curl: (7) Connection refused\n", ConnectionFault::none},
        {State::ok, "", "", ConnectionFault::none},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(classify(c.state, c.message, c.stderr_text), c.expected) << c.message << " / " << c.stderr_text;
    }
}

// Builds the event of a line that ran. The failed flag follows from the status, so the two cannot
// contradict each other in a test.
Event result(std::string host, int rc, std::string out, std::string err = {}) {
    Event e;
    e.kind = Event::Kind::result;
    e.host = std::move(host);
    e.rc = rc;
    e.failed = rc != 0;
    e.stdout_text = std::move(out);
    e.stderr_text = std::move(err);
    return e;
}

// Builds an event without status or output, for a start or an unreachable host.
Event simple(Event::Kind kind, std::string host, std::string msg = {}) {
    Event e;
    e.kind = kind;
    e.host = std::move(host);
    e.message = std::move(msg);
    return e;
}

TEST(FleetBoard, StatesRowsAndSummary) {
    // The hosts keep the order of their first mention, web1, web2, web10, db1, which the indexes
    // below rely on.
    Board board({"web1", "web2", "web10", "db1", "web1"});
    ASSERT_EQ(board.hosts().size(), 4u);  // a name listed twice is one host
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(board.apply(simple(Event::Kind::start, "web1"), t0));
    EXPECT_TRUE(board.apply(simple(Event::Kind::start, "web2"), t0));
    // An event for a host that is not on the board is turned down with false and adds no row.
    EXPECT_FALSE(board.apply(simple(Event::Kind::start, "stranger"), t0));
    // The time shown is the caller's now minus the start given to apply, so no real waiting is
    // needed. The name column is as wide as the longest name, web10, plus two blanks, which puts
    // three blanks after web1.
    EXPECT_EQ(board.row(board.hosts()[0], t0 + 7s, 80), "web1   运行中 7s");
    // The row shows the first line of the output that is not empty, without its indentation:
    // "active", not the blank line before it.
    EXPECT_TRUE(board.apply(result("web1", 0, "\n  active\nmore\n"), t0 + 1s));
    // A failed host shows its error output instead, and colour sequences are removed, as they
    // would upset both the terminal and the width count.
    EXPECT_TRUE(board.apply(result("web2", 3, "", "\x1b[31mfailed\x1b[0m: no unit\n"), t0 + 1s));
    // The long ssh message is classified first, and the row then shows the short words for that
    // fault.
    EXPECT_TRUE(board.apply(
        simple(Event::Kind::unreachable, "web10", "Failed to connect to the host via ssh: Connection refused"), t0));
    EXPECT_EQ(board.row(board.hosts()[0], t0, 80), "web1   成功        active");
    // The state takes 9 columns here, 2 for each wide character and bracket and 1 for the digit,
    // and is padded to 12. At width 24 the name column's 7 and these 12 leave 5, enough for "fail"
    // and the ellipsis.
    EXPECT_EQ(board.row(board.hosts()[1], t0, 80), "web2   失败（3）   failed: no unit");
    EXPECT_EQ(board.row(board.hosts()[2], t0, 80), "web10  不可达      连接被拒绝");
    EXPECT_EQ(board.row(board.hosts()[3], t0, 80), "db1    等待");
    // Cut at the width (CJK counts two columns), with an ellipsis.
    EXPECT_EQ(board.row(board.hosts()[1], t0, 24), "web2   失败（3）   fail…");
    EXPECT_FALSE(board.all_done());
    // The counts add up to the total, 4, and a state that no host is in, such as running, is not
    // listed.
    EXPECT_EQ(board.summary(), "共 4 台：成功 1 · 失败 1 · 不可达 1 · 等待 1");
    // db1 is the one host still without an end here; settling it is what makes all_done true.
    board.finish_rest(State::cancelled, "已取消（可能仍在运行）");
    EXPECT_TRUE(board.all_done());
    EXPECT_EQ(board.row(board.hosts()[3], t0, 80), "db1    已取消（可能仍在运行）");
    // A host Ansible said nothing of: failed, with Ansible's words and no
    // exit code.
    Board silent({"a"});
    silent.finish_rest(State::failed, "ERROR! the inventory could not be parsed");
    EXPECT_EQ(silent.row(silent.hosts()[0], t0, 80), "a  失败        ERROR! the inventory could not be parsed");
    // The wrapper's time limit is a time-out, not a failure.
    Board limited({"a"});
    limited.apply(result("a", TIME_LIMIT_STATUS, "", std::string(TIME_LIMIT_MARK) + "\n"), t0);
    EXPECT_EQ(limited.hosts()[0].state, State::timed_out);
    // Status 124 alone proves nothing, as a line may exit with it by itself. Without the wrapper's
    // mark in the error output it counts as an ordinary failure, and this later result replaces
    // the earlier state.
    limited.apply(result("a", TIME_LIMIT_STATUS, "", "its own 124\n"), t0);
    EXPECT_EQ(limited.hosts()[0].state, State::failed);
}

// Makes finished hosts from short rows, in the order name, state, status, output, error output.
// The message keeps its default, so a test that needs one sets it by hand.
std::vector<HostResult> results(
    const std::vector<std::tuple<std::string, State, int, std::string, std::string>>& rows) {
    std::vector<HostResult> out;
    for (const auto& [name, state, rc, out_text, err] : rows) {
        HostResult h;
        h.name = name;
        h.state = state;
        h.rc = rc;
        h.stdout_text = out_text;
        h.stderr_text = err;
        out.push_back(h);
    }
    return out;
}

// Reduces groups to their host names, so one comparison checks the membership, the order within a
// group and the order of the groups.
std::vector<std::vector<std::string>> names_of(const std::vector<Group>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const auto& g : groups) {
        out.push_back(g.hosts);
    }
    return out;
}

TEST(FleetGroups, IdenticalOutputsOnceLargestFirst) {
    const auto hosts = results({
        {"a", State::ok, 0, "v1\n", ""},
        {"b", State::ok, 0, "v2\n", ""},
        {"c", State::ok, 0, "v2\n", ""},
        {"d", State::failed, 1, "v2\n", ""},    // same output, other status
        {"e", State::ok, 0, "v2\n", "warn\n"},  // same output, other stderr
        {"f", State::ok, 0, "v2\n", ""},
    });
    const auto groups = group_outputs(hosts);
    // Hosts share a group only if state, status and both streams agree, so d and e stay apart from
    // b although their output is the same. The groups of one host keep the order in which the
    // hosts came.
    EXPECT_EQ(names_of(groups), (std::vector<std::vector<std::string>>{{"b", "c", "f"}, {"a"}, {"d"}, {"e"}}));
    EXPECT_EQ(groups[0].example->name, "b");
}

TEST(FleetGroups, FailuresByNormalisedErrorWithoutConnectionFaults) {
    // The list has web1 before web12, yet web12 must become <host> as a whole, not "<host>2". The
    // time and the address with its port are likewise replaced as units, before their digits could
    // turn into several <n>.
    EXPECT_EQ(normalise_error("web12: disk 93% full at 2026-01-04 04:10:33 on 10.1.2.3:22 (web1)", {"web1", "web12"}),
              "<host>: disk <n>% full at <time> on <ip> (<host>)");
    auto hosts = results({
        {"web1", State::failed, 1, "", "web1: /srv: 91% used\n"},
        {"web2", State::failed, 1, "", "web2: /srv: 97% used\n"},
        {"web3", State::failed, 2, "", "web3: /srv: 97% used\n"},  // other status
        {"web4", State::failed, 1, "", "permission denied\n"},
        {"web5", State::ok, 0, "fine\n", ""},
        {"web6", State::failed, 1, "", "sudo: a password is required\n"},  // a connection fault
        {"web7", State::timed_out, 124, "", "mrn-fleet: time limit reached\n"},
    });
    HostResult gone;
    gone.name = "gone";
    gone.state = State::unreachable;
    gone.message = "ssh: connect to host 127.0.1.200 port 22: Connection refused";
    hosts.push_back(gone);
    // web1 and web2 both normalise to "<host>: /srv: <n>% used" with status 1, so they join. web3
    // has the same text but status 2. A time-out is still a failure of the line, while web6 and
    // gone are left to connection_faults.
    EXPECT_EQ(names_of(failure_groups(hosts)),
              (std::vector<std::vector<std::string>>{{"web1", "web2"}, {"web3"}, {"web4"}, {"web7"}}));
    // The faults come ordered by kind, not by host: refused is first although gone was added last,
    // after web6.
    const auto faults = connection_faults(hosts);
    ASSERT_EQ(faults.size(), 2u);
    EXPECT_EQ(faults[0], (std::pair<ConnectionFault, std::vector<std::string>>{ConnectionFault::refused, {"gone"}}));
    EXPECT_EQ(faults[1],
              (std::pair<ConnectionFault, std::vector<std::string>>{ConnectionFault::sudo_password, {"web6"}}));
    // The question: one example per group, with the hosts of each.
    const std::string prompt = advice_prompt("df -h /srv", failure_groups(hosts));
    EXPECT_NE(prompt.find("df -h /srv"), std::string::npos);
    EXPECT_NE(prompt.find("（2 台）：web1, web2"), std::string::npos);
    EXPECT_NE(prompt.find("web1: /srv: 91% used"), std::string::npos);
    EXPECT_EQ(prompt.find("web2: /srv: 97% used"), std::string::npos);  // one example a group
    // Connection faults have their own report, so nothing about them may reach the model's
    // question.
    EXPECT_EQ(prompt.find("sudo"), std::string::npos);
}

// --- the remote wrapper, run here ---------------------------------------------

// Whether a process whose command line holds `marker` runs.
bool runs(const std::string& marker) {
    // Not every entry under /proc is a process. Where there is no cmdline to open, or the process
    // has just ended, the text read is empty and matches nothing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline");
        std::string cmd((std::istreambuf_iterator<char>(in)), {});
        // The arguments are separated by NUL bytes; as blanks they let a marker such as "sleep
        // 4343..." match across two arguments.
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        // A shell that was given a whole script has the marker on its command line too. In the
        // hang-up test that script names a flag file containing "mrn-fleet", so passing over such
        // command lines leaves the sleep itself to be counted.
        if (cmd.find(marker) != std::string::npos && cmd.find("mrn-fleet") == std::string::npos) {
            return true;
        }
    }
    return false;
}

// Waits until `done` holds (at most `limit`, a bound on a hang, not a timing).
template <class F>
bool wait_until(F done, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    // One last look after the time is up, in case the condition came true during the final sleep.
    return done();
}

TEST(FleetWrapper, TimeLimitEndsTheWholeLine) {
    // A child in the background and one in the foreground, as a line has.
    const std::string marker = "4242" + std::to_string(::getpid());
    // With process id 1234 the sleeps are 424212341 and 424212342 seconds long, and the common
    // start "sleep 42421234" finds either one. The id keeps test runs side by side from seeing
    // each other's processes.
    const auto run = test::run_process(
        {"/bin/sh", "-c", remote_command("sleep " + marker + "1 & sleep " + marker + "2; echo after", 1)});
    EXPECT_EQ(run.exit_code, TIME_LIMIT_STATUS);
    EXPECT_NE(run.err.find(TIME_LIMIT_MARK), std::string::npos);
    // Had only the foreground sleep been ended, the shell would have gone on to the echo; its
    // absence shows that the shell of the line ended too.
    EXPECT_EQ(run.out.find("after"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return !runs("sleep " + marker); })) << "a process of the line still runs";
}

TEST(FleetWrapper, HangUpEndsTheWholeLine) {
    const std::string marker = "4343" + std::to_string(::getpid());
    const std::string flag = std::filesystem::temp_directory_path() / ("mrn-fleet-after-" + marker);
    // The limit of 300 seconds is longer than the test waits for anything, so it must be the
    // hang-up that ends the line. The flag file would appear only if the shell went on after its
    // sleep.
    const std::string command = remote_command("sleep " + marker + " ; touch " + flag, 300);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // setsid makes the child the leader of a new session and process group, so its process id also
    // names the group that is signalled below, and the test itself is not in it.
    if (pid == 0) {
        ::setsid();
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Once the sleep runs, the child has surely passed setsid and the wrapper has started the
    // line. A signal sent earlier might find no such group, or nothing to clean up.
    ASSERT_TRUE(wait_until([&] { return runs("sleep " + marker); }));
    // The session's hang-up, as when the ssh connection goes: to its
    // whole foreground group (the line's own group is not in it).
    ASSERT_EQ(::kill(-pid, SIGHUP), 0);
    int status = 0;
    // Waits for the wrapper to end and collects it before looking for what it may have left
    // behind.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(wait_until([&] { return !runs("sleep " + marker); })) << "the line survived the hang-up";
    EXPECT_FALSE(std::filesystem::exists(flag));
}

}  // namespace
}  // namespace mrn::fleet
