// SPDX-License-Identifier: Apache-2.0
// Runs the built mrn binary against a temporary account.

#include "config/manager.h"
#include "support/run_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

namespace mrn::test {
namespace {

namespace fs = std::filesystem;
using config::ConfigManager;

// The googletest framework builds a new fixture object for each test, so every test starts with
// its own TempHome and no test sees files left by another.
class MainTest : public ::testing::Test {
protected:
    // The arguments are taken by value so that the program path can be put in front as argv[0].
    // Only HOME and MRN_TEST_SYSTEM_ROOT are passed; tests that need further variables call
    // run_process themselves and must repeat these two.
    ProcessResult mrn(std::vector<std::string> args) {
        args.insert(args.begin(), MRN_BINARY);
        return run_process(args,
                           {{"HOME", home.home().string()}, {"MRN_TEST_SYSTEM_ROOT", home.system_root().string()}});
    }

    // A missing log directory gives an empty list, where directory_iterator alone would throw. The
    // paths are gathered before they are returned, so callers can delete the files without
    // changing a directory that is still being walked. The order is unspecified.
    std::vector<fs::path> log_files() {
        std::vector<fs::path> out;
        if (fs::exists(home.log_dir())) {
            for (const auto& e : fs::directory_iterator(home.log_dir())) {
                out.push_back(e.path());
            }
        }
        return out;
    }

    TempHome home;
};

// Meant for regex_match, which must cover the whole line: "2024-01-02 03:04:05,678 - main - ERROR
// - text" fits, while an INFO line or one without milliseconds does not.
const std::regex kLogLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - main - (WARNING|ERROR) - .*)");

TEST_F(MainTest, LogLevelWarningOnFreshAccount) {
    const auto r = mrn({"--log-level", "WARNING"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "✓ 日志级别已成功设置为: WARNING\n✓ 日志系统初始化完成\n");

    std::vector<std::string> lines;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);) {
        lines.push_back(line);
    }
    // Fatal, because lines[0] and lines[1] are read next. Two lines also show that the DEBUG and
    // INFO test messages, being below WARNING, did not reach standard error.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" - main - WARNING - 这是一条 WARNING 级别的测试消息"));
    EXPECT_TRUE(lines[1].ends_with(" - main - ERROR - 这是一条 ERROR 级别的测试消息"));

    const auto config = read_text(home.user_config());
    // The level is the last key, it follows the closing brace of a nested object, and the file has
    // no newline at its end.
    EXPECT_TRUE(config.ends_with("\n    },\n    \"log_level\": \"WARNING\"\n}")) << config;
    EXPECT_NE(config.find("\"backend\": \"mirrane\""), std::string::npos);
    EXPECT_EQ(file_mode(home.user_config()), 0600u);
}

