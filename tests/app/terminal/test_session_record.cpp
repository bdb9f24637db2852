// SPDX-License-Identifier: Apache-2.0
// ctrl+y (copy through the terminal) and ctrl+o (the session record): the
// Markdown written, the file's name, place and mode, and no secrets in it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "app/terminal/transcript.h"
#include "app/tool_requests/messages.h"
#include "support/faults.h"
#include "terminal_fixture.h"
#include "tui/terminal/clipboard.h"

namespace mrn::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = TranscriptEntry::Kind;

// Runs a test body in `dir` as the current directory.
class InDirectory {
public:
    // The old directory is read in the initializer, before the body changes it, so the destructor
    // can go back there even when a failed ASSERT leaves the scope early. The current directory
    // belongs to the whole process, so the scope should stay short.
    explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

// Only names that start with "mirrane-" count, and subdirectories are not searched.
// directory_iterator gives no fixed order, so a caller should check the number found before it
// relies on one entry.
std::vector<fs::path> records_in(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("mirrane-", 0) == 0) {
            found.push_back(e.path());
        }
    }
    return found;
}

TEST(Transcript, PlainTextAndAnswersCannotBreakTheRecordsMarkdown) {
    const auto t = std::chrono::system_clock::now();
    const std::vector<TranscriptEntry> entries = {
        {t, Kind::input, "echo `date`"},         {t, Kind::output, "```\nnot a fence for us\n"},
        {t, Kind::error, "ls: cannot access"},   {t, Kind::answer, "cut off:\n```sh\nrm -i x"},
        {t, Kind::tool, "工具确认请求\n💭 原因"}, {t, Kind::input, "next"},
    };
    const std::string md = render_transcript(entries, t);
    EXPECT_NE(md.find("`` echo `date` ``"), std::string::npos) << md;
    EXPECT_NE(md.find("````text\n```\nnot a fence for us\n````\n"), std::string::npos) << md;
    EXPECT_NE(md.find("```stderr\nls: cannot access\n```\n"), std::string::npos) << md;
    // The open fence of the answer is closed before the next entry.
    EXPECT_NE(md.find("```sh\nrm -i x\n```\n"), std::string::npos) << md;
    EXPECT_NE(md.find(" 工具确认请求\n> 💭 原因\n"), std::string::npos) << md;
    EXPECT_EQ(md.rfind("## ", md.find("`next`")), md.find("`next`") - 12) << md;
}

TEST(Transcript, SecretsAndUrlPasswordsAreRemoved) {
    // Two keys side by side give "******", so each occurrence is replaced by itself. The password
    // in the URL goes although it is not in the list, the user name stays, and the listed word
    // EMPTY is left as it is.
    EXPECT_EQ(redact_secrets("key=abc12345 again abc12345abc12345 http://u:pw@h/ EMPTY", {"abc12345", "", "EMPTY"}),
              "key=*** again ****** http://u:***@h/ EMPTY");
}

