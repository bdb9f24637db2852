// SPDX-License-Identifier: Apache-2.0
// The built mrn in tmux under the terminals and locales an administrator
// meets: TERM=dumb and TERM=linux, a locale that is not UTF-8, a window of
// 20x5.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/openai_fake.h"
#include "support/temp_home.h"
#include "tmux_session.h"

namespace mrn::test {
namespace {

using namespace std::chrono_literals;

// An OpenAI-compatible service that passes the start-up check.
void configure_openai(const TempHome& home, fakes::FakeOpenAIServer& server) {
    server.on_chat([](const fakes::RecordedRequest&) { return fakes::openai::chat_completion("ok"); });
    const nlohmann::ordered_json config = {
        {"backend", "openai"},
        {"openai", {{"base_url", server.base_url()}, {"model", "test-model"}, {"api_key", "sk-test"}}},
    };
    write_text(home.user_config(), config.dump(4));
}

TEST(ConventionsE2E, TermDumbGetsNoWindowButAClearMessageAndStatusOne) {
    for (const std::string args : {"", "--init"}) {
        SCOPED_TRACE(args.empty() ? "the window" : args);
        TempHome home;
        TmuxSession tmux(home, 100, 24, args, "TERM=dumb");
        ASSERT_TRUE(tmux.wait_text("MRN_EXIT=")) << tmux.screen();
        const std::string screen = tmux.screen();
        EXPECT_NE(screen.find("MRN_EXIT=1"), std::string::npos) << screen;
        EXPECT_NE(screen.find("mrn: 错误: "), std::string::npos) << screen;
        EXPECT_NE(screen.find("TERM=dumb 无法显示全屏窗口"), std::string::npos) << screen;
        // Never switched to the alternate screen nor asked for the mouse.
        EXPECT_EQ(tmux.modes(), "alt=0 cursor=1 mouse=0/0/0/0");
    }
}

TEST(ConventionsE2E, TheLinuxConsoleGetsNoSynchronizedOutput) {
    // The same frames on an xterm carry DEC 2026: the check can see it.
    for (const std::string term : {"xterm-256color", "linux"}) {
        SCOPED_TRACE(term);
        TempHome home;
        fakes::FakeOpenAIServer openai;
        configure_openai(home, openai);
        TmuxSession tmux(home, 80, 24, "", "TERM=" + term);
        ASSERT_TRUE(tmux.wait_text("输入命令或问题")) << tmux.screen();
        const std::string raw = (home.root() / "pane.raw").string();
        tmux.pipe_output(raw);
        tmux.submit("echo 同步输出");
        ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();
        ASSERT_TRUE(eventually([&] { return read_text(raw).find("同步输出") != std::string::npos; }));
        const std::string written = read_text(raw);
        EXPECT_EQ(written.find("\x1b[?2026h") != std::string::npos, term != "linux") << term;
        EXPECT_EQ(written.find("\x1b]8;"), std::string::npos);
    }
}

TEST(ConventionsE2E, ALocaleThatIsNotUtf8StillDrawsTheWindowAndTheMessages) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    configure_openai(home, openai);
    {
        TmuxSession tmux(home, 80, 24, "", "LANG=C LC_ALL=C");
        ASSERT_TRUE(tmux.wait_text("输入命令或问题")) << tmux.screen();
        tmux.submit("echo 你好世界");
        ASSERT_TRUE(tmux.wait_text("[命令完成] 退出码: 0")) << tmux.screen();
        const std::string screen = tmux.screen();
        EXPECT_NE(screen.find("> echo 你好世界"), std::string::npos) << screen;
        EXPECT_NE(screen.find("\n 你好世界"), std::string::npos) << screen;
        EXPECT_NE(screen.find("╭"), std::string::npos) << screen;  // the input box's border
    }
    {
        TmuxSession tmux(home, 100, 24, "--help", "LANG=C LC_ALL=C");
        ASSERT_TRUE(tmux.wait_text("MRN_EXIT=0")) << tmux.screen();
        EXPECT_NE(tmux.screen().find("显示最新的日志内容"), std::string::npos) << tmux.screen();
    }
}

TEST(ConventionsE2E, AWindowOfTwentyByFiveShowsTheInputLineAndOutput) {
    TempHome home;
    fakes::FakeOpenAIServer openai;
    configure_openai(home, openai);
    TmuxSession tmux(home, 20, 5);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题")) << tmux.screen();
    tmux.submit("echo 小窗");
    // The newest row of output stands above the input box.
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return row_of(s, "码: 0") == 0; })) << tmux.screen();
    EXPECT_EQ(row_of(tmux.screen(), "输入命令或问题"), 2) << tmux.screen();

    tmux.resize(19, 5);
    // Centred: the middle row, a few columns in.
    ASSERT_TRUE(tmux.wait_for([](const std::string& s) { return row_of(s, "     窗口太小") == 2; })) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("输入命令或问题"), std::string::npos) << tmux.screen();
    tmux.resize(20, 5);
    ASSERT_TRUE(tmux.wait_text("输入命令或问题")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("窗口太小"), std::string::npos) << tmux.screen();
}

}  // namespace
}  // namespace mrn::test
