#include "core/process.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/detached.hpp>
#include "core/async.h"
#include "core/spawn.h"
#include "core/text.h"
#include "support/async_run.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

namespace mrn::core {
namespace {

using namespace std::chrono_literals;

struct Outcome {
    std::vector<std::string> lines;
    std::string stderr_text;
    int code = 0;
};

ProcessOptions options_for(std::vector<std::string> argv, std::optional<std::string> stdin_data = std::nullopt,
                           bool merge_stderr = false) {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.stdin_data = std::move(stdin_data);
    options.merge_stderr = merge_stderr;
    return options;
}

Outcome run(asio::io_context& io, ProcessOptions options) {
    auto task = [&]() -> asio::awaitable<Outcome> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        Outcome out;
        while (auto line = co_await child->read_line()) {
            out.lines.push_back(*line);
        }
        out.stderr_text = co_await child->read_stderr();
        out.code = co_await child->wait();
        co_return out;
    };
    return test::run_until_done(io, task());
}

TEST(ChildProcessTest, PipesStatusAndStandardInput) {
    asio::io_context io;
    struct Case {
        ProcessOptions options;
        std::vector<std::string> lines;
        std::string stderr_text;
        int code;
    };
    const std::vector<Case> cases = {
        {options_for({"cat"}, "fed\nfrom memory"), {"fed\n", "from memory"}, "", 0},
        {options_for({"sh", "-c", "echo out; echo err >&2; exit 3"}), {"out\n"}, "err\n", 3},
        {options_for({"sh", "-c", "echo out; echo err >&2"}, std::nullopt, true), {"out\n", "err\n"}, "", 0},
        {options_for({"sh", "-c", "kill -9 $$"}), {}, "", -9},
        {options_for({"cat"}), {}, "", 0},  // standard input is /dev/null
        {[] {
             auto o = options_for({"pwd"});
             o.working_directory = "/usr/lib";
             return o;
         }(),
         {"/usr/lib\n"},
         "",
         0},
    };
    for (const auto& c : cases) {
        const auto out = run(io, c.options);
        EXPECT_EQ(out.lines, c.lines) << c.options.argv.back();
        EXPECT_EQ(out.stderr_text, c.stderr_text) << c.options.argv.back();
        EXPECT_EQ(out.code, c.code) << c.options.argv.back();
    }
}

TEST(ChildProcessTest, ABackgroundJobDoesNotHoldTheOutputOfAnEndedChild) {
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    // The job keeps the pipe open and writes after the shell has ended.
    auto options =
        options_for({"sh", "-c", "echo first; (sleep 3; echo late; sleep 30) & echo $! > /dev/null; echo last"});
    options.new_process_group = true;
    pid_t group = -1;
    std::vector<std::string> lines;
    test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        group = child->pid();
        while (auto line = co_await child->read_line()) {
            lines.push_back(*line);
        }
        EXPECT_EQ(co_await child->wait(), 0);
    }());
    EXPECT_EQ(lines, (std::vector<std::string>{"first\n", "last\n"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // The job was not killed, and its later output (read and dropped, the
    // child's owner long gone) does not kill it either.
    EXPECT_EQ(::kill(-group, 0), 0);
    io.restart();
    io.run_for(3500ms);
    EXPECT_EQ(::kill(-group, 0), 0);
    ::kill(-group, SIGKILL);
    io.run_for(200ms);
}

TEST(ChildProcessTest, StartFailureAndWaitLimit) {
    asio::io_context io;
    try {
        (void)ChildProcess::spawn(io.get_executor(), options_for({"/no/such/program"}));
        ADD_FAILURE() << "a missing program started";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()), std::string("无法启动 /no/such/program: ") + std::strerror(ENOENT));
    }
    std::optional<int> early;
    std::optional<int> late;
    auto task = [&]() -> asio::awaitable<void> {
        auto options = options_for({"sleep", "30"});
        const auto executor = co_await asio::this_coro::executor;
        auto child = ChildProcess::spawn(executor, std::move(options));
        early = co_await child->wait_for(50ms);
        child->kill();
        late = co_await child->wait_for(5s);
    };
    test::run_until_done(io, task());
    EXPECT_FALSE(early);
    EXPECT_EQ(late, -9);
}

