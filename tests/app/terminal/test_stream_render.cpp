// SPDX-License-Identifier: Apache-2.0
// Where the chunks of a stream land, and the stream's limits.
#include <gtest/gtest.h>

#include "app/terminal/reply_stream.h"
#include "backend/varnel/mcp_helpers.h"
#include "core/async.h"
#include "terminal_fixture.h"
#include "tui/text/width.h"

namespace mrn::app::testing {
namespace {

using backend::varnel::create_mcp_tag;
using backend::varnel::MCPMessageTemplates;

// Feeds chunks of text to a ReplyStream over a headless application, lets the driver run until
// idle, and compares the resulting output lines, and in places the screen cells, with what is
// expected. The small builders below set the flags that decide where a chunk lands: plain output,
// standard error, Markdown answer or tool progress. Progress tracking sits in the application's
// stream view and outlasts a single stream, so table-driven tests reset the conversation before a
// case. Later tests cover trimming of long output, failing commands, time limits on the
// application's clock and the cutting of rows at the window's edge.
struct Chunk {
    std::string content;
    bool llm;
    bool err = false;
    bool tool = false;  // a tool's status from the framework
};

// Leaves err and tool at their false defaults, so even text that starts with a tool tag goes in as
// ordinary command output.
Chunk plain(std::string s) { return {std::move(s), false}; }
Chunk err(std::string s) { return {std::move(s), false, true}; }
Chunk md(std::string s) { return {std::move(s), true}; }
// The tag alone does not make a progress line; the tool flag set here does. The same tagged text
// sent through plain() or md() stays literal text.
Chunk tool_first(const std::string& tool, std::string text) {
    return {create_mcp_tag(tool) + text, false, false, true};
}
// Differs from tool_first in the second argument of create_mcp_tag, which marks the message as a
// replacement for the tool's earlier one.
Chunk tool_again(const std::string& tool, std::string text) {
    return {create_mcp_tag(tool, true) + text, false, false, true};
}

// Status texts without their tags, as the progress lines show them.
std::string init_text(const std::string& tool) {
    // The tagged string is a temporary that lives until the end of this statement. Copying the
    // extracted text into a std::string here keeps the result valid even if the extraction returns
    // a view into it.
    return std::string(
        backend::varnel::extract_mcp_tag(create_mcp_tag(tool) + MCPMessageTemplates::init_message(tool)).second);
}
std::string input_text(const std::string& tool) {
    return std::string(
        backend::varnel::extract_mcp_tag(create_mcp_tag(tool) + MCPMessageTemplates::input_message(tool)).second);
}
std::string output_text(const std::string& tool) {
    return std::string(
        backend::varnel::extract_mcp_tag(create_mcp_tag(tool) + MCPMessageTemplates::output_message(tool)).second);
}

// One conversation: the chunks to send, the lines expected from top to bottom, and the tools whose
// progress lines are still tracked once the stream has ended.
struct PlacementCase {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<Shown> expected;
    std::vector<std::string> tracked_tools;
};

class StreamRender : public ::testing::Test {
protected:
    void SetUp() override { f.start_with_varnel(); }
    void render(const std::vector<Chunk>& chunks) {
        // One stream per call, so two calls act as two replies. Lines and tracked tools live in
        // the application and are still there for the next call.
        ReplyStream stream(f.app->stream_view(), {});
        for (const auto& c : chunks) {
            stream.show(c.content, c.llm, c.err, c.tool);
        }
        // The driver must settle before lines or screen are read. The stream is still alive at
        // this point and is destroyed on return.
        f.driver->run_until_idle();
    }
    // Per output line: "err" for standard error, "out" for other plain
    // lines, "md" for the rest; "+" when the next part follows without a gap.
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& child : f.app->output_container()->children()) {
            // The Markdown check comes first, so the standard error class is looked at just for
            // children that are not Markdown lines.
            std::string kind = dynamic_cast<MarkdownOutputLine*>(child.get()) ? "md"
                               : child->has_class(STDERR_CLASS)               ? "err"
                                                                              : "out";
            out.push_back(kind + (child->has_class(CONTINUED_CLASS) ? "+" : ""));
        }
        return out;
    }
    std::vector<std::string> tracked() {
        std::vector<std::string> out;
        // Names come out in the order progress_lines() yields them, and the comparisons depend on
        // that order: the case with two tools expects a before b.
        for (const auto& [tool, line] : f.app->stream_view().progress_lines()) out.push_back(tool);
        return out;
    }
    // GoogleTest builds a new fixture object for each test, so nothing carries over between tests;
    // within a test, cases are separated by action_reset_conversation.
    TerminalFixture f;
};

