// SPDX-License-Identifier: Apache-2.0
// The input history: its file (place, mode, cap, bad lines, several
// programs at once, faults) and walking it with up and down in the
// terminal's command input.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "app/terminal/history.h"
#include "app/tool_requests/parameter_widget.h"
#include "support/faults.h"
#include "support/temp_home.h"
#include "terminal_fixture.h"

namespace mrn::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path history_file(const test::TempHome& home) { return home.home() / ".local/state/mirrane/history"; }

std::vector<std::string> file_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> loaded(const fs::path& path, size_t max_entries = History::MAX_ENTRIES) {
    History h(path, max_entries);
    h.load();
    EXPECT_EQ(h.problem(), "");
    return h.entries();
}

// Sets an environment variable (or unsets it, for nullopt) while it lives.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// --- the file -------------------------------------------------------------

TEST(HistoryFile, LivesInTheStateDirectory) {
    test::TempHome home;
    struct Case {
        std::optional<std::string> xdg_state_home;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, home.home() / ".local/state/mirrane/history"},
        {"", home.home() / ".local/state/mirrane/history"},
        // Only an absolute path counts.
        {"relative/state", home.home() / ".local/state/mirrane/history"},
        {(home.root() / "state").string(), home.root() / "state/mirrane/history"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg_state_home.value_or("(unset)"));
        EnvVar state("XDG_STATE_HOME", c.xdg_state_home);
        EXPECT_EQ(History::default_path(), c.expected);
    }
}

TEST(HistoryFile, WhatMayBeKept) {
    struct Case {
        std::string line;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"ls -l /var/log", true},
        {"查看 磁盘 使用情况", true},
        {"grep 'a b' x  # trailing blank inside", true},
        {"", false},
        {" ls", false},  // a leading blank keeps a line private
        {"\tls", false},
        {"\u3000ls", false},  // an ideographic space too
        {"a\nb", false},
        {"a\rb", false},
        {"echo \x1b[31mred", false},
        {"del\x7f", false},
        {"c1 \u009b31m", false},
        {"para\u2029graph", false},
        {"bad \xff\xfe utf-8", false},
        {"cut \xe4\xb8", false},
        {std::string(History::MAX_LINE_BYTES, 'x'), true},
        {std::string(History::MAX_LINE_BYTES + 1, 'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        EXPECT_EQ(History::recordable(c.line), c.kept);
    }
}

TEST(HistoryFile, KeptAcrossRunsWithoutRepeatsOrPrivateLines) {
    test::TempHome home;
    const auto path = history_file(home);
    {
        History first(path);
        first.load();
        EXPECT_TRUE(first.add("echo a"));
        EXPECT_TRUE(first.add("echo b"));
        EXPECT_FALSE(first.add("echo b"));  // same as the one before
        EXPECT_FALSE(first.add(" echo secret"));
        EXPECT_TRUE(first.add("echo a"));  // not the one before: kept
        EXPECT_EQ(first.problem(), "");
    }
    EXPECT_EQ(test::read_text(path), "echo a\necho b\necho a\n");
    History second(path);
    second.load();
    EXPECT_EQ(second.entries(), (std::vector<std::string>{"echo a", "echo b", "echo a"}));
    // The next run goes on where the last one ended.
    EXPECT_FALSE(second.add("echo a"));
    EXPECT_TRUE(second.add("echo c"));
    EXPECT_EQ(loaded(path), (std::vector<std::string>{"echo a", "echo b", "echo a", "echo c"}));
}

TEST(HistoryFile, PrivateFromTheFirstByteWhateverTheUmask) {
    test::TempHome home;
    const mode_t old_umask = ::umask(0);
    History h(history_file(home));
    h.load();
    h.add("mysql -p hunter2");
    ::umask(old_umask);
    EXPECT_EQ(h.problem(), "");
    EXPECT_EQ(test::file_mode(history_file(home)), 0600u);
    for (const char* dir : {".local", ".local/state", ".local/state/mirrane"}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(test::file_mode(home.home() / dir), 0700u);
    }
    // A file another program left readable is made private again.
    ::chmod(history_file(home).c_str(), 0644);
    History again(history_file(home));
    again.load();
    again.add("ls");
    EXPECT_EQ(test::file_mode(history_file(home)), 0600u);
}

TEST(HistoryFile, KeepsTheNewestEntries) {
    test::TempHome home;
    const auto path = history_file(home);
    // Entries added one by one: the file never grows past the limit.
    History h(path, 10);
    h.load();
    for (int i = 1; i <= 35; ++i) {
        h.add("cmd " + std::to_string(i));
        ASSERT_LE(file_lines(path).size(), h.file_limit()) << "after " << i;
    }
    std::vector<std::string> newest;
    for (int i = 26; i <= 35; ++i) newest.push_back("cmd " + std::to_string(i));
    EXPECT_EQ(h.entries(), newest);
    EXPECT_EQ(loaded(path, 10), newest);

    // A file that grew past the limit elsewhere is cut down when it is read.
    std::string big;
    for (int i = 1; i <= 6000; ++i) big += "line " + std::to_string(i) + "\n";
    test::write_text(path, big);
    const auto entries = loaded(path);
    ASSERT_EQ(entries.size(), History::MAX_ENTRIES);
    EXPECT_EQ(entries.front(), "line 1001");
    EXPECT_EQ(entries.back(), "line 6000");
    const auto lines = file_lines(path);
    ASSERT_EQ(lines.size(), History::MAX_ENTRIES);
    EXPECT_EQ(lines.front(), "line 1001");
    EXPECT_EQ(test::file_mode(path), 0600u);
}

TEST(HistoryFile, BadLinesAreSkippedAndNewLinesStayWhole) {
    test::TempHome home;
    const auto path = history_file(home);
    test::write_text(path, std::string("good one\n") + "\xff\xfe not utf-8\n" + "clear \x1b[2J\n" + "\n" +
                               " private\n" + "cr\r\n" + "中文问题\n" + "中文问题\n" + "a half line without its end");
    History h(path);
    h.load();
    EXPECT_EQ(h.problem(), "");
    EXPECT_EQ(h.entries(), (std::vector<std::string>{"good one", "中文问题", "a half line without its end"}));
    // The next entry does not join the unended line.
    h.add("next");
    const auto lines = file_lines(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "a half line without its end");
    EXPECT_EQ(lines.back(), "next");
    EXPECT_EQ(loaded(path), (std::vector<std::string>{"good one", "中文问题", "a half line without its end", "next"}));
}

// --- several programs at once ------------------------------------------------

// `count` lines "writer W line I ..." through the real append code, in a
// child process that exits with 0 when it met no problem.
// The writer starts once `go` (a pipe's reading end) reaches its end, so
// that both write at the same time.
pid_t start_writer(const fs::path& path, int writer, int count, size_t max_entries, int go[2]) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(go[1]);
        char byte = 0;
        while (::read(go[0], &byte, 1) > 0) {}
        int status = 0;
        {
            History h(path, max_entries);
            h.load();
            const std::string padding(120, static_cast<char>('a' + writer));
            for (int i = 0; i < count; ++i) {
                h.add("writer " + std::to_string(writer) + " line " + std::to_string(i) + " " + padding);
            }
            if (!h.problem().empty()) {
                std::fprintf(stderr, "writer %d: %s\n", writer, h.problem().c_str());
                status = 3;
            }
        }
        ::_exit(status);
    }
    return pid;
}

