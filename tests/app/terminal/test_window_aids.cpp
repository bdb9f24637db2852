// SPDX-License-Identifier: Apache-2.0
// The window's aids for daily use: the status row, the notifications and
// the window title, composing in the editor, picking what to copy, and keys
// typed while the output area has the focus. Times are the application's
// virtual clock (HeadlessDriver::advance), never real time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/dialogs/common.h"
#include "app/terminal/activity.h"
#include "app/terminal/copy_picker.h"
#include "app/terminal/editor_handoff.h"
#include "app/terminal/notifier.h"
#include "app/terminal/status_row.h"
#include "core/process.h"
#include "terminal_fixture.h"
#include "tui/terminal/clipboard.h"
#include "tui/text/width.h"
#include "tui/widgets/footer.h"

namespace mrn::app::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- the parts, on their own -------------------------------------------------

TEST(StatusText, FactsOnTheLeftWhatRunsOnTheRight) {
    // The clock's zero point serves as the start. Only the distance between since and the time
    // passed in matters, so no real time is read.
    const Clock::time_point t0{};
    StatusFacts idle{"OpenAI", "gpt-4o", "智能问答", "~/src", "", std::nullopt};
    StatusFacts running = idle;
    running.activity = "运行中 make";
    // The elapsed time appears only when since is set. The waiting case leaves it empty, which is
    // why its row shows "等待确认" without a time even after 30 seconds.
    running.since = t0;
    StatusFacts waiting = idle;
    waiting.activity = "等待确认";
    StatusFacts idle_below = idle;
    idle_below.new_output = true;
    StatusFacts running_below = running;
    running_below.new_output = true;
    // This activity already ends in an ellipsis when it is handed over. The row must show it
    // unchanged and take the missing space from the facts.
    running_below.activity = "运行中 journalctl -f -u nginx.…";
    const std::string facts = "OpenAI · gpt-4o · 智能问答 · ~/src";
    // Each case gives the expected left and right ends of the row. The time is part of the right
    // end: 125 s is 2 * 60 + 5 and reads 2m05s. In the 30 column case the right end takes 18
    // columns and the cut facts 10, which leaves a gap of two.
    const struct {
        const char* what;
        StatusFacts facts;
        Clock::duration after;
        const char* hint;
        int width;
        std::string left;
        std::string right;
    } cases[] = {
        {"idle: the facts only, and no time", idle, 5s, "", 40, facts, ""},
        {"running: spinner, what and for how long", running, 12s, "", 60, facts, "⠋ 运行中 make · 12s"},
        {"minutes", running, 125s, "", 60, facts, "⠋ 运行中 make · 2m05s"},
        {"waiting has no time", waiting, 30s, "", 50, facts, "等待确认"},
        {"a hint takes the activity's place", running, 1s, "上一行还在运行（ctrl+c 中断）", 70, facts,
         "上一行还在运行（ctrl+c 中断）"},
        {"narrow: the facts are cut, the activity stays whole", running, 3s, "", 30, "OpenAI · …",
         "⠋ 运行中 make · 3s"},
        {"new output below, idle: the mark at the right end", idle_below, 1s, "", 60, facts, "↓ 新输出"},
        {"new output below while running: time and mark both whole, the facts cut", running_below, 75s, "", 80,
         "OpenAI · gpt-4o · 智能问答…", "⠋ 运行中 journalctl -f -u nginx.… · 1m15s  ↓ 新输出"},
        {"new output below and a hint", running_below, 1s, "上一行还在运行（ctrl+c 中断）", 80, facts,
         "上一行还在运行（ctrl+c 中断）  ↓ 新输出"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The spinner's sign, the time and the width are all passed in, so the same arguments give
        // the same row and no widget or clock is needed.
        const std::string row = format_status(c.facts, t0 + c.after, "⠋", c.hint, c.width);
        EXPECT_EQ(row.substr(0, c.left.size()), c.left) << row;
        EXPECT_TRUE(row.ends_with(c.right)) << row;
        // Whatever stands between the two expected ends must be blanks only, so nothing else can
        // slip into the row unnoticed.
        const std::string between = row.substr(c.left.size(), row.size() - c.left.size() - c.right.size());
        EXPECT_EQ(between.find_first_not_of(' '), std::string::npos) << row;
        // Width is counted in terminal columns and not in bytes: a Chinese character takes two
        // columns but three bytes in UTF-8. The row is padded to exactly the given width.
        EXPECT_EQ(tui::display_width(row), c.width) << row;
    }
}

TEST(StatusText, HomeDirectoryElapsedTimeAndExitStatus) {
    // Only whole path components match: a trailing slash on the home directory makes no
    // difference, and /home/anna is not inside /home/ann. A home of "/" shortens nothing, or each
    // absolute path would begin with a tilde.
    EXPECT_EQ(shorten_home("/home/ann", "/home/ann"), "~");
    EXPECT_EQ(shorten_home("/home/ann/src", "/home/ann/"), "~/src");
    EXPECT_EQ(shorten_home("/home/anna/src", "/home/ann"), "/home/anna/src");
    EXPECT_EQ(shorten_home("/etc", "/"), "/etc");
    EXPECT_EQ(format_elapsed(0s), "0s");
    EXPECT_EQ(format_elapsed(59s), "59s");
    // 3725 seconds are one hour, two minutes and five seconds. From an hour on the seconds are
    // dropped and the minutes keep two digits.
    EXPECT_EQ(format_elapsed(3600s + 120s + 5s), "1h02m");
    // The status must stand at the beginning, after at most a line break as here, and its number
    // must be digits to the end. So "1x" gives nothing, and neither does the same wording in the
    // middle of a command's output.
    EXPECT_EQ(exit_code_in_status("\n[命令完成] 退出码: 0"), 0);
    EXPECT_EQ(exit_code_in_status("[命令失败] 退出码: 127"), 127);
    EXPECT_EQ(exit_code_in_status("[命令失败] 退出码: 1x"), std::nullopt);
    EXPECT_EQ(exit_code_in_status("输出里的 [命令完成] 退出码: 0"), std::nullopt);
    // Line breaks and tabs turn into single spaces. The limit counts columns: three Chinese
    // characters take six and the ellipsis one, which fills the seven allowed.
    EXPECT_EQ(one_row("a\nb\tc", 10), "a b c");
    EXPECT_EQ(one_row("中文中文中文", 7), "中文中…");
}

TEST(Notifications, SequencesCarryNoControlCharacterOfTheText) {
    // A bell comes first, then the same message in two forms, OSC 777 and OSC 9, as terminals
    // differ in which one they understand. Each form is closed by a BEL of its own.
    EXPECT_EQ(notification_sequence("mrn", "make 完成，退出码 0", false),
              "\a\x1b]777;notify;mrn;make 完成，退出码 0\a\x1b]9;mrn: make 完成，退出码 0\a");
    // ESC, BEL, a C1 CSI and line breaks of a command line never reach the
    // terminal as such.
    const std::string sneaky =
        "a\x1b]0;x\a\xc2\x9b"
        "2J\nb";
    // Of the text "a ESC ]0;x BEL CSI 2J newline b" only the control characters go: ESC, BEL and
    // the two-byte C1 character vanish, the line break becomes a space, and the harmless rest
    // stays readable. The literal is split before "2J" because a hex escape would otherwise
    // swallow the 2.
    const std::string seq = notification_sequence("mrn", sneaky, false);
    EXPECT_EQ(seq, "\a\x1b]777;notify;mrn;a]0;x2J b\a\x1b]9;mrn: a]0;x2J b\a");
    // ESC followed by a backslash would end the title early and let the rest reach the terminal as
    // ordinary text. With the ESC removed, the backslash is just a character of the title.
    EXPECT_EQ(title_sequence("mrn · 运行中 ma\x1b\\ke"), "\x1b]2;mrn · 运行中 ma\\ke\a");
    // Inside tmux each notification is wrapped for its passthrough, every
    // ESC doubled.
    EXPECT_EQ(notification_sequence("mrn", "x", true),
              "\a\x1bPtmux;\x1b\x1b]777;notify;mrn;x\a\x1b\\\x1bPtmux;\x1b\x1b]9;mrn: x\a\x1b\\");
}

TEST(CopyPicking, AgainWithinTwoSecondsGoesBackThenStartsOver) {
    std::vector<PickedBlock> blocks;
    // The blocks stand oldest first, with a position counted from 1 and the total, so the newest
    // one is the last element.
    for (size_t i = 1; i <= 3; ++i) blocks.push_back({"b" + std::to_string(i), "", i, 3, false});
    CopyPicker picker;
    const Clock::time_point t0{};
    // The two seconds run from the previous press and not from the first: 2.9 s is 1.9 s after the
    // press before it and still goes back to b1. At 5.6 s the gap is 2.1 s and the picker starts
    // over, then 7 s is 1.4 s later and goes back once more.
    const struct {
        Clock::duration at;
        const char* text;
    } presses[] = {
        {0s, "b3"},     {1s, "b2"}, {2900ms, "b1"}, {3500ms, "b3"},  // past the oldest: the newest again
        {5600ms, "b3"},                                              // 2.1 s later: from the newest
        {7s, "b2"},
    };
    for (const auto& p : presses) {
        SCOPED_TRACE(p.text);
        const auto got = picker.pick(blocks, t0 + p.at);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->text, p.text);
    }
    // A new block meanwhile: the newest again.
    blocks.push_back({"b4", "", 4, 4, false});
    // Only half a second has passed, so time alone would lead to an earlier block. The changed
    // list is what makes the picker start from the newest again.
    EXPECT_EQ(picker.pick(blocks, t0 + 7500ms)->text, "b4");
    // With nothing to pick from, the result is empty and not a block without text.
    EXPECT_FALSE(picker.pick({}, t0 + 8s));
    // The line break at the end does not count as a further line, so "a\nb\n" has two. A block
    // without a language is reported without one.
    EXPECT_EQ(copied_block_text({"a\nb\n", "python", 2, 5, false}), "已复制第 2/5 个代码块（python，2 行）");
    EXPECT_EQ(copied_block_text({"a", "", 1, 1, false}), "已复制第 1/1 个代码块（1 行）");
}

