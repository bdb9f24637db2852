// SPDX-License-Identifier: Apache-2.0
// Fleet lines through real Ansible against the test bed of bed.py: sshd
// hosts in namespaces of their own on 127.0.1.x, set up once for the suite
// and torn down after it. Skipped, with the reason, where root or
// namespaces (or Ansible) are unavailable.
#include <gtest/gtest.h>
#include <unistd.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/openai/client.h"
#include "core/async.h"
#include "fakes/openai_fake.h"
#include "fleet/fleet.h"
#include "fleet/run.h"
#include "support/async_run.h"
#include "support/run_process.h"
#include "support/temp_home.h"
#include "tmux_session.h"
#include "tool/command_processor.h"
#include "tool/line_check.h"

namespace mrn::fleet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The bed's hosts: web1..web20, db1, db2 (their uptime fails; both sudo,
// db2 needs a password for it), gone, silent, rekeyed.
constexpr int kWebHosts = 20;

// The bed's state is kept in static functions, as the suite is set up before any fixture object
// exists. The set-up only records a reason to skip or a failure, and SetUp turns that into the
// result of each test. The fixtures derived from this one are suites of their own, so the bed is
// brought up and taken down again for each of them.
class FleetBed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string tmpl = (fs::temp_directory_path() / "mrn-fleet-bed-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
        // writable buffer.
        if (!::mkdtemp(tmpl.data())) {
            failure() = "mkdtemp failed";
            return;
        }
        // Set before the bed is started, so that the tear-down also clears away a bed that came up
        // only halfway.
        root() = tmpl;
        // (Below the ephemeral range, where a listener on every address could sit.)
        const int port = 20000 + ::getpid() % 12000;
        // The two added hosts are db1 and db2, which makes 22. The port lies between 20000 and
        // 31999: process id 45678 gives 20000 + 9678 = 29678, so test processes side by side
        // seldom meet.
        const auto up = test::run_process({"python3", MRN_FLEET_BED, "up", root(), "--hosts",
                                           std::to_string(kWebHosts + 2), "--port", std::to_string(port)});
        // The script answers with "ok", or with "skip: " and a reason. Anything else, or a
        // non-zero exit after "ok", counts as a failure and not as a reason to skip.
        const std::string said(core_strip(up.out));
        if (said.starts_with("skip: ")) {
            // Drops the 6 characters of "skip: " and keeps the reason.
            skip() = said.substr(6);
        } else if (said != "ok" || up.exit_code != 0) {
            failure() = "the test bed did not come up: " + up.out + up.err;
        }
        ::setenv("ANSIBLE_CONFIG", (fs::path(root()) / "ansible.cfg").c_str(), 1);
    }
    static void TearDownTestSuite() {
        // An empty root means that no directory was made, so there is nothing to take down.
        if (!root().empty()) {
            // The script finds its bed through this directory, so it has to run before the
            // directory is removed.
            test::run_process({"python3", MRN_FLEET_BED, "down", root()});
            std::error_code ec;
            // With the error code a file that cannot be removed does not throw out of the
            // tear-down.
            fs::remove_all(root(), ec);
        }
    }
    void SetUp() override {
        if (!skip().empty()) {
            GTEST_SKIP() << skip();
        }
        ASSERT_TRUE(failure().empty()) << failure();
    }

    static std::string core_strip(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
            s.pop_back();
        }
        return s;
    }
    // A static inside a function is made on first use and handed out by reference, so the set-up
    // can assign to it and the tests can read it.
    static std::string& root() {
        static std::string r;
        return r;
    }
    static std::string& skip() {
        static std::string s;
        return s;
    }
    static std::string& failure() {
        static std::string f;
        return f;
    }
    static Settings fast() {
        Settings s;
        // (Long enough for a busy machine's sshd; the silent listener
        // takes it whole.)
        s.connect_timeout = 8;
        // More than the 20 web hosts, so a run on all of them needs no second round.
        s.forks = 25;
        return s;
    }

    // What is left of a run once its board is gone: how it ended, and a copy of each host's
    // result.
    struct Ran {
        RunEnd end;
        std::vector<HostResult> hosts;
        [[nodiscard]] const HostResult& host(const std::string& name) const {
            for (const auto& h : hosts) {
                if (h.name == name) {
                    return h;
                }
            }
            // Throwing with the name gives a clear failure where a host is missing from the board,
            // instead of a comparison against an empty result.
            throw std::runtime_error("no host " + name);
        }
    };

    // Resolves `pattern` and runs `line` there. With `cancel_when`, the run
    // is interrupted once it holds.
    Ran run(const std::string& pattern, const std::string& line, Settings settings = fast(),
            std::function<bool()> cancel_when = {}) {
        // The coroutine reaches its captures through this lambda object, so the lambda has a name
        // and lives on while the loop below drives the coroutine.
        auto task = [&]() -> asio::awaitable<Ran> {
            // If the pattern matches no host, resolve throws here, and the error comes out of
            // future.get() at the end.
            Board board(co_await resolve(settings, pattern));
            Ran ran;
            // The callback does nothing, as these tests read the board only after the run.
            ran.end = co_await fleet::run(settings, pattern, line, board, []() -> asio::awaitable<void> { co_return; });
            ran.hosts = board.hosts();
            co_return ran;
        };
        asio::cancellation_signal cancel;
        // The slot ties the signal to this coroutine, and use_future carries its result or
        // exception back to the test.
        auto future = asio::co_spawn(io, task(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        bool cancelled = false;
        // The context runs in slices of 20 ms on this same thread. Between slices no handler is
        // active, so the condition can be checked and the signal sent without a lock.
        while (future.wait_for(0s) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("the run did not end");
            }
            // A context that has run out of work stays stopped, and run_for would then return at
            // once; restart makes it usable again.
            io.restart();
            io.run_for(20ms);
            // The flag makes sure that the signal is sent once, even if the condition still holds
            // in later slices.
            if (cancel_when && !cancelled && cancel_when()) {
                cancelled = true;
                cancel.emit(asio::cancellation_type::terminal);
            }
        }
        return future.get();
    }

    // The command lines running in `host`'s namespace, but for sshd.
    static std::string procs(const std::string& host) {
        return test::run_process({"python3", MRN_FLEET_BED, "procs", root(), host}).out;
    }
    // Waits until `done` holds; a bound on a hang, not a timing.
    template <class F>
    static bool wait_until(F done, std::chrono::seconds limit = 40s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return done();
    }

    // A member of the base class, so it exists before the clients that derived fixtures build on
    // its executor, and is destroyed after them.
    asio::io_context io;
};

