// SPDX-License-Identifier: Apache-2.0
// Interactive programs on the real terminal: mrn in tmux steps aside for
// them and comes back as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "fakes/openai_fake.h"
#include "support/temp_home.h"
#include "tmux_session.h"

namespace mrn::test {
namespace {

using namespace std::chrono_literals;

// mrn against a fake OpenAI-compatible service, its window up.
class InteractiveE2E : public ::testing::Test {
protected:
    void SetUp() override {
        openai.on_chat([](const fakes::RecordedRequest& r) {
            nlohmann::json body;
            try {
                body = nlohmann::json::parse(r.body);
            } catch (...) {}
            if (body.value("stream", false)) {
                return fakes::openai::chat_stream({"建议"});
            }
            return fakes::openai::chat_completion("ok");
        });
        nlohmann::ordered_json config = {
            {"backend", "openai"},
            {"openai", {{"base_url", openai.base_url()}, {"model", "test-model"}, {"api_key", "sk-test"}}},
            {"mirrane", {{"base_url", ""}, {"api_key", ""}, {"default_app", ""}}},
            {"log_level", "DEBUG"},
        };
        write_text(home.user_config(), config.dump(4));
        tmux = std::make_unique<TmuxSession>(home, 100, 30);
        ASSERT_TRUE(tmux->wait_text("输入命令或问题...")) << tmux->screen();
        window_modes = tmux->modes();
        ASSERT_EQ(window_modes.rfind("alt=1 cursor=0", 0), 0u) << window_modes;
    }

    // Waits until the window is back: its modes as at the start and `line`
    // (the status line of the run) on the screen.
    void expect_window_back(const std::string& line) {
        ASSERT_TRUE(tmux->wait_text(line)) << tmux->screen();
        EXPECT_TRUE(eventually([&] { return tmux->modes() == window_modes; })) << tmux->modes();
        const std::string s = tmux->screen();
        EXPECT_NE(s.find("输入命令或问题..."), std::string::npos) << s;  // input empty, nothing typed into it
        EXPECT_NE(s.find("^q  退出"), std::string::npos) << s;           // the footer painted again
    }