TEST(EditorText, MarkedBreaksBecomeLinesAndThePathIsQuoted) {
    // The input line holds its breaks as a visible mark. For the editor they become real lines
    // with a final line break, but an empty input stays an empty file.
    EXPECT_EQ(text_for_editor("echo 一⏎echo 二"), "echo 一\necho 二\n");
    EXPECT_EQ(text_for_editor(""), "");
    // VISUAL wins over EDITOR, and vi is the last resort. The variable stands unquoted so that it
    // may hold a command with arguments, while the path is in single quotes, with a quote inside
    // it written as '\''.
    EXPECT_EQ(editor_script("/tmp/it's.txt"), "${VISUAL:-${EDITOR:-vi}} '/tmp/it'\\''s.txt'");
}

// --- in the window -------------------------------------------------------------

std::shared_ptr<ScriptedClient> hanging_client() {
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"思考中"};
    // After its one chunk the answer does not end by itself, so the application stays busy until
    // the test interrupts it.
    client->hang = true;
    return client;
}

std::string status(TerminalFixture& f) {
    // Lets the pending work finish first, so that the text read is what the row shows now and not
    // what it showed before the last event.
    f.driver->run_until_idle();
    return f.app->status_row()->shown();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(StatusRow, ShowsTheBackendAndWhatRunsWithATimerOnlyWhileBusy) {
    TerminalFixture f;
    f.start_with_varnel();
    EXPECT_TRUE(contains(status(f), "Mirrane · 智能问答 · ")) << status(f);
    EXPECT_FALSE(f.app->status_row()->spinning());
    // Swapped in after the start, once the idle row has been checked, so that the next question
    // stays open as long as the test needs.
    f.use_client(hanging_client());
    f.submit("问题一");
    ASSERT_TRUE(f.app->busy());
    EXPECT_TRUE(f.app->status_row()->spinning());
    EXPECT_TRUE(contains(status(f), "回答中 · 0s")) << status(f);
    f.driver->advance(12s);
    EXPECT_TRUE(contains(status(f), "回答中 · 12s")) << status(f);
    // Enter while busy: the line stays, and the row says why for a moment.
    f.submit("问题二");
    // The line is refused without being lost: the user can send it again when the running one is
    // done.
    EXPECT_EQ(f.app->command_input()->value(), "问题二");
    EXPECT_TRUE(contains(status(f), std::string(IntelligentTerminal::BUSY_HINT))) << status(f);
    // The hint only covers the activity for a while. Once it has gone the time reads 15 s, the 12
    // from before plus these 3, so the count went on behind it.
    f.driver->advance(3s);
    EXPECT_FALSE(contains(status(f), "上一行")) << status(f);
    EXPECT_TRUE(contains(status(f), "回答中 · 15s")) << status(f);
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_FALSE(f.app->status_row()->spinning());
    EXPECT_FALSE(contains(status(f), "回答中"));
}

// A notification stands above the status row as above the input line: what
// runs and for how long stays readable.
TEST(StatusRow, ANotificationLeavesTheRowVisible) {
    TerminalFixture f;
    f.start_with_varnel();
    f.use_client(hanging_client());
    f.submit("问题一");
    ASSERT_TRUE(f.app->busy());
    f.app->notify("一条通知", "复制");
    f.driver->run_until_idle();
    // The row's position is asked for after the notification is up, so the check also holds if the
    // layout moved.
    const int y = f.app->status_row()->region().y;
    EXPECT_TRUE(contains(f.driver->row(y), "回答中 · 0s")) << f.driver->text();
    EXPECT_TRUE(contains(f.driver->text(), "一条通知")) << f.driver->text();
    // Together with the check before it, this says that the notification is on the screen but in
    // another row.
    EXPECT_FALSE(contains(f.driver->row(y), "一条通知")) << f.driver->text();
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
}

TEST(StatusRow, OpenAIShowsItsModelAndACommandWhatRuns) {
    TerminalFixture f;
    f.start_with_varnel();
    // (The row reads the configuration when it paints.)
    f.store->data.backend = config::Backend::OPENAI;
    const auto gate = f.home.home() / "gate";
    // The script polls for the gate file and ends once it exists. The command is a real process,
    // while the 2 s in the row come only from advancing the virtual clock.
    test::write_text(f.home.home() / "w.sh", "while [ ! -e " + gate.string() + " ]; do sleep 0.02; done\n");
    f.submit("sh ~/w.sh");
    ASSERT_TRUE(f.app->busy());
    f.driver->advance(2s);
    EXPECT_TRUE(contains(status(f), "OpenAI · test-model · 智能问答 · ")) << status(f);
    EXPECT_TRUE(contains(status(f), "运行中 sh ~/w.sh · 2s")) << status(f);
    // The state text is the bare activity, without the elapsed time that the row adds to it.
    EXPECT_EQ(f.app->state_text(), "运行中 sh ~/w.sh");
    test::write_text(gate, "");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.app->state_text(), "");
}