struct WriterLine {
    int writer;
    int index;
};

// The line as a writer wrote it, or nothing for a line cut or joined.
std::optional<WriterLine> parse_writer_line(const std::string& line) {
    int writer = -1;
    int index = -1;
    int consumed = 0;
    if (std::sscanf(line.c_str(), "writer %d line %d %n", &writer, &index, &consumed) != 2) return std::nullopt;
    if (writer < 0 || writer > 1 || index < 0) return std::nullopt;
    if (line.substr(static_cast<size_t>(consumed)) != std::string(120, static_cast<char>('a' + writer))) {
        return std::nullopt;
    }
    return WriterLine{writer, index};
}

TEST(HistoryFile, TwoProgramsAppendingAtOnceLoseNoLine) {
    struct Case {
        const char* name;
        size_t max_entries;
        int per_writer;
    };
    // Without cutting, every line must be there; with cutting all the time,
    // the file must hold the newest lines of each writer without a gap.
    const std::vector<Case> cases = {
        {"no cutting", History::MAX_ENTRIES, 1500},
        {"cut again and again", 500, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        const auto path = history_file(home);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t writers[2] = {start_writer(path, 0, c.per_writer, c.max_entries, go),
                                  start_writer(path, 1, c.per_writer, c.max_entries, go)};
        ::close(go[0]);
        ::close(go[1]);
        for (const pid_t pid : writers) {
            ASSERT_GT(pid, 0);
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        std::vector<int> seen[2];
        for (const auto& line : file_lines(path)) {
            const auto parsed = parse_writer_line(line);
            ASSERT_TRUE(parsed) << "cut or joined line: " << line.substr(0, 80);
            seen[parsed->writer].push_back(parsed->index);
        }
        // The file is the newest part of all that was appended: of each
        // writer, the lines in order, without a gap, up to its last one (a
        // writer that ended early may have none left after cutting).
        EXPECT_FALSE(seen[0].empty() && seen[1].empty());
        for (int w = 0; w < 2; ++w) {
            SCOPED_TRACE("writer " + std::to_string(w));
            if (seen[w].empty()) continue;
            EXPECT_EQ(seen[w].back(), c.per_writer - 1);
            for (size_t i = 1; i < seen[w].size(); ++i) {
                ASSERT_EQ(seen[w][i], seen[w][i - 1] + 1) << "at " << i;
            }
        }
        if (c.max_entries >= 2 * static_cast<size_t>(c.per_writer)) {
            EXPECT_EQ(seen[0].size() + seen[1].size(), 2 * static_cast<size_t>(c.per_writer));
        } else {
            // Cut down while it was written (each writer counts only its
            // own lines between cuts), never below the newest entries.
            EXPECT_GE(seen[0].size() + seen[1].size(), c.max_entries);
            EXPECT_LT(seen[0].size() + seen[1].size(), 3 * c.max_entries);
        }
    }
}

// --- faults ------------------------------------------------------------------

TEST(HistoryFile, AFullDiskLeavesNoHalfLineAndIsToldOnce) {
    test::TempHome home;
    const auto path = history_file(home);
    test::write_text(path, "before\n");
    History h(path);
    h.load();
    std::vector<std::string> told;
    h.report = [&](const std::string& message) { told.push_back(message); };
    {
        test::DiskFull full(fs::file_size(path) + 4);
        EXPECT_TRUE(h.add("echo this does not fit"));
        EXPECT_TRUE(h.add("echo nor this"));
    }
    EXPECT_TRUE(h.add("echo after"));
    // In memory for the run; the file as it was, without a cut line.
    EXPECT_EQ(h.entries(),
              (std::vector<std::string>{"before", "echo this does not fit", "echo nor this", "echo after"}));
    EXPECT_EQ(test::read_text(path), "before\n");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("无法写入输入历史文件"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("只保存在内存中"), std::string::npos) << told[0];
    EXPECT_EQ(h.problem(), told[0]);
}

// --- in the terminal -----------------------------------------------------------

// A terminal whose history holds `entries` (oldest first), the command
// input focused.
void start_with_history(TerminalFixture& f, const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& e : entries) text += e + "\n";
    test::write_text(history_file(f.home), text);
    f.start_with_varnel();
    ASSERT_EQ(f.app->history().entries(), entries);
    f.app->set_focus(f.app->command_input());
}

TEST(TerminalHistory, UpAndDownWalkTheLinesThatStartWithWhatWasTyped) {
    const std::vector<std::string> entries = {"echo a", "ls -l", "echo b", "git status", "echo b"};
    struct Case {
        const char* typed;
        std::vector<std::string> keys;
        std::vector<std::string> shown;  // the input after each key
    };
    const std::vector<Case> cases = {
        // Newest first; the same text is not offered twice in a row; the
        // oldest stays.
        {"", {"up", "up", "up", "up", "up"}, {"echo b", "git status", "echo b", "ls -l", "echo a"}},
        {"", {"up", "up", "up", "up", "up", "up"}, {"echo b", "git status", "echo b", "ls -l", "echo a", "echo a"}},
        // A prefix walks only its lines; down past the newest gives back
        // what was typed.
        {"echo", {"up", "up", "up", "down", "down", "down"}, {"echo b", "echo a", "echo a", "echo b", "echo", "echo"}},
        {"ls", {"up", "up", "down"}, {"ls -l", "ls -l", "ls"}},
        {"git st", {"up", "down", "up"}, {"git status", "git st", "git status"}},
        // Nothing starts with it, or nothing is newer than the typed line.
        {"zzz", {"up", "down"}, {"zzz", "zzz"}},
        {"", {"down"}, {""}},
        {"echo b", {"up"}, {"echo b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("typed \"") + c.typed + "\"");
        TerminalFixture f;
        start_with_history(f, entries);
        f.driver->type(c.typed);
        ASSERT_EQ(c.keys.size(), c.shown.size());
        for (size_t i = 0; i < c.keys.size(); ++i) {
            f.driver->press(c.keys[i]);
            EXPECT_EQ(f.app->command_input()->value(), c.shown[i]) << "after key " << i << " (" << c.keys[i] << ")";
        }
    }
}

TEST(TerminalHistory, EscapeAndEditsEndTheWalkAndKeepTheTypedLine) {
    TerminalFixture f;
    start_with_history(f, {"echo a", "ls -l", "echo b"});
    auto* input = f.app->command_input();

    // Escape puts back what was typed and ends the walk.
    f.driver->type("ec");
    f.driver->press_keys({"up", "up"});
    EXPECT_EQ(input->value(), "echo a");
    EXPECT_TRUE(input->walking_history());
    f.driver->press("escape");
    EXPECT_EQ(input->value(), "ec");
    EXPECT_FALSE(input->walking_history());
    EXPECT_EQ(input->cursor(), 2u);
    // Escape outside a walk leaves the line alone.
    f.driver->press("escape");
    EXPECT_EQ(input->value(), "ec");

    // Moving the cursor is no edit: the walk goes on.
    f.driver->press_keys({"up", "left", "home", "up"});
    EXPECT_EQ(input->value(), "echo a");
    EXPECT_TRUE(input->walking_history());

    // An edit makes the edited text the typed line: the next walk uses it
    // as its prefix and comes back to it.
    f.driver->press("end");
    f.driver->press("backspace");
    EXPECT_EQ(input->value(), "echo ");
    EXPECT_FALSE(input->walking_history());
    f.driver->press("up");
    EXPECT_EQ(input->value(), "echo b");
    f.driver->press("escape");
    EXPECT_EQ(input->value(), "echo ");

    // Pasting is an edit too.
    f.driver->press("up");
    f.driver->paste("-n x");
    EXPECT_EQ(input->value(), "echo b-n x");
    EXPECT_FALSE(input->walking_history());
    f.driver->press("down");
    EXPECT_EQ(input->value(), "echo b-n x");
}

// ctrl+c with a half-typed line and nothing running clears it, as a shell
// does; Up brings it back first, and it is no entry of the file.
TEST(TerminalHistory, CtrlCClearsAHalfTypedLineAndUpBringsItBack) {
    TerminalFixture f;
    start_with_history(f, {"echo a", "ls -l"});
    auto* input = f.app->command_input();
    f.driver->type("systemctl restart ngi");
    f.driver->press("ctrl+c");
    EXPECT_EQ(input->value(), "");
    f.driver->press("up");
    EXPECT_EQ(input->value(), "systemctl restart ngi");
    f.driver->press("up");
    EXPECT_EQ(input->value(), "ls -l");
    f.driver->press_keys({"down", "down"});
    EXPECT_EQ(input->value(), "");
    // A prefix that the cleared line does not start with passes it by.
    f.driver->type("ec");
    f.driver->press("up");
    EXPECT_EQ(input->value(), "echo a");
    f.driver->press("escape");
    f.driver->press("ctrl+c");
    EXPECT_EQ(input->value(), "");

    // A submitted line takes its place as the newest.
    f.driver->type("true");
    f.driver->press("enter");
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("up");
    EXPECT_EQ(input->value(), "true");
    f.driver->press("up");
    EXPECT_EQ(input->value(), "ls -l");
    EXPECT_EQ(test::read_text(history_file(f.home)), "echo a\nls -l\ntrue\n");
}

TEST(TerminalHistory, SubmittedLinesAreKeptForTheNextRun) {
    TerminalFixture f;
    f.start_with_varnel();
    f.submit("echo a");
    ASSERT_TRUE(f.wait_idle());
    f.submit(" echo private");  // leading blank: not kept
    ASSERT_TRUE(f.wait_idle());
    f.submit("echo b   ");
    ASSERT_TRUE(f.wait_idle());
    f.submit("echo b");  // the same again: kept once
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.app->history().entries(), (std::vector<std::string>{"echo a", "echo b"}));
    EXPECT_EQ(test::read_text(history_file(f.home)), "echo a\necho b\n");
    EXPECT_TRUE(f.app->notifications().empty());
    // After a recalled line ran, up starts from the newest again.
    f.app->set_focus(f.app->command_input());
    f.driver->press_keys({"up", "up"});
    EXPECT_EQ(f.app->command_input()->value(), "echo a");
    f.driver->press("enter");
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("up");
    EXPECT_EQ(f.app->command_input()->value(), "echo a");

    // The next run of the program.
    f.driver.reset();
    f.app.reset();
    f.start_with_varnel();
    EXPECT_EQ(f.app->history().entries(), (std::vector<std::string>{"echo a", "echo b", "echo a"}));
    f.app->set_focus(f.app->command_input());
    f.driver->press("up");
    EXPECT_EQ(f.app->command_input()->value(), "echo a");
    f.driver->press("up");
    EXPECT_EQ(f.app->command_input()->value(), "echo b");
}

