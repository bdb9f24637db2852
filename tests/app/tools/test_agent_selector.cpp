// SPDX-License-Identifier: Apache-2.0
// The agent selector: the list from a fake framework, the current entry,
// the window's keys, what is stored and printed, and the wrong backend
// through the built binary.
#include <gtest/gtest.h>

#include <sstream>

#include "app/agent_selector/agent_selector.h"
#include "config/manager.h"
#include "fakes/varnel_fake.h"
#include "log/manager.h"
#include "support/async_run.h"
#include "support/run_process.h"
#include "support/temp_home.h"
#include "tui/testing/headless.h"

namespace mrn::app::agent_selector {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Tests the agent selector on three levels: its functions against a fake framework server, its
// window on a headless driver, and the built binary as a child process. What ties them together is
// the user configuration in a temporary home. The fixture writes it through one manager, and later
// managers or the child read it back from there. Tests of the list therefore store the server's
// address first and ask for the list afterwards.
Json agent(const std::string& id, const std::string& name) {
    return {{"appId", id}, {"name", name}, {"published", true}};
}

class AgentSelector : public ::testing::Test {
protected:
    // The manager lives just for this call. The settings reach later managers and the child
    // process through the stored configuration, not through shared memory. An empty default app
    // stands for the default entry.
    void use_framework(const std::string& url, const std::string& default_app = "") {
        config::ConfigManager manager;
        manager.update([&](config::ConfigModel& data) {
            data.backend = config::Backend::MIRRANE;
            data.mirrane.base_url = url;
            data.mirrane.default_app = default_app;
        });
    }
    // Uses a new manager, so it sees what was stored last, and drives the io context until the
    // asynchronous request has finished.
    std::vector<AgentEntry> list() {
        config::ConfigManager manager;
        return test::run_until_done(io, get_agent_list(manager, log::get_logger("test")));
    }