// A command that runs until the test lets it end.
struct GatedCommand {
    // Writes w.sh into the fixture's home, where "~/w.sh" finds it. The fixture must be there
    // first and must outlive the command.
    explicit GatedCommand(TerminalFixture& f) : gate(f.home.home() / "gate") {
        test::write_text(f.home.home() / "w.sh", "while [ ! -e " + gate.string() + " ]; do sleep 0.02; done\n");
        // A gate file that is already there would let the command end at once, so it is removed
        // before anything is started.
        std::filesystem::remove(gate);
    }
    // Only the file's existence counts, so empty content is enough.
    void release() const { test::write_text(gate, ""); }
    std::filesystem::path gate;
};

TEST(Notifications, ALongLineThatEndsWhileTheWindowIsUnfocusedRingsAndSaysHowItEnded) {
    // Three conditions have to meet for a notification: the window is unfocused, the line ran for
    // at least 10 s, and notifications are on. Exactly 10 s is enough while 9.9 s is not, and each
    // of the other cases breaks just one condition.
    const struct {
        const char* what;
        bool focus_out;
        Clock::duration runs;
        bool notifications_on;
        bool notified;
    } cases[] = {
        {"unfocused, 10 s", true, 10s, true, true},
        {"unfocused, 9.9 s", true, 9900ms, true, false},
        {"focused", false, 30s, true, false},
        {"turned off", true, 30s, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TerminalFixture f;
        f.start_with_varnel();
        if (!c.notifications_on) {
            f.store->data.notifications = false;
        }
        // (The window showed its idle title when it opened.)
        EXPECT_TRUE(contains(f.app->terminal_writes(), "\x1b]2;mrn\a"));
        // Remembers how much had been written so far. The idle title from the start would
        // otherwise pass for the one that must come back after the command.
        const size_t before = f.app->terminal_writes().size();
        GatedCommand command(f);
        f.submit("sh ~/w.sh");
        ASSERT_TRUE(f.app->busy());
        if (c.focus_out) {
            // The terminal's own report that its window has lost the focus. It goes in as raw
            // bytes, so the input parsing is tested along with it.
            f.driver->feed_bytes("\x1b[O");
            ASSERT_FALSE(f.app->terminal_focused());
        }
        // The command runs until it is released, so its recorded duration is what the virtual
        // clock was moved by, however long the test really takes.
        f.driver->advance(std::chrono::duration_cast<std::chrono::milliseconds>(c.runs));
        command.release();
        ASSERT_TRUE(f.wait_idle());
        const std::string sent = f.app->terminal_writes().substr(before);
        EXPECT_EQ(contains(sent, "\x1b]777;notify;mrn;sh ~/w.sh 完成，退出码 0\a"), c.notified) << sent;
        EXPECT_EQ(contains(sent, "\x1b]9;mrn: sh ~/w.sh 完成，退出码 0\a"), c.notified) << sent;
        // The bell stands directly before the first sequence, so this checks that the notification
        // also rings.
        EXPECT_EQ(contains(sent, "\a\x1b]777"), c.notified) << sent;
        // The title tells the state unless turned off, and goes back.
        EXPECT_EQ(contains(sent, "\x1b]2;mrn · 运行中 sh ~/w.sh\a"), c.notifications_on) << sent;
        EXPECT_EQ(contains(sent, "\x1b]2;mrn\a"), c.notifications_on) << sent;
    }
}

TEST(Notifications, AnInterruptedLineAndAFailedOneSayNothingOrTheirStatus) {
    TerminalFixture f;
    f.start_with_varnel();
    f.driver->feed_bytes("\x1b[O");
    f.use_client(hanging_client());
    f.submit("问题");
    // Well past the 10 s limit, so the silence that follows is due to the interruption and not to
    // a short run.
    f.driver->advance(20s);
    f.driver->press("ctrl+c");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_FALSE(contains(f.app->terminal_writes(), "notify")) << "stopped by the user, who is there";
    // Focus back, then away again: a failing command gives its status.
    f.driver->feed_bytes("\x1b[I");
    EXPECT_TRUE(f.app->terminal_focused());
    f.driver->feed_bytes("\x1b[O");
    // Takes the place of the hanging client, so that nothing asked of the client after the failure
    // can keep the application busy for good.
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"建议"};
    f.use_client(client);
    GatedCommand command(f);
    // Written after the constructor of GatedCommand, which has just put its own script under this
    // name. It waits for the same gate, so release() still works, but it exits with 3.
    test::write_text(f.home.home() / "w.sh",
                     "while [ ! -e " + command.gate.string() + " ]; do sleep 0.02; done; exit 3\n");
    f.submit("sh ~/w.sh");
    f.driver->advance(11s);
    command.release();
    ASSERT_TRUE(f.wait_idle());
    EXPECT_TRUE(contains(f.app->terminal_writes(), "mrn: sh ~/w.sh 失败，退出码 3")) << f.app->terminal_writes();
}