TEST(SpawnPlanTest, AFailingStepNamesItsCall) {
    struct Case {
        const char* call;
        std::function<void(SpawnPlan&)> step;
    };
    const std::vector<Case> cases = {
        {"posix_spawn_file_actions_adddup2", [](SpawnPlan& plan) { plan.dup_to(-1, 1); }},
        {"posix_spawn_file_actions_addopen", [](SpawnPlan& plan) { plan.open_to(-1, "/dev/null", O_RDONLY); }},
        {"posix_spawn_file_actions_addclosefrom_np", [](SpawnPlan& plan) { plan.close_from(-1); }},
        {"posix_spawn_file_actions_addtcsetpgrp_np", [](SpawnPlan& plan) { plan.take_terminal(-1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        SpawnPlan plan;
        try {
            c.step(plan);
            ADD_FAILURE() << "a bad descriptor was taken";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EBADF);
            EXPECT_EQ(std::string(e.what()), std::string("无法准备子进程 (") + c.call + "): " + std::strerror(EBADF));
        }
    }
}

// While it lives, this process ignores SIGINT and blocks SIGTERM, as a
// program may do for itself.
class HostileSignals {
public:
    HostileSignals() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGINT, &ignore, &old_int_);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
    }
    ~HostileSignals() {
        ::sigaction(SIGINT, &old_int_, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    HostileSignals(const HostileSignals&) = delete;
    HostileSignals& operator=(const HostileSignals&) = delete;

private:
    struct sigaction old_int_ {};
    sigset_t old_mask_{};
};

// A line (and a program) that prints the blocked and the ignored signals of
// the process that runs it.
const std::string kShowSignals = "grep -E '^Sig(Ign|Blk)' /proc/self/status";
const std::vector<std::string> kShowSignalsArgv = {"grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status"};

// The masks of "SigBlk:" and "SigIgn:" lines in `text` (as /proc/<pid>/status
// has them), by name.
std::map<std::string, unsigned long long> signal_masks(const std::string& text) {
    std::map<std::string, unsigned long long> masks;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (const char* name : {"SigBlk", "SigIgn"}) {
            if (line.rfind(std::string(name) + ":", 0) == 0) {
                masks[name] = std::stoull(line.substr(7), nullptr, 16);
            }
        }
    }
    return masks;
}

// Blocked signals, and ignored ones besides the two internal signals of the
// C library (32 and 33, below SIGRTMIN), which glibc's posix_spawn leaves
// ignored in every child whatever its parent did: "SigBlk=<mask>
// SigIgn=<mask>" of what kShowSignals printed.
std::string signals_left(const std::string& shown) {
    constexpr unsigned long long kLibcInternal = (1ULL << 31) | (1ULL << 32);
    auto masks = signal_masks(shown);
    if (masks.size() != 2) {
        return "not shown: " + shown;
    }
    std::ostringstream left;
    left << std::hex << "SigBlk=" << masks["SigBlk"] << " SigIgn=" << (masks["SigIgn"] & ~kLibcInternal);
    return left.str();
}

TEST(ChildProcessTest, AChildStartsWithDefaultSignalsWhateverItsParentSetUp) {
    HostileSignals hostile;
    // (The set-up took: SIGINT is bit 1, SIGTERM bit 14.)
    std::ifstream status("/proc/thread-self/status");
    const auto own = signal_masks(std::string(std::istreambuf_iterator<char>(status), {}));
    ASSERT_EQ(own.size(), 2u);
    EXPECT_NE(own.at("SigIgn") & (1ULL << (SIGINT - 1)), 0u);
    EXPECT_NE(own.at("SigBlk") & (1ULL << (SIGTERM - 1)), 0u);

    using Start = std::function<std::unique_ptr<ChildProcess>(const asio::any_io_executor&)>;
    struct Case {
        const char* name;
        Start start;
    };
    const std::vector<Case> cases = {
        // (The shell clears its signal mask itself: only a child that runs
        // grep directly shows that the mask was not inherited.)
        {"a child",
         [](const asio::any_io_executor& ex) { return ChildProcess::spawn(ex, options_for(kShowSignalsArgv)); }},
        {"a group leader",
         [](const asio::any_io_executor& ex) {
             auto options = options_for(kShowSignalsArgv);
             options.new_process_group = true;
             return ChildProcess::spawn(ex, std::move(options));
         }},
        {"a shell line", [](const asio::any_io_executor& ex) { return ChildProcess::spawn_shell(ex, kShowSignals); }},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        int code = -1;
        test::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto child = c.start(co_await asio::this_coro::executor);
            while (auto line = co_await child->read_line()) out += *line;
            code = co_await child->wait();
        }());
        EXPECT_EQ(signals_left(out), "SigBlk=0 SigIgn=0");
        EXPECT_EQ(code, 0);
    }
}