// The vars files a run leaves in the temporary directory (none).
size_t vars_dirs() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
        // The comparison adds 0 or 1. The bed's own directory also begins with the shorter prefix,
        // so it has to be excluded by name.
        n += e.path().filename().string().starts_with("mrn-fleet-") &&
             !e.path().filename().string().starts_with("mrn-fleet-bed-");
    }
    return n;
}

TEST_F(FleetBed, TwentyHostsAllOkShowOneGroup) {
    // Counted before and after, so what other runs left in the temporary directory does not
    // matter.
    const size_t before = vars_dirs();
    // The host name is cut out by sed, turning "up on web7" into "up on a host"; otherwise the
    // twenty outputs would differ and make twenty groups. The quotes, the substitution and the
    // pipe also have to survive the way to the hosts.
    const Ran ran = run("web", "echo \"up on $(hostname)\" | sed 's/on .*/on a host/'");
    EXPECT_EQ(ran.end.exit_code, 0) << ran.end.ansible_output;
    ASSERT_EQ(ran.hosts.size(), static_cast<size_t>(kWebHosts));
    for (const auto& h : ran.hosts) {
        EXPECT_EQ(h.state, State::ok) << h.name << " " << h.message;
        EXPECT_EQ(h.stdout_text, "up on a host\n") << h.name;
    }
    const auto groups = group_outputs(ran.hosts);
    ASSERT_EQ(groups.size(), 1u) << groups[1].example->name << ": " << groups[1].example->stderr_text << "|"
                                 << groups[1].example->message;
    EXPECT_EQ(groups[0].hosts.size(), static_cast<size_t>(kWebHosts));
    EXPECT_EQ(vars_dirs(), before);  // the vars file went with its run
}