TEST(Notifications, AToolRequestWhileUnfocusedRings) {
    using Json = nlohmann::ordered_json;
    TerminalFixture f;
    f.start_with_varnel();
    auto post = [&](bool parameters) {
        // The first argument decides what kind of event this is; the "event" entry in the JSON is
        // only a filler. The name in the notification comes from "stepName" under "flow".
        auto event = backend::varnel::VarnelStreamEvent(
            parameters ? "step.waiting_for_param" : "step.waiting_for_start",
            Json{{"event", "x"}, {"taskId", "t1"}, {"flow", {{"stepName", "file_cleaner"}}}, {"content", {}}});
        if (parameters) {
            auto m = std::make_shared<SwitchToMCPParameter>();
            m->event = event;
            f.app->post_message(m);
        } else {
            auto m = std::make_shared<SwitchToMCPConfirm>();
            m->event = event;
            f.app->post_message(m);
        }
        f.driver->run_until_idle();
    };
    // Posted while the window has the focus: the title and the status row change, but no
    // notification is sent.
    post(false);
    EXPECT_FALSE(contains(f.app->terminal_writes(), "notify")) << "focused: nothing";
    EXPECT_TRUE(contains(f.app->terminal_writes(), "\x1b]2;mrn · 等待确认\a"));
    EXPECT_TRUE(contains(status(f), "等待确认")) << status(f);
    f.driver->feed_bytes("\x1b[O");
    // The same request once more, now with the window unfocused, which is the only difference to
    // the first post.
    post(false);
    EXPECT_TRUE(contains(f.app->terminal_writes(), "mrn;工具 file_cleaner 等待确认")) << f.app->terminal_writes();
    // A request for parameters is announced with its own wording, so the user can tell what kind
    // of input is awaited.
    post(true);
    EXPECT_TRUE(contains(f.app->terminal_writes(), "mrn;工具 file_cleaner 等待输入参数"));
}