TEST(StopLadderTest, TermFirstThenKillAfterTheGrace) {
    struct Case {
        const char* name;
        // Prints "ready" once it is set up for the signals.
        std::string script;
        bool group;
        bool ended_first;  // the ladder starts after the child's exit
        std::chrono::milliseconds grace;
        StopResult result;
        int code;
    };
    const std::vector<Case> cases = {
        {"a child that ends on SIGTERM", "echo ready; exec sleep 30", false, false, 5000ms, StopResult::terminated,
         -15},
        {"a group that ends on SIGTERM", "sleep 30 & echo ready; wait", true, false, 5000ms, StopResult::terminated,
         -15},
        {"a child that ignores SIGTERM", "trap '' TERM; echo ready; exec sleep 30", false, false, 200ms,
         StopResult::killed, -9},
        // Its shell ends at once; the ladder waits for the whole group.
        {"a member of the group that ignores SIGTERM", "(trap '' TERM; echo ready; exec sleep 30) & wait", true, false,
         200ms, StopResult::killed, -15},
        {"a child that has ended", "echo ready", false, true, 5000ms, StopResult::not_running, 0},
    };
    asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = options_for({"sh", "-c", c.script});
        options.new_process_group = c.group;
        std::vector<bool> running_before_kill;
        std::optional<StopResult> result;
        bool left = true;
        int code = 0;
        test::run_until_done(io, [&]() -> asio::awaitable<void> {
            auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
            const auto ready = co_await child->read_line();
            EXPECT_EQ(ready, "ready\n");
            if (c.ended_first) {
                (void)co_await child->wait();
            }
            result =
                co_await stop_process_group(*child, c.grace, [&] { running_before_kill.push_back(child->running()); });
            left = child->running();
            code = co_await child->wait();
        }());
        EXPECT_EQ(result, c.result);
        // Told once, before SIGKILL, exactly when SIGKILL is needed.
        EXPECT_EQ(running_before_kill, std::vector<bool>(c.result == StopResult::killed ? 1 : 0, true));
        EXPECT_FALSE(left);
        EXPECT_EQ(code, c.code);
    }
}

TEST(ChildProcessTest, ProgramLookupFollowsPath) {
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("definitely-not-a-program-here"));
    EXPECT_FALSE(find_program("/tmp"));  // a directory is no program
    EXPECT_EQ(find_program("/bin/sh"), "/bin/sh");
    const char* saved = std::getenv("PATH");
    const std::string path = saved ? saved : "";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(find_program("sh"));
    ::unsetenv("PATH");
    EXPECT_TRUE(find_program("sh"));  // the system's default search path
    ::setenv("PATH", path.c_str(), 1);
}