TEST_F(FleetBed, EachStreamIsCutAtOneMebibyte) {
    // One mebibyte is 1048576 bytes. The output is well above it and the error output exactly one
    // byte above it, so both a plain excess and the very edge are tried, each on its own stream.
    const Ran ran = run("web2", "head -c 1100000 /dev/zero | tr '\\0' o; head -c 1048577 /dev/zero | tr '\\0' e >&2");
    ASSERT_EQ(ran.hosts.size(), 1u);
    // Cutting the output does not make the host fail.
    EXPECT_EQ(ran.hosts[0].state, State::ok) << ran.hosts[0].message;
    // Comparing the whole text shows that exactly the first mebibyte is kept and that no note
    // about the cut is added to it.
    EXPECT_EQ(ran.hosts[0].stdout_text, std::string(size_t{1} << 20, 'o'));
    EXPECT_EQ(ran.hosts[0].stderr_text, std::string(size_t{1} << 20, 'e'));
}

TEST_F(FleetBed, FailuresAndEachUnreachableKindAreClassified) {
    // On a host whose uptime fails, the && keeps "fine" from being printed and passes uptime's
    // status on as the line's.
    const Ran ran = run("web1,db,bad", "uptime >/dev/null && echo fine");
    EXPECT_EQ(ran.end.exit_code, 4);  // a host unreachable
    EXPECT_EQ(ran.host("web1").state, State::ok);
    EXPECT_EQ(ran.host("web1").stdout_text, "fine\n");
    EXPECT_EQ(ran.host("db1").state, State::failed);
    EXPECT_EQ(ran.host("db1").rc, 3);
    EXPECT_EQ(ran.host("db1").stderr_text, "uptime: cannot read /var/run/utmp\n");
    // db2 was reached and its line failed, so its state is failed; that the cause is a missing
    // sudo password shows only in the faults below.
    EXPECT_EQ(ran.host("db2").state, State::failed);
    for (const char* h : {"gone", "silent", "rekeyed", "stranger", "badkey"}) {
        EXPECT_EQ(ran.host(h).state, State::unreachable) << h;
    }
    const auto faults = connection_faults(ran.hosts);
    const std::vector<std::pair<ConnectionFault, std::vector<std::string>>> expected{
        {ConnectionFault::refused, {"gone"}},
        {ConnectionFault::timed_out, {"silent"}},
        {ConnectionFault::host_key_changed, {"rekeyed"}},
        {ConnectionFault::host_key_unknown, {"stranger"}},
        {ConnectionFault::auth_failed, {"badkey"}},
        {ConnectionFault::sudo_password, {"db2"}},
    };
    // The whole list is compared, so a host reported twice, or under a second kind as well, would
    // also fail the test.
    EXPECT_EQ(faults, expected);
    // Only db1's failure is left for the model.
    const auto failures = failure_groups(ran.hosts);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].hosts, std::vector<std::string>{"db1"});
}

TEST_F(FleetBed, FailuresThatDifferOnlyInNamesAndNumbersAreOneGroup) {
    // $$ is the shell's process id, which differs between hosts. "web1: quota exceeded by 812
    // blocks" and web2's line with another number both become "<host>: quota exceeded by <n>
    // blocks". web4 differs in text and in status.
    const Ran ran = run("web1,web2,web3,web4",
                        "if [ \"$(hostname)\" = web4 ]; then echo other >&2; exit 5; fi; "
                        "echo \"$(hostname): quota exceeded by $$ blocks\" >&2; exit 4");
    // Ansible exits with 2 when hosts failed but none was unreachable.
    EXPECT_EQ(ran.end.exit_code, 2);
    const auto groups = failure_groups(ran.hosts);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].hosts, (std::vector<std::string>{"web1", "web2", "web3"}));
    EXPECT_EQ(groups[1].hosts, std::vector<std::string>{"web4"});
    // Their outputs differ, so each shows apart.
    EXPECT_EQ(group_outputs(ran.hosts).size(), 4u);
}

TEST_F(FleetBed, NoHostMatchedIsAnError) {
    // The exception is turned into text inside the coroutine. If nothing is thrown, the empty
    // string makes the search below fail.
    auto task = [&]() -> asio::awaitable<std::string> {
        try {
            co_await resolve(fast(), "nosuchgroup:nosuchhost");
        } catch (const FleetError& e) {
            co_return e.what();
        }
        co_return "";
    };
    const std::string error = test::run_until_done(io, task());
    EXPECT_NE(error.find(NO_HOSTS_TEXT), std::string::npos) << error;
}