// The editor runs without a terminal here: a real child process.
asio::awaitable<int> run_editor_here(std::string script, core::ShellContext context) {
    auto executor = co_await asio::this_coro::executor;
    // The child runs on the executor of the awaiting coroutine, so the wait does not block the
    // application. Its exit status becomes the result, which is how a failing editor is noticed.
    auto child = core::ChildProcess::spawn_shell(executor, script, false, std::move(context));
    co_return co_await child->wait();
}

// Sets VISUAL for one test and puts the old state back at the end of the scope, as the environment
// is shared by the whole process and would leak into later tests.
struct EditorEnv {
    explicit EditorEnv(const std::string& visual) {
        const char* old = std::getenv("VISUAL");
        // The text is copied before setenv runs, since the pointer from getenv may no longer be
        // valid after the variable has changed.
        if (old) saved = old;
        ::setenv("VISUAL", visual.c_str(), 1);
    }
    ~EditorEnv() {
        if (saved) {
            ::setenv("VISUAL", saved->c_str(), 1);
        } else {
            ::unsetenv("VISUAL");
        }
    }
    // Empty means that the variable was not set at all. The destructor then removes it, which is
    // not the same as setting it to an empty string.
    std::optional<std::string> saved;
};

TEST(Editor, CtrlXCtrlEBringsBackWhatWasSavedAndAFailureLeavesTheInput) {
    test::TempHome scratch;
    const auto seen = scratch.root() / "seen";
    const auto editor = scratch.root() / "editor.sh";
    const auto fail = scratch.root() / "fail";
    // Notes the file's mode, its text and its name, then writes two lines;
    // with the file `fail` there it exits 3 after writing.
    test::write_text(editor, "stat -c %a \"$1\" > " + seen.string() + "; cat \"$1\" >> " + seen.string() +
                                 "; echo \"$1\" >> " + seen.string() +
                                 "\nprintf 'echo 新的\\necho 二\\n' > \"$1\"\n[ -e " + fail.string() +
                                 " ] && exit 3\nexit 0\n");
    // The value is a command with an argument, so this also depends on the shell splitting the
    // unquoted variable into words.
    EditorEnv env("sh " + editor.string());
    TerminalFixture f;
    f.start_with_varnel();
    // Replaces the step that would hand the real terminal to the editor. The script and the
    // shell's context still come from the application.
    f.app->set_editor_runner(run_editor_here);
    f.app->command_input()->set_value("echo 旧⏎第二行");
    f.driver->press("ctrl+x");
    f.driver->press("ctrl+e");
    ASSERT_TRUE(f.wait_idle());
    // The editor's two lines come back with the break turned into the mark again, and the line
    // break at the end of the file is not kept as a third, empty line.
    EXPECT_EQ(f.app->command_input()->value(), "echo 新的⏎echo 二");
    const std::string noted = test::read_text(seen);
    // The temporary file has mode 600, so only its owner can read or write what the user was
    // composing.
    EXPECT_EQ(noted.substr(0, 4), "600\n") << noted;
    EXPECT_TRUE(contains(noted, "echo 旧\n第二行\n")) << noted;
    // The last line of the notes is the file's path. The search starts before the final line break
    // and so finds the one ahead of the path; the line after this one cuts off the final break.
    const std::string path = noted.substr(noted.rfind('\n', noted.size() - 2) + 1);
    EXPECT_FALSE(std::filesystem::exists(path.substr(0, path.size() - 1))) << "removed afterwards";

    // An editor that fails leaves the input as it was, and says so.
    test::write_text(fail, "");
    f.app->command_input()->set_value("保留");
    f.driver->press("ctrl+x");
    f.driver->press("ctrl+e");
    ASSERT_TRUE(f.wait_idle());
    EXPECT_EQ(f.app->command_input()->value(), "保留");
    EXPECT_TRUE(contains(f.app->notifications().back().message, "退出码 3"));
    // ctrl+e alone is still the end of the line; ctrl+x then another key
    // is that key.
    f.app->command_input()->set_cursor(0);
    f.driver->press("ctrl+x");
    f.driver->type("a");
    EXPECT_EQ(f.app->command_input()->value(), "a保留");
}