TEST_F(StreamRender, ChunksLandInPlainMarkdownAndProgressLines) {
    const std::string init_ls = MCPMessageTemplates::init_message("ls");
    const std::string input_ls = MCPMessageTemplates::input_message("ls");
    const std::string output_ls = MCPMessageTemplates::output_message("ls");
    // Two cases are easy to confuse. Plain text inside an answer ends its line, so A, x, B shows
    // A, x, AB: the new line repeats the text so far. A progress line does not, so A, status, B
    // leaves AB above the status. A final tool message rewrites its line and stops the tracking,
    // which is why the init message after it opens a second progress line.
    const std::vector<PlacementCase> cases = {
        {"command output and its status grow one plain line",
         {plain("a\n"), plain("b\n"), plain("\n[命令完成] 退出码: 0")},
         {{"plain", "a\nb\n\n[命令完成] 退出码: 0"}},
         {}},
        {"advice after a failed command starts a Markdown line below",
         {plain("oops\n"), plain("[命令失败] 退出码: 1"), md("试试"), md(" **这个**")},
         {{"plain", "oops\n[命令失败] 退出码: 1"}, {"md", "试试 **这个**"}},
         {}},
        {"an answer grows one Markdown line",
         {md("# 标题\n"), md("\n正文"), md("继续")},
         {{"md", "# 标题\n\n正文继续"}},
         {}},
        {"plain text inside an answer: the answer goes on in a new line with all its text",
         {md("A"), plain("x"), md("B")},
         {{"md", "A"}, {"plain", "x"}, {"md", "AB"}},
         {}},
        {"a stream that begins with progress starts its answer below",
         {tool_first("ls", init_ls), md("答案")},
         {{"progress", init_text("ls")}, {"md", "答案"}},
         {"ls"}},
        {"answer text after a progress line keeps growing the answer above it",
         {md("A"), tool_first("ls", init_ls), md("B")},
         {{"md", "AB"}, {"progress", init_text("ls")}},
         {"ls"}},
        {"later messages of a tool rewrite its line; a final one ends its tracking",
         {tool_first("ls", init_ls), tool_again("ls", input_ls), tool_first("ls", output_ls),
          tool_first("ls", init_ls)},
         {{"progress", output_text("ls")}, {"progress", init_text("ls")}},
         {"ls"}},
        {"a replace message rewrites the tracked line",
         {tool_first("ls", init_ls), tool_again("ls", input_ls)},
         {{"progress", input_text("ls")}},
         {"ls"}},
        {"a final message for an untracked tool adds an untracked line",
         {tool_again("cat", MCPMessageTemplates::output_message("cat"))},
         {{"progress", output_text("cat")}},
         {}},
        {"tools are tracked apart",
         {tool_first("a", MCPMessageTemplates::init_message("a")),
          tool_first("b", MCPMessageTemplates::init_message("b")),
          tool_again("a", MCPMessageTemplates::input_message("a"))},
         {{"progress", input_text("a")}, {"progress", init_text("b")}},
         {"a", "b"}},
        {"status words without a tag stay in the answer",
         {md("工具 ls "), md("执行完成")},
         {{"md", "工具 ls 执行完成"}},
         {}},
        {"tags in command output or another backend's answer are only text",
         {plain(create_mcp_tag("ls") + init_ls + "\n"), plain(create_mcp_tag("ls", true) + "✅ 执行完成\n"),
          md(create_mcp_tag("x") + "执行完成")},
         {{"plain", create_mcp_tag("ls") + init_ls + "\n" + create_mcp_tag("ls", true) + "✅ 执行完成\n"},
          {"md", create_mcp_tag("x") + "执行完成"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset, lines and tracked tools left by the previous case would be counted in
        // this one.
        f.app->action_reset_conversation();
        render(c.chunks);
        EXPECT_EQ(shown_lines(*f.app), c.expected);
        // Checked apart from the lines because a finished and an unfinished progress line look
        // alike there: both are shown as "progress".
        EXPECT_EQ(tracked(), c.tracked_tools);
    }
}

TEST_F(StreamRender, StandardErrorGetsLinesOfItsOwnInArrivalOrder) {
    struct Case {
        const char* name;
        std::vector<Chunk> chunks;
        std::vector<Shown> expected;
        std::vector<std::string> kinds;
    };
    // A change between standard output and standard error starts a new part. A part that is
    // followed by another plain part gives up its last newline, since the next part starts on its
    // own row anyway: "a\n", "b\n" then an error becomes "a\nb" with "out+". The last part keeps
    // its newline, as "only\n" shows, and a part followed by Markdown gets no "+".
    const std::vector<Case> cases = {
        {"a failing command: what it said, then its status line",
         {err("ls: /x: 没有那个文件\n"), plain("[命令失败] 退出码: 2"), md("建议")},
         {{"plain", "ls: /x: 没有那个文件"}, {"plain", "[命令失败] 退出码: 2"}, {"md", "建议"}},
         {"err+", "out", "md"}},
        {"streams taking turns: one line each turn, no empty row between",
         {plain("a\n"), plain("b\n"), err("e1\n"), err("e2\n"), plain("c\n"), plain("\n[命令完成] 退出码: 0")},
         {{"plain", "a\nb"}, {"plain", "e1\ne2"}, {"plain", "c\n\n[命令完成] 退出码: 0"}},
         {"out+", "err+", "out"}},
        {"a half line keeps what came",
         {plain("50%"), err("warn\n"), plain(" 100%\n")},
         {{"plain", "50%"}, {"plain", "warn"}, {"plain", " 100%\n"}},
         {"out+", "err+", "out"}},
        {"standard error only", {err("only\n")}, {{"plain", "only\n"}}, {"err"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.app->action_reset_conversation();
        render(c.chunks);
        EXPECT_EQ(shown_lines(*f.app), c.expected);
        EXPECT_EQ(kinds(), c.kinds);
    }
    // On screen: rows in order, standard error dimmed in the error colour,
    // nothing between the parts.
    f.app->action_reset_conversation();
    // Three parts of one row each, so their rows must be directly adjacent; a kept newline or a
    // margin between parts would push y2 or y3 further down.
    render({plain("out-1\n"), err("err-1\n"), plain("out-2\n")});
    const auto [x1, y1] = f.driver->find_text("out-1");
    const auto [x2, y2] = f.driver->find_text("err-1");
    const auto [x3, y3] = f.driver->find_text("out-2");
    // Stops here if the first part is not on screen, because the coordinates found are used below
    // to read cells.
    ASSERT_GE(y1, 0) << f.driver->text();
    EXPECT_EQ(y2, y1 + 1);
    EXPECT_EQ(y3, y2 + 1);
    const auto& error_cell = f.driver->cell(x2, y2);
    EXPECT_TRUE(error_cell.style.attrs & tui::kDim);
    EXPECT_EQ(error_cell.style.fg, tui::parse_color(f.app->stylesheet().variable(true, "error")));
    // The counterpart to the check above: ordinary output in the same conversation must not be
    // dimmed.
    EXPECT_FALSE(f.driver->cell(x1, y1).style.attrs & tui::kDim);
}

TEST_F(StreamRender, StreamsTakingTurnsForeverKeepTheNewestParts) {
    std::vector<Chunk> chunks;
    // Ten parts past the cut point, so the trimming happens and the stream then goes on growing.
    // With a made-up limit of 100 and cut point of 110, n is 120: part 111 triggers the trim, 11
    // parts go and 100 stay, and the nine that follow make 109.
    const size_t n = output_cut_point(MAX_OUTPUT_PARTS) + 10;
    for (size_t i = 0; i < n; ++i) {
        // Alternating the two kinds makes each chunk a part of its own; two neighbours of the same
        // kind would merge into one.
        chunks.push_back(i % 2 ? err("e" + std::to_string(i) + "\n") : plain("o" + std::to_string(i) + "\n"));
    }
    render(chunks);
    const auto lines = shown_lines(*f.app);
    // One part past the cut point, the oldest go down to the limit; the
    // rest stay below a line that counts the lines that went.
    const size_t dropped = output_cut_point(MAX_OUTPUT_PARTS) + 1 - MAX_OUTPUT_PARTS;
    // The extra one is the line that counts what was dropped. In the example above, 120 - 11 + 1 =
    // 110.
    ASSERT_EQ(lines.size(), n - dropped + 1);
    // Parts and text lines can be counted alike here because each part holds exactly one line.
    EXPECT_EQ(lines.front().second, "… " + std::to_string(dropped) + " 行已省略");
    // Numbering starts at 0, so the first part that stays carries the number of parts dropped; its
    // letter follows from whether that number is odd.
    EXPECT_EQ(lines[1].second, (dropped % 2 ? "e" : "o") + std::to_string(dropped));
    // Expects the last index to be odd, so n and with it the cut point must be even. The newline
    // is still there because no part follows.
    EXPECT_EQ(lines.back().second, "e" + std::to_string(n - 1) + "\n");
}

TEST_F(StreamRender, ALongOutputInPartsKeepsItsNewestLines) {
    // 120,001 lines in three parts: past the cut point, the oldest part
    // loses its oldest lines, and exactly the newest MAX_OUTPUT_LINES stay.
    auto numbered = [](size_t from, size_t count) {
        std::string text;
        // Numbers run from "from" to from + count - 1, each with its newline, so a piece of the
        // output can be rebuilt from its range alone.
        for (size_t i = from; i < from + count; ++i) text += std::to_string(i) + "\n";
        return text;
    };
    render({plain(numbered(0, 60000)), err("e\n"), plain(numbered(60000, 60000))});
    const auto lines = shown_lines(*f.app);
    // The counting line and the three parts. This holds as long as fewer than 60,000 lines are
    // dropped; otherwise the first part would be gone entirely.
    ASSERT_EQ(lines.size(), 4u);
    const size_t total = 120001;
    const size_t dropped = total - MAX_OUTPUT_LINES;
    EXPECT_EQ(lines[0].second, "… " + std::to_string(dropped) + " 行已省略");
    // The first part restarts at the number of lines dropped, and its final newline is cut off
    // because another part follows it.
    EXPECT_EQ(lines[1].second,
              numbered(dropped, 60000 - dropped).substr(0, numbered(dropped, 60000 - dropped).size() - 1));
    EXPECT_EQ(lines[2].second, "e");
    EXPECT_EQ(lines[3].second, numbered(60000, 60000));
}

TEST_F(StreamRender, AFailedCommandShowsWhatItSaidWhenTheModelIsDown) {
    // The model cannot be reached: asking it fails before any answer.
    auto client = std::make_shared<ScriptedClient>();
    client->chunks = {"never shown"};
    // Thrown before the first chunk is delivered, so the text in chunks must not reach the screen.
    client->before_chunk = [](size_t) { throw std::runtime_error("Connection refused by 127.0.0.1"); };
    f.use_client(client);
    f.submit("ls /definitely/not/here");
    ASSERT_TRUE(f.wait_idle());
    const auto lines = shown_lines(*f.app);
    // Echoed command, error text, status, and at least one more line after the failed model
    // request, whose wording is not checked.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], (Shown{"plain", "> ls /definitely/not/here"}));
    // rfind with position 0 tests for a prefix. The rest of the message depends on the system's ls
    // and its language, so just the prefix and the path are checked.
    EXPECT_EQ(lines[1].second.rfind("ls: ", 0), 0u) << lines[1].second;
    EXPECT_NE(lines[1].second.find("/definitely/not/here"), std::string::npos);
    EXPECT_EQ(lines[2], (Shown{"plain", "[命令失败] 退出码: 2"}));
    // kinds() and shown_lines() have one entry per output line, so index 1 is the error text
    // again; the "+" shows that the status follows without a gap.
    EXPECT_EQ(kinds()[1], "err+");
    EXPECT_NE(f.driver->text().find("ls: "), std::string::npos);
    EXPECT_EQ(f.driver->text().find("never shown"), std::string::npos);
    // A failing model request must still end the busy state, or the next input would meet an
    // application that looks occupied.
    EXPECT_FALSE(f.app->busy());
}

TEST_F(StreamRender, AnInteractiveProgramWithoutATerminalIsToldNotRun) {
    // The headless window has no terminal to lend.
    f.submit("!cat");
    ASSERT_TRUE(f.wait_idle());
    // The echoed input and the failure message are all there is: no output and no exit status,
    // since the program was not started.
    EXPECT_EQ(
        shown_lines(*f.app),
        (std::vector<Shown>{{"plain", "> !cat"}, {"plain", "[命令启动失败] 没有可用的终端，无法运行交互式程序"}}));
    EXPECT_FALSE(f.app->busy());
}

TEST_F(StreamRender, ToolLeftUnfinishedIsRewrittenByALaterStream) {
    // The tool gets no final message, so its line is still tracked when this first stream ends.
    render({tool_first("ls", MCPMessageTemplates::init_message("ls")), md("第一个回答")});
    // The replacement goes back to the line at the top, while the answer opens a new line rather
    // than growing the first stream's answer.
    render({md("第二个回答"), tool_again("ls", MCPMessageTemplates::input_message("ls"))});
    EXPECT_EQ(shown_lines(*f.app),
              (std::vector<Shown>{{"progress", input_text("ls")}, {"md", "第一个回答"}, {"md", "第二个回答"}}));
}

TEST_F(StreamRender, GrowingAnswerShowsWhatAWholeRenderShows) {
    const std::string answer =
        "# 标题\n\n一段文字，**加粗**。\n\n```python\nprint('x')\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- 一\n- "
        "二\n";
    std::vector<Chunk> chunks;
    // Cuts the answer into chunks of at least three bytes that end on UTF-8 character boundaries.
    // For "# 标题", three bytes would end inside 标, so n grows to 5 and the first chunk is "# 标".
    for (size_t i = 0; i < answer.size(); i += 3) {
        size_t n = 3;
        while (i + n < answer.size() && (static_cast<unsigned char>(answer[i + n]) & 0xC0) == 0x80) ++n;
        chunks.push_back(md(answer.substr(i, n)));
        // The loop header adds 3 on its own; adding n - 3 here makes the full step n. With n = 5
        // that is 2 + 3, and the next chunk starts at byte 5.
        i += n - 3;
    }
    render(chunks);
    // Taken before the reset, which clears the streamed answer from the screen.
    const std::string streamed = f.driver->text();
    f.app->action_reset_conversation();
    render({md(answer)});
    EXPECT_EQ(f.driver->text(), streamed);
    EXPECT_EQ(shown_lines(*f.app), (std::vector<Shown>{{"md", answer}}));
}

TEST_F(StreamRender, CodeColoursFollowTheTheme) {
    // An answer and a progress line, each with highlighted code.
    render({md("```python\ndef answer():\n    return 1\n```\n"),
            tool_first("py", "```python\ndef progress():\n    pass\n```\n" +
                                 std::string(MCPMessageTemplates::INIT_INDICATOR))});
    // The init indicator at the end of the second text is what makes it a tracked progress
    // message; this confirms that the code above it did not prevent that.
    ASSERT_EQ(f.app->stream_view().progress_lines().size(), 1u);
    // Reads the colour of the "d" in "def". The two function names differ, so the answer and the
    // progress line can be found separately.
    auto keyword_colour = [&](const std::string& name) {
        auto [x, y] = f.driver->find_text("def " + name);
        EXPECT_GE(x, 0) << f.driver->text();
        return f.driver->cell(x, y).style.fg;
    };
    const auto dark_answer = keyword_colour("answer");
    const auto dark_progress = keyword_colour("progress");
    f.app->set_dark(false);
    f.driver->run_until_idle();
    // Nothing is sent again after the switch, so lines that are already shown have to be coloured
    // anew.
    EXPECT_NE(keyword_colour("answer"), dark_answer);
    EXPECT_NE(keyword_colour("progress"), dark_progress);
    f.app->set_dark(true);
    f.driver->run_until_idle();
    // Switching back must give the first colour again, not merely another one.
    EXPECT_EQ(keyword_colour("answer"), dark_answer);
}

TEST_F(StreamRender, HostileTextNeverReachesTheTerminalRaw) {
    // Escape sequences, invalid UTF-8, markup and half a code block from a
    // child or a server are shown as text, never interpreted.
    render({plain("\x1b]0;title\x07\x1b[31mred\xff\xfe [bold]x[/]\n"), md("```py\n\x1b[2Jprint(1)"), plain("\x1b[H"),
            md("\n[link=x]y[/link] \xc3")});
    const std::string screen = f.driver->text();
    // The screen text is compared with raw control bytes, while the words around them must
    // survive: the input is made harmless to display, not discarded.
    EXPECT_EQ(screen.find('\x1b'), std::string::npos);
    EXPECT_EQ(screen.find('\x07'), std::string::npos);
    EXPECT_NE(screen.find("red"), std::string::npos);
    EXPECT_NE(screen.find("[bold]x[/]"), std::string::npos);
    EXPECT_NE(screen.find("print(1)"), std::string::npos);
    // What arrived is kept as it came.
    const auto lines = shown_lines(*f.app);
    // Plain, Markdown, plain, Markdown: the second plain chunk splits the answer, so the last line
    // carries the answer from its beginning.
    ASSERT_EQ(lines.size(), 4u);
    // The stored text still has the escape byte and the lone lead byte 0xC3 at its end; the
    // filtering affects what is drawn, not what is kept.
    EXPECT_EQ(lines[3].second, "```py\n\x1b[2Jprint(1)\n[link=x]y[/link] \xc3");
}

TEST_F(StreamRender, OutputLineShowsBracketsLiterally) {
    render({plain("[bold]x[/] [已中断]\n[命令完成] 退出码: 0")});
    EXPECT_NE(f.driver->text().find("[bold]x[/] [已中断]"), std::string::npos);
    EXPECT_NE(f.driver->text().find("[命令完成] 退出码: 0"), std::string::npos);
}

TEST_F(StreamRender, TimeLimitsAreNoticedWhenAChunkArrives) {
    // Times on the application's clock, which the headless driver moves.
    struct LimitCase {
        const char* name;
        std::vector<std::pair<std::chrono::seconds, bool>> chunks;  // (wait before it, blank)
        const char* message;                                        // nullptr: no stop
    };
    using std::chrono::seconds;
    // Six waits of 290 s make 1740 s without reaching 300 s of quiet, so the total alone decides:
    // 61 s more gives 1801 and stops, 60 s gives exactly 1800 and does not. The quiet limit stops
    // a stream when a blank chunk arrives; a text chunk after 400 s passes and restarts the count.
    const std::vector<LimitCase> cases = {
        {"within both limits", {{seconds(299), false}}, nullptr},
        {"a steady stream past 1800 s",
         {{seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(61), false}},
         "请求超时，已停止处理"},
        {"exactly 1800 s is still fine",
         {{seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(290), false},
          {seconds(60), true}},
         nullptr},
        {"a blank chunk after over 300 s of quiet",
         {{seconds(100), false}, {seconds(301), true}},
         "长时间无响应，已停止处理"},
        {"a text chunk after the quiet renews it", {{seconds(100), false}, {seconds(400), false}}, nullptr},
        {"the first chunk, blank, after 300 s", {{seconds(301), true}}, "长时间无响应，已停止处理"},
        {"nothing arrives: no stop", {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.app->action_reset_conversation();
        // Created before the first wait, so quiet time counts from the start of the stream. That
        // is why a blank first chunk after 301 s already stops it.
        ReplyStream stream(f.app->stream_view(), {});
        bool stopped = false;
        for (const auto& [wait, blank] : c.chunks) {
            f.driver->advance(wait);
            stopped = stream.arrived(blank);
            // A stopped stream gets no more chunks, and breaking here also keeps the result from
            // being overwritten by a later call.
            if (stopped) break;
        }
        f.driver->run_until_idle();
        EXPECT_EQ(stopped, c.message != nullptr);
        if (c.message) {
            EXPECT_EQ(shown_lines(*f.app), (std::vector<Shown>{{"plain", c.message}}));
        } else {
            // arrived() checks the times but shows no chunk text, so without a stop the
            // conversation stays empty.
            EXPECT_TRUE(shown_lines(*f.app).empty());
        }
    }
}

// A client that waits after its first chunk until the test lets it go on.
class PausingClient : public ScriptedClient {
public:
    asio::awaitable<void> get_llm_response(std::string prompt, backend::TextSink sink) override;
    // Made on the loop of the stream, so that it goes with the stream.
    std::shared_ptr<core::Event> resume;
};

asio::awaitable<void> PausingClient::get_llm_response(std::string, backend::TextSink sink) {
    backend::StreamChunk first{"早", true};
    co_await sink(std::move(first));
    // The local pointer keeps the event alive in the coroutine's frame while it waits, whatever
    // the test does with the member.
    auto resumed = std::make_shared<core::Event>(co_await asio::this_coro::executor);
    // Doubles as the signal to the test: it is set after the first chunk has gone through the
    // sink, so a non-null value means that chunk was delivered.
    resume = resumed;
    co_await resumed->wait();
    // The blank chunk comes first because it is the one that triggers the quiet limit; the text
    // after it would show if the stream went on.
    for (const char* text : {"  ", "晚"}) {
        backend::StreamChunk chunk{text, true};
        co_await sink(std::move(chunk));
    }
}

TEST_F(StreamRender, StreamStopsAtTheLimitWithoutShowingTheLateChunk) {
    auto client = std::make_shared<PausingClient>();
    f.use_client(client);
    f.submit("你好呀");
    ASSERT_TRUE(f.driver->run_until([&] { return client->resume != nullptr; }, std::chrono::seconds(20)));
    // The blank chunk comes 301 s after the first; the last never shows.
    f.driver->advance(std::chrono::seconds(301));
    // Must follow the advance: woken earlier, the client would send its blank chunk with no quiet
    // time behind it.
    client->resume->notify();
    ASSERT_TRUE(f.wait_idle());
    // Gives up the client's share of the event while its loop still exists, since the client
    // itself may live longer.
    client->resume.reset();
    EXPECT_EQ(shown_lines(*f.app),
              (std::vector<Shown>{{"plain", "> 你好呀"}, {"md", "早"}, {"plain", "长时间无响应，已停止处理"}}));
    EXPECT_FALSE(f.app->busy());
}

// A host's result row of a fleet run is one row: cut at the window's edge,
// it ends with an ellipsis (counted in cells, wide characters included).
TEST_F(StreamRender, AFleetRowCutAtTheEdgeEndsWithAnEllipsis) {
    const std::string cut_ascii = "web1      成功        05:38:27 up  4:28,  0 user,  load average: 0.67, 2.78, 3.01";
    const std::string cut_wide = "db2       失败（3）   磁盘空间不足，无法写入日志文件，请清理后重试";
    const std::string whole = "web2      成功        ok";
    // An even and an odd width make a two-cell character meet the edge in both ways. The wide row
    // has 22 cells before its message: in a view of 40 cells, eight characters and the ellipsis
    // fill 39, and in one of 41, nine fill all 41.
    for (const int width : {40, 41}) {
        SCOPED_TRACE(width);
        f.driver->resize({width, 20});
        ReplyStream stream(f.app->stream_view(), {});
        // The first four bytes differ between the rows and are used again below to find each one
        // on screen.
        for (const auto* row : {&cut_ascii, &cut_wide, &whole}) stream.show_row(row->substr(0, 4), *row, "fleet-ok");
        f.driver->run_until_idle();
        const tui::Rect view = f.app->output_container()->viewport();
        for (const auto* row : {&cut_ascii, &cut_wide, &whole}) {
            const int y = f.driver->find_text(row->substr(0, 4)).second;
            ASSERT_GE(y, 0) << f.driver->text();
            std::string shown;
            // Joins the row cell by cell. The prefix check below relies on a wide character giving
            // its text once, although it covers two cells.
            for (int x = view.x; x < view.right(); ++x) shown += f.driver->cell(x, y).text;
            // Drops the blank cells to the right. For a row of blanks find_last_not_of returns
            // npos, and npos + 1 wraps to 0, so the whole string is erased.
            shown.erase(shown.find_last_not_of(' ') + 1);
            EXPECT_LE(tui::display_width(shown), view.width) << shown;
            // Compares addresses, not contents, to pick out the row that fits and must appear
            // unchanged, without an ellipsis.
            if (row == &whole) {
                EXPECT_EQ(shown, whole);
                continue;
            }
            ASSERT_TRUE(shown.ends_with("…")) << f.driver->text();
            // Sizes are in bytes here, and the ellipsis takes several in UTF-8, so its own length
            // is subtracted rather than 1.
            const std::string kept = shown.substr(0, shown.size() - std::string("…").size());
            EXPECT_TRUE(row->starts_with(kept)) << shown;
            // The ellipsis stands in the last cell or, after a wide
            // character that did not fit, the one before.
            EXPECT_GE(tui::display_width(shown), view.width - 1) << shown;
        }
        // Clears the rows before the next width, where find_text could otherwise come upon the old
        // ones with the same beginnings.
        f.app->output_container()->remove_children();
    }
}

}  // namespace
}  // namespace mrn::app::testing
