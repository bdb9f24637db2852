// SPDX-License-Identifier: Apache-2.0
// mrn --llm-config and mrn --agent in tmux, against files below the test's
// system root, the fake systemctl and fake servers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/manager.h"
#include "deploy_fixture.h"
#include "fakes/openai_fake.h"
#include "fakes/varnel_fake.h"
#include "tmux_session.h"

namespace mrn::test {
namespace {

using namespace std::chrono_literals;
using deploy::testing::DeployTest;

class ToolsE2E : public DeployTest {
protected:
    [[nodiscard]] std::string fake_env() const {
        return "PATH=" + std::string(std::getenv("PATH")) + " FAKE_STATE=" + state.string();
    }
};

TEST_F(ToolsE2E, LLMConfigEditsAValueSavesBothFilesAndRestarts) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the LLM settings tool runs only as root";
    }
    fakes::FakeOpenAIServer llm;
    llm.serve_checkable_model();
    const auto toml = sys("/etc/brevik-framework/config.toml");
    const auto env = sys("/etc/brevik-rag/data_chain/env");
    // The stored address answers nothing: the check at start fails, and the
    // only check that can pass is the one after the edits below.
    write_text(toml,
               "# 框架\n[llm]\nendpoint = \"http://127.0.0.1:1/v1\"\nkey = \"\"\nmodel = \"m1\"\n"
               "[embedding]\nendpoint = \"" +
                   llm.base_url() + "\"\nmodel = \"bge\"\n");
    write_text(env, "MODEL_NAME=m1\n");
    std::filesystem::create_directories(sys("/usr/bin"));
    std::filesystem::copy_file(MRN_FAKES_BIN "/systemctl", sys("/usr/bin/systemctl"));

    // Tall enough for the status line below the five fields.
    TmuxSession tmux(home, 100, 40, "--llm-config", fake_env());
    ASSERT_TRUE(tmux.wait_text("大语言模型配置")) << tmux.screen();
    // The model, then the address (cleared and typed whole; a check that
    // starts while it is half typed fails).
    tmux.keys({"Tab", "Tab", "End"});
    tmux.type("-v2");
    tmux.keys({"BTab", "BTab", "End", "C-u"});
    tmux.type(llm.base_url());
    ASSERT_TRUE(tmux.wait_text("✓ ", 30s)) << tmux.screen();
    // The RAG file exists, so the embedding section must pass too: to the
    // tab row, the embedding page, its status.
    tmux.keys({"BTab", "Right"});
    ASSERT_TRUE(tmux.wait_text("嵌入模型配置")) << tmux.screen();
    ASSERT_TRUE(tmux.wait_text("✓ ", 30s)) << tmux.screen();
    tmux.keys({"Tab", "Tab", "Tab", "Tab", "Enter"});  // endpoint, key, model, "保存配置"
    ASSERT_TRUE(tmux.wait_text("✓ LLM 配置更新完成", 40s)) << tmux.screen();
    EXPECT_TRUE(tmux.wait_text("MRN_EXIT=0")) << tmux.screen();
    const std::string saved = read_text(toml);
    EXPECT_NE(saved.find("model = \"m1-v2\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("endpoint = \"" + llm.base_url() + "\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("# 框架"), std::string::npos) << saved;
    EXPECT_NE(read_text(env).find("MODEL_NAME = m1-v2"), std::string::npos);
    EXPECT_TRUE(deploy::testing::contains(calls(), "systemctl restart mrn-runtime"));
    EXPECT_TRUE(deploy::testing::contains(calls(), "systemctl restart mrn-rag"));
}

TEST_F(ToolsE2E, AgentPicksAnAgent) {
    fakes::FakeVarnelServer framework;
    framework.set_agents({{{"appId", "a"}, {"name", "运维助手"}, {"published", true}},
                          {{"appId", "b"}, {"name", "网络助手"}, {"published", true}}});
    config::ConfigManager manager;
    manager.update([&](config::ConfigModel& data) {
        data.backend = config::Backend::MIRRANE;
        data.mirrane.base_url = framework.base_url();
    });
    TmuxSession tmux(home, 80, 24, "--agent", fake_env());
    ASSERT_TRUE(tmux.wait_text("网络助手")) << tmux.screen();
    tmux.keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(tmux.wait_text("✓ 默认智能体已设置为: 网络助手")) << tmux.screen();
    EXPECT_TRUE(tmux.wait_text("  App ID: b")) << tmux.screen();
    EXPECT_TRUE(tmux.wait_text("MRN_EXIT=0")) << tmux.screen();
    EXPECT_EQ(config::ConfigManager().get_default_app(), "b");
}

}  // namespace
}  // namespace mrn::test