TEST_F(MainTest, LogsShowsTheNewestNonEmptyLogAndChangesNothing) {
    // This run creates both the configuration and the INFO log that the second run has to show.
    ASSERT_EQ(mrn({"--log-level", "INFO"}).exit_code, 0);
    const auto before = read_text(home.user_config());
    // With both switches given, --logs wins: the level ERROR is not stored, which the comparison
    // with the earlier configuration text checks at the end.
    const auto r = mrn({"--logs", "--log-level", "ERROR"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" - main - INFO - 日志级别已设置为: INFO\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" - main - ERROR - 这是一条 ERROR 级别的测试消息\n"), std::string::npos);
    EXPECT_EQ(r.out.find("DEBUG 级别的测试消息"), std::string::npos);
    EXPECT_EQ(read_text(home.user_config()), before);
}

TEST_F(MainTest, LogsPrintsEscapeSequencesOfOldFilesAsText) {
    ASSERT_EQ(mrn({"--log-level", "ERROR"}).exit_code, 0);
    // Clears away the log of the run above, so that the crafted file is the only one left to show.
    for (const auto& f : log_files()) {
        fs::remove(f);
    }
    // Written raw by an older version; dated far ahead so that it is the newest.
    write_text(home.log_dir() / "tolvane-29991231-000000.log",
               "x - api - ERROR - 500: \x1b]0;TITLE\x07\x1b[2J\x1b]52;c;aGk=\x07 \xc2\x9b\n");
    const auto r = mrn({"--logs"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x07'), std::string::npos);
    EXPECT_NE(r.out.find("500: \\x1b]0;TITLE\\x07\\x1b[2J\\x1b]52;c;aGk=\\x07 \\u009b\n"), std::string::npos) << r.out;
}

TEST_F(MainTest, LogsCutsAHugeLineToItsStart) {
    // A newest log that is one line of 128 MiB was read quadratically.
    ASSERT_EQ(mrn({"--log-level", "ERROR"}).exit_code, 0);
    for (const auto& f : log_files()) {
        fs::remove(f);
    }
    const fs::path log = home.log_dir() / "tolvane-29991231-000000.log";
    write_text(log, "x - main - INFO - before\nx - api - ERROR - 巨大的行 ");
    // The file grows by zero bytes held as a hole, so 128 MiB are never written. The text before
    // it has no newline at its end, so the zeros continue the ERROR line.
    fs::resize_file(log, fs::file_size(log) + (std::uintmax_t{128} << 20));  // sparse
    {
        // Append mode is needed, since a plain ofstream would truncate the file. The block closes
        // the stream, and so flushes it, before the program reads the log.
        std::ofstream out(log, std::ios::app | std::ios::binary);
        out << "\nx - main - INFO - after\n";
    }
    const auto r = mrn({"--logs"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The output must stay below 1 MiB (1048576 bytes) although the line alone holds more than 134
    // million, each zero of which is shown as four characters.
    EXPECT_LT(r.out.size(), size_t{1} << 20);
    const size_t before = r.out.find("x - main - INFO - before\n");
    const size_t huge = r.out.find("x - api - ERROR - 巨大的行 \\x00\\x00");
    const size_t cut = r.out.find("\\x00…\n");
    const size_t after = r.out.find("x - main - INFO - after\n");
    EXPECT_NE(before, std::string::npos) << r.out.substr(0, 200);
    // npos is the largest size_t, so a missing "huge" or "cut" fails as the left side of the next
    // comparison. A missing "after" would pass as the right side, which is why it has a check of
    // its own.
    EXPECT_LT(before, huge);
    EXPECT_LT(huge, cut);
    EXPECT_LT(cut, after);
    EXPECT_NE(after, std::string::npos);
}

// Every file and directory below `dir`, as paths relative to it.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        out.push_back(fs::relative(e.path(), dir).string());
    }
    // Directory iteration has no fixed order; sorting makes the result comparable with a plain
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(MainTest, HelpVersionAndLogsWriteNothingToDisk) {
    // --logs on a fresh account made a configuration file, --help a log
    // directory; with the XDG directories set as without them.
    const fs::path config_home = home.root() / "xdg-config";
    const fs::path cache_home = home.root() / "xdg-cache";
    const std::vector<std::map<std::string, std::string>> environments = {
        {},
        {{"XDG_CONFIG_HOME", config_home.string()}, {"XDG_CACHE_HOME", cache_home.string()}},
    };
    // Two environments times four switches make eight runs on one home that is not reset in
    // between. Whatever a run leaves behind fails its own checks and those of the runs after it.
    for (const auto& extra : environments) {
        for (const auto& switches :
             std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"--logs"}, {"-h"}}) {
            SCOPED_TRACE(switches.front() + (extra.empty() ? "" : " with XDG directories"));
            auto env = extra;
            env["HOME"] = home.home().string();
            env["MRN_TEST_SYSTEM_ROOT"] = home.system_root().string();
            std::vector<std::string> argv{MRN_BINARY};
            argv.insert(argv.end(), switches.begin(), switches.end());
            const auto r = run_process(argv, env);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(tree(home.home()), std::vector<std::string>{});
            EXPECT_FALSE(fs::exists(config_home));
            EXPECT_FALSE(fs::exists(cache_home));
        }
    }
    // Still the message for no log at all, after eight runs that each could have made one.
    EXPECT_EQ(mrn({"--logs"}).out, "未找到日志文件\n");
}

TEST_F(MainTest, VersionPrintsTheProgramNameAndTheProjectVersion) {
    const auto r = mrn({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    // MRN_PROJECT_VERSION has to be a string literal, because it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(r.out, "mrn " MRN_PROJECT_VERSION "\n");
}

TEST_F(MainTest, ConfigurationAndLogsFollowTheXdgDirectories) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        fs::path config, logs;  // expected places
    };
    const fs::path root = home.root();
    // The directory below XDG_CONFIG_HOME is "mirrane" and the one below XDG_CACHE_HOME is
    // "Mirrane"; the difference in case matters on a case-sensitive file system.
    const std::vector<Case> cases = {
        {"defaults", {}, home.user_config(), home.log_dir()},
        {"both set",
         {{"XDG_CONFIG_HOME", (root / "c").string()}, {"XDG_CACHE_HOME", (root / "k").string()}},
         root / "c/mirrane/tolvane.json",
         root / "k/Mirrane/logs"},
        // Relative and empty values are ignored, as the XDG rules say.
        {"relative or empty", {{"XDG_CONFIG_HOME", "rel"}, {"XDG_CACHE_HOME", ""}}, home.user_config(), home.log_dir()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first and the last case expect the same places, so the home is emptied each time;
        // otherwise files of the first case could satisfy the last.
        fs::remove_all(home.home());
        fs::create_directories(home.home());
        auto env = c.env;
        env["HOME"] = home.home().string();
        env["MRN_TEST_SYSTEM_ROOT"] = home.system_root().string();
        // The level is given in lower case and must be stored as "INFO".
        ASSERT_EQ(run_process({MRN_BINARY, "--log-level", "info"}, env).exit_code, 0);
        EXPECT_NE(read_text(c.config).find("\"log_level\": \"INFO\""), std::string::npos);
        // Fatal, because is_empty throws on a path that does not exist.
        ASSERT_TRUE(fs::is_directory(c.logs));
        EXPECT_FALSE(fs::is_empty(c.logs));
        const auto shown = run_process({MRN_BINARY, "--logs"}, env);
        EXPECT_NE(shown.out.find(" - main - INFO - 日志级别已设置为: INFO\n"), std::string::npos) << shown.out;
    }
}

TEST_F(MainTest, LogsIntoAClosedPipeEndsQuietly) {
    // More than the pipe holds, so that the writer meets the closed end.
    std::string text;
    // Each line is 1026 to 1028 bytes long, so the text is about 1 MB, against the 64 KiB that a
    // Linux pipe holds by default.
    for (int i = 0; i < 1000; ++i) {
        text += "x - main - INFO - line " + std::to_string(i) + " " + std::string(1000, 'y') + "\n";
    }
    write_text(home.log_dir() / "tolvane-29991231-000000.log", text);
    // The word after the script becomes $0, so the program path needs no quoting inside the
    // script. PIPESTATUS[0] is the status of mrn and not of head; a death by SIGPIPE would show as
    // 141 (128 + 13) instead of 0.
    const auto r = run_process({"bash", "-c", "\"$0\" --logs | head -1; echo \"status ${PIPESTATUS[0]}\"", MRN_BINARY},
                               {{"HOME", home.home().string()}, {"MRN_TEST_SYSTEM_ROOT", home.system_root().string()}});
    EXPECT_EQ(r.out, "x - main - INFO - line 0 " + std::string(1000, 'y') + "\nstatus 0\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(MainTest, EveryErrorOnStandardErrorHasOneForm) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        // Called just before the run. Cases with nothing to prepare hold an empty lambda, since
        // calling an empty std::function throws.
        std::function<void()> prepare;
        int status;
        const char* message;  // after "mrn: 错误: "
    };
    const fs::path cache = home.root() / "cache";
    const std::vector<Case> cases = {
        {"logs that cannot be read",
         {MRN_BINARY, "--logs"},
         [&] { write_text(cache / "Mirrane/logs", "a file, not a directory"); },
         1,
         "获取日志失败: "},
        {"a usage error", {MRN_BINARY, "--nonsense"}, [] {}, 2, "无法识别的参数: --nonsense"},
        // setsid: a session without a controlling terminal.
        {"--init without a terminal", {"setsid", "-w", MRN_BINARY, "--init"}, [] {}, 1, "部署过程中发生错误: "},
    };
    // The home is not reset between cases, so the plain file that the first one puts in place of
    // the log directory is not removed by the loop before the others run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        const auto r = run_process(c.argv, {{"HOME", home.home().string()},
                                            {"MRN_TEST_SYSTEM_ROOT", home.system_root().string()},
                                            {"XDG_CACHE_HOME", cache.string()}});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        // Drops the final newline; the test for empty text keeps size() - 1 from wrapping around.
        // The next step keeps what follows the last remaining newline, so "usage\nmrn: x\n"
        // becomes "mrn: x".
        std::string last = r.err.substr(0, r.err.empty() ? 0 : r.err.size() - 1);
        last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
        // rfind with position 0 can match only at the start, so this is a prefix test. The rest of
        // the message may vary.
        EXPECT_EQ(last.rfind(std::string("mrn: 错误: ") + c.message, 0), 0u) << r.err;
    }
}

TEST_F(MainTest, LogsWhenEveryLogIsEmpty) {
    ASSERT_EQ(mrn({"--log-level", "ERROR"}).exit_code, 0);
    for (const auto& f : log_files()) {
        fs::remove(f);
    }
    // Dated far ahead so that retention keeps it.
    write_text(home.log_dir() / "tolvane-29991231-000000.log", "");
    const auto r = mrn({"--logs"});
    EXPECT_EQ(r.exit_code, 0);
    // Not the same message as for a missing log: here a file exists but has no content.
    EXPECT_EQ(r.out, "未找到有效的日志文件\n");
    // (Read only: the empty file is left as it was, and no other is made.)
    EXPECT_EQ(log_files(), std::vector<fs::path>{home.log_dir() / "tolvane-29991231-000000.log"});
}

TEST_F(MainTest, UsageErrorExitsTwoAndLeavesNoEmptyLog) {
    const auto r = mrn({"--nonsense"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("用法: mrn"), std::string::npos);
    EXPECT_NE(r.err.find("--nonsense"), std::string::npos);
    // A rejected command line must leave neither a log file nor a configuration behind.
    EXPECT_TRUE(log_files().empty());
    EXPECT_FALSE(fs::exists(home.user_config()));
}

TEST_F(MainTest, HelpListsAllSwitches) {
    const auto r = mrn({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    for (const char* s : {"--init", "--agent", "--llm-config", "--logs", "--log-level", "Mirrane"}) {
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    }
    EXPECT_TRUE(log_files().empty());
}

TEST_F(MainTest, TemplateIsCopiedBeforeTheWindowWouldOpen) {
    write_text(home.global_template(), R"({"backend": "openai", "log_level": "INFO"})");
    // The exit status is not looked at; what counts is the configuration written on the way. The
    // one-line template comes out indented by four spaces, with its own backend kept.
    mrn({});
    EXPECT_EQ(read_text(home.user_config()), "{\n    \"backend\": \"openai\",\n    \"log_level\": \"INFO\"\n}");
}

// Opens mrn's window on a pseudo-terminal in `dir`, with core dumps allowed
// by the limits (kept tiny: no memory in them), aborts it once the window
// shows and tells whether the kernel wrote a core dump.
bool window_dumps_core(const TempHome& home, const fs::path& dir, bool core_dumps_switch) {
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 80;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    // Only the child enters this branch. It has to end in execl or _exit, or it would run on into
    // the test program as a second copy; _exit also skips the exit handlers and stream buffers
    // inherited from the parent.
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        // Raising the hard limit needs privileges and the result is not checked. The caller learns
        // from a run with the switch on whether dumps are possible at all.
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ::setrlimit(RLIMIT_CORE, &unlimited);
        // A mask of 0 leaves all kinds of memory mappings out of the dump. The mask, like the
        // limit above, survives the exec and so applies to mrn.
        const int filter = ::open("/proc/self/coredump_filter", O_WRONLY);
        if (filter >= 0 && ::write(filter, "0", 1) == 1) ::close(filter);
        ::setenv("HOME", home.home().c_str(), 1);
        ::setenv("MRN_TEST_SYSTEM_ROOT", home.system_root().c_str(), 1);
        ::setenv("TERM", "xterm-256color", 1);
        // The sanitizers switch core dumps off unless told otherwise.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0:disable_coredump=0", 1);
        // The variable is removed explicitly, because the child inherits the environment of the
        // test run, where it may be set.
        if (core_dumps_switch) {
            ::setenv("MRN_CORE_DUMPS", "1", 1);
        } else {
            ::unsetenv("MRN_CORE_DUMPS");
        }
        ::execl(MRN_BINARY, MRN_BINARY, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Collects everything read so far, since the escape sequence searched for may be split between
    // two reads.
    std::string output;
    // Zero reads as a normal exit, so a deadline that passes with the child still running is
    // reported as a failure below.
    int status = 0;
    bool aborted = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        // WNOHANG gives 0 while the child runs. Once it has ended, this call reaps it and fills in
        // the status that the checks after the loop use.
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        // The window is up (the alternate screen): the configuration is
        // loaded, and the abort comes from a program that holds its keys.
        if (!aborted && output.find("\x1b[?1049h") != std::string::npos) {
            ::kill(pid, SIGABRT);
            // The sequence stays in the collected output, so without this flag every further pass
            // would send the signal again.
            aborted = true;
        }
        struct pollfd p {
            master, POLLIN, 0
        };
        // Waiting up to 10 ms paces the loop. Reading goes on after the window shows, so that the
        // child does not block on a full terminal buffer.
        if (::poll(&p, 1, 10) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n > 0) output.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(master);
    if (!aborted || !WIFSIGNALED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the window did not open or the abort did not end it";
        return false;
    }
    // The core dump bit has a meaning only for a child ended by a signal, which the check above
    // has established.
    return WCOREDUMP(status);
}

TEST_F(MainTest, TheProcessHoldingTheKeysWritesNoCoreDumpUnlessAskedTo) {
    ConfigManager().set_api_key("sk-DUMPED-4f5e6d7c");
    const fs::path dir = home.root() / "cwd";
    fs::create_directories(dir);
    // The control run comes first: where the system writes no dump even with the switch on, a
    // missing dump in the second run would prove nothing.
    if (!window_dumps_core(home, dir, true)) {
        GTEST_SKIP() << "this system writes no core dumps even when allowed (core_pattern, limits)";
    }
    // Removes what the control run dumped here, so that the final check for an empty directory
    // concerns the second run alone.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    EXPECT_FALSE(window_dumps_core(home, dir, false));
    EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace mrn::test