TEST(TerminalHistory, UpAndDownKeepTheirMeaningOutsideTheCommandInput) {
    TerminalFixture f;
    start_with_history(f, {"echo a"});
    for (int i = 0; i < 60; ++i) f.app->stream_view().add_output_text("行 " + std::to_string(i));
    f.driver->run_until_idle();
    auto* out = f.app->output_container();
    f.driver->press("tab");
    ASSERT_EQ(f.app->focused(), out);
    f.driver->press("end");
    const int bottom = out->scroll_y();
    ASSERT_GT(bottom, 0);
    f.driver->press("up");
    EXPECT_EQ(out->scroll_y(), bottom - 1);
    f.driver->press("down");
    EXPECT_EQ(out->scroll_y(), bottom);
    EXPECT_EQ(f.app->command_input()->value(), "");
}

TEST(TerminalHistory, AnAnswerToAToolRequestIsNotKept) {
    using Json = nlohmann::ordered_json;
    TerminalFixture f;
    f.varnel.queue_answer(fakes::VarnelSse("t5")
                              .waiting_for_param("read_file", "s2", "请补充路径", Json{{"path", nullptr}})
                              .done()
                              .response());
    f.varnel.queue_tool_answer(fakes::VarnelSse("t5").text("读取完成").done().response());
    f.start_with_varnel();
    f.submit("读一个文件");
    ASSERT_TRUE(f.driver->run_until(
        [&] { return !f.app->busy() && f.app->default_screen().find(mcp_flow::PARAMETER_WIDGET_ID); }, 20s));
    auto* widget = f.app->default_screen().query_one<MCPParameterWidget>(mcp_flow::PARAMETER_WIDGET_ID);
    ASSERT_NE(widget, nullptr);
    auto* field = dynamic_cast<tui::Input*>(widget->find(widget->field_id("path")));
    ASSERT_NE(field, nullptr);
    f.driver->focus(field);
    f.driver->type("/etc/secret-path");
    // Up in the form's field recalls nothing.
    f.driver->press("up");
    EXPECT_EQ(field->value(), "/etc/secret-path");
    widget->find("mcp-param-submit")->focus();
    f.driver->press("enter");
    ASSERT_TRUE(f.driver->run_until(
        [&] { return f.app->idle() && f.app->default_screen().find(CommandInput::ID) != nullptr; }, 20s));
    ASSERT_EQ(f.varnel.tool_answer_requests().size(), 1u);
    EXPECT_EQ(f.app->history().entries(), (std::vector<std::string>{"读一个文件"}));
    EXPECT_EQ(test::read_text(history_file(f.home)), "读一个文件\n");
    // The command input that came back walks the same history.
    f.app->set_focus(f.app->command_input());
    f.driver->press("up");
    EXPECT_EQ(f.app->command_input()->value(), "读一个文件");
}