// A child that takes turns with the test: after each write it waits for a
// line on a FIFO, which the test sends once it has seen the piece, so that
// the order of the two streams is fixed without any timing. Both ends stay
// open from the first turn on (a reader opening while a writer closes would
// see the end of the file instead of a turn).
class Turns {
public:
    Turns() {
        char dir[] = "/tmp/mrn-turns-XXXXXX";
        dir_ = ::mkdtemp(dir);
        fifo_ = dir_ + "/turn";
        ::mkfifo(fifo_.c_str(), 0600);
    }
    ~Turns() {
        if (writer_ >= 0) ::close(writer_);
        std::filesystem::remove_all(dir_);
    }
    // Shell text that opens the turns, before the first wait().
    // (Opened for reading and writing, so that opening does not wait.)
    [[nodiscard]] std::string open() const { return "exec 3<> " + fifo_; }
    // Shell text that waits for the next turn.
    [[nodiscard]] static std::string wait() { return "read _ <&3"; }
    // Lets the child go on.
    void next() {
        if (writer_ < 0) {
            writer_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
        }
        ASSERT_EQ(::write(writer_, "\n", 1), 1);
    }

private:
    std::string dir_;
    std::string fifo_;
    int writer_ = -1;
};

struct Pieces {
    std::vector<OutputPiece> pieces;
    std::string stderr_text;
    int code = 0;
};

// Reads `argv` piece by piece; after each of the first `turns` pieces the
// child gets its next turn.
Pieces read_pieces(asio::io_context& io, ProcessOptions options, Turns* turns = nullptr, size_t max_turns = 0) {
    options.interleave_stderr = true;
    auto task = [&]() -> asio::awaitable<Pieces> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        Pieces out;
        while (auto piece = co_await child->read_piece()) {
            out.pieces.push_back(*piece);
            if (turns && out.pieces.size() <= max_turns) {
                turns->next();
            }
        }
        out.stderr_text = co_await child->read_stderr();
        out.code = co_await child->wait();
        co_return out;
    };
    return test::run_until_done(io, task());
}

TEST(ChildProcessTest, PiecesOfBothStreamsComeInTheOrderWritten) {
    asio::io_context io;
    Turns turns;
    const std::string w = "; " + turns.wait() + "; ";
    const std::string script = turns.open() + "; printf 'o1\\n'" + w + "printf 'e1\\n' >&2" + w +
                               "printf 'e2\\r\\n' >&2" + w + "printf 'o2\\no3\\n'" + w + "printf 'e3' >&2; exit 4";
    const auto out = read_pieces(io, options_for({"sh", "-c", script}), &turns, 4);
    const std::vector<OutputPiece> expected = {
        {"o1\n", false}, {"e1\n", true}, {"e2\r\n", true}, {"o2\n", false}, {"o3\n", false}, {"e3", true},
    };
    EXPECT_EQ(out.pieces, expected);
    EXPECT_EQ(out.stderr_text, "e1\ne2\r\ne3");  // still collected whole
    EXPECT_EQ(out.code, 4);
}

TEST(ChildProcessTest, BothPipesHoldingLinesGiveThemInTurns) {
    // A child that alternates the streams faster than they are read: both
    // pipes hold all its lines before the first read (the loop is held up
    // until it is done). No pipe says which line came first; taken in turns
    // they come as an alternating program wrote them, not one stream's
    // lines all before the other's.
    test::TempHome home;
    const auto written = home.root() / "written";
    auto options =
        options_for({"sh", "-c", "for i in 1 2 3 4 5 6; do echo out$i; echo err$i >&2; done; : > " + written.string()});
    options.interleave_stderr = true;
    asio::io_context io;
    std::string order;
    test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        while (!std::filesystem::exists(written)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the loop waits with us
        }
        while (auto piece = co_await child->read_piece()) {
            order += (piece->is_stderr ? "E:" : "O:") + piece->text;
        }
    }());
    EXPECT_EQ(order,
              "O:out1\nE:err1\nO:out2\nE:err2\nO:out3\nE:err3\nO:out4\nE:err4\nO:out5\nE:err5\nO:out6\nE:err6\n");
}