    TempHome home;
    fakes::FakeOpenAIServer openai;
    std::unique_ptr<TmuxSession> tmux;
    std::string window_modes;
};

TEST_F(InteractiveE2E, BangLineReadsFromTheTerminalThenTheWindowComesBack) {
    const auto script = home.root() / "ask.sh";
    write_text(script, "echo script-ready\nread line\necho \"script-got:$line\"\nread _\n");
    // A window resized while it is up: tmux then leaves a copy of the frame
    // on the main screen, which the program must not start below.
    tmux->resize(130, 34);
    ASSERT_TRUE(tmux->wait_for([](const std::string& s) {
        // The input box's border painted at the new width.
        const size_t border = s.find("╭");
        const size_t end = s.find('\n', border);
        size_t dashes = 0;
        for (size_t at = s.find("─", border); at < end; at = s.find("─", at + 1)) {
            ++dashes;
        }
        return border != std::string::npos && dashes >= 120;
    })) << tmux->screen();
    tmux->submit("!sh " + script.string());
    // The program has the terminal: the normal screen, a cursor, no mouse.
    ASSERT_TRUE(tmux->wait_text("script-ready")) << tmux->screen();
    EXPECT_EQ(tmux->modes(), "alt=0 cursor=1 mouse=0/0/0/0");
    EXPECT_EQ(row_of(tmux->screen(), "script-ready"), 0) << tmux->screen();
    tmux->type("hello there");
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_text("script-got:hello there")) << tmux->screen();
    tmux->keys({"Enter"});
    expect_window_back("[命令完成] 退出码: 0");
    const std::string s = tmux->screen();
    EXPECT_NE(s.find("> !sh " + script.string()), std::string::npos) << s;
    EXPECT_EQ(s.find("script-got"), std::string::npos) << s;  // its output stayed on the terminal
}

// The clock of the header (its first HH:MM:SS), or "".
std::string clock_of(const std::string& screen) {
    std::smatch m;
    const std::string header = screen.substr(0, screen.find('\n'));
    return std::regex_search(header, m, std::regex(R"(\d\d:\d\d:\d\d)")) ? m.str() : "";
}

// The window as it is drawn once its clock has ticked (a redraw of its own
// cells): the clock reads HH:MM:SS, the placeholder of the input shows once.
void expect_a_clean_frame(const TmuxSession& tmux) {
    const std::string first = clock_of(tmux.screen());
    EXPECT_TRUE(tmux.wait_for([&](const std::string& s) { return clock_of(s) != first; })) << tmux.screen();
    const std::string s = tmux.screen();
    const std::string header = s.substr(0, s.find('\n'));
    EXPECT_TRUE(std::regex_search(header, std::regex(R"((^|[^0-9])\d\d:\d\d:\d\d($|[^0-9:]))"))) << s;
    size_t placeholders = 0;
    for (size_t at = s.find("输入命令或问题..."); at != std::string::npos; at = s.find("输入命令或问题...", at + 1)) {
        ++placeholders;
    }
    EXPECT_EQ(placeholders, 1u) << s;
}

TEST_F(InteractiveE2E, ModesAProgramLeftBehindAreResetWhenTheWindowComesBack) {
    // Insert mode made the clock read "00:20:443" and the input repeat its
    // placeholder; a scroll region and origin mode scrambled the screen.
    const std::string clean = "insert=0 origin=0 region=0-29 wrap=1";
    ASSERT_EQ(tmux->screen_modes(), clean);
    tmux->submit("!printf '\\033[4h\\033[5;10r\\033[?6h\\033[?7l'");
    expect_window_back("[命令完成] 退出码: 0");
    EXPECT_EQ(tmux->screen_modes(), clean);
    expect_a_clean_frame(*tmux);
}

TEST(InteractiveStartE2E, AWindowOpenedInATerminalLeftInInsertModeIsDrawnWhole) {
    TempHome home;
    // The shell of the pane puts the terminal in insert mode, with a scroll
    // region and origin mode, then starts mrn.
    TmuxSession tmux(home, 100, 30, "", "sh -c 'printf \"\\033[4h\\033[5;10r\\033[?6h\"; exec \"$0\"'");
    ASSERT_TRUE(tmux.wait_text("输入命令或问题...")) << tmux.screen();
    EXPECT_EQ(tmux.screen_modes(), "insert=0 origin=0 region=0-29 wrap=1");
    expect_a_clean_frame(tmux);
}

TEST_F(InteractiveE2E, LessShowsTheFileAndQuitsBackToTheWindow) {
    const auto file = home.root() / "numbers.txt";
    std::string text;
    for (int i = 1; i <= 300; ++i) {
        text += "number-" + std::to_string(i) + "\n";
    }
    write_text(file, text);
    tmux->submit("less " + file.string());
    ASSERT_TRUE(tmux->wait_text("number-1\n")) << tmux->screen();
    EXPECT_EQ(tmux->screen().find("输入命令或问题..."), std::string::npos);
    tmux->keys({"q"});
    expect_window_back("[命令完成] 退出码: 0");
    EXPECT_EQ(tmux->screen().find("number-1"), std::string::npos) << tmux->screen();
}

// A pager at the end of a pipeline gets the terminal too, so the q that
// leaves it never lands in the input line.
TEST_F(InteractiveE2E, APipelineIntoAPagerGetsTheTerminal) {
    tmux->submit("seq 1 300 | sed 's/^/row-/' | less");
    ASSERT_TRUE(tmux->wait_text("row-1\n")) << tmux->screen();
    EXPECT_EQ(tmux->screen().find("输入命令或问题..."), std::string::npos);
    tmux->keys({"q"});
    expect_window_back("[命令完成] 退出码: 0");
    EXPECT_EQ(tmux->screen().find("row-1"), std::string::npos) << tmux->screen();
}

TEST_F(InteractiveE2E, CtrlCEndsTheProgramAndNotTheWindow) {
    tmux->submit("!cat");
    // cat runs once it copies a line: the terminal's echo and cat's copy.
    tmux->type("ping");
    tmux->keys({"Enter"});
    ASSERT_TRUE(tmux->wait_text("ping\nping\n")) << tmux->screen();
    const size_t questions = openai.chat_requests().size();
    tmux->keys({"C-c"});
    expect_window_back("[命令失败] 退出码: 130（SIGINT）");
    // mrn still answers.
    tmux->submit_accepted("echo still-here");
    EXPECT_TRUE(tmux->wait_text("still-here\n")) << tmux->screen();
    // No advice for a program whose output was on the terminal.
    EXPECT_EQ(openai.chat_requests().size(), questions);
}

}  // namespace
}  // namespace mrn::test