    test::TempHome home;
    asio::io_context io;
};

TEST_F(AgentSelector, TheListHasTheDefaultEntryFirstAndTheCursorOnTheStoredAgent) {
    fakes::FakeVarnelServer framework;
    // The third agent has no id and must be dropped: its id would equal that of the default entry,
    // which is empty too. Four agents sent therefore give the default entry and three others.
    framework.set_agents({agent("a", "运维助手"), agent("b", "网络助手"), agent("", "无标识"), agent("c", "文档助手")});
    use_framework(framework.base_url(), "b");
    const auto agents = list();
    EXPECT_EQ(agents,
              (std::vector<AgentEntry>{{"", "智能问答"}, {"a", "运维助手"}, {"b", "网络助手"}, {"c", "文档助手"}}));
    config::ConfigManager manager;
    EXPECT_EQ(get_current_agent(manager, agents), AgentEntry("b", "网络助手"));
    // An agent that is no longer published: the default entry.
    manager.set_default_app("gone");
    EXPECT_EQ(get_current_agent(manager, agents), dialogs::default_agent_entry());
}

// A framework that cannot be reached, or whose list cannot be read, ends
// the run with status 1 and says why; none opens the window.
TEST_F(AgentSelector, AListThatCannotBeLoadedEndsTheRunAndSaysWhy) {
    fakes::FakeVarnelServer framework;
    // The server is reachable but refuses the list, which must read differently from a server that
    // is not there at all.
    framework.fail("GET", "/api/app", fakes::FakeResponse::text("busy", 503));
    // Nothing listens on this port, so the connection is refused at once and no timeout has to be
    // waited for.
    const std::string where = "127.0.0.1:" + std::to_string(fakes::unused_port());
    struct Case {
        const char* what;
        std::string url;
        std::string second;
    };
    const std::vector<Case> cases = {
        {"unreachable", "http://" + where, "原因: 无法连接到服务，请检查 URL 和网络连接 - 连接被拒绝 " + where},
        {"the list refused", framework.base_url(), "原因: 服务返回的智能体列表无法读取（详见 mrn --logs）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        use_framework(c.url, "a");
        // Taken after the settings are stored and before the run. A failed load must not lose or
        // reset the stored agent "a".
        const std::string before = test::read_text(home.user_config());
        // The child finds the test's configuration through HOME.
        const auto result = test::run_process({MRN_BINARY, "--agent"}, {{"HOME", home.home().string()}});
        EXPECT_EQ(result.exit_code, 1);
        // Standard output stays empty; the whole message goes to standard error.
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "mrn: 错误: 无法加载智能体列表\n" + c.second + "\n");
        EXPECT_EQ(test::read_text(home.user_config()), before);
    }
}

TEST_F(AgentSelector, AFrameworkWithoutAgentsOffersOnlyTheDefaultEntry) {
    fakes::FakeVarnelServer framework;
    use_framework(framework.base_url());
    // An empty list from the server is no failure, so the window still has one entry to offer.
    EXPECT_EQ(list(), std::vector<AgentEntry>{dialogs::default_agent_entry()});
}

TEST_F(AgentSelector, EnterChoosesTheEntryUnderTheCursorAndEscapeNothing) {
    const std::vector<AgentEntry> agents{{"", "智能问答"}, {"a", "运维助手"}, {"b", "网络助手"}};
    {
        // The cursor starts on the current agent "a", the second entry, so one step down reaches
        // "b".
        AgentSelectorApp app(agents, {"a", "运维助手"});
        tui::HeadlessDriver driver(app, {80, 24});
        EXPECT_NE(driver.text().find("网络助手"), std::string::npos);
        driver.press("down");
        driver.press("enter");
        EXPECT_FALSE(app.running());
        ASSERT_TRUE(app.selection_made);
        EXPECT_EQ(app.selected_agent, AgentEntry("b", "网络助手"));
    }
    {
        AgentSelectorApp app(agents, dialogs::default_agent_entry());
        tui::HeadlessDriver driver(app, {80, 24});
        driver.press("escape");
        EXPECT_FALSE(app.running());
        // The flag is what tells a cancelled window from a choice of the default entry, whose id
        // is empty as well.
        EXPECT_FALSE(app.selection_made);
    }
}

TEST_F(AgentSelector, TheChoiceIsStoredAndPrinted) {
    config::ConfigManager manager;
    std::ostringstream out;
    handle_agent_selection(manager, AgentEntry("b", "网络助手"), out);
    EXPECT_EQ(out.str(), "✓ 默认智能体已设置为: 网络助手\n  App ID: b\n");
    // A fresh manager reads the stored value, so this proves it was saved and not just held by the
    // manager above.
    EXPECT_EQ(config::ConfigManager().get_default_app(), "b");

    out.str("");
    handle_agent_selection(manager, dialogs::default_agent_entry(), out);
    EXPECT_EQ(out.str(), "✓ 默认智能体已设置为: 智能问答\n  已设置为智能问答模式（无智能体）\n");
    // The default entry is stored as an empty id, which clears the earlier "b".
    EXPECT_EQ(config::ConfigManager().get_default_app(), "");

    // What the server sent is printed with its control characters written out.
    out.str("");
    // The name and id hold terminal control sequences, a bell, a line break and the two-byte form
    // of U+009B. Printed raw they would act on the terminal.
    handle_agent_selection(manager, AgentEntry("c\x1b[2J", "x\x1b]52;c;aGk=\x07\n\xc2\x9b"), out);
    EXPECT_EQ(out.str(), "✓ 默认智能体已设置为: x\\x1b]52;c;aGk=\\x07\\x0a\\u009b\n  App ID: c\\x1b[2J\n");
    // Escaping applies to the printed text alone. The stored id keeps its raw bytes, because it
    // has to match the server's id later.
    EXPECT_EQ(config::ConfigManager().get_default_app(), "c\x1b[2J");

    manager.set_default_app("a");
    const std::string before = test::read_text(home.user_config());
    out.str("");
    // No value means the window was cancelled, unlike the default entry, which is a real choice.
    // The stored agent "a" has to survive, down to the bytes of the file.
    handle_agent_selection(manager, std::nullopt, out);
    EXPECT_EQ(out.str(), "已取消选择\n");
    EXPECT_EQ(test::read_text(home.user_config()), before);
}

TEST_F(AgentSelector, TheWrongBackendIsReportedBeforeAnything) {
    // No framework is running or configured here: the backend check has to end the run before any
    // list is requested.
    config::ConfigManager().set_backend(config::Backend::OPENAI);
    const auto result = test::run_process({MRN_BINARY, "--agent"}, {{"HOME", home.home().string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "mrn: 错误: 智能体功能需要使用 Mirrane 后端\n请先运行以下命令切换后端：\n"
              "  mrn  # 然后按下 Ctrl+S 进入设置界面切换到 Mirrane 后端\n");
}

}  // namespace
}  // namespace mrn::app::agent_selector