TEST(ChildProcessTest, ALineUnderWayComesBeforeItsEnd) {
    // A progress display rewrites its line with carriage returns and ends it
    // only when it is done: each state must come while the line is under
    // way (the child goes on only once the test has seen it).
    asio::io_context io;
    Turns turns;
    const std::string w = "; " + turns.wait() + "; ";
    const std::string script = turns.open() + "; printf ' 10%%\r'" + w + "printf ' 50%%\r' >&2" + w +
                               "printf ' 20%%\r'" + w + "printf '100%%\n'";
    const auto out = read_pieces(io, options_for({"sh", "-c", script}), &turns, 3);
    // A CR at the end waits for what follows it (a LF would make it a line
    // end), so it comes with the next piece of its stream.
    const std::vector<OutputPiece> expected = {
        {" 10%", false}, {" 50%", true}, {"\r 20%", false}, {"\r100%\n", false}, {"\r", true}};
    EXPECT_EQ(out.pieces, expected);
}

TEST(ChildProcessTest, HalfACharacterHeldBackJoinsItsRestAlreadyQueued) {
    asio::io_context io;
    // Read, not yet taken: standard output ends inside "中", standard error
    // writes a line, then the rest of "中" comes. The bytes held back when
    // the error line goes out must go in front of that rest.
    auto options = options_for({"sh", "-c",
                                "printf 'a\\344\\270'; sleep 0.2; printf 'E\\n' >&2; sleep 0.2; "
                                "printf '\\255\\n'; printf 'b\\n' >&2"});
    options.interleave_stderr = true;
    std::vector<OutputPiece> pieces;
    test::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
        const int code = co_await child->wait();  // meanwhile the pipes are read
        EXPECT_EQ(code, 0);
        while (auto piece = co_await child->read_piece()) {
            pieces.push_back(*piece);
        }
    }());
    std::string streams[2];
    for (const auto& piece : pieces) {
        EXPECT_EQ(utf8_complete_prefix(piece.text), piece.text.size()) << "half a character in a piece";
        streams[piece.is_stderr] += piece.text;
    }
    EXPECT_EQ(streams[0], "a中\n");
    EXPECT_EQ(streams[1], "E\nb\n");
}

TEST(ChildProcessTest, InterleavedStreamsLoseNothingAndNeverCutACharacter) {
    asio::io_context io;
    // Both streams at once: half lines, characters and CR LF pairs that the
    // other stream may come between, then 2 MB on each (more than the pipes
    // and the queue hold, so both readers stop and go on again).
    const std::string script =
        "printf 'a\\344\\270\\255'; printf 'x\\r' >&2; printf '\\n\\346\\226\\207\\n'; printf 'y\\n' >&2; "
        "head -c 2000000 /dev/zero | tr '\\0' o & head -c 2000000 /dev/zero | tr '\\0' e >&2; wait";
    auto options = options_for({"sh", "-c", script});
    options.stderr_limit = 1000;
    const auto out = read_pieces(io, std::move(options));
    std::string streams[2];
    for (const auto& piece : out.pieces) {
        ASSERT_FALSE(piece.text.empty());
        EXPECT_EQ(utf8_complete_prefix(piece.text), piece.text.size()) << "half a character in a piece";
        if (piece.text.back() == '\r') {
            EXPECT_TRUE(&piece == &out.pieces.back() ||
                        piece.is_stderr != out.pieces[&piece - out.pieces.data() + 1].is_stderr)
                << "a CR whose LF may follow was cut off";
        }
        streams[piece.is_stderr] += piece.text;
    }
    EXPECT_EQ(streams[0], "a中\n文\n" + std::string(2000000, 'o'));
    EXPECT_EQ(streams[1], "x\ry\n" + std::string(2000000, 'e'));
    EXPECT_EQ(out.stderr_text, std::string(1000, 'e'));  // the newest stderr_limit bytes
    EXPECT_EQ(out.code, 0);
}