TEST_F(FleetBed, TheLineArrivesExactlyAsTyped) {
    // The bed's hosts use this as the home directory, and a line starts there, as the pwd case
    // shows.
    const std::string home = root() + "/home";
    struct Case {
        std::string line;
        std::string expected;
    };
    // Each line would change if some layer read it once too often. The braces are Ansible's
    // template syntax, and chdir=, creates= and removes= are options its shell module takes from
    // free text. In the backslash case single quotes keep a\b\\c as it is, while double quotes
    // make x\y of x\\y, once and on the host.
    const std::vector<Case> corpus{
        {"echo '{{ 7*7 }}'", "{{ 7*7 }}\n"},
        {"printf '%s\\n' '{{.Names}}'", "{{.Names}}\n"},
        {"echo \"{{ lookup('pipe','hostname') }}\"", "{{ lookup('pipe','hostname') }}\n"},
        {"echo chdir=/etc; pwd", "chdir=/etc\n" + home + "\n"},
        {"echo creates=/etc/passwd removes=/nonexistent", "creates=/etc/passwd removes=/nonexistent\n"},
        {"echo $(hostname) `hostname`", "web1 web1\n"},
        {"echo \"$HOME\" '$HOME'", home + " $HOME\n"},
        {"printf '%s|' \"it's\" 'say \"hi\"' \"\\\"\"", "it's|say \"hi\"|\"|"},
        {"printf '%s\\n' 'a\\b\\\\c' \"x\\\\y\"", "a\\b\\\\c\nx\\y\n"},
        {"echo 中文字符 ✓ 😀", "中文字符 ✓ 😀\n"},
        {"cat <<'EOF'\n{{ x }} $HOME \\n\nEOF", "{{ x }} $HOME \\n\n"},
        {"printf '  lead and trail  \\n\\n\\n'", "  lead and trail  \n\n\n"},
    };
    for (const Case& c : corpus) {
        // One run for each line, so a failure names the line at fault.
        const Ran ran = run("web1", c.line);
        ASSERT_EQ(ran.hosts.size(), 1u);
        EXPECT_EQ(ran.hosts[0].state, State::ok) << c.line << ": " << ran.hosts[0].stderr_text << ran.hosts[0].message;
        EXPECT_EQ(ran.hosts[0].stdout_text, c.expected) << c.line;
    }
}

TEST_F(FleetBed, InterruptLeavesNothingRunningOnAnyHost) {
    const std::vector<std::string> hosts{"web1", "web2", "web3"};
    const std::string flag = root() + "/after-interrupt";
    // The interrupt waits until the sleep is seen on all three hosts. Sent earlier, it could stop
    // a run that had started nothing on some host, and the test would pass without showing
    // anything.
    auto all_sleeping = [&] {
        for (const auto& h : hosts) {
            if (procs(h).find("sleep 60") == std::string::npos) {
                return false;
            }
        }
        return true;
    };
    const Ran ran = run("web1,web2,web3", "sleep 60; touch " + flag, fast(), all_sleeping);
    EXPECT_TRUE(ran.end.interrupted);
    for (const auto& h : ran.hosts) {
        EXPECT_EQ(h.state, State::cancelled) << h.name;
        EXPECT_EQ(h.message, CANCELLED_TEXT);
    }
    for (const auto& h : hosts) {
        // The run may return before the hosts have finished clearing up, so the check is repeated
        // for a while.
        EXPECT_TRUE(wait_until([&] { return procs(h).find("sleep") == std::string::npos; })) << "left on " << h << ":\n"
                                                                                             << procs(h);
    }
    // The file would exist if a shell had gone on to its next command after its sleep was ended.
    EXPECT_FALSE(fs::exists(flag));
}

TEST_F(FleetBed, TimeLimitLeavesNothingRunning) {
    Settings settings = fast();
    settings.host_timeout = 2;
    // One sleep in the background and one in the foreground, both far longer than the limit of 2
    // seconds, so the limit has to end more than the command the shell is waiting for.
    const Ran ran = run("web5,web6", "sleep 50 & sleep 51; echo not reached", settings);
    for (const auto& h : ran.hosts) {
        EXPECT_EQ(h.state, State::timed_out) << h.name << " " << h.stderr_text;
        // The echo would have run if only the foreground sleep had been ended.
        EXPECT_EQ(h.stdout_text, "") << h.name;
    }
    for (const char* h : {"web5", "web6"}) {
        EXPECT_TRUE(wait_until([&] { return procs(h).find("sleep") == std::string::npos; })) << procs(h);
    }
}

// --- the kind of line, through process_command -------------------------------