// What is at `path`, without following a link: its kind, owner, mode and
// content.
std::string described(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    const std::string owner = " uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) return "link to " + fs::read_symlink(path).string();
    if (S_ISFIFO(st.st_mode)) return "fifo" + owner;
    if (S_ISDIR(st.st_mode)) return "directory" + owner;
    return "file" + owner + ": " + test::read_text(path);
}

// A file of the user outside the state directory, and one of another user.
fs::path bashrc(const test::TempHome& home) { return home.home() / ".bashrc"; }
fs::path foreign_file(const test::TempHome& home) { return home.root() / "other-user-file"; }
constexpr uid_t kOtherUser = 54321;

TEST(TerminalHistory, AFileThatCannotBeWrittenOrReadLeavesHistoryInMemoryAndIsToldOnce) {
    struct Case {
        const char* name;
        // Breaks the place of the history file; what it returns lives until
        // the end of the case.
        std::function<std::shared_ptr<void>(const test::TempHome&)> fault;
        const char* told;
    };
    const auto in_state_dir = [](const test::TempHome& home, mode_t mode, uid_t owner) {
        const auto dir = history_file(home).parent_path();
        fs::create_directories(dir);
        ::chmod(dir.c_str(), mode);
        EXPECT_EQ(::chown(dir.c_str(), owner, static_cast<gid_t>(-1)), 0);
    };
    const std::vector<Case> cases = {
        {"read-only directory",
         [](const test::TempHome& home) -> std::shared_ptr<void> {
             const auto dir = history_file(home).parent_path();
             fs::create_directories(dir);
             return std::make_shared<test::ReadOnlyDirectory>(dir);
         },
         "无法写入输入历史文件"},
        {"a directory in the file's place",
         [](const test::TempHome& home) -> std::shared_ptr<void> {
             fs::create_directories(history_file(home));
             return nullptr;
         },
         "无法读取输入历史文件"},
        // Lines typed (refused ones too) must not end up in the file a link
        // points at, nor may its mode change.
        {"a link to another file of the user",
         [](const test::TempHome& home) -> std::shared_ptr<void> {
             fs::create_directories(history_file(home).parent_path());
             fs::create_symlink(bashrc(home), history_file(home));
             return nullptr;
         },
         "是符号链接"},
        // Opening a FIFO waits for a writer: the window would never open.
        {"a FIFO",
         [](const test::TempHome& home) -> std::shared_ptr<void> {
             fs::create_directories(history_file(home).parent_path());
             EXPECT_EQ(::mkfifo(history_file(home).c_str(), 0600), 0);
             return nullptr;
         },
         "不是普通文件"},
        {"a file of another user",
         [](const test::TempHome& home) -> std::shared_ptr<void> {
             test::write_text(history_file(home), "ls\n");
             EXPECT_EQ(::chown(history_file(home).c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
             return nullptr;
         },
         "不属于当前用户"},
        {"a link planted in a state directory of another user",
         [&](const test::TempHome& home) -> std::shared_ptr<void> {
             in_state_dir(home, 0755, ::geteuid());
             fs::create_symlink(foreign_file(home), history_file(home));
             in_state_dir(home, 0755, kOtherUser);
             return nullptr;
         },
         "所在目录不属于当前用户"},
        {"a state directory others may write to",
         [&](const test::TempHome& home) -> std::shared_ptr<void> {
             in_state_dir(home, 0777, ::geteuid());
             return nullptr;
         },
         "所在目录可被其他用户写入"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalFixture f;
        test::write_text(bashrc(f.home), "alias ll='ls -l'\n");
        ::chmod(bashrc(f.home).c_str(), 0644);
        test::write_text(foreign_file(f.home), "not yours\n");
        ASSERT_EQ(::chown(foreign_file(f.home).c_str(), kOtherUser, static_cast<gid_t>(-1)), 0);
        const auto fault = c.fault(f.home);
        const std::vector<std::string> before = {described(history_file(f.home)), described(bashrc(f.home)),
                                                 described(foreign_file(f.home))};
        f.start_with_varnel();
        f.submit("echo a");
        ASSERT_TRUE(f.wait_idle());
        f.submit("echo b");
        ASSERT_TRUE(f.wait_idle());
        f.submit("rm /no-such-file-for-the-history");  // refused, and still a typed line
        ASSERT_TRUE(f.wait_idle());
        f.driver->run_until_idle();
        EXPECT_EQ(f.app->history().entries(),
                  (std::vector<std::string>{"echo a", "echo b", "rm /no-such-file-for-the-history"}));
        f.app->set_focus(f.app->command_input());
        f.driver->press_keys({"up", "up", "up"});
        EXPECT_EQ(f.app->command_input()->value(), "echo a");
        int told = 0;
        for (const auto& n : f.app->notifications()) {
            if (n.title != "输入历史") continue;
            ++told;
            EXPECT_NE(n.message.find(c.told), std::string::npos) << n.message;
            // The file named once.
            const auto named = n.message.find(history_file(f.home).string());
            EXPECT_NE(named, std::string::npos) << n.message;
            EXPECT_EQ(named, n.message.rfind(history_file(f.home).string())) << n.message;
            EXPECT_EQ(n.severity, tui::Severity::Warning);
        }
        EXPECT_EQ(told, 1);
        // Nothing was written anywhere.
        EXPECT_EQ((std::vector<std::string>{described(history_file(f.home)), described(bashrc(f.home)),
                                            described(foreign_file(f.home))}),
                  before);
        // And in the log.
        std::string logs;
        for (const auto& entry : fs::directory_iterator(f.home.log_dir())) logs += test::read_text(entry.path());
        EXPECT_NE(logs.find(c.told), std::string::npos);
    }
}

}  // namespace
}  // namespace mrn::app::testing