TEST(ChildProcessTest, ABackgroundJobHoldingBothStreamsDoesNotHoldThePieces) {
    asio::io_context io;
    auto options = options_for({"sh", "-c", "echo first; echo oops >&2; (exec sleep 1000) & echo last"});
    options.new_process_group = true;
    options.interleave_stderr = true;
    pid_t group = -1;
    std::string seen[2];
    // Without the drain after the exit, read_piece() would wait for the
    // sleep and the run would give up.
    test::run_until_done(
        io,
        [&]() -> asio::awaitable<void> {
            auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
            group = child->pid();
            while (auto piece = co_await child->read_piece()) {
                seen[piece->is_stderr] += piece->text;
            }
            EXPECT_EQ(co_await child->wait(), 0);
        }(),
        std::chrono::seconds(30));
    EXPECT_EQ(seen[0], "first\nlast\n");
    EXPECT_EQ(seen[1], "oops\n");
    // Once the job is gone, its pipes end and nothing of the child is left
    // (run() returns when the loop has no more work).
    ::kill(-group, SIGKILL);
    io.restart();
    io.run_for(std::chrono::seconds(20));
}

// A job left behind whose output goes to a file still writes its errors to
// our pipe after the line has ended: it must not die of SIGPIPE for that.
TEST(ChildProcessTest, AJobLeftBehindKeepsItsStandardErrorAfterTheLine) {
    for (const bool interleave : {true, false}) {
        SCOPED_TRACE(interleave ? "interleaved" : "output only");
        test::TempHome home;
        const auto done = home.root() / "done";
        asio::io_context io;
        auto options = options_for(
            {"sh", "-c", "(sleep 0.3; echo warning >&2; echo ok > " + done.string() + ") >/dev/null & echo started"});
        options.new_process_group = true;
        options.interleave_stderr = interleave;
        test::run_until_done(
            io,
            [&]() -> asio::awaitable<void> {
                auto child = ChildProcess::spawn(co_await asio::this_coro::executor, std::move(options));
                std::string seen;
                while (auto piece = co_await child->read_piece()) seen += piece->text;
                EXPECT_EQ(seen, "started\n");
                EXPECT_EQ(co_await child->wait(), 0);
            }(),
            std::chrono::seconds(30));
        // The child is gone; the loop goes on as the window's does.
        io.restart();
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(done) && std::chrono::steady_clock::now() < limit) {
            io.run_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(std::filesystem::exists(done)) << "the job died";
        EXPECT_EQ(test::read_text(done), "ok\n");
        io.run_for(std::chrono::seconds(5));  // its pipe ends with it
    }
}

// --- the terminal handed to a command ----------------------------------------

TEST(ForegroundTest, NoControllingTerminalIsAClearErrorNotAHang) {
    asio::io_context io;
    int master = -1;
    int slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    struct Case {
        int fd;
        const char* message;
    };
    // A terminal that is not ours (this process does not control it), and
    // no terminal at all.
    for (const Case& c : {Case{slave, "终端不是本程序的控制终端，无法交给命令"}, Case{null_fd, "没有可用的终端"}}) {
        std::string error;
        test::run_until_done(io, [&]() -> asio::awaitable<void> {
            try {
                co_await run_in_foreground("echo never", c.fd);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        }());
        EXPECT_EQ(error, c.message);
    }
    ::close(null_fd);
    ::close(slave);
    ::close(master);
}

// What a copy of this process on a pseudo-terminal does with a line, told
// in the words of its report.
using Runner = std::string (*)(const std::string& line);

// Hands the terminal to `line`: "code=<status> ours=<0|1>
// modes=<same|changed> stops=<n>".
std::string in_foreground(const std::string& line) {
    struct termios before {};
    ::tcgetattr(0, &before);
    asio::io_context io;
    int stops = 0;
    int code = 999;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { code = co_await run_in_foreground(line, 0, [&stops] { ++stops; }); },
        asio::detached);
    io.run();
    struct termios after {};
    ::tcgetattr(0, &after);
    const bool same =
        before.c_lflag == after.c_lflag && before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag;
    std::ostringstream report;
    report << "code=" << code << " ours=" << (::tcgetpgrp(0) == ::getpgrp()) << " modes=" << (same ? "same" : "changed")
           << " stops=" << stops;
    return report.str();
}