class FleetLineKind : public FleetBed {
protected:
    FleetLineKind() {
        // Every chat request gets the same answer, streamed in two pieces, so a test can also see
        // that the pieces are joined.
        server.on_chat([](const auto&) { return fakes::openai::chat_stream({"建议", "：检查 utmp"}); });
    }
    std::vector<tool::StreamChunk> process(const std::string& line, bool answer) {
        std::vector<tool::StreamChunk> chunks;
        // A new session for each call, so nothing carries over from an earlier line in the same
        // test.
        tool::ShellSession shell;
        auto task = [&]() -> asio::awaitable<void> {
            co_await tool::process_command(
                line, llm,
                [&](tool::StreamChunk c) -> asio::awaitable<void> {
                    chunks.push_back(std::move(c));
                    co_return;
                },
                {}, shell,
                [&](std::string question) -> asio::awaitable<bool> {
                    // Records the question and gives the answer the test chose. The list grows
                    // over calls, so its size tells how often the user was asked.
                    questions.push_back(std::move(question));
                    co_return answer;
                });
        };
        test::run_until_done(io, task(), 120s);
        return chunks;
    }
    static std::string text_of(const std::vector<tool::StreamChunk>& chunks) {
        std::string all;
        // (The model's answer comes in pieces that make one text.)
        for (const auto& c : chunks) {
            // Other chunks get a newline each, but the model's pieces are joined directly; a
            // newline between them would split the text the tests look for.
            all += c.content + (c.is_llm_output ? "" : "\n");
        }
        return all;
    }
    // The order of these members matters: the client takes its address from the server, which
    // therefore has to be built first.
    test::TempHome home;
    fakes::FakeOpenAIServer server;
    backend::openai::OpenAIClient llm{io.get_executor(), server.base_url(), "m", "k", false};
    std::vector<std::string> questions;
};

TEST_F(FleetLineKind, ConfirmedRunShowsRowsGroupsAndAsksTheModelOnce) {
    const auto chunks = process("@web1,web2,db1 uptime >/dev/null && echo fine", true);
    // One question for the whole line, not one for each host.
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "在 3 台主机上运行 uptime >/dev/null && echo fine（web1, web2, db1）");
    // The last row of each host says its result.
    std::map<std::string, std::string> rows;
    // A chunk with a row key replaces the earlier text of that row. Overwriting the map entry does
    // the same, so what remains is what the user sees at the end.
    for (const auto& c : chunks) {
        if (!c.row.empty()) {
            rows[c.row] = c.content;
        }
    }
    std::string board;
    for (const auto& [key, text] : rows) {
        board += text + "\n";
    }
    // The longest name here has 4 characters, so web1 is followed by two blanks and db1 by three.
    EXPECT_NE(board.find("web1  成功        fine"), std::string::npos) << board;
    EXPECT_NE(board.find("db1   失败（3）   uptime: cannot read /var/run/utmp"), std::string::npos) << board;
    EXPECT_NE(board.find("共 3 台：成功 2 · 失败 1"), std::string::npos) << board;
    // The outputs section names the hosts with equal output together and shows that output once.
    EXPECT_NE(board.find("web1, web2 共 2 台：成功\nfine"), std::string::npos) << board;
    ASSERT_EQ(server.chat_requests().size(), 1u);
    // The last message of the request is the question itself, with whatever context was sent
    // before it.
    const std::string prompt = server.chat_requests()[0].json()["messages"].back()["content"];
    EXPECT_NE(prompt.find("（1 台）：db1"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("uptime: cannot read /var/run/utmp"), std::string::npos) << prompt;
    EXPECT_NE(text_of(chunks).find("建议：检查 utmp"), std::string::npos);
}

// The fleet section of the configuration holds, as it is when the line runs.
TEST_F(FleetLineKind, TheConfiguredTimeLimitHolds) {
    // Written after the fixture was built and before the line runs, so the limit can only hold if
    // the configuration is read for the run.
    fs::create_directories(home.user_config().parent_path());
    std::ofstream(home.user_config()) << R"({"backend": "openai", "fleet": {"host_timeout": 2, "forks": 4}})";
    const auto chunks = process("@web9 sleep 30", true);
    std::string last_row;
    for (const auto& c : chunks) {
        // The key is matched by its end, so the test does not depend on what comes before the host
        // name.
        if (c.row.ends_with("web9")) {
            last_row = c.content;
        }
    }
    // The sleep of 30 seconds is cut off after 2. The row gives the state and nothing more,
    // without the wrapper's own words.
    EXPECT_EQ(last_row, "web9  超时");
}