TEST(Copy, CtrlYAgainGoesToEarlierBlocksAndAltYCopiesTheCommandOutput) {
    TerminalFixture f;
    f.start_with_varnel();
    auto client = std::make_shared<ScriptedClient>();
    // The first answer has two code blocks and the later one has none. A newest answer without
    // code is offered as a whole, and further presses then reach the blocks of the earlier answer.
    client->chunks = {"```python\nprint(1)\nprint(2)\n```\n\n```sh\nls\n```\n"};
    f.use_client(client);
    f.submit("第一个");
    ASSERT_TRUE(f.wait_idle());
    client->chunks = {"只有文字"};
    f.submit("第二个");
    ASSERT_TRUE(f.wait_idle());
    auto press = [&] {
        // Returns the notification of this very press, so that each check sees which item was
        // picked.
        f.driver->press("ctrl+y");
        return f.app->notifications().back().message;
    };
    EXPECT_EQ(press(), "已复制最新回答（1 行）");
    f.driver->advance(1s);
    EXPECT_EQ(press(), "已复制第 2/2 个代码块（sh，1 行）");
    f.driver->advance(1900ms);
    EXPECT_EQ(press(), "已复制第 1/2 个代码块（python，2 行）");
    EXPECT_TRUE(f.app->clipboard_writes().ends_with(tui::osc52_sequence("print(1)\nprint(2)\n")));
    // Exactly two seconds after the last press already counts as starting over; the 1.9 s before
    // it did not.
    f.driver->advance(2s);
    EXPECT_EQ(press(), "已复制最新回答（1 行）") << "two seconds later: from the newest again";

    // alt+y: the output without the status line.
    f.driver->press("alt+y");
    // Questions have been asked by now, but no command has run, and an answer is not taken for
    // command output.
    EXPECT_EQ(f.app->notifications().back().message, "还没有可以复制的命令输出");
    f.submit("printf 'a\\nb\\n'");
    ASSERT_TRUE(f.wait_idle());
    f.submit("问题");  // a question after it is no command
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("alt+y");
    // The copied text is the output alone: neither the line with the exit status nor the final
    // line break is part of it.
    EXPECT_TRUE(f.app->clipboard_writes().ends_with(tui::osc52_sequence("a\nb"))) << f.app->clipboard_writes();
    EXPECT_EQ(f.app->notifications().back().message, "已复制命令 printf 'a\\nb\\n' 的输出（2 行）");
    // The last command counts even when it printed nothing. The output of the earlier printf must
    // not be offered in its place.
    f.submit("true");
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("alt+y");
    EXPECT_EQ(f.app->notifications().back().message, "命令 true 没有输出，未复制");
}