// Runs `line` as a shell line of the window, output piped: "code=<status>
// out=<its standard output, LF as |>".
std::string as_shell_line(const std::string& line) {
    asio::io_context io;
    std::string out;
    int code = 999;
    auto child = ChildProcess::spawn_shell(io.get_executor(), line, true);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto piece = co_await child->read_piece()) {
                if (!piece->is_stderr) out += piece->text;
            }
            code = co_await child->wait();
        },
        asio::detached);
    io.run();
    std::replace(out.begin(), out.end(), '\n', '|');
    return "code=" + std::to_string(code) + " out=" + out;
}

// A copy of this process on a new pseudo-terminal that it controls, as the
// program runs on the user's terminal: it runs `line` with `runner` and,
// when that has ended, writes one report line: "RESULT <report>".
class OnTerminal {
public:
    explicit OnTerminal(const std::string& line, Runner runner = in_foreground) {
        struct winsize ws {};
        ws.ws_row = 24;
        ws.ws_col = 80;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            run_child(line, runner);
        }
    }
    ~OnTerminal() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }

    // Reads until `needle` shows after `from` (a 20 s guard against a hang,
    // not a speed check).
    bool read_until(const std::string& needle, size_t from = 0) {
        for (int i = 0; i < 2000; ++i) {
            if (output_.find(needle, from) != std::string::npos) return true;
            struct pollfd p {
                master_, POLLIN, 0
            };
            if (::poll(&p, 1, 10) > 0) {
                char buf[4096];
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;
                output_.append(buf, static_cast<size_t>(n));
            }
        }
        return output_.find(needle, from) != std::string::npos;
    }
    void type(const std::string& keys) const {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    [[nodiscard]] const std::string& output() const { return output_; }
    // The report line, once written.
    std::string result() {
        if (!read_until("RESULT ")) return "no report in: " + output_;
        const size_t at = output_.find("RESULT ");
        read_until("\r\n", at);
        return output_.substr(at, output_.find("\r\n", at) - at);
    }

private:
    [[noreturn]] static void run_child(const std::string& line, Runner runner) {
        const std::string text = "\nRESULT " + runner(line) + "\n";
        (void)!::write(1, text.data(), text.size());
        ::tcdrain(1);
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string output_;
};

TEST(ForegroundTest, TheCommandHasTheTerminalUntilItEnds) {
    struct Step {
        std::string wait_for;  // output to wait for first
        std::string keys;      // then typed
    };
    struct Case {
        const char* name;
        std::string line;
        std::vector<Step> steps;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"it reads what is typed",
         "echo ready; read x; echo got:$x",
         {{"ready", "hello\n"}, {"got:hello", ""}},
         "RESULT code=0 ours=1 modes=same stops=0"},
        {"ctrl+c ends the command, not the program that ran it",
         // Once cat has copied a line (after the terminal's echo of it), it
         // runs and waits for the next.
         "exec cat",
         {{"", "ping\n"}, {"ping\r\nping\r\n", "\x03"}},
         "RESULT code=-2 ours=1 modes=same stops=0"},
        {"ctrl+z stops it, and it goes on at once",
         "echo ready; read x; echo after:$x",
         {{"ready", "\x1a"}, {"^Z", "ok\n"}, {"after:ok", ""}},
         "RESULT code=0 ours=1 modes=same stops=1"},
        {"the modes it changed are put back",
         "stty raw -echo; echo ready; exit 3",
         {{"ready", ""}},
         "RESULT code=3 ours=1 modes=same stops=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnTerminal term(c.line);
        for (const auto& step : c.steps) {
            ASSERT_TRUE(term.read_until(step.wait_for)) << term.output();
            if (!step.keys.empty()) {
                term.type(step.keys);
            }
        }
        EXPECT_EQ(term.result(), c.result);
    }
}

TEST(ForegroundTest, TheCommandStartsWithDefaultSignalsWhateverItsParentSetUp) {
    OnTerminal term(kShowSignals, [](const std::string& line) {
        HostileSignals hostile;
        return in_foreground(line);
    });
    EXPECT_EQ(term.result(), "RESULT code=0 ours=1 modes=same stops=0");
    const std::string& out = term.output();
    EXPECT_EQ(signals_left(out.substr(0, out.find("RESULT"))), "SigBlk=0 SigIgn=0") << out;
}

// Where the line of cancelled_in_foreground() writes its process group once
// it is ready to be cancelled.
std::string g_ready_file;

// Runs `line` on the terminal and cancels it once g_ready_file holds its
// group: "cancelled=<0|1> left=<0|1> ours=<0|1>", where `left` tells whether
// anything of the group still runs.
std::string cancelled_in_foreground(const std::string& line) {
    asio::io_context io;
    asio::cancellation_signal cancel;
    bool finished = false;
    bool cancelled = false;
    pid_t group = 0;
    asio::co_spawn(io, run_in_foreground(line, 0),
                   asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr& e, int) {
                       cancelled = is_cancellation(e);
                       finished = true;
                   }));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (!finished && !(std::ifstream(g_ready_file) >> group)) {
                co_await sleep_for(20ms);
            }
            cancel.emit(asio::cancellation_type::terminal);
        },
        asio::detached);
    io.run();
    const bool left = group > 0 && process_group_alive(group);
    if (left) {
        ::kill(-group, SIGKILL);
    }
    std::ostringstream report;
    report << "cancelled=" << cancelled << " left=" << left << " ours=" << (::tcgetpgrp(0) == ::getpgrp());
    return report.str();
}