TEST(Transcript, SavedAsANewPrivateFileInTheFirstDirectoryThatTakesIt) {
    test::TempHome home;
    const fs::path readonly = home.root() / "ro";
    const fs::path first = home.root() / "first";
    fs::create_directories(first);
    fs::create_directories(readonly);
    // One time serves for all the saves, so the names collide on purpose and the second save has
    // to find another one.
    const auto at = std::chrono::system_clock::now();
    const std::string name = transcript_file_name(at);
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(mirrane-\d{8}-\d{6}\.md)"))) << name;

    ::umask(0);
    // The umask is 0 here, so nothing takes bits away from the mode that save_transcript asks for;
    // the 0600 checked below must come from the save itself.
    const auto a = save_transcript("one", {first, home.home()}, at);
    const auto b = save_transcript("two", {first, home.home()}, at);
    ::umask(022);
    EXPECT_EQ(a, first / name);
    // The last three characters, ".md", are cut off and "-2.md" is put on. The first file must
    // still read "one" afterwards, so a taken name is never written over.
    EXPECT_EQ(b.filename().string(), name.substr(0, name.size() - 3) + "-2.md");
    EXPECT_EQ(test::read_text(a), "one");
    EXPECT_EQ(test::read_text(b), "two");
    EXPECT_EQ(test::file_mode(a), 0600u);
    EXPECT_EQ(test::file_mode(b), 0600u);

    {
        // The directory refuses new files only while this guard lives, so both saves that depend
        // on it stay inside the block.
        test::ReadOnlyDirectory ro(readonly);
        EXPECT_EQ(save_transcript("three", {readonly, home.home()}, at), home.home() / name);
        // With no other directory left the save must throw. The try block is used because the
        // message is checked too: it has to name the directory that failed.
        try {
            save_transcript("four", {readonly}, at);
            ADD_FAILURE() << "a read-only directory took the record";
        } catch (const std::system_error& e) {
            EXPECT_NE(std::string(e.what()).find(readonly.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(records_in(readonly).empty());
}

TEST(SessionRecord, CtrlOSavesTheSessionWithoutTheConfiguredKeys) {
    TerminalFixture f;
    f.start_with_varnel();
    const std::string key = "key-SECRET-7f3a";
    const std::string openai_key = "sk-SECRET-openai";
    f.store->set_mirrane_key(key);
    f.store->set_api_key(openai_key);

    // A tool request answered with "y" (the framework client is the real one).
    auto confirm = std::make_shared<SwitchToMCPConfirm>();
    confirm->event = backend::varnel::VarnelStreamEvent(
        "step.waiting_for_start", nlohmann::ordered_json{{"event", "step.waiting_for_start"},
                                                         {"taskId", "t1"},
                                                         {"flow", {{"stepName", "list_files"}, {"stepId", "s1"}}},
                                                         {"content", {{"risk", "low"}, {"reason", "列出目录"}}}});
    f.app->post_message(confirm);
    f.driver->run_until_idle();
    f.driver->press("y");
    ASSERT_TRUE(f.wait_idle());

    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"用这个：\n\n```sh\ndf -h\n```\n", "密钥是 " + key + " 和 " + openai_key + "\n"};
    f.use_client(client);
    f.submit("echo visible " + key);
    ASSERT_TRUE(f.wait_idle());
    f.submit("ls /no-such-dir-for-the-record");
    ASSERT_TRUE(f.wait_idle());
    // ctrl+r clears the window, not the record.
    f.driver->press("ctrl+r");
    f.submit("磁盘满了怎么办");
    ASSERT_TRUE(f.wait_idle());

    const fs::path cwd = f.home.root() / "work";
    fs::create_directories(cwd);
    {
        InDirectory in(cwd);
        f.driver->press("ctrl+o");
    }
    const auto files = records_in(cwd);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::file_mode(files[0]), 0600u);
    const std::string md = test::read_text(files[0]);
    EXPECT_EQ(md.find("SECRET"), std::string::npos) << md;
    for (const char* part : {"# Mirrane 会话记录", "`echo visible ***`", "```text\nvisible ***\n\n[命令完成] 退出码: 0",
                             "`ls /no-such-dir-for-the-record`", "```stderr\nls: cannot access", "[命令失败] 退出码: 2",
                             "`磁盘满了怎么办`", "```sh\ndf -h\n```", "工具确认请求：🔧 list_files", "用户已确认执行"}) {
        EXPECT_NE(md.find(part), std::string::npos) << part << "\n" << md;
    }
    // In the order it happened.
    EXPECT_LT(md.find("用户已确认执行"), md.find("`echo visible ***`"));
    EXPECT_LT(md.find("`echo visible ***`"), md.find("`磁盘满了怎么办`"));
    ASSERT_FALSE(f.app->notifications().empty());
    EXPECT_NE(f.app->notifications().back().message.find(files[0].string()), std::string::npos);
}

// Each event is recorded where it happened, in the order the user saw it:
// a tool's progress line, rewritten in place, gives each of its statuses at
// its own time ("执行完成" after the confirmation, not at the tool's start).
TEST(SessionRecord, EachToolStatusIsRecordedWhereItHappened) {
    TerminalFixture f;
    f.varnel.queue_answer(fakes::VarnelSse("t1")
                              .step("step.init", "list_files", "s1")
                              .waiting_for_start("list_files", "s1", "low", "列出目录")
                              .done()
                              .response());
    f.varnel.queue_tool_answer(fakes::VarnelSse("t1")
                                   .step("step.input", "list_files", "s1")
                                   .step("step.output", "list_files", "s1")
                                   .text("目录里有三个文件")
                                   .done()
                                   .response());
    f.start_with_varnel();
    f.submit("列出文件");
    ASSERT_TRUE(
        f.driver->run_until([&] { return f.app->default_screen().find("mcp-confirm") && !f.app->busy(); }, 20s));
    f.driver->press("y");
    ASSERT_TRUE(f.wait_idle());
    // The window shows the tool's last status once.
    const auto lines = shown_lines(*f.app);
    ASSERT_EQ(std::count_if(lines.begin(), lines.end(), [](const Shown& l) { return l.first == "progress"; }), 1);

    const auto entries = f.app->transcript_entries();
    const auto at = [&](const std::string& part) {
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const TranscriptEntry& e) { return e.text.find(part) != std::string::npos; });
        return it == entries.end() ? -1 : static_cast<int>(it - entries.begin());
    };
    const int asked = at("列出文件");
    const int request = at("工具确认请求");
    const int confirmed = at("用户已确认执行");
    const int done = at("执行完成");
    const int answer = at("目录里有三个文件");
    ASSERT_GE(asked, 0);
    EXPECT_LT(asked, request);
    EXPECT_LT(request, confirmed);
    EXPECT_LT(confirmed, done);
    EXPECT_LT(done, answer);
    EXPECT_EQ(entries.at(done).kind, Kind::tool);
    // The tool's first status stands between the question and the request.
    ASSERT_GT(request, asked + 1);
    EXPECT_EQ(entries.at(asked + 1).kind, Kind::tool);
    EXPECT_EQ(entries.at(asked + 1).text.find("执行完成"), std::string::npos) << entries.at(asked + 1).text;
}