TEST(Keys, TypingWhileTheOutputHasTheFocusGoesToTheInput) {
    TerminalFixture f;
    f.start_with_varnel();
    f.driver->press("tab");
    ASSERT_EQ(f.app->focused(), f.app->output_container());
    // The input line's border still shows: clearly brighter than what is
    // around and inside it (a grey that a 256-colour terminal gives as the
    // ground's own colour would vanish).
    const auto r = f.app->command_input()->region();
    const auto& corner = f.driver->cell(r.x, r.y);
    EXPECT_EQ(corner.text, "╭");
    // Gives a rough brightness as the mean of the three channels. An indexed colour is looked up
    // in the palette first, because its number says nothing about how bright it is.
    auto level = [](tui::Color c) {
        if (c.kind == tui::Color::Kind::Indexed) c = tui::palette_rgb(c.r);
        return (c.r + c.g + c.b) / 3;
    };
    // An RGB colour is required here, as the terminal would be free to show an indexed one
    // differently.
    ASSERT_EQ(corner.style.fg.kind, tui::Color::Kind::Rgb);
    // Compares the border with a cell one row further down inside the box; the next check takes
    // the corner's own background. A difference above 48 out of 255 is what counts as clearly
    // visible.
    EXPECT_GT(level(corner.style.fg) - level(f.driver->cell(r.x + 2, r.y + 1).style.bg), 48);
    EXPECT_GT(level(corner.style.fg) - level(corner.style.bg), 48);
    f.driver->press("up");
    f.driver->press("page_up");
    EXPECT_EQ(f.app->focused(), f.app->output_container()) << "scroll keys stay with the output";
    // The first letter both moves the focus and is entered: "ls" arrives whole, not just "s".
    f.driver->type("ls");
    EXPECT_EQ(f.app->focused(), f.app->command_input());
    EXPECT_EQ(f.app->command_input()->value(), "ls");
    f.driver->press("tab");
    // Keys that edit are passed on like letters, so the last character of the input goes although
    // the output had the focus.
    f.driver->press("backspace");
    EXPECT_EQ(f.app->command_input()->value(), "l");
}