TEST(ForegroundTest, CancellingEndsTheWholeGroupOfTheCommand) {
    test::TempHome home;
    g_ready_file = (home.root() / "group").string();
    // The shell ends on SIGTERM at once; what it started does not.
    OnTerminal term("(trap '' TERM; echo $$ > " + g_ready_file + "; exec sleep 30) & wait", cancelled_in_foreground);
    EXPECT_EQ(term.result(), "RESULT cancelled=1 left=0 ours=1");
}

TEST(ShellLineTest, AProgramThatWantsTheTerminalFailsInsteadOfStopping) {
    // As a background job of the terminal it would be stopped (SIGTTIN,
    // SIGTTOU) and the line would never end.
    struct Case {
        const char* name;
        std::string line;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"reading from it", "head -c1 /dev/tty; echo rc=$?", "RESULT code=0 out=rc=1|"},
        {"changing its modes", "stty -F /dev/tty -echo; echo rc=$?", "RESULT code=0 out=rc=1|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OnTerminal term(c.line, as_shell_line);
        EXPECT_EQ(term.result(), c.result);
    }
}

TEST(Utf8, LossyDecodingAndCompletePrefix) {
    EXPECT_EQ(decode_utf8_lossy("ok\xff\xfe中"), "ok\xEF\xBF\xBD\xEF\xBF\xBD中");
    const std::string zhong = "中";  // three bytes
    EXPECT_EQ(utf8_complete_prefix("ab" + zhong.substr(0, 2)), 2u);
    EXPECT_EQ(utf8_complete_prefix("ab" + zhong), 5u);
    EXPECT_EQ(utf8_complete_prefix("abc"), 3u);
}

}  // namespace
}  // namespace mrn::core