// A tool that reports its progress very often does not grow the record
// without end: the first statuses stay and the newest replaces the last.
TEST(SessionRecord, AToolLineKeepsABoundedNumberOfStatuses) {
    ProgressOutputLine line("开始", "t");
    line.show_status("开始");  // the same text again is no new status
    ASSERT_EQ(line.statuses().size(), 1u);
    for (int i = 1; i <= 250; ++i) {
        line.show_status("进度 " + std::to_string(i) + "%");
    }
    const auto& statuses = line.statuses();
    ASSERT_EQ(statuses.size(), ProgressOutputLine::MAX_STATUSES);
    EXPECT_EQ(statuses.front().text, "开始");
    EXPECT_EQ(statuses[1].text, "进度 1%");
    EXPECT_EQ(statuses.back().text, "进度 250%");
    EXPECT_EQ(line.get_content(), "进度 250%");
}

// The rows of one table (a fleet line's hosts and its summary) are one block
// of the record; the groups after them are blocks of their own.
TEST(SessionRecord, TheRowsOfATableAreOneBlock) {
    TerminalFixture f;
    f.start_with_varnel();
    auto* out = f.app->output_container();
    ASSERT_NE(out, nullptr);
    const size_t before = f.app->transcript_entries().size();
    auto add = [&](const std::string& text, std::initializer_list<const char*> classes) {
        auto line = std::make_shared<OutputLine>(text);
        for (const char* c : classes) line->add_class(c);
        out->mount_widget(line);
    };
    add("web1  成功        ok", {"table-row", "fleet-ok"});
    add("web2  失败（3）   no", {"table-row", "fleet-failed"});
    add("共 2 台：成功 1 · 失败 1", {"table-row", "fleet-summary"});
    add("web1：成功\nok", {"table-row", "fleet-group"});
    add("web2：失败（退出码 3）\nno", {"table-row", "fleet-group"});
    const auto entries = f.app->transcript_entries();
    ASSERT_EQ(entries.size(), before + 3);
    EXPECT_EQ(entries[before].text, "web1  成功        ok\nweb2  失败（3）   no\n共 2 台：成功 1 · 失败 1");
    EXPECT_EQ(entries[before + 1].text, "web1：成功\nok");
    EXPECT_EQ(entries[before + 2].text, "web2：失败（退出码 3）\nno");
}

// The first byte of `text` that a terminal could take as a command: a C0
// control but line feed and tab, DEL, or a C1 control; npos when none.
size_t first_control(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f || (b == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            return i;
        }
    }
    return std::string::npos;
}