TEST(Keys, TheFooterKeepsTheMostUsedKeysAt80Columns) {
    TerminalFixture f;
    f.start_with_varnel();
    // As the width shrinks, labels are shortened first, as 会话记录 becomes 记录, and then whole keys
    // drop out. not_shown pins down which keys have to give way at each width.
    const struct {
        int width;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    } cases[] = {
        {120, {"^y  复制", "^o  会话记录", "^r  重置对话", "^t  选择智能体", "^c  中断"}, {}},
        {80, {"^y  复制", "^o  记录", "^c  中断", "^q  退出", "^s  设置"}, {"重置"}},
        {60, {"^y  复制", "^o  记录", "^c  中断"}, {"重置", "智能体"}},
        {30, {"^q  退出", "^c  中断", "^y  复制"}, {"记录"}},
        {20, {"^q  退出", "^c  中断"}, {"复制"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        f.driver->resize({c.width, 30});
        // The window is 30 rows high, so the footer is in the last one, row 29 when counted from
        // 0.
        const std::string footer = f.driver->row(29);
        for (const auto& s : c.shown) EXPECT_TRUE(contains(footer, s)) << s << " in " << footer;
        for (const auto& s : c.not_shown) EXPECT_FALSE(contains(footer, s)) << s << " in " << footer;
    }
    // At 80 columns: the keys used most, the longer labels shortened.
    f.driver->resize({80, 30});
    EXPECT_EQ(f.driver->row(29), " ^q  退出  ^s  设置  ^t  智能体  ^c  中断  Tab  焦点  ^y  复制  ^o  记录");
    // The way out stays as long as any key is shown.
    for (int width = 20; width <= 120; ++width) {
        // Goes through each width one by one, since a key could also vanish just between the sizes
        // listed above.
        f.driver->resize({width, 30});
        const std::string footer = f.driver->row(29);
        EXPECT_TRUE(contains(footer, "^q  退出")) << width << ": " << footer;
    }
}

}  // namespace
}  // namespace mrn::app::testing

namespace mrn::app::testing {
namespace {

TEST(Keys, TheExitDialogTakesYAndN) {
    TerminalFixture f;
    f.start_with_varnel();
    f.driver->press("ctrl+q");
    EXPECT_NE(f.driver->text().find(std::string(dialogs::ExitDialog::KEYS_TEXT)), std::string::npos)
        << f.driver->text();
    f.driver->press("n");
    // One screen left means that the dialog has closed and only the main window remains.
    EXPECT_EQ(f.app->screen_count(), 1u);
    EXPECT_TRUE(f.app->running());
    EXPECT_EQ(f.app->command_input()->value(), "") << "the key went to the dialog only";
    f.driver->press("ctrl+q");
    f.driver->press("y");
    EXPECT_FALSE(f.app->running());
    // Cleanup goes on after the application has stopped running, so the test waits for it, for at
    // most five seconds, before the fixture is taken down.
    f.app->wait_for_cleanup(5s);
}

}  // namespace
}  // namespace mrn::app::testing

namespace mrn::app::testing {
namespace {

// At 60x20 the settings dialog fits the window (and scrolls inside).
TEST(Keys, TheSettingsDialogFitsASmallWindow) {
    TerminalFixture f;
    f.start_with_varnel();
    // Resized before the dialog opens, so its first layout already has to fit.
    f.driver->resize({60, 20});
    f.driver->press("ctrl+s");
    ASSERT_TRUE(f.wait_idle());
    // The dialog lies as a second screen on top of the main window, so the lookup that follows
    // goes through screen() and not through the default screen.
    ASSERT_EQ(f.app->screen_count(), 2u);
    auto* box = f.app->screen().find("settings-container");
    ASSERT_NE(box, nullptr);
    // The region is only meaningful after the layout has run, so pending work is finished first.
    f.driver->run_until_idle();
    const auto r = box->region();
    EXPECT_GE(r.x, 0);
    // right() and bottom() are the edges just past the box, so being equal to the window's size
    // still fits.
    EXPECT_LE(r.right(), 60) << f.driver->text();
    EXPECT_LE(r.bottom(), 20) << f.driver->text();
    // Every row of the box has its right border.
    for (int y = r.y; y < r.bottom(); ++y) {
        const std::string row = f.driver->row(y);
        // The corner signs are for the first and the last row, the double bar for those between.
        // Content that is too wide would push the border out or overwrite it, and the row would
        // end differently.
        EXPECT_TRUE(row.ends_with("║") || row.ends_with("╗") || row.ends_with("╝")) << row;
    }
}

}  // namespace
}  // namespace mrn::app::testing