TEST_F(FleetLineKind, RefusedOrDeclinedLinesReachNoHost) {
    const std::string flag = root() + "/refused-ran";
    // The confirmation would say yes, so it is the check of the line that stops it, and it does so
    // before any question is asked.
    auto chunks = process("@web1 touch " + flag + "; rm -f /tmp/nothing", true);
    EXPECT_TRUE(questions.empty());
    EXPECT_NE(text_of(chunks).find(tool::REFUSED_TEXT), std::string::npos) << text_of(chunks);
    // The same touch without the rm is acceptable and leads to a question; this time the answer is
    // no.
    chunks = process("@web1 touch " + flag, false);
    EXPECT_EQ(questions.size(), 1u);
    for (const auto& c : chunks) {
        // Rows belong to a run, so a declined line must not produce even one.
        EXPECT_TRUE(c.row.empty()) << c.content;
    }
    EXPECT_FALSE(fs::exists(flag));
    EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(FleetLineKind, PatternAloneListsItsHosts) {
    // Ansible counts from 0 and includes both ends, so web[0:1] means web1 and web2. Listing
    // changes nothing on the hosts, hence no question.
    const std::string text = text_of(process("@web[0:1]", true));
    EXPECT_TRUE(questions.empty());
    EXPECT_NE(text.find("主机模式 web[0:1] 匹配 2 台主机："), std::string::npos) << text;
    EXPECT_NE(text.find("@web:"), std::string::npos) << text;
    EXPECT_NE(text.find("|--web1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("|--web2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("web3"), std::string::npos) << text;
    EXPECT_EQ(text.find("@db:"), std::string::npos) << text;
}

// --- the built mrn in tmux ------------------------------------------------------

class FleetE2E : public FleetBed {
protected:
    FleetE2E() {
        // The program sends other requests too when it starts. Only streamed ones get the advice;
        // the rest are answered with a plain "ok".
        server.on_chat([](const fakes::RecordedRequest& r) {
            // With exceptions turned off, a body that is not JSON gives a discarded value, which
            // is no object and so gets the plain answer.
            nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
            if (body.is_object() && body.value("stream", false)) {
                return fakes::openai::chat_stream({"建议：db1 上", "检查 utmp。"});
            }
            return fakes::openai::chat_completion("ok");
        });
        const nlohmann::ordered_json config = {
            {"backend", "openai"},
            {"openai", {{"base_url", server.base_url()}, {"model", "test-model"}, {"api_key", "sk-test"}}},
            {"mirrane", {{"base_url", ""}, {"api_key", ""}, {"default_app", ""}}},
            {"log_level", "DEBUG"},
            {"fleet", {{"inventory", ""}, {"forks", 10}, {"connect_timeout", 8}, {"host_timeout", 300}}},
        };
        fs::create_directories(home.user_config().parent_path());
        std::ofstream(home.user_config()) << config.dump(4);
        // The file holds a key, so only its owner may read and write it.
        fs::permissions(home.user_config(), fs::perms::owner_read | fs::perms::owner_write);
    }
    // Passed to the tmux session by name, so that the mrn in it uses the bed's Ansible
    // configuration.
    [[nodiscard]] std::string env() const { return "ANSIBLE_CONFIG=" + root() + "/ansible.cfg"; }
    test::TempHome home;
    fakes::FakeOpenAIServer server;
};

TEST_F(FleetE2E, ConfirmedRowsGroupsAndAdviceAt80x24) {
    test::TmuxSession tmux(home, 80, 24, "", env());
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    // Over a window already full of text.
    tmux.submit("seq 1 60");
    // The first command has to be over, with the window full, before the fleet line is typed.
    ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();
    tmux.submit_accepted("@web1,web2,db1 uptime >/dev/null && echo fine");
    ASSERT_TRUE(tmux.wait_text("在 3 台主机上运行 uptime >/dev/null && echo fine")) << tmux.screen();
    EXPECT_NE(tmux.screen().find("y / Enter 运行，n / Escape 不运行"), std::string::npos) << tmux.screen();
    tmux.keys({"y"});
    // Waiting for the final counts keeps the test from reading rows that still change.
    ASSERT_TRUE(tmux.wait_text("共 3 台：成功 2 · 失败 1", 60s)) << tmux.screen();
    ASSERT_TRUE(tmux.wait_text("检查 utmp。", 60s)) << tmux.screen();
    const std::string s = tmux.screen();
    EXPECT_NE(s.find("web1, web2 共 2 台：成功"), std::string::npos) << s;
    EXPECT_NE(s.find("db1：失败（退出码 3）"), std::string::npos) << s;
    EXPECT_NE(s.find("uptime: cannot read /var/run/utmp"), std::string::npos) << s;
    // One question, beside the start-up checks.
    size_t questions = 0;
    for (const auto& r : server.chat_requests()) {
        // Only a streamed request is a question to the model, so the start-up checks are not
        // counted.
        questions += r.json().value("stream", false) ? 1 : 0;
    }
    EXPECT_EQ(questions, 1u);
}

TEST_F(FleetE2E, CtrlCStopsTheRunAt120x40AndLeavesNothingOnTheHosts) {
    test::TmuxSession tmux(home, 120, 40, "", env());
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    tmux.submit_accepted("@web7,web8 sleep 60");
    ASSERT_TRUE(tmux.wait_text("在 2 台主机上运行 sleep 60")) << tmux.screen();
    // Enter confirms just as y does in the test before.
    tmux.keys({"Enter"});
    ASSERT_TRUE(tmux.wait_text("共 2 台：运行中 2", 60s)) << tmux.screen();
    // The status row says what runs: a command on the hosts, not an answer.
    ASSERT_TRUE(tmux.wait_text("运行中 @web7,web8 sleep 60")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("回答中"), std::string::npos) << tmux.screen();
    // The screen can say that a host is running before its sleep exists, so the hosts are asked as
    // well; only then does the interrupt have something to end.
    ASSERT_TRUE(wait_until([] {
        return procs("web7").find("sleep 60") != std::string::npos &&
               procs("web8").find("sleep 60") != std::string::npos;
    }));
    tmux.keys({"C-c"});
    ASSERT_TRUE(tmux.wait_text("共 2 台：已取消 2", 60s)) << tmux.screen();
    const std::string s = tmux.screen();
    // The wording stays careful because the program cannot see what is left on a host; the test
    // can, and looks for itself below.
    EXPECT_NE(s.find("web7  已取消（可能仍在运行）"), std::string::npos) << s;
    for (const char* h : {"web7", "web8"}) {
        EXPECT_TRUE(wait_until([&] { return procs(h).find("sleep") == std::string::npos; })) << procs(h);
    }
    // The window takes the next line.
    tmux.submit_accepted("echo after");
    ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();
}

// No bed needed: without Ansible a fleet line says how to install it and
// touches nothing.
TEST(FleetWithoutAnsible, SaysHowToInstallIt) {
    // No fixture is used, so this also runs where the bed has to be skipped.
    test::TempHome home;
    asio::io_context io;
    fakes::FakeOpenAIServer server;
    backend::openai::OpenAIClient llm{io.get_executor(), server.base_url(), "m", "k", false};
    // An empty directory as the whole search path means that no program can be found by name.
    const std::string empty = (home.root() / "empty-bin").string();
    fs::create_directories(empty);
    // The path belongs to the whole process, and later tests need it to find python3. It is copied
    // because setenv may invalidate the pointer that getenv gave.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", empty.c_str(), 1);
    std::string text;
    bool asked = false;
    tool::ShellSession shell;
    auto task = [&]() -> asio::awaitable<void> {
        co_await tool::process_command(
            "@web uptime", llm,
            [&](tool::StreamChunk c) -> asio::awaitable<void> {
                text += c.content;
                co_return;
            },
            {}, shell,
            [&](std::string) -> asio::awaitable<bool> {
                asked = true;
                co_return true;
            });
    };
    // The path is put back right after this, before the checks, so a failed expectation cannot
    // leave it changed.
    test::run_until_done(io, task());
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(text.find(NO_ANSIBLE_TEXT), std::string::npos) << text;
    EXPECT_NE(text.find("dnf install ansible-core"), std::string::npos) << text;
    EXPECT_NE(text.find("apt install ansible-core"), std::string::npos) << text;
    // The user is not asked to confirm a line that could not run anyway.
    EXPECT_FALSE(asked);
    // The advice is fixed text, and the model is not asked about it.
    EXPECT_TRUE(server.chat_requests().empty());
}

}  // namespace
}  // namespace mrn::fleet