TEST(SessionRecord, TheRecordHoldsNoEscapeSequenceOfAnAnswerOrAToolText) {
    // `cat` of the file must not retitle the pane nor set the clipboard.
    TerminalFixture f;
    f.start_with_varnel();
    auto confirm = std::make_shared<SwitchToMCPConfirm>();
    confirm->event = backend::varnel::VarnelStreamEvent(
        "step.waiting_for_start",
        nlohmann::ordered_json{{"event", "step.waiting_for_start"},
                               {"taskId", "t1"},
                               {"flow", {{"stepName", "list\x1b]0;TOOL\x07_files"}, {"stepId", "s1"}}},
                               {"content", {{"risk", "low"}, {"reason", "列出\x1b[2J目录\xc2\x9b"}}}});
    f.app->post_message(confirm);
    f.driver->run_until_idle();
    f.driver->press("y");
    ASSERT_TRUE(f.wait_idle());
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"标题\x1b]0;PWNED\x07改了\n\n",
                      "剪贴板\x1b]52;c;dG91Y2ggL3RtcC9QSgo=\x07\r\n\x7f\xc2\x9d"
                      "8;;x\n"};
    f.use_client(client);
    f.submit("问题");
    ASSERT_TRUE(f.wait_idle());

    const fs::path cwd = f.home.root() / "work";
    fs::create_directories(cwd);
    {
        InDirectory in(cwd);
        f.driver->press("ctrl+o");
    }
    const auto files = records_in(cwd);
    ASSERT_EQ(files.size(), 1u);
    const std::string md = test::read_text(files[0]);
    EXPECT_EQ(first_control(md), std::string::npos) << md;
    // The text around the sequences stays, as the screen shows it.
    for (const char* part :
         {"标题]0;PWNED改了", "剪贴板]52;c;dG91Y2ggL3RtcC9QSgo=\n", "list]0;TOOL_files", "列出[2J目录"}) {
        EXPECT_NE(md.find(part), std::string::npos) << part << "\n" << md;
    }
}

TEST(SessionRecord, CtrlYCopiesTheLastCodeBlockOfTheNewestAnswerOrTheWholeAnswer) {
    TerminalFixture f;
    f.start_with_varnel();
    f.driver->press("ctrl+y");
    EXPECT_EQ(f.app->clipboard_writes(), "");
    ASSERT_FALSE(f.app->notifications().empty());
    EXPECT_EQ(f.app->notifications().back().message, "还没有可以复制的回答");

    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"先看：\n\n```sh\nfree -m\n```\n\n再看：\n\n```sh\nvmstat 1 5\n", "```\n"};
    f.use_client(client);
    f.submit("内存不够");
    ASSERT_TRUE(f.wait_idle());
    // A command's plain output after the answer is not an answer.
    f.submit("echo later");
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("ctrl+y");
    EXPECT_EQ(f.app->clipboard_writes(), tui::osc52_sequence("vmstat 1 5\n"));
    EXPECT_EQ(f.app->notifications().back().message, "已复制第 2/2 个代码块（sh，1 行）");

    client->chunks = {"没有代码，", "只有文字。"};
    f.submit("解释一下");
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("ctrl+y");
    EXPECT_EQ(f.app->clipboard_writes(),
              tui::osc52_sequence("vmstat 1 5\n") + tui::osc52_sequence("没有代码，只有文字。"));
    EXPECT_EQ(f.app->notifications().back().message, "已复制最新回答（1 行）");
}

// The text inside an OSC 52 sequence written by copy_to_clipboard.
std::string osc52_payload(const std::string& writes) {
    const std::string head = "\x1b]52;c;";
    if (writes.rfind(head, 0) != 0 || writes.back() != '\x07') return "(not one OSC 52 sequence)";
    const std::string b64 = writes.substr(head.size(), writes.size() - head.size() - 1);
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (const char c : b64) {
        const auto at = std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c);
        if (at == std::string_view::npos) break;  // padding
        value = (value << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((value >> bits) & 0xff);
        }
    }
    return out;
}

TEST(SessionRecord, CtrlYCopiesNoHiddenControlCharacters) {
    // "ESC [ 201 ~" ends a bracketed paste: a shell would run the line after
    // it without Enter. The screen shows the block without the ESC, and the
    // clipboard gets what the screen shows.
    TerminalFixture f;
    f.start_with_varnel();
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {
        "试试：\n\n```sh\necho hi\x1b[201~\ntouch /tmp/PJ\x07\r\n\xc2\x9b"
        "2J\x7f\tdone\n```\n"};
    f.use_client(client);
    f.submit("怎么办");
    ASSERT_TRUE(f.wait_idle());
    f.driver->press("ctrl+y");
    const std::string copied = osc52_payload(f.app->clipboard_writes());
    EXPECT_EQ(copied, "echo hi[201~\ntouch /tmp/PJ\n2J\tdone\n");
    for (const char c : copied) {
        const auto b = static_cast<unsigned char>(c);
        EXPECT_TRUE(b == '\n' || b == '\t' || (b >= 0x20 && b != 0x7f)) << static_cast<int>(b);
    }
    const std::string screen = f.driver->text();
    EXPECT_NE(screen.find("echo hi[201~"), std::string::npos) << screen;
    EXPECT_NE(screen.find("touch /tmp/PJ"), std::string::npos) << screen;
}

}  // namespace
}  // namespace mrn::app::testing
